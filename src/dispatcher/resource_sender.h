// How the resource-streaming controllers reach the server through the
// dispatcher, and how the dispatcher reaches back to them for a
// resynchronisation pass.
//
// Streamed objects are the JSON the API server speaks (with `apiVersion` and
// `kind`); a deleted object shows its `metadata.deletionTimestamp`.
//
// Batches: a pass sends every object again in messages whose objects total at
// most `max_request_bytes` of JSON (the envelope does not count). Each batch
// carries the id "resource-stream-<RFC 3339 time>" and a fresh correlation id
// and waits for its acknowledgement; an object larger than the limit alone is
// dropped with a warning, one that does not encode is dropped with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/json_codec.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::dispatcher {

// The dispatcher's side of resource streaming. Callable from any thread.
class ResourceSender {
 public:
  virtual ~ResourceSender() = default;
  // `finalizer_removal_timeout`; zero or less: never remove unacknowledged.
  virtual Duration FinalizerRemovalTimeout() const = 0;
  virtual bool IsShuttingDown() const = 0;
  // One object, not awaited: "failed to encode resource update: ..." or
  // "failed to send resource update: ..." on failure.
  virtual void SendResourceUpdate(const json::Json& object) = 0;
  // Every object, in acknowledged batches; throws on the first failed batch
  // (the rest is not sent).
  virtual void SendSynchronousResourcesUpdate(const Context& ctx,
                                              std::span<const json::Json> objects) = 0;
  virtual bool SupportsStreamFinalizer() const = 0;
};

// One streamed kind's part of a resynchronisation pass.
class ResourceStreamRefresher {
 public:
  virtual ~ResourceStreamRefresher() = default;
  // Names the refresher and its kind in log lines.
  virtual std::string Name() const = 0;
  // Lists, filters, changes and sends every object of the kind; throws on
  // failure.
  virtual void RefreshStreamResources(const Context& ctx) = 0;
};

// Sends one batch and waits for its acknowledgement (throws when it does not
// come, or is not a success).
using AwaitedSend =
    std::function<void(const Context& ctx, Duration timeout, sentrel_stream::v1::DispatcherMessage)>;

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

}  // namespace sentrel::dispatcher
