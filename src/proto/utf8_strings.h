// Text fields of outgoing messages as the wire allows them.
//
// A `string` field of a proto3 message must hold well-formed UTF-8: the
// receiving side refuses to parse a message in which one does not, and the
// whole call fails. Names and texts read from a database whose encoding is
// SQL_ASCII may hold any bytes, so every client that sends such text to a
// server passes its message through `WithValidUTF8` first. Valid text is sent
// as it is; a byte that starts no valid sequence becomes U+FFFD, the same
// rule the agent's other readers of database text follow (ToValidUTF8).
// `bytes` fields are left alone.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <optional>

namespace sentrel::proto {

// Whether a string field of `message`, or of a message it holds (repeated,
// map and oneof fields included), holds text that is not valid UTF-8.
bool HasInvalidUTF8(const google::protobuf::Message& message);

// Replaces the invalid bytes of every such field in place; returns how many
// fields it changed.
size_t ReplaceInvalidUTF8(google::protobuf::Message& message);

// `message` itself when its text is valid UTF-8; otherwise a copy in
// `storage` with the invalid bytes replaced. The common case costs one pass
// over the text and no copy.
template <typename M>
const M& WithValidUTF8(const M& message, std::optional<M>& storage) {
  if (!HasInvalidUTF8(message)) return message;
  storage.emplace(message);
  ReplaceInvalidUTF8(*storage);
  return *storage;
}

}  // namespace sentrel::proto
