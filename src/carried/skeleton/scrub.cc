/*
 * Redacts any protobuf message by reflection: Scrubbed clones the input, and Clean walks the
 * clone's populated fields recursively, clearing each one that Sensitive finds marked.
 */
#include "carried/skeleton/scrub.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <vector>

#include "sentr/api/field.pb.h"

namespace sentrel::skeleton::log {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

bool Sensitive(const FieldDescriptor* field) {
  return field->options().GetExtension(sentr::api::sensitive);
}

void Clean(Message* message) {
  const auto* reflection = message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields reports only fields that are set, so MutableMessage below never brings an absent
  // submessage into being.
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    // The mark is tested before the type, so a marked message, list or map goes whole without a
    // descent into it.
    if (Sensitive(field)) {
      reflection->ClearField(message, field);
      continue;
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_map()) {
      const FieldDescriptor* value = field->message_type()->map_value();
      // Scalar map values hold no fields of their own, so such a map needs no walk.
      if (value->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
      int n = reflection->FieldSize(*message, field);
      for (int i = 0; i < n; ++i) {
        Message* entry = reflection->MutableRepeatedMessage(message, field, i);
        Clean(entry->GetReflection()->MutableMessage(entry, value));
      }
    } else if (field->is_repeated()) {
      int n = reflection->FieldSize(*message, field);
      for (int i = 0; i < n; ++i) Clean(reflection->MutableRepeatedMessage(message, field, i));
    } else {
      Clean(reflection->MutableMessage(message, field));
    }
  }
}

}  // namespace

std::unique_ptr<Message> Scrubbed(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  Clean(copy.get());
  return copy;
}

}  // namespace sentrel::skeleton::log
