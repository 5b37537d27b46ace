/*
 * Wraps protobuf's message comparison, so that the Cache template compiles with Message only
 * declared, not defined.
 */
#include "ai/cache.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

namespace sentrel::ai::internal {

bool MessagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace sentrel::ai::internal
