// Resource batches of a resynchronisation pass.
//
// A pass sends every object again in messages whose objects total at most
// `max_request_bytes` of JSON (the envelope does not count). Each batch
// carries the id "resource-stream-<RFC 3339 time>" and a fresh correlation id
// and waits for its acknowledgement; an object larger than the limit alone is
// dropped with a warning, one that does not encode is dropped with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/json_codec.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::link::dispatcher {

// Sends one batch and waits for its acknowledgement (throws when it does not
// come, or is not a success).
using AwaitedSend = std::function<void(const Context& ctx, Duration timeout,
                                       sentrel_stream::v1::DispatcherMessage)>;

struct BatchSettings {
  int64_t max_request_bytes = 3800000;
  Duration request_ack_timeout = std::chrono::minutes(2);
};

// One batch from the front of `objects`; returns how many objects it used up
// (sent or dropped). Nothing sendable: nothing is sent. Throws the send's
// error.
size_t StreamResourcesToCapacity(const Context& ctx, std::span<const json::Json> objects,
                                 const BatchSettings& settings, const AwaitedSend& send,
                                 Clock& clock);
// Batches until every object is used up; throws the first failure.
void SendResourcesInBatches(const Context& ctx, std::span<const json::Json> objects,
                            const BatchSettings& settings, const AwaitedSend& send, Clock& clock);

// "resource-stream-" or "resource-sync-" followed by the time.
std::string TimedMessageID(std::string_view prefix, Clock& clock);

}  // namespace sentrel::link::dispatcher
