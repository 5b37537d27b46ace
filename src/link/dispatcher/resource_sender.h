// How the resource-streaming controllers reach the server through the
// dispatcher, and how the dispatcher reaches back to them for a
// resynchronisation pass.
//
// Streamed objects are the JSON the API server speaks (with `apiVersion` and
// `kind`); a deleted object shows its `metadata.deletionTimestamp`.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/json_codec.h"
#include "link/dispatcher/shutdown_sweep.h"

namespace sentrel::link::dispatcher {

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

// One streamed kind's part of a resynchronisation pass, and what the
// shut-down sweep looks at of it.
class ResourceStreamRefresher : public StreamFinalizerTargeter {
 public:
  virtual ~ResourceStreamRefresher() = default;
  // Names the refresher and its kind in log lines.
  virtual std::string Name() const = 0;
  // Lists, filters, changes and sends every object of the kind; throws on
  // failure.
  virtual void RefreshStreamResources(const Context& ctx) = 0;
};

}  // namespace sentrel::link::dispatcher
