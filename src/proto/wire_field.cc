#include "proto/wire_field.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <utility>
#include <vector>

namespace sentrel::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A length-delimited field's tag and length.
void AppendHeader(std::string& out, int number, size_t length) {
  AppendVarint(out, (static_cast<uint64_t>(number) << 3) | 2);
  AppendVarint(out, length);
}

// One step from a message to the sub-message that leads to the large field.
struct Step {
  Message* parent;
  const FieldDescriptor* field;
};

// Finds the message holding a wire-form field of at least `at_least` bytes,
// walking set singular sub-messages depth first; `path` is the way to it.
Message* FindLarge(Message& m, size_t at_least, std::vector<Step>& path, int& number) {
  const UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& f = unknown.field(i);
    if (f.type() == UnknownField::TYPE_LENGTH_DELIMITED &&
        f.length_delimited().size() >= at_least) {
      number = f.number();
      return &m;
    }
  }
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) continue;
    path.push_back({&m, field});
    if (Message* found =
            FindLarge(*m.GetReflection()->MutableMessage(&m, field), at_least, path, number)) {
      return found;
    }
    path.pop_back();
  }
  return nullptr;
}

}  // namespace

void SetWireField(google::protobuf::Message& message, int number, std::string bytes) {
  message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(number)->swap(bytes);
}

std::optional<std::string> TakeWireField(google::protobuf::Message& message, int number) {
  google::protobuf::UnknownFieldSet* fields =
      message.GetReflection()->MutableUnknownFields(&message);
  for (int i = 0; i < fields->field_count(); ++i) {
    google::protobuf::UnknownField* f = fields->mutable_field(i);
    if (f->number() != number ||
        f->type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      continue;
    }
    std::string out;
    out.swap(*f->mutable_length_delimited());
    fields->DeleteSubrange(i, 1);
    return out;
  }
  return std::nullopt;
}

std::optional<std::pair<int, std::string>> TakeLargeWireField(google::protobuf::Message& message,
                                                              size_t at_least) {
  UnknownFieldSet* unknown = message.GetReflection()->MutableUnknownFields(&message);
  for (int i = 0; i < unknown->field_count(); ++i) {
    UnknownField* f = unknown->mutable_field(i);
    if (f->type() == UnknownField::TYPE_LENGTH_DELIMITED &&
        f->length_delimited().size() >= at_least) {
      std::pair<int, std::string> out(f->number(), std::string());
      out.second.swap(*f->mutable_length_delimited());
      unknown->DeleteSubrange(i, 1);
      return out;
    }
  }
  return std::nullopt;
}

void AppendWireFieldHeader(std::string& out, int number, size_t length) {
  AppendHeader(out, number, length);
}

std::optional<SplitEncoding> SplitLargeWireField(google::protobuf::Message& message,
                                                 size_t at_least) {
  std::vector<Step> path;
  int number = 0;
  Message* holder = FindLarge(message, at_least, path, number);
  if (!holder) return std::nullopt;
  SplitEncoding out;
  out.tail = *TakeWireField(*holder, number);
  // From the holder outwards: each message's other fields, then the header
  // of the field that leads on, whose length takes in all that follows.
  std::string inner = holder->SerializeAsString();
  AppendHeader(inner, number, out.tail.size());
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    std::unique_ptr<Message> child(
        step->parent->GetReflection()->ReleaseMessage(step->parent, step->field));
    std::string head = step->parent->SerializeAsString();
    AppendHeader(head, step->field->number(), inner.size() + out.tail.size());
    head += inner;
    inner = std::move(head);
  }
  out.head = std::move(inner);
  return out;
}

}  // namespace sentrel::proto
