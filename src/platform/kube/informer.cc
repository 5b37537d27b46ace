/*
 * Mirrors one kind of object into a store and reports each change to handlers. The run thread
 * lists, applies the result, then watches until an error calls for a wait or a new list; an
 * optional second thread replays the store at intervals. Two locks divide the work: dispatch_mu_
 * covers a store change together with its delivery, and mu_ covers the sync state. Where both are
 * needed dispatch_mu_ is taken first, and new code must keep that order.
 */
#include "platform/kube/informer.h"

#include <fmt/format.h>

#include "platform/kube/errors.h"

namespace sentrel::platform::kube {

using json::Json;

namespace {

// The server ends each watch after five to ten minutes, so that watches are
// spread over the API servers and no connection lives for ever.
constexpr int64_t kMinWatchTimeoutSeconds = 300;

}  // namespace

// clock_ and logger_ read the members options_ and gvk_, not the moved-from parameters, and so
// depend on the declaration order in the class.
Informer::Informer(ResourceClient client, GroupVersionKind gvk, InformerOptions options)
    : client_(std::move(client)),
      gvk_(std::move(gvk)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      logger_(options_.logger.With("kind", KindText(gvk_))) {}

Informer::~Informer() { Stop(); }

void Informer::Start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    // Derived from the caller's context, so that either the caller or Stop can end the threads.
    ctx_ = WithCancel(ctx);
  }
  Context run_ctx = ctx_;
  run_thread_ = std::jthread([this, run_ctx] { Run(run_ctx); });
  if (options_.resync_period > Duration::zero()) {
    resync_thread_ = std::jthread([this, run_ctx] { Resync(run_ctx); });
  }
}

void Informer::Stop() {
  // The context is copied out and mu_ released before the joins, because the run thread takes mu_
  // itself and joining under it would deadlock. A handler must not call Stop, as it would be
  // joining its own thread. Once joined, the threads are no longer joinable, so a second call does
  // nothing.
  CancelableContext ctx = [&] {
    std::lock_guard lock(mu_);
    return ctx_;
  }();
  ctx.Cancel();
  if (run_thread_.joinable()) run_thread_.join();
  if (resync_thread_.joinable()) resync_thread_.join();
}

bool Informer::HasSynced() const {
  std::lock_guard lock(mu_);
  return synced_;
}

bool Informer::WaitForSync(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return WaitUntil(ctx, synced_cv_, lock, [&] { return synced_; });
}

std::string Informer::LastSyncResourceVersion() const {
  std::lock_guard lock(mu_);
  return resource_version_;
}

void Informer::SetResourceVersion(std::string version) {
  std::lock_guard lock(mu_);
  resource_version_ = std::move(version);
}

Informer::HandlerId Informer::AddEventHandler(std::shared_ptr<EventHandler> handler) {
  // Held across both the replay and the registration, so no event can slip between them and be
  // missed or delivered twice.
  std::lock_guard lock(dispatch_mu_);
  for (const ObjectPtr& object : store_.List()) {
    try {
      handler->OnAdd(object);
    } catch (const std::exception& e) {
      logger_.Error().Err(e).Msg("event handler failed");
    }
  }
  HandlerId id = next_handler_++;
  handlers_.emplace_back(id, std::move(handler));
  return id;
}

void Informer::RemoveEventHandler(HandlerId id) {
  // Waits for a delivery in progress, which is why no call can follow the return. An unknown id is
  // ignored.
  std::lock_guard lock(dispatch_mu_);
  std::erase_if(handlers_, [&](const auto& entry) { return entry.first == id; });
}

// dispatch_mu_ held.
template <typename Fn>
void Informer::Dispatch(Fn fn) {
  for (const auto& [id, handler] : handlers_) {
    // The try sits inside the loop, so one failing handler does not keep the event from the rest.
    try {
      fn(*handler);
    } catch (const std::exception& e) {
      logger_.Error().Err(e).Msg("event handler failed");
    }
  }
}

ObjectPtr Informer::Prepare(Json object) const {
  StripManagedFields(object);
  if (object.is_object()) {
    // Items of a list commonly omit these two fields; they are filled in from gvk_, and values
    // already present are kept.
    if (!object.contains("apiVersion"))
      object["apiVersion"] = GroupVersionText(gvk_.group, gvk_.version);
    if (!object.contains("kind")) object["kind"] = gvk_.kind;
  }
  return std::make_shared<const Json>(std::move(object));
}

std::pair<std::vector<ObjectPtr>, std::string> Informer::ListAll(const Context& ctx) {
  ListOptions options{.limit = options_.page_size};
  std::vector<ObjectPtr> objects;
  std::string version;
  for (bool first = true;; first = false) {
    Json page;
    try {
      page = client_.List(ctx, options);
    } catch (const GoneError&) {
      // A first page has no continue token to expire, and an unpaged list cannot be retried in a
      // simpler form, so both go to the caller.
      if (first || options.limit == 0) throw;
      // The continue token expired between pages: start again without paging.
      logger_.Debug().Msg("list continuation expired, listing without paging");
      // Pages already read belong to the expired list and must not be mixed with the new one.
      objects.clear();
      options = ListOptions{};
      first = true;
      page = client_.List(ctx, options);
    }
    // Set from the first page of the list in use; after a restart, first is true again and the
    // version is replaced.
    if (first) version = page["metadata"].value("resourceVersion", "");
    for (Json& item : page["items"]) objects.push_back(Prepare(std::move(item)));
    std::string next = page["metadata"].value("continue", "");
    if (next.empty()) break;
    options.continue_token = std::move(next);
  }
  return {std::move(objects), std::move(version)};
}

void Informer::ApplyList(std::vector<ObjectPtr> objects, const std::string& resource_version) {
  std::lock_guard lock(dispatch_mu_);
  // Replace returns the differences from the old content, so a relist reports only what changed.
  std::vector<Store::Change> changes = store_.Replace(std::move(objects));
  {
    // Synced before the events go out: a handler may read this informer's
    // store and must not wait for it.
    std::lock_guard state(mu_);
    resource_version_ = resource_version;
    synced_ = true;
    synced_cv_.notify_all();
  }
  for (const Store::Change& change : changes) {
    // No old object means an add, no new object a deletion, and both an update.
    if (!change.old_object) {
      Dispatch([&](EventHandler& h) { h.OnAdd(change.new_object); });
    } else if (!change.new_object) {
      Dispatch(
          [&](EventHandler& h) { h.OnDelete(change.old_object, /*final_state_unknown=*/true); });
    } else {
      Dispatch([&](EventHandler& h) { h.OnUpdate(change.old_object, change.new_object); });
    }
  }
}

void Informer::WatchOnce(const Context& ctx) {
  // Varies the timeout between watches: a value of 0.5 gives 300 + 150 = 450 seconds.
  double spread = DefaultRandomSource()();
  ListOptions options{
      .resource_version = LastSyncResourceVersion(),
      .timeout_seconds =
          kMinWatchTimeoutSeconds + static_cast<int64_t>(spread * kMinWatchTimeoutSeconds),
      .allow_watch_bookmarks = true,
  };
  client_.Watch(ctx, options, [&](WatchEvent&& event) {
    if (event.type == WatchEventType::kBookmark) {
      // A bookmark carries a version but no change, so neither the store nor the handlers are
      // touched.
      if (std::string v = ResourceVersionOf(event.object); !v.empty()) SetResourceVersion(v);
      return !ctx.Done();
    }
    ObjectPtr object = Prepare(std::move(event.object));
    std::string version = ResourceVersionOf(*object);
    std::lock_guard lock(dispatch_mu_);
    if (event.type == WatchEventType::kDeleted) {
      store_.Remove(KeyOf(*object));
      Dispatch([&](EventHandler& h) { h.OnDelete(object, /*final_state_unknown=*/false); });
    } else if (ObjectPtr old = store_.Upsert(object)) {
      Dispatch([&](EventHandler& h) { h.OnUpdate(old, object); });
    } else {
      Dispatch([&](EventHandler& h) { h.OnAdd(object); });
    }
    // Moved on only after the store and handlers have the event, so a watch started again resumes
    // behind what was applied.
    if (!version.empty()) SetResourceVersion(std::move(version));
    return !ctx.Done();
  });
}

void Informer::Run(const Context& ctx) {
  Backoff backoff(options_.backoff);
  bool need_list = true;
  while (!ctx.Done()) {
    try {
      if (need_list) {
        auto [objects, version] = ListAll(ctx);
        ApplyList(std::move(objects), version);
        // Cleared only after the list is applied; a failure before this leaves it true, and the
        // next round lists again.
        need_list = false;
        logger_.Debug().Int("objects", static_cast<int64_t>(store_.Size())).Msg("informer listed");
      }
      WatchOnce(ctx);
      // A watch that ended normally clears earlier failures and is reopened without waiting.
      backoff.Reset();
      continue;
    } catch (const std::exception& e) {
      // Errors caused by the shutdown itself are not logged.
      if (ctx.Done()) break;
      if (IsGone(e)) {
        logger_.Info().Err(e).Msg("watch expired, listing again");
        need_list = true;
        continue;
      }
      logger_.Warn().Err(e).Bool("list", need_list).Msg("informer failed to list or watch");
    }
    // Only failures other than an expired version get here. A false result means the context ended
    // during the wait.
    if (!backoff.Wait(ctx, clock_)) break;
  }
}

void Informer::Resync(const Context& ctx) {
  while (clock_.SleepFor(ctx, options_.resync_period)) {
    // Keeps watch events out during the whole pass, so no handler sees an older snapshot after a
    // newer one.
    std::lock_guard lock(dispatch_mu_);
    // Checked again because the context may have ended while this thread waited for the lock.
    if (ctx.Done()) break;
    for (const ObjectPtr& object : store_.List()) {
      Dispatch([&](EventHandler& h) { h.OnUpdate(object, object); });
    }
  }
}

}  // namespace sentrel::platform::kube
