#include "proto/wire_field.h"

#include <google/protobuf/unknown_field_set.h>

#include <utility>

namespace sentrel::proto {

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

}  // namespace sentrel::proto
