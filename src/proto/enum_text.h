// The text of a protocol enumerator.
//
// The protocol's enumerations are open: a number that the schema does not
// declare decodes, keeps its number and encodes again unchanged. The generated
// `X_Name()` gives "" for such a number; the protocol prints it in decimal
// instead, and texts built from enumerator names (log fields, the
// table-schema hash) must do the same.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace sentrel::proto {

// The enumerator's name, or its number in decimal when the schema declares
// none for it. Include the generated header of E before calling.
template <typename E>
std::string EnumText(E value) {
  const google::protobuf::EnumDescriptor* type = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* v = type->FindValueByNumber(static_cast<int>(value))) return v->name();
  return std::to_string(static_cast<int>(value));
}

}  // namespace sentrel::proto
