// Copies of protocol messages without their secrets.
#pragma once

#include <memory>

namespace google::protobuf {
class Message;
}

namespace sentrel::skeleton::log {

// A deep copy of `message` in which every field marked
// `(sentr.api.sensitive)` is cleared, in nested messages, list elements and
// map values too; a marked list or map field is emptied.
std::unique_ptr<google::protobuf::Message> Scrubbed(const google::protobuf::Message& message);

}  // namespace sentrel::skeleton::log
