// A controller: watched kinds and channels feed a work queue of requests,
// and workers hand each request to the reconciler.
//
// Every watched kind has a mapping from its objects to requests:
//   * self: the object's own key (the kind the controller is `For`);
//   * owner: the key of the object's controlling owner (the owner reference
//     marked `controller` whose group and kind are the owner kind's), in the
//     object's namespace for a namespaced owner kind, without one for a
//     cluster-scoped owner kind; objects without such an owner map to
//     nothing;
//   * map: whatever a map function returns for the object.
// An update maps both the old and the new object, so that a change of owner
// or of a mapped field reaches both sides. Only events that every predicate
// of the watch passes are mapped. A channel source enqueues each request it
// receives directly, through no predicate.
//
// `Start` registers the event handlers with the cache's informers and then
// waits, on the controller's own task, until every watched kind's informer
// has synced before it starts the workers: no reconcile sees a cache that
// has not been filled. Events that arrive meanwhile are queued.
//
// A reconcile that throws is tried again after the rate limiter's growing
// delay; `Result.requeue_after` queues the request again after that delay
// (and forgets its failures); `Result.requeue` queues it again with the rate
// limiter's delay; otherwise its failures are forgotten. Exceptions are
// logged ("Reconciler error") unless the controller is stopping.
//
// `Stop` cancels the reconciles' Context, shuts the queue, removes the event
// handlers and joins every task; the destructor does the same.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "log/log.h"
#include "platform/kube/cache.h"
#include "platform/kube/predicate.h"
#include "platform/kube/work_queue.h"

namespace sentrel::platform::kube {

struct Result {
  // Queue the request again with the rate limiter's delay.
  bool requeue = false;
  // Queue the request again after this delay (wins over `requeue`).
  Duration requeue_after{0};
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // Throws to have the request tried again with back-off.
  virtual Result Reconcile(const Context& ctx, const Request& request) = 0;
};

// A reconciler made of a function.
std::shared_ptr<Reconciler> ReconcilerFunc(
    std::function<Result(const Context&, const Request&)> reconcile);

// The requests for one watched object. An exception is logged and maps the
// object to nothing.
using MapFunc = std::function<std::vector<Request>(const Context&, const json::Json&)>;

struct WatchSource {
  enum class Mapping { kSelf, kOwner, kMap };

  GroupVersionKind gvk;
  Mapping mapping = Mapping::kSelf;
  // kOwner: the owner kind and whether it is namespaced.
  GroupVersionKind owner;
  bool owner_namespaced = true;
  // kMap.
  MapFunc map;
  std::vector<Predicate> predicates;
};

struct ControllerOptions {
  // Workers; reconciles of one request never overlap.
  int max_concurrent_reconciles = 1;
  // Null: DefaultControllerRateLimiter().
  std::function<std::unique_ptr<RateLimiter>()> rate_limiter;
};

class Controller {
 public:
  // `cache` must outlive the controller.
  Controller(std::string name, std::shared_ptr<Reconciler> reconciler,
             std::vector<WatchSource> watches,
             std::vector<std::shared_ptr<Channel<Request>>> channels, ControllerOptions options,
             Cache& cache, Clock* clock = nullptr, log::Logger logger = log::Default());
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Launches the controller's tasks under `ctx`; only the first call counts.
  void Start(const Context& ctx);
  void Stop();

  const std::string& name() const { return name_; }

 private:
  class SourceHandler;

  void Run(const Context& ctx);
  void Work(const Context& ctx);
  void ReconcileOne(const Context& ctx, const Request& request);
  std::vector<Request> Map(const Context& ctx, const WatchSource& watch, const json::Json& object);

  const std::string name_;
  const std::shared_ptr<Reconciler> reconciler_;
  const std::vector<WatchSource> watches_;
  const std::vector<std::shared_ptr<Channel<Request>>> channels_;
  const ControllerOptions options_;
  Cache& cache_;
  const log::Logger logger_;
  WorkQueue queue_;

  std::mutex mu_;  // guards the members below
  bool started_ = false;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::vector<std::pair<std::shared_ptr<Informer>, Informer::HandlerId>> registrations_;

  std::jthread run_thread_;
  // Written by the run task only; joined after it.
  std::vector<std::jthread> channel_threads_;
  std::vector<std::jthread> workers_;
};

}  // namespace sentrel::platform::kube
