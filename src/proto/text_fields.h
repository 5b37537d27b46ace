// Where the protocol's messages hold text, as a table made from their
// descriptors when the agent is built (schema_tables_gen.cc writes it), so
// that checking the text of an outgoing message needs no descriptor at run
// time: the descriptors of a schema set are built on first use and then
// stay, some hundreds of KiB for an agent that would otherwise never ask.
//
// A type is in the table when everything it can hold is known from its
// declared fields: no extension ranges and no groups, in itself or in any
// message it can hold that holds text. For each such type the table lists
// its fields that hold text directly (`string`) or through a message that
// does, by number; its C++ class is found by its typeid name. The table is
// read-only data without pointers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sentrel::proto::textfields {

// `Field::child` of a `string` field.
inline constexpr uint32_t kText = 0xFFFFFFFF;

struct Field {
  uint32_t number;
  uint32_t child;  // index into kTypes, or kText
};

struct Type {
  uint32_t name;         // offset of the class's typeid name in kNames
  uint32_t first_field;  // index into kFields
  uint32_t fields;       // how many, in increasing number
};

extern const char kNames[];
extern const Type kTypes[];  // by name, in strcmp order
extern const size_t kTypeCount;
extern const Field kFields[];

// The entry of the class whose typeid name is `type_name`; nullptr for a
// class the table does not cover.
const Type* Find(const char* type_name);

}  // namespace sentrel::proto::textfields
