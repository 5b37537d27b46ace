// Streaming of one Kubernetes kind to the server: a controller that sends
// every changed object the kind's filter admits, and the kind's part of the
// resynchronisation passes.
//
// While the dispatcher `SupportsStreamFinalizer`, every live streamed object
// gets the stream finalizer (`<agent domain>/stream-finalizer`), so that a
// deleted object stays until the server has acknowledged its final version
// (with its synced-versions message, which the store turns into a wake-up of
// this controller). An object is sent, then requeued after `requeue_after`;
// once the server reports its current version stored, nothing more is sent
// until it changes; a deleted object is sent at every reconcile until then,
// when the finalizer goes. Without an acknowledgement the finalizer is
// removed anyway once `FinalizerRemovalTimeout` has passed since the
// deletion (counted in `kvo_sentrel_stream_finalizers_force_removed_total`).
// Nothing is done once the dispatcher shuts down.
//
// Objects are the cache's JSON; a kind's change (`mutator`) edits a private
// copy. A mutator throws `ResourceError` to have the object tried again
// later without an error.
//
// Threads: reconciles run on the controller's one worker; refreshes on the
// resynchronisation task; both only read the cache and send.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "link/dispatcher/resource_sender.h"
#include "link/dispatcher/synced_versions.h"
#include "platform/kube/client.h"
#include "platform/kube/controller.h"
#include "platform/kube/manager.h"
#include "platform/kube/predicate.h"
#include "platform/prom/counter.h"

namespace sentrel::kube::resourcestream {

// "<agent domain>/stream-finalizer".
using link::dispatcher::StreamFinalizer;

// The counter of stream finalizers removed without acknowledgement,
// registered in the default registry when the program starts.
platform::prom::Counter& FinalizersForceRemoved();

// A change that cannot be made yet: try the object again after
// `requeue_after`.
class ResourceError : public Error {
 public:
  ResourceError(Duration requeue_after, const std::string& text)
      : Error(text), requeue_after_(requeue_after) {}
  Duration RequeueAfter() const { return requeue_after_; }

 private:
  Duration requeue_after_;
};

// Changes the object in place before it is sent; may throw.
using MutateObjectFunc = std::function<void(const Context& ctx, json::Json& object)>;

// One streamed kind.
struct StreamedKind {
  platform::kube::GroupVersionKind gvk;
  // Which objects go; null: all.
  platform::kube::Predicate event_filter;
  // What a resynchronisation lists (namespace, label selector).
  platform::kube::ListFilter list_options;
  // The change before sending; null: none.
  MutateObjectFunc mutator;
};

struct StreamOptions {
  // The requeue after every successful send.
  Duration requeue_after = std::chrono::seconds(60);
  // The clock of the finalizer removal timeout and the patch retries; null
  // for the real clock.
  Clock* clock = nullptr;
};

class ResourceReconciler : public platform::kube::Reconciler {
 public:
  // Everything given must outlive the reconciler.
  ResourceReconciler(StreamedKind kind, platform::kube::Client& client,
                     link::dispatcher::ResourceSender& sender,
                     link::dispatcher::SyncedResourceVersionStore& store,
                     std::shared_ptr<Channel<platform::kube::Request>> notifications,
                     StreamOptions options);

  platform::kube::Result Reconcile(const Context& ctx,
                                   const platform::kube::Request& request) override;

 private:
  // Adds (`add`) or removes the stream finalizer by a merge patch with the
  // read resource version, retried on conflict.
  void PatchFinalizer(const Context& ctx, const platform::kube::ObjectKey& key, bool add);

  const StreamedKind kind_;
  platform::kube::Client& client_;
  link::dispatcher::ResourceSender& sender_;
  link::dispatcher::SyncedResourceVersionStore& store_;
  const std::shared_ptr<Channel<platform::kube::Request>> notifications_;
  const StreamOptions options_;
  Clock& clock_;
};

// The kind's sender: builds and adds the kind's controller to `manager`
// (a kind the cluster does not serve only warns "could not find resource,
// not sending updates to server"; when `ctx` has ended it throws the
// token's error; another failure ends the process), and serves the kind's
// resynchronisation.
class ResourceStreamSender : public link::dispatcher::ResourceStreamRefresher {
 public:
  ResourceStreamSender(const Context& ctx, StreamedKind kind,
                       link::dispatcher::ResourceSender& sender, platform::kube::Manager& manager,
                       link::dispatcher::SyncedResourceVersionStore& store,
                       StreamOptions options = {});

  std::string Name() const override;
  void RefreshStreamResources(const Context& ctx) override;
  // What the shut-down sweep looks at: every object of the kind (in the
  // namespace its resynchronisation keeps to), since the controller puts
  // the stream finalizer on whatever its filter admits, also on objects
  // that the resynchronisation's label selector leaves out.
  std::pair<platform::kube::GroupVersionKind, platform::kube::ListFilter> StreamFinalizerTargets()
      const override {
    return {kind_.gvk, {.namespace_ = kind_.list_options.namespace_}};
  }
  // False when the cluster did not serve the kind at set-up.
  bool Watching() const { return controller_ != nullptr; }

 private:
  const StreamedKind kind_;
  link::dispatcher::ResourceSender& sender_;
  platform::kube::Manager& manager_;
  std::shared_ptr<platform::kube::Controller> controller_;
};

// Builds every kind's sender, in order, and registers it with `register_`;
// stops with the token's error when `ctx` ends.
void SetupResourceStreams(
    const Context& ctx, const std::vector<StreamedKind>& kinds,
    link::dispatcher::ResourceSender& sender, platform::kube::Manager& manager,
    link::dispatcher::SyncedResourceVersionStore& store,
    const std::function<void(std::shared_ptr<link::dispatcher::ResourceStreamRefresher>)>&
        register_,
    StreamOptions options = {});

}  // namespace sentrel::kube::resourcestream
