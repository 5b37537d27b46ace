/*
 * Streams cluster objects of chosen kinds to the server and uses a finalizer to hold back their
 * deletion until the server has the final state. Single changes go through ResourceReconciler,
 * which sends an object and asks to be run again; RefreshStreamResources sends all objects of a
 * kind at once. The two sides meet in the version store: when its subscriber callback fires, a
 * request goes into a channel that the controller watches, and the next pass compares the stored
 * version with the object's. A match means the server is up to date, and for a deleted object the
 * finalizer can then go.
 */
#include "kube/resourcestream/stream_controller.h"

#include <fmt/format.h>

#include <random>

#include "base/text.h"
#include "config/domains.h"
#include "kube/resourcestream/predicates.h"
#include "log/log.h"
#include "metrics/default_registry.h"
#include "platform/kube/builder.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::kube::resourcestream {

namespace prom = platform::prom;
using json::Json;

namespace {

// Registers at static initialisation, so that a scrape shows the family
// from the program's start.
[[maybe_unused]] prom::Counter& kForceRemovedAtStart = FinalizersForceRemoved();

bool IsBeingDeleted(const Json& object) {
  return !platform::kube::MetaText(object, "deletionTimestamp").empty();
}

// True for any finalizer, not just the stream's own: while one remains, Kubernetes keeps the
// object and its state may still change.
bool HasFinalizers(const Json& object) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return false;
  auto f = meta->find("finalizers");
  return f != meta->end() && f->is_array() && !f->empty();
}

// The uid is included because a name can be reused: an object deleted and created again under the
// same name gets a new uid.
link::dispatcher::ObjectRef RefOf(const Json& object) {
  return {platform::kube::MetaText(object, "uid"), platform::kube::NamespaceOf(object),
          platform::kube::NameOf(object)};
}

// Stamps the configured type onto the object, so that what is sent names its type whatever the
// read or a mutator left there.
void SetKind(Json& object, const platform::kube::GroupVersionKind& gvk) {
  object["apiVersion"] = platform::kube::GroupVersionText(gvk.group, gvk.version);
  object["kind"] = gvk.kind;
}

}  // namespace

// The counter is created and registered once, on the first call, since a function-local static is
// initialised exactly once even with several threads.
prom::Counter& FinalizersForceRemoved() {
  // Never destroyed, like the registry that holds it.
  static const std::shared_ptr<prom::Counter>* counter = [] {
    auto c = std::make_shared<prom::Counter>(prom::Opts{
        .ns = metrics::kNamespace,
        .subsystem = "stream",
        .name = "finalizers_force_removed_total",
        .help = "stream finalizers removed without a server ack after the finalizer removal "
                "timeout"});
    metrics::DefaultRegistry().MustRegister({c});
    return new std::shared_ptr<prom::Counter>(std::move(c));
  }();
  return **counter;
}

// --- the reconciler -------------------------------------------------------------

ResourceReconciler::ResourceReconciler(
    StreamedKind kind, platform::kube::Client& client, link::dispatcher::ResourceSender& sender,
    link::dispatcher::SyncedResourceVersionStore& store,
    std::shared_ptr<Channel<platform::kube::Request>> notifications, StreamOptions options)
    : kind_(std::move(kind)),
      client_(client),
      sender_(sender),
      store_(store),
      notifications_(std::move(notifications)),
      options_(options),
      clock_(options.clock ? *options.clock : RealClock()) {}

// One pass over one object, whose steps depend on their order: subscribe, make sure the finalizer
// is present, stop if the version is already synced, give up waiting if the timeout has passed,
// and only then send. The object is read anew each time, so a pass acts on the present state and
// not on the event that caused it.
platform::kube::Result ResourceReconciler::Reconcile(const Context& ctx,
                                                     const platform::kube::Request& request) {
  if (sender_.IsShuttingDown()) return {};
  Json object;
  try {
    object = client_.Get(ctx, kind_.gvk, request);
  } catch (const std::exception& e) {
    if (platform::kube::IsNotFound(e)) return {};
    throw;
  }
  const std::string name = platform::kube::NameOf(object);
  const link::dispatcher::ObjectRef ref = RefOf(object);
  const bool deleting = IsBeingDeleted(object);
  // Nothing holds this object in the cluster any more, so its subscription is dropped and no last
  // update is sent.
  if (deleting && !HasFinalizers(object)) {
    log::Debug()
        .Str("resource", name)
        .Msg("resource is deleted and has no finalizers, no reason to stream to server");
    store_.RemoveSubscriber(ref);
    return {};
  }
  // Subscribing comes before the send further down, so that an answer to that send finds a
  // subscriber. The callback holds its own share of the channel and no pointer to the reconciler.
  store_.AddSubscriber(
      [ch = notifications_](const std::string& ns, const std::string& n) {
        // Never waits; a dropped wake-up is made good by the requeue.
        ch->TrySend(platform::kube::Request{ns, n});
      },
      ref);
  const std::string version = platform::kube::ResourceVersionOf(object);
  log::Debug()
      .Str("resource", name)
      .Str("namespace", ref.namespace_)
      .Str("kind", kind_.gvk.kind)
      .Str("resourceVersion", version)
      .Msg("resource stream reconciler triggered");

  const bool has_finalizer = platform::kube::ContainsFinalizer(object, StreamFinalizer());
  // Adding the finalizer changes the resource version, so sending now would send a state about to
  // be replaced. Objects already being deleted are left out because Kubernetes accepts no new
  // finalizers on them.
  if (!deleting && !has_finalizer && sender_.SupportsStreamFinalizer()) {
    // The patch's watch event brings the object back.
    PatchFinalizer(ctx, request, true);
    return {};
  }

  // Say a deleted object was sent at version 120: once the store reports 120 and the object is
  // still at 120, the server has its last state and the finalizer is removed. Had the object moved
  // on to 121, the versions would differ and it would be sent again. An empty version never counts
  // as synced.
  if (!version.empty() && store_.LatestVersion(ref) == version) {
    log::Debug()
        .Str("resource", name)
        .Msg("resource version already synced, skipping resource stream update");
    if (deleting && has_finalizer) {
      PatchFinalizer(ctx, request, false);
      // Done only after the patch succeeded; if the patch throws, the subscription stays for the
      // next attempt.
      store_.RemoveSubscriber(ref);
    } else {
      // Forgets only the version; the subscription stays, as the object lives on and may change
      // again.
      store_.RemoveVersion(ref);
    }
    return {};
  }

  Duration timeout = sender_.FinalizerRemovalTimeout();
  // A zero timeout turns the forced removal off, and the object then waits for the server however
  // long that takes.
  if (timeout > Duration::zero() && deleting && has_finalizer) {
    auto deleted_at = ParseRFC3339(platform::kube::MetaText(object, "deletionTimestamp"));
    // The wait is counted from the deletion time and must be exceeded: with 5 minutes and a
    // deletion at 12:00:00, a pass at 12:05:00 still sends, and one at 12:05:01 removes the
    // finalizer. A timestamp that cannot be parsed never triggers the removal.
    if (deleted_at && clock_.SystemNow() - *deleted_at > timeout) {
      log::Warn()
          .Str("resource", name)
          .Str("namespace", ref.namespace_)
          .Dur("timeout", timeout)
          .Msg(
              "server ack not received within finalizer removal timeout; removing stream "
              "finalizer without ack");
      try {
        PatchFinalizer(ctx, request, false);
        FinalizersForceRemoved().Inc();
        store_.RemoveSubscriber(ref);
      } catch (const std::exception& e) {
        log::Error().Err(e).Str("resource", name).Msg("failed to force-remove stream finalizer");
      }
      return {};
    }
  }

  // The mutator works on this pass's copy, after all decisions on version and finalizer are made,
  // so its changes reach the server but not the cluster.
  if (kind_.mutator) {
    try {
      kind_.mutator(ctx, object);
    } catch (const ResourceError& e) {
      log::Error().Err(e).Msg("error returned by resource mutator");
      // This handler must precede the general one, which would otherwise catch the error first and
      // lose the retry delay it carries. Nothing is sent in this pass.
      return {.requeue_after = e.RequeueAfter()};
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("error returned by resource mutator");
      throw;
    }
  }
  SetKind(object, kind_.gvk);
  try {
    sender_.SendResourceUpdate(object);
  } catch (const std::exception& e) {
    log::Error().Err(e).Str("resource", name).Msg("failed to send resource update to server");
    throw;
  }
  // Sending alone does not show that the server has the object, so the pass is repeated later.
  // Once the version is found synced, the branch above returns without a requeue and the
  // repetition ends.
  return {.requeue_after = options_.requeue_after};
}

// Adds or removes the stream finalizer by read, change and locked patch, starting over when
// another writer got in between. An object that is gone, or already as wanted, counts as success
// without a write.
void ResourceReconciler::PatchFinalizer(const Context& ctx, const platform::kube::ObjectKey& key,
                                        bool add) {
  static constexpr Duration kPauses[] = {
      std::chrono::milliseconds(10), std::chrono::milliseconds(50), std::chrono::milliseconds(250)};
  thread_local std::minstd_rand random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    try {
      Json current;
      try {
        // Read again on each attempt: after a conflict the old copy carries an outdated version,
        // and patching from it would only conflict again.
        current = client_.Get(ctx, kind_.gvk, key);
      } catch (const std::exception& e) {
        if (platform::kube::IsNotFound(e)) return;
        throw;
      }
      Json changed = current;
      // Deletion is checked once more on the fresh copy, because it may have begun since the
      // caller looked.
      bool change = add ? (!IsBeingDeleted(current) &&
                           platform::kube::AddFinalizer(changed, StreamFinalizer()))
                        : platform::kube::RemoveFinalizer(changed, StreamFinalizer());
      if (!change) return;
      // A merge patch replaces the finalizer list as a whole, so without the lock a finalizer
      // added by someone else in the meantime would be lost.
      client_.MergePatch(ctx, current, changed, {.optimistic_lock = true});
      return;
    } catch (const std::exception& e) {
      // Only conflicts are retried. The limit also keeps the index into the pauses valid: attempts
      // 0 to 2 may pause, and a fourth conflict is thrown. The pauses add up to between 310 and
      // 341 ms.
      if (!platform::kube::IsConflict(e) || attempt >= 3) throw;
    }
    // 10 ms, 50 ms, 250 ms, each up to 10 % longer.
    Duration pause = kPauses[attempt];
    pause += std::chrono::duration_cast<Duration>(
        pause * std::uniform_real_distribution<double>(0, 0.1)(random));
    // A sleep cut short by the context ends the retries at once, so a shutdown does not wait for
    // the remaining attempts.
    if (!clock_.SleepFor(ctx, pause)) throw CanceledError();
  }
}

// --- the sender -------------------------------------------------------------------

ResourceStreamSender::ResourceStreamSender(const Context& ctx, StreamedKind kind,
                                           link::dispatcher::ResourceSender& sender,
                                           platform::kube::Manager& manager,
                                           link::dispatcher::SyncedResourceVersionStore& store,
                                           StreamOptions options)
    : kind_(std::move(kind)), sender_(sender), manager_(manager) {
  if (!options.clock) options.clock = &manager.clock();
  // Shared by both ends: the reconciler's callbacks write to it and the controller built below
  // reads from it. At most 16 wake-ups are held.
  auto notifications = std::make_shared<Channel<platform::kube::Request>>(16);
  auto reconciler = std::make_shared<ResourceReconciler>(kind_, manager.client(), sender, store,
                                                         notifications, options);
  // Objects being deleted with the stream finalizer are always followed, so
  // that the finalizer goes.
  platform::kube::Predicate admit =
      platform::kube::Or({kind_.event_filter, DeletingWithFinalizerPredicate(StreamFinalizer())});
  try {
    controller_ = platform::kube::ControllerBuilder(manager)
                      .For(kind_.gvk)
                      .WatchesChannel(notifications)
                      .WithEventFilter(std::move(admit))
                      .Complete(ctx, reconciler);
  } catch (const platform::kube::NoKindMatchError& e) {
    // A cluster that does not serve this kind is not an error: the constructor returns normally,
    // and the streams of the other kinds are still set up.
    log::Warn().Err(e).Msg("could not find resource, not sending updates to server");
  } catch (const std::exception& e) {
    // A stop during start-up is an orderly end: the agent goes on to its
    // shut-down, which must not be cut short by ending the process here.
    ctx.ThrowIfDone();
    log::Fatal().Err(e).Msg("error creating cluster controller");
  }
}

std::string ResourceStreamSender::Name() const {
  return fmt::format("resource stream sender for {}", platform::kube::KindText(kind_.gvk));
}

// Sends the full set of a kind in one synchronous call, without touching finalizers or the version
// store itself. Any failure is passed on to the caller before or instead of the send, so the
// server is not given a partial list.
void ResourceStreamSender::RefreshStreamResources(const Context& ctx) {
  log::Info().Str("kind", kind_.gvk.kind).Msg("refreshing stream resources");
  std::vector<Json> items;
  try {
    items = manager_.cache().List(ctx, kind_.gvk, kind_.list_options);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error listing resources for stream");
    throw;
  }
  std::vector<Json> kept;
  kept.reserve(items.size());
  for (Json& item : items) {
    SetKind(item, kind_.gvk);
    auto ptr = std::make_shared<const Json>(item);
    // Tested as a generic event, since a listed object has no old state to compare; change
    // predicates let it through. The filter sees a copy made before mutation, so it judges the
    // object as it is in the cluster.
    if (!kind_.event_filter.Generic(platform::kube::GenericEvent{ptr})) {
      log::Debug()
          .Str("resource", platform::kube::NameOf(item))
          .Msg("skipping resource due to event filter");
      continue;
    }
    if (kind_.mutator) {
      log::Debug()
          .Str("resource", platform::kube::NameOf(item))
          .Msg("mutating resource before sending");
      kind_.mutator(ctx, item);
      // Stamped a second time because the mutator may have altered or replaced the object.
      SetKind(item, kind_.gvk);
    }
    kept.push_back(std::move(item));
  }
  try {
    // Called even when nothing was kept, so the server also learns of an empty set.
    sender_.SendSynchronousResourcesUpdate(ctx, kept);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error sending resource update");
    throw;
  }
  log::Debug().Uint("num_resources", kept.size()).Msg("finished refreshing stream resources");
}

void SetupResourceStreams(
    const Context& ctx, const std::vector<StreamedKind>& kinds,
    link::dispatcher::ResourceSender& sender, platform::kube::Manager& manager,
    link::dispatcher::SyncedResourceVersionStore& store,
    const std::function<void(std::shared_ptr<link::dispatcher::ResourceStreamRefresher>)>&
        register_,
    StreamOptions options) {
  // Each sender starts its controller in its constructor, so a kind may already be streaming when
  // it is handed to the callback. All of them share the same sender, manager and version store.
  for (const StreamedKind& kind : kinds) {
    register_(std::make_shared<ResourceStreamSender>(ctx, kind, sender, manager, store, options));
  }
}

}  // namespace sentrel::kube::resourcestream
