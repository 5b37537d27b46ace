/*
 * Composes the text of UnknownMessageTypeError by looking up the one-of case number in the
 * envelope's descriptor.
 */
#include "proto/switches.h"

#include <google/protobuf/descriptor.h>

namespace sentrel::proto {
namespace {

// The payload's full message name, or "<nil>" when there is no payload.
std::string PayloadTypeName(const google::protobuf::Descriptor& envelope, int payload_case) {
  if (payload_case == 0) return "<nil>";
  const google::protobuf::FieldDescriptor* field = envelope.FindFieldByNumber(payload_case);
  // A number the envelope does not declare still yields a text: the envelope's full name followed
  // by, say, `.<99>`.
  if (field == nullptr) return envelope.full_name() + ".<" + std::to_string(payload_case) + ">";
  if (field->message_type() != nullptr) return field->message_type()->full_name();
  // A scalar field has no message type, so its type's name stands in.
  return field->type_name();
}

}  // namespace

UnknownMessageTypeError::UnknownMessageTypeError(const google::protobuf::Descriptor& envelope,
                                                 int payload_case)
    : Error("unknown message type: " + PayloadTypeName(envelope, payload_case)) {}

}  // namespace sentrel::proto
