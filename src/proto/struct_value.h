// Protocol structured values (google.protobuf.Value) from generic JSON trees.
//
// The protocol carries free-form values (schema defaults and enumerations,
// extension payloads) as structured values. A JSON tree maps onto one
// directly: null, booleans, numbers (as doubles), texts, lists and objects.
// What the protocol cannot carry is refused rather than passed on broken:
// a text or object key that is not well-formed UTF-8 (the wire encoding would
// reject the message later, far from the cause), a number that is not finite,
// or nesting deeper than the protocol's own parse limit of 100 levels.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <optional>

#include "base/json_codec.h"

namespace sentrel::proto {

// Levels of lists and objects a structured value may hold; protobuf's
// parsers refuse deeper messages.
inline constexpr int kMaxStructValueDepth = 100;

// The structured value of `value`, or nullopt when it holds something the
// protocol cannot carry (see above).
std::optional<google::protobuf::Value> ToStructValue(const json::Json& value);

}  // namespace sentrel::proto
