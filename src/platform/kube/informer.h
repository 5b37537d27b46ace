// An informer: the local copy of every object of one kind, kept current by
// list and watch, and the change events that follow from it.
//
// `Start` launches the informer's task, which lists the kind (in pages),
// makes the result the store's content, and then watches from the list's
// resource version, applying each event to the store and handing it to the
// registered handlers. A watch that the server ends is started again from
// the last resource version seen (bookmarks move it on too); a watch or list
// that fails is retried after an exponential back-off; a resource version
// that has expired (410 Gone) makes the informer list again at once. That
// relist is compared with the store, so that changes and deletions missed
// while no watch was open still reach the handlers: a missed deletion is
// delivered with `final_state_unknown` and the last version the store held.
// Objects are stored without metadata.managedFields.
//
// `HasSynced` turns true once the first list is in the store, and stays
// true. With a resync period, every handler gets an update (old and new the
// same snapshot) for every stored object that often, so that controllers
// look at every object again now and then.
//
// Handlers are called one event at a time, in order, on the informer's
// tasks; they must not block for long and must not add or remove handlers of
// the same informer. A handler added while the informer runs first gets an
// add for every stored object, then every later event; once
// `RemoveEventHandler` returns, the handler is never called again. An
// exception from a handler is logged and does not stop the informer.
//
// Thread-safety: all methods may be called from any thread. The destructor
// stops and joins the informer's tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "log/log.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/object.h"
#include "platform/kube/store.h"

namespace sentrel::platform::kube {

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void OnAdd(const ObjectPtr& object) = 0;
  virtual void OnUpdate(const ObjectPtr& old_object, const ObjectPtr& new_object) = 0;
  // `final_state_unknown`: the deletion was found by a relist, and `object`
  // is the last version the store held, not the one that was deleted.
  virtual void OnDelete(const ObjectPtr& object, bool final_state_unknown) = 0;
};

struct InformerOptions {
  // Zero: no resync.
  Duration resync_period{0};
  // Resync and retry waits; null for the real clock.
  Clock* clock = nullptr;
  BackoffPolicy backoff{.initial = std::chrono::milliseconds(800),
                        .max = std::chrono::seconds(30),
                        .multiplier = 2.0,
                        .jitter = 0.5};
  // Objects per list answer.
  int64_t page_size = 500;
  log::Logger logger = log::Default();
};

class Informer {
 public:
  using HandlerId = uint64_t;

  // `client` names the resource of `gvk` (in every namespace).
  Informer(ResourceClient client, GroupVersionKind gvk, InformerOptions options = {});
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Launches the tasks; they end with `ctx` or `Stop`. Only the first call
  // counts.
  void Start(const Context& ctx);
  // Ends and joins the tasks (idempotent). Handlers are not called after it.
  void Stop();

  bool HasSynced() const;
  // Blocks until synced; false when `ctx` ended first.
  bool WaitForSync(const Context& ctx) const;

  HandlerId AddEventHandler(std::shared_ptr<EventHandler> handler);
  void RemoveEventHandler(HandlerId id);

  // Adds a field index to the store (see Store::AddIndex).
  void AddIndex(std::string name, IndexFunc index) { store_.AddIndex(std::move(name), index); }

  const Store& store() const { return store_; }
  const GroupVersionKind& gvk() const { return gvk_; }
  // The resource version the store reflects; empty before the first list.
  std::string LastSyncResourceVersion() const;

 private:
  void Run(const Context& ctx);
  void Resync(const Context& ctx);
  // The whole kind, with the list's resource version.
  std::pair<std::vector<ObjectPtr>, std::string> ListAll(const Context& ctx);
  void ApplyList(std::vector<ObjectPtr> objects, const std::string& resource_version);
  void WatchOnce(const Context& ctx);
  // Makes a received object fit for the store.
  ObjectPtr Prepare(json::Json object) const;
  void SetResourceVersion(std::string version);

  template <typename Fn>
  void Dispatch(Fn fn);

  const ResourceClient client_;
  const GroupVersionKind gvk_;
  const InformerOptions options_;
  Clock& clock_;
  const log::Logger logger_;
  Store store_;

  // Serialises changes of the store with their delivery, and guards the
  // handler list.
  std::mutex dispatch_mu_;
  std::vector<std::pair<HandlerId, std::shared_ptr<EventHandler>>> handlers_;
  HandlerId next_handler_ = 1;

  mutable std::mutex mu_;  // guards the members below
  mutable std::condition_variable_any synced_cv_;
  bool synced_ = false;
  bool started_ = false;
  std::string resource_version_;

  CancelableContext ctx_ = WithCancel(Context::Background());
  std::jthread run_thread_;
  std::jthread resync_thread_;
};

}  // namespace sentrel::platform::kube
