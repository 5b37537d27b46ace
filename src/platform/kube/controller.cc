/*
 * Runs a control loop on its own threads: handlers hung on the cache's informers turn object
 * events into requests, channel threads add theirs directly, and workers take requests from one
 * queue and let the reconciler's result decide how each is queued again. Start launches a run
 * thread that sets this up in order: channel readers, handlers, cache sync, workers. Stop ends the
 * context and the queue first, then joins the run thread before touching what that thread filled
 * in. The mutex guards the start flag, the context and the handler registrations, while the thread
 * lists rely on that join.
 */
#include "platform/kube/controller.h"

#include <fmt/format.h>

#include <algorithm>

namespace sentrel::platform::kube {

using json::Json;

namespace {

class FuncReconciler : public Reconciler {
 public:
  explicit FuncReconciler(std::function<Result(const Context&, const Request&)> f)
      : f_(std::move(f)) {}
  Result Reconcile(const Context& ctx, const Request& request) override { return f_(ctx, request); }

 private:
  std::function<Result(const Context&, const Request&)> f_;
};

// The request for the controlling owner of `object` of kind `owner`, if any.
std::vector<Request> OwnerRequests(const WatchSource& watch, const Json& object) {
  const Json* refs = nullptr;
  if (auto m = object.find("metadata"); m != object.end() && m->is_object()) {
    if (auto r = m->find("ownerReferences"); r != m->end() && r->is_array()) refs = &*r;
  }
  if (refs == nullptr) return {};
  for (const Json& ref : *refs) {
    if (!ref.is_object() || ref.value("controller", false) != true) continue;
    // Only the group is compared, not the version: a reference with apiVersion apps/v1beta1
    // matches an owner kind given as apps/v1.
    auto [group, version] = ParseApiVersion(ref.value("apiVersion", ""));
    if (group != watch.owner.group || ref.value("kind", "") != watch.owner.kind) continue;
    // The first match ends the search. A Secret in namespace team controlled by the Namespace team
    // gives a request with an empty namespace and the name team.
    return {Request{watch.owner_namespaced ? NamespaceOf(object) : "", ref.value("name", "")}};
  }
  return {};
}

}  // namespace

std::shared_ptr<Reconciler> ReconcilerFunc(
    std::function<Result(const Context&, const Request&)> reconcile) {
  return std::make_shared<FuncReconciler>(std::move(reconcile));
}

// Turns one watch's informer events into requests on the controller's queue.
class Controller::SourceHandler : public EventHandler {
 public:
  SourceHandler(Controller& controller, const WatchSource& watch, Context ctx)
      : controller_(controller), watch_(watch), ctx_(std::move(ctx)) {}

  void OnAdd(const ObjectPtr& object) override {
    CreateEvent e{object};
    if (Passes([&](const Predicate& p) { return p.Create(e); })) Enqueue(*object);
  }
  void OnUpdate(const ObjectPtr& old_object, const ObjectPtr& new_object) override {
    UpdateEvent e{old_object, new_object};
    if (!Passes([&](const Predicate& p) { return p.Update(e); })) return;
    // With self mapping both versions of the object share one key, so one request is enough.
    if (watch_.mapping == WatchSource::Mapping::kSelf) {
      Enqueue(*new_object);
      return;
    }
    // An object that moves from owner a to owner b yields a request for each. The second mapping
    // is skipped when both pointers are the same object.
    Enqueue(*old_object);
    if (old_object != new_object) Enqueue(*new_object);
  }
  void OnDelete(const ObjectPtr& object, bool final_state_unknown) override {
    DeleteEvent e{object, final_state_unknown};
    if (Passes([&](const Predicate& p) { return p.Delete(e); })) Enqueue(*object);
  }

 private:
  // all_of is true for an empty list, so a watch without predicates lets its events through;
  // otherwise the first refusal ends the check.
  template <typename Test>
  bool Passes(Test test) const {
    return std::all_of(watch_.predicates.begin(), watch_.predicates.end(), test);
  }
  void Enqueue(const Json& object) {
    for (const Request& r : controller_.Map(ctx_, watch_, object)) controller_.queue_.Add(r);
  }

  Controller& controller_;
  const WatchSource& watch_;
  const Context ctx_;
};

// Members are initialised in the order the class declares them. logger_ and queue_ read name_ and
// options_, not the moved-from parameters, so those two must stay declared before them.
Controller::Controller(std::string name, std::shared_ptr<Reconciler> reconciler,
                       std::vector<WatchSource> watches,
                       std::vector<std::shared_ptr<Channel<Request>>> channels,
                       ControllerOptions options, Cache& cache, Clock* clock, log::Logger logger)
    : name_(std::move(name)),
      reconciler_(std::move(reconciler)),
      watches_(std::move(watches)),
      channels_(std::move(channels)),
      options_(std::move(options)),
      cache_(cache),
      logger_(logger.With("controller", name_)),
      queue_(options_.rate_limiter ? options_.rate_limiter() : nullptr, clock) {}

Controller::~Controller() { Stop(); }

void Controller::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  ctx_ = WithCancel(ctx);
  // The thread gets its own copy of the context, so Run can read it without the lock.
  Context run = ctx_;
  run_thread_ = std::jthread([this, run] { Run(run); });
}

void Controller::Stop() {
  CancelableContext ctx = [&] {
    std::lock_guard lock(mu_);
    return ctx_;
  }();
  ctx.Cancel();
  queue_.ShutDown();
  // Run appends to registrations_, channel_threads_ and workers_, so it has to be over before they
  // are walked. A repeated Stop finds nothing joinable and no registrations left.
  if (run_thread_.joinable()) run_thread_.join();
  std::vector<std::pair<std::shared_ptr<Informer>, Informer::HandlerId>> registrations;
  {
    std::lock_guard lock(mu_);
    registrations.swap(registrations_);
  }
  for (const auto& [informer, id] : registrations) informer->RemoveEventHandler(id);
  for (auto& t : channel_threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void Controller::Run(const Context& ctx) {
  // Channels are read from the start, so that their senders are not held up
  // by the cache sync.
  for (const auto& channel : channels_) {
    channel_threads_.emplace_back([this, channel, ctx] {
      while (std::optional<Request> request = channel->Receive(ctx)) queue_.Add(*request);
    });
  }
  std::vector<std::shared_ptr<Informer>> informers;
  for (const WatchSource& watch : watches_) {
    std::shared_ptr<Informer> informer;
    try {
      informer = cache_.GetInformer(ctx, watch.gvk);
    } catch (const std::exception& e) {
      // An error that comes with the stop is not logged. In both cases Run ends here and starts no
      // worker.
      if (!ctx.Done()) {
        logger_.Error().Err(e).Str("kind", KindText(watch.gvk)).Msg("cannot watch kind");
      }
      return;
    }
    auto handler = std::make_shared<SourceHandler>(*this, watch, ctx);
    Informer::HandlerId id = informer->AddEventHandler(std::move(handler));
    {
      std::lock_guard lock(mu_);
      registrations_.emplace_back(informer, id);
    }
    informers.push_back(std::move(informer));
  }
  for (const auto& informer : informers) {
    if (!informer->WaitForSync(ctx)) return;
  }
  logger_.Info().Int("worker_count", options_.max_concurrent_reconciles).Msg("Starting workers");
  // At least one worker runs, even when the option is zero or negative.
  for (int i = 0; i < std::max(1, options_.max_concurrent_reconciles); ++i) {
    workers_.emplace_back([this, ctx] { Work(ctx); });
  }
}

void Controller::Work(const Context& ctx) {
  while (std::optional<Request> request = queue_.Get(ctx)) {
    // A request taken after cancellation is marked done without being reconciled.
    if (!ctx.Done()) ReconcileOne(ctx, *request);
    queue_.Done(*request);
  }
}

void Controller::ReconcileOne(const Context& ctx, const Request& request) {
  Result result;
  try {
    result = reconciler_->Reconcile(ctx, request);
  } catch (const std::exception& e) {
    if (ctx.Done()) return;
    logger_.Error()
        .Str("namespace", request.namespace_)
        .Str("name", request.name)
        .Err(e)
        .Msg("Reconciler error");
    queue_.AddRateLimited(request);
    return;
  }
  if (result.requeue_after > Duration::zero()) {
    // A planned wait is no failure, so the count is cleared and later back-off starts small. A
    // zero or negative delay falls through to the branches below.
    queue_.Forget(request);
    queue_.AddAfter(request, result.requeue_after);
  } else if (result.requeue) {
    queue_.AddRateLimited(request);
  } else {
    queue_.Forget(request);
  }
}

std::vector<Request> Controller::Map(const Context& ctx, const WatchSource& watch,
                                     const Json& object) {
  switch (watch.mapping) {
    case WatchSource::Mapping::kSelf:
      return {KeyOf(object)};
    case WatchSource::Mapping::kOwner:
      return OwnerRequests(watch, object);
    case WatchSource::Mapping::kMap:
      try {
        // This runs inside an informer's event delivery, so the exception is caught here instead
        // of passing into the informer.
        return watch.map(ctx, object);
      } catch (const std::exception& e) {
        if (!ctx.Done()) {
          logger_.Error()
              .Err(e)
              .Str("kind", KindText(watch.gvk))
              .Str("object", KeyOf(object).String())
              .Msg("map function failed");
        }
        return {};
      }
  }
  return {};
}

}  // namespace sentrel::platform::kube
