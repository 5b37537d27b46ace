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

// One step from a message to the sub-message that leads to the large field.
struct Step {
  Message* parent;
  const FieldDescriptor* field;
};

// The index among `m`'s unknown fields of the first one in its wire form of
// at least `at_least` bytes; -1 when it holds none.
int LargeFieldIndex(const Message& m, size_t at_least) {
  const UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& f = unknown.field(i);
    if (f.type() == UnknownField::TYPE_LENGTH_DELIMITED &&
        f.length_delimited().size() >= at_least) {
      return i;
    }
  }
  return -1;
}

// Finds the message holding a wire-form field of at least `at_least` bytes,
// walking set singular sub-messages depth first; `path` is the way to it.
Message* FindLarge(Message& m, size_t at_least, std::vector<Step>& path) {
  if (LargeFieldIndex(m, at_least) >= 0) return &m;
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) continue;
    path.push_back({&m, field});
    if (Message* found = FindLarge(*m.GetReflection()->MutableMessage(&m, field), at_least, path)) {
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
  const int i = LargeFieldIndex(message, at_least);
  if (i < 0) return std::nullopt;
  UnknownFieldSet* unknown = message.GetReflection()->MutableUnknownFields(&message);
  UnknownField* f = unknown->mutable_field(i);
  std::pair<int, std::string> out(f->number(), std::string());
  out.second.swap(*f->mutable_length_delimited());
  unknown->DeleteSubrange(i, 1);
  return out;
}

std::optional<SplitEncoding> SplitLargeWireField(google::protobuf::Message& message,
                                                 size_t at_least) {
  std::vector<Step> path;
  Message* holder = FindLarge(message, at_least, path);
  if (!holder) return std::nullopt;
  auto [number, tail] = *TakeLargeWireField(*holder, at_least);
  SplitEncoding out;
  out.tail = std::move(tail);
  // From the holder outwards: each message's other fields, then the header
  // of the field that leads on, whose length takes in all that follows.
  std::string inner = holder->SerializeAsString();
  AppendWireFieldHeader(inner, number, out.tail.size());
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    std::unique_ptr<Message> child(
        step->parent->GetReflection()->ReleaseMessage(step->parent, step->field));
    std::string head = step->parent->SerializeAsString();
    AppendWireFieldHeader(head, step->field->number(), inner.size() + out.tail.size());
    head += inner;
    inner = std::move(head);
  }
  out.head = std::move(inner);
  return out;
}

}  // namespace sentrel::proto
