// A sub-message kept in its wire form inside a message: its encoded bytes set
// as an unknown length-delimited field under the sub-message's own field
// number, which serializes exactly as the field itself would, so that a large
// payload (a SQL result) is built, forwarded and cached without ever being
// parsed into objects, and taken back out without a copy.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace sentrel::proto {

// Adds `bytes` to `message` as the field `number` in its wire form; the
// caller clears any set payload of that field first.
void SetWireField(google::protobuf::Message& message, int number, std::string bytes);

// The bytes of the first field `number` that `message` holds in its wire
// form, removed from it; nullopt when it holds none.
std::optional<std::string> TakeWireField(google::protobuf::Message& message, int number);

// Takes the first field of at least `at_least` bytes that `message` itself
// holds in its wire form: its number and bytes, without a copy.
std::optional<std::pair<int, std::string>> TakeLargeWireField(google::protobuf::Message& message,
                                                              size_t at_least);

// Appends `v` as a varint.
inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Appends the tag and length of a length-delimited field `number`.
inline void AppendWireFieldHeader(std::string& out, int number, size_t length) {
  AppendVarint(out, (static_cast<uint64_t>(number) << 3) | 2);
  AppendVarint(out, length);
}

// A message's encoding in two parts: `head`, then `tail`, the bytes of one
// large field it holds in its wire form. Written one after the other they
// are an encoding of the message, with the field (and each sub-message on
// the way to it) last of its message's fields, in an order protobuf's
// parsers take as they take any other.
struct SplitEncoding {
  std::string head;
  std::string tail;
};

// Splits the encoding of `message` at the first field of at least `at_least`
// bytes that it, or a set singular sub-message of it, holds in its wire form,
// whose bytes become the tail without a copy. The message is spent by it:
// what is left of it is not its content. Nullopt, the message untouched,
// when it holds no such field.
std::optional<SplitEncoding> SplitLargeWireField(google::protobuf::Message& message,
                                                 size_t at_least);

}  // namespace sentrel::proto
