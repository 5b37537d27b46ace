// Writes the tables of proto/text_fields.h, proto/oneof_names.h and
// proto/enum_names.h for the schema libraries this tool is linked with, from
// their descriptors: run when the agent is built, so that the agent needs no
// descriptor for what they answer. Usage: schema_tables_gen OUTPUT.cc
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// The order of the enumerators matters: the fixed point in main compares kinds with > and only
// ever raises them, so kUncovered must stay the strongest and kNoText the weakest.
enum class Kind { kNoText, kText, kUncovered };

// Lists a type before its nested types. The synthetic entry types of map fields count as nested,
// so a map with string keys is seen to hold text through its entry.
void Collect(const Descriptor* d, std::vector<const Descriptor*>& out) {
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Escaping changes only the source text. The compiled literal has the original length, which
    // is why offsets elsewhere are computed from unescaped sizes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The typeid name that the C++ class or enum of a schema type has: nested
// types are named Outer_Inner at namespace level, the namespace is the
// package (the build spells the keyword `private` as `private_`).
std::string Mangled(const std::string& package, const std::string& cpp_name) {
  // Builds the Itanium ABI form, with each name preceded by its length. Package sentr.api.private
  // and class Foo give N5sentr3api8private_3FooE.
  std::string out;
  std::vector<std::string> parts;
  size_t start = 0;
  // The condition only skips an empty package; otherwise the loop ends at the break, after the
  // part that has no dot behind it.
  while (!package.empty()) {
    size_t dot = package.find('.', start);
    std::string part = package.substr(start, dot == std::string::npos ? dot : dot - start);
    parts.push_back(part == "private" ? "private_" : part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A name at global scope has no N...E wrapper: Foo is simply 3Foo.
  if (parts.empty()) return std::to_string(cpp_name.size()) + cpp_name;
  out = "N";
  for (const auto& p : parts) out += std::to_string(p.size()) + p;
  out += std::to_string(cpp_name.size()) + cpp_name + "E";
  return out;
}

template <typename D>
std::string CppName(const D* d) {
  // Walks outwards and prepends each enclosing type, so Leaf inside Inner inside Outer becomes
  // Outer_Inner_Leaf. The template serves messages and enums, which both offer name() and
  // containing_type().
  std::string name = d->name();
  for (const Descriptor* c = d->containing_type(); c != nullptr; c = c->containing_type()) {
    name = c->name() + "_" + name;
  }
  return name;
}

void CollectEnums(const Descriptor* d, std::vector<const google::protobuf::EnumDescriptor*>& out) {
  for (int i = 0; i < d->enum_type_count(); ++i) out.push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) CollectEnums(d->nested_type(i), out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: schema_tables_gen OUTPUT.cc\n";
    return 2;
  }
  std::vector<std::string> files;
  // The database lists every schema file linked into the tool, whereas the generated pool builds
  // files only on demand; the lookups by name below make it build each one.
  if (!DescriptorPool::internal_generated_database()->FindAllFileNames(&files)) {
    std::cerr << "schema_tables_gen: cannot list the generated files\n";
    return 1;
  }
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  std::vector<const Descriptor*> types;
  for (const std::string& name : files) {
    const google::protobuf::FileDescriptor* f = pool->FindFileByName(name);
    // A file that cannot be built ends the run, because tables without its types would be
    // incomplete.
    if (f == nullptr) {
      std::cerr << "schema_tables_gen: " << name << " does not build\n";
      return 1;
    }
    for (int i = 0; i < f->message_type_count(); ++i) Collect(f->message_type(i), types);
  }

  // What each type can hold, to a fixed point: a type is uncovered when it
  // or a message it holds has extensions or groups; text when it or a
  // message it holds has a string field.
  std::map<const Descriptor*, Kind> kind;
  for (const Descriptor* d : types) kind[d] = Kind::kNoText;
  // Looks up without inserting, so a type outside the collected list counts as uncovered; kind[d]
  // would add it as kNoText.
  auto kind_of = [&](const Descriptor* d) {
    auto it = kind.find(d);
    return it == kind.end() ? Kind::kUncovered : it->second;
  };
  // One pass is not enough, since a type may hold one that comes later in the list, or itself. If
  // A holds B and B holds a string, with A first, pass one raises B, pass two raises A and pass
  // three changes nothing. It must end, because each type can rise at most twice.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Descriptor* d : types) {
      Kind k = Kind::kNoText;
      if (d->extension_range_count() > 0) k = Kind::kUncovered;
      // The scan goes on after finding text, because a later field can still make the type
      // uncovered, and stops once it is uncovered, since nothing outranks that. Only string fields
      // count as text; bytes do not.
      for (int i = 0; i < d->field_count() && k != Kind::kUncovered; ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->type() == FieldDescriptor::TYPE_GROUP) {
          k = Kind::kUncovered;
        } else if (f->type() == FieldDescriptor::TYPE_STRING) {
          k = Kind::kText;
        } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
          Kind child = kind_of(f->message_type());
          if (child == Kind::kUncovered) {
            k = Kind::kUncovered;
          } else if (child == Kind::kText) {
            k = Kind::kText;
          }
        }
      }
      if (k > kind[d]) {
        kind[d] = k;
        changed = true;
      }
    }
  }

  // Covered types by typeid name; the fields of text types that lead to text.
  std::map<std::string, const Descriptor*> by_name;
  for (const Descriptor* d : types) {
    if (kind[d] == Kind::kUncovered) continue;
    // The generated factory returns the instance of the compiled class, and typeid on the
    // dereferenced message gives its dynamic type, hence the name of that class and not of
    // Message.
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    if (prototype == nullptr) continue;
    by_name[typeid(*prototype).name()] = d;
  }
  std::map<const Descriptor*, uint32_t> index;
  // Numbers the types in the name order of by_name. The loop that writes type_rows walks the same
  // map, so an index is also the position of the type's row in kTypes; both must keep that order.
  for (const auto& [name, d] : by_name) index.emplace(d, static_cast<uint32_t>(index.size()));

  std::ofstream out(argv[1]);
  out << "// Written by schema_tables_gen from the schemas' descriptors.\n"
         "#include \"proto/enum_names.h\"\n"
         "#include \"proto/oneof_names.h\"\n"
         "#include \"proto/text_fields.h\"\n\n";
  std::string names;
  std::vector<std::string> type_rows;
  std::vector<std::string> field_rows;
  for (const auto& [name, d] : by_name) {
    // A textless type also gets a row, with a count of 0. That keeps "known to hold no text" apart
    // from uncovered types, which have no row.
    uint32_t first = static_cast<uint32_t>(field_rows.size());
    if (kind[d] == Kind::kText) {
      std::vector<const FieldDescriptor*> fields;
      for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
      // Declaration order need not follow the numbers, so the rows of each type are sorted by
      // field number.
      std::sort(fields.begin(), fields.end(),
                [](const auto* a, const auto* b) { return a->number() < b->number(); });
      for (const FieldDescriptor* f : fields) {
        if (f->type() == FieldDescriptor::TYPE_STRING) {
          field_rows.push_back("{" + std::to_string(f->number()) + ", kText}");
        } else if (f->type() == FieldDescriptor::TYPE_MESSAGE &&
                   kind[f->message_type()] == Kind::kText) {
          // A type without a compiled class has no row in kTypes to point to, so the run fails
          // rather than write a dangling index.
          if (!index.contains(f->message_type())) {
            std::cerr << "schema_tables_gen: no class for " << f->message_type()->full_name()
                      << "\n";
            return 1;
          }
          field_rows.push_back("{" + std::to_string(f->number()) + ", " +
                               std::to_string(index.at(f->message_type())) + "}");
        }
      }
    }
    // Name offset, first field row and number of field rows. With 14 bytes of names so far and
    // field rows grown from 5 to 7, the row is {14, 5, 2}.
    type_rows.push_back("{" + std::to_string(names.size()) + ", " + std::to_string(first) + ", " +
                        std::to_string(field_rows.size() - first) + "}");
    // This string only measures offsets. The literals for kNames are written near the end from the
    // same map in the same order, each with its NUL, so the offsets fit.
    names += name;
    names += '\0';
  }
  // The alternatives of every oneof named "message", by typeid name and field
  // number: "<Message>_<Alternative>" with the field's camel-case name.
  std::map<std::pair<std::string, int>, std::string> alternatives;
  // Goes over all types and not by_name, so the one-ofs of uncovered types are included as well.
  for (const Descriptor* d : types) {
    const google::protobuf::OneofDescriptor* oneof = d->FindOneofByName("message");
    if (oneof == nullptr) continue;
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    if (prototype == nullptr) continue;
    for (int i = 0; i < oneof->field_count(); ++i) {
      const FieldDescriptor* f = oneof->field(i);
      std::string alternative = f->camelcase_name();
      // camelcase_name starts in lower case; raising the first letter turns a field
      // location_message of DispatcherMessage into DispatcherMessage_LocationMessage.
      if (!alternative.empty() && alternative[0] >= 'a' && alternative[0] <= 'z') {
        alternative[0] = static_cast<char>(alternative[0] - 'a' + 'A');
      }
      alternatives[{typeid(*prototype).name(), f->number()}] = d->name() + "_" + alternative;
    }
  }
  out << "namespace sentrel::proto::oneofnames {\n\n";
  out << "const char kNames[] =\n";
  uint32_t offset = 0;
  std::vector<std::string> rows;
  std::map<std::string, uint32_t> offsets;
  // Returns the offset of `text` in the kNames being written and emits it on first use: "abc" at 0
  // puts the next new text at 4. It prints straight into the open array, so rows are gathered in
  // `rows` and written after the array is closed.
  auto intern = [&](const std::string& text) {
    auto [it, added] = offsets.emplace(text, offset);
    if (added) {
      // Each text is a literal of its own, so the \0 ends at the closing quote and cannot absorb a
      // digit that starts the next name, as in 3Foo.
      out << "    \"" << Escaped(text) << "\\0\"\n";
      offset += static_cast<uint32_t>(text.size() + 1);
    }
    return it->second;
  };
  for (const auto& [key, name] : alternatives) {
    uint32_t type = intern(key.first);
    uint32_t label = intern(name);
    rows.push_back("{" + std::to_string(type) + ", " + std::to_string(key.second) + ", " +
                   std::to_string(label) + "}");
  }
  // The empty literal keeps the initializer valid when no name was written.
  out << "    \"\";\n\nconst Alternative kAlternatives[] = {\n";
  for (const auto& row : rows) out << "    " << row << ",\n";
  // C++ has no empty arrays, so a filler row stands in; the count below is taken from `rows` and
  // stays 0.
  if (rows.empty()) out << "    {0, 0, 0},\n";
  out << "};\n\nconst size_t kAlternativeCount = " << rows.size() << ";\n\n";
  out << "}  // namespace sentrel::proto::oneofnames\n\n";

  // The enumerators of every enum whose typeid name the rule of Mangled
  // gives: checked against the classes of the messages of its file, and a
  // file where it fails for one is left out (its enums are then parsed by
  // their descriptors).
  std::map<std::pair<std::string, std::string>, int> enumerators;  // first declared wins
  for (const std::string& file_name : files) {
    const google::protobuf::FileDescriptor* f = pool->FindFileByName(file_name);
    std::vector<const Descriptor*> messages;
    for (int i = 0; i < f->message_type_count(); ++i) Collect(f->message_type(i), messages);
    bool rule_holds = true;
    for (const Descriptor* d : messages) {
      const google::protobuf::Message* prototype =
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
      // Map entries are exempt because their generated classes carry a _DoNotUse suffix that
      // CppName doesn't produce. The right side is a std::string, so this compares text and not
      // pointers.
      if (prototype != nullptr && d->options().map_entry() == false &&
          typeid(*prototype).name() != Mangled(f->package(), CppName(d))) {
        rule_holds = false;
      }
    }
    // Not an error: the tool reports the file, skips its enums and can still exit with 0.
    if (!rule_holds) {
      std::cerr << "schema_tables_gen: " << file_name << ": enums left to their descriptors\n";
      continue;
    }
    std::vector<const google::protobuf::EnumDescriptor*> enums;
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i));
    // `messages` already lists nested types and CollectEnums descends by itself, so a nested enum
    // can turn up several times; emplace below ignores the repeats.
    for (const Descriptor* d : messages) CollectEnums(d, enums);
    for (const auto* e : enums) {
      const std::string type = Mangled(f->package(), CppName(e));
      for (int i = 0; i < e->value_count(); ++i) {
        enumerators.emplace(std::pair{type, e->value(i)->name()}, e->value(i)->number());
      }
    }
  }
  out << "namespace sentrel::proto::enumnames {\n\n";
  out << "const char kNames[] =\n";
  // The second kNames is a separate array, so offsets restart at 0 and the texts interned for the
  // first must be forgotten, or rows would point into the wrong array.
  offset = 0;
  offsets.clear();
  rows.clear();
  // The map sorts by type name and then enumerator name. An enumerator name shared by several
  // enums is stored once and referred to by offset.
  for (const auto& [key, number] : enumerators) {
    uint32_t type = intern(key.first);
    uint32_t name = intern(key.second);
    rows.push_back("{" + std::to_string(type) + ", " + std::to_string(name) + ", " +
                   std::to_string(number) + "}");
  }
  out << "    \"\";\n\nconst Enumerator kEnumerators[] = {\n";
  for (const auto& row : rows) out << "    " << row << ",\n";
  if (rows.empty()) out << "    {0, 0, 0},\n";
  out << "};\n\nconst size_t kEnumeratorCount = " << rows.size() << ";\n\n";
  out << "}  // namespace sentrel::proto::enumnames\n\n";

  out << "namespace sentrel::proto::textfields {\n\n";
  out << "const char kNames[] =\n";
  // One string literal per name, each with its terminating NUL spelled out.
  for (const auto& [name, d] : by_name) out << "    \"" << Escaped(name) << "\\0\"\n";
  out << "    ;\n\nconst Type kTypes[] = {\n";
  for (const auto& row : type_rows) out << "    " << row << ",\n";
  out << "};\n\nconst size_t kTypeCount = " << type_rows.size() << ";\n\n";
  // kFields gets no count of its own; the first and count values in kTypes delimit its ranges.
  out << "const Field kFields[] = {\n";
  for (const auto& row : field_rows) out << "    " << row << ",\n";
  if (field_rows.empty()) out << "    {0, 0},\n";
  out << "};\n\n}  // namespace sentrel::proto::textfields\n";
  // Closing flushes the buffer. A stream keeps its failed state, so the single check after it
  // covers a failed open, a failed write and a failed flush.
  out.close();
  if (!out) {
    std::cerr << "schema_tables_gen: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
