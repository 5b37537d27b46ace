// The rate-limited work queue of a controller.
//
// Items are reconcile requests. The queue hands each item to one worker at a
// time and holds no item twice:
//   * `Add` of an item that is already queued does nothing; `Add` of an item
//     that a worker is processing marks it, and `Done` queues it again, so
//     that a change seen during a reconcile is never lost and never
//     reconciled twice at once;
//   * `AddAfter` queues the item once the delay has passed on the queue's
//     clock (of several delays for one item, the earliest counts);
//   * `AddRateLimited` queues it after the rate limiter's delay for it, which
//     grows with every failure of that item until `Forget`.
// `ShutDown` stops taking items (adds and delays are dropped); `Get` hands out
// what is still queued and then reports the end. `ShutDownWithDrain` also
// waits until every item handed out is `Done`.
//
// Thread-safety: all methods may be called from any thread. The queue owns
// one task for its delays, joined by `ShutDown` and the destructor.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/context.h"
#include "platform/kube/object.h"

namespace sentrel::platform::kube {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // How long the item waits before its next try; counts one failure.
  virtual Duration When(const Request& item) = 0;
  // Forgets the item's failures.
  virtual void Forget(const Request& item) = 0;
  // Failures counted since the last Forget.
  virtual int NumRequeues(const Request& item) = 0;
};

// Per item: `base` after the first failure, doubling with each further
// failure, at most `max`.
class ItemExponentialFailureRateLimiter : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(Duration base, Duration max);
  Duration When(const Request& item) override;
  void Forget(const Request& item) override;
  int NumRequeues(const Request& item) override;

 private:
  const Duration base_;
  const Duration max_;
  std::mutex mu_;  // guards failures_
  std::unordered_map<Request, int, ObjectKeyHash> failures_;
};

// The controllers' default: 5 ms doubling up to 1000 s.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter();

class WorkQueue {
 public:
  // Null `limiter`: the default; null `clock`: the real clock.
  explicit WorkQueue(std::unique_ptr<RateLimiter> limiter = nullptr, Clock* clock = nullptr);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void Add(const Request& item);
  void AddAfter(const Request& item, Duration delay);
  void AddRateLimited(const Request& item);
  void Forget(const Request& item);
  int NumRequeues(const Request& item);

  // The next item, which the caller must hand back with `Done`; nullopt once
  // the queue is shut down and empty, or when `ctx` ends while nothing is
  // queued.
  std::optional<Request> Get(const Context& ctx);
  void Done(const Request& item);

  void ShutDown();
  // False when `ctx` ended before every handed-out item was done.
  bool ShutDownWithDrain(const Context& ctx);
  bool ShuttingDown() const;

  // Items ready to be handed out.
  size_t Len() const;
  // Items waiting for their delay.
  size_t Waiting() const;

 private:
  void AddLocked(const Request& item);
  void RunDelays();

  const std::unique_ptr<RateLimiter> limiter_;
  Clock& clock_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable_any cv_;
  std::deque<Request> queue_;
  std::unordered_set<Request, ObjectKeyHash> dirty_;       // queued or to be queued again
  std::unordered_set<Request, ObjectKeyHash> processing_;  // handed out, not done
  std::multimap<TimePoint, Request> waiting_;
  std::unordered_map<Request, TimePoint, ObjectKeyHash> waiting_at_;
  bool shutting_down_ = false;
  // Ends the delay task's current sleep (an earlier item, or shut-down).
  CancelableContext wake_ = WithCancel(Context::Background());

  std::jthread delay_thread_;
};

}  // namespace sentrel::platform::kube
