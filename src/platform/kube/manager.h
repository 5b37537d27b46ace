// The controller manager: one cache, one client over it, and the controllers
// that share them.
//
// `client()` reads through the cache and writes to the API server (with its
// status writer); `api_reader()` reads straight from the API server; the
// field indexer is `IndexField`. Controllers are built with
// `ControllerBuilder` (builder.h) and added with `Add`, before or after
// `Start`: a controller added while the manager runs starts at once.
//
// `Start(ctx)` starts the cache and every controller and returns; the manager
// then runs until `ctx` ends or `Shutdown` is called, and stops in order:
// first the controllers (their reconciles are cancelled and their tasks
// joined, so no reconcile outlives the cache it reads), then the informers.
// `Wait` blocks until that stop is complete. The destructor shuts down.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "log/log.h"
#include "platform/kube/cache.h"
#include "platform/kube/client.h"
#include "platform/kube/controller.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::platform::kube {

struct ManagerOptions {
  // The scheme of the typed client calls; may be null.
  const platform::kube::meta::Scheme* scheme = nullptr;
  // Requeue delays, back-off and resync; null for the real clock.
  Clock* clock = nullptr;
  // Every informer hands every object to its controllers again this often;
  // zero: never.
  Duration sync_period = std::chrono::hours(10);
  // Back-off of the informers' failed lists and watches.
  BackoffPolicy watch_backoff = InformerOptions{}.backoff;
  log::Logger logger = log::Default();
};

class Manager {
 public:
  Manager(std::shared_ptr<RestClient> rest, std::shared_ptr<RestMapper> mapper,
          ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Client& client() { return client_; }
  ApiReader& api_reader() { return api_reader_; }
  Cache& cache() { return cache_; }
  RestMapper& mapper() { return *mapper_; }
  const platform::kube::meta::Scheme* scheme() const { return options_.scheme; }
  Clock& clock() { return clock_; }
  const log::Logger& logger() const { return options_.logger; }

  void IndexField(const Context& ctx, const GroupVersionKind& gvk, const std::string& name,
                  IndexFunc index) {
    cache_.IndexField(ctx, gvk, name, std::move(index));
  }

  // Throws Error when the manager has been started before.
  void Start(const Context& ctx);
  // Waits until every informer made so far has synced; false when `ctx`
  // ended first.
  bool WaitForCacheSync(const Context& ctx) { return cache_.WaitForCacheSync(ctx); }
  // Starts the controller now when the manager runs, else with `Start`.
  // Throws Error once the manager has stopped.
  void Add(std::shared_ptr<Controller> controller);
  bool Running() const;

  // Stops in order and joins (idempotent).
  void Shutdown();
  // Blocks until the manager has stopped (at once when it never started).
  void Wait();

 private:
  void Supervise(const Context& run);
  void StopAll();

  const std::shared_ptr<RestClient> rest_;
  const std::shared_ptr<RestMapper> mapper_;
  const ManagerOptions options_;
  Clock& clock_;
  Cache cache_;
  ApiReader api_reader_;
  DelegatingClient client_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable_any stopped_cv_;
  bool started_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Controller>> controllers_;
  CancelableContext run_ = WithCancel(Context::Background());
  CancelableContext controllers_ctx_ = WithCancel(Context::Background());

  std::jthread supervisor_;
};

}  // namespace sentrel::platform::kube
