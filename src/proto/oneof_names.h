// The names of the alternatives of the protocol's payload oneofs (a oneof
// named `message`), as a table made from the descriptors when the agent is
// built (schema_tables_gen.cc writes it): what a reflection walk would give,
// without building the descriptors of the envelope's file, which would then
// stay in memory for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sentrel::proto::oneofnames {

struct Alternative {
  uint32_t type;    // offset of the envelope class's typeid name in kNames
  uint32_t number;  // field number of the alternative
  uint32_t name;    // offset of "<Message>_<Alternative>" in kNames
};

extern const char kNames[];
extern const Alternative kAlternatives[];  // by type name (strcmp order), then number
extern const size_t kAlternativeCount;

// "<Message>_<Alternative>" (the message's own name, the alternative field's
// camel-case name with its first letter upper-cased) of the alternative with
// field number `number` of the class whose typeid name is `type_name`;
// nullopt when the table has none.
std::optional<std::string_view> Find(const char* type_name, uint32_t number);

}  // namespace sentrel::proto::oneofnames
