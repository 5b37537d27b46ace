// Enumerators by name, as the generated `E_Parse` finds them, from a table
// made from the descriptors when the agent is built (schema_tables_gen.cc
// writes it): `E_Parse` builds the descriptors of E's whole file on first
// use, and they stay in memory for good. An enum outside the table is
// looked up in its descriptor.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace sentrel::proto {
namespace enumnames {

struct Enumerator {
  uint32_t type;   // offset of the enum's typeid name in kNames
  uint32_t name;   // offset of the enumerator's name in kNames
  int32_t number;  // the first declared number of that name
};

extern const char kNames[];
extern const Enumerator kEnumerators[];  // by type name, then name (strcmp order)
extern const size_t kEnumeratorCount;

// Whether the table holds the enum whose typeid name is `type_name`, and the
// number of its enumerator `name` if it has one.
struct Lookup {
  bool known_type = false;
  std::optional<int> number;
};
Lookup Find(const char* type_name, std::string_view name);

}  // namespace enumnames

// Sets `*value` to the enumerator of E named `name` (exactly) and returns
// true; false, leaving `*value`, when E has none of that name.
template <typename E>
bool ParseEnum(std::string_view name, E* value) {
  enumnames::Lookup found = enumnames::Find(typeid(E).name(), name);
  if (!found.known_type) {
    const auto* v = google::protobuf::GetEnumDescriptor<E>()->FindValueByName(std::string(name));
    if (v == nullptr) return false;
    *value = static_cast<E>(v->number());
    return true;
  }
  if (!found.number) return false;
  *value = static_cast<E>(*found.number);
  return true;
}

}  // namespace sentrel::proto
