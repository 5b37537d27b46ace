// A sub-message kept in its wire form inside a message: its encoded bytes set
// as an unknown length-delimited field under the sub-message's own field
// number, which serializes exactly as the field itself would, so that a large
// payload (a SQL result) is built, forwarded and cached without ever being
// parsed into objects, and taken back out without a copy.
#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>

namespace sentrel::proto {

// Adds `bytes` to `message` as the field `number` in its wire form; the
// caller clears any set payload of that field first.
void SetWireField(google::protobuf::Message& message, int number, std::string bytes);

// The bytes of the first field `number` that `message` holds in its wire
// form, removed from it; nullopt when it holds none.
std::optional<std::string> TakeWireField(google::protobuf::Message& message, int number);

}  // namespace sentrel::proto
