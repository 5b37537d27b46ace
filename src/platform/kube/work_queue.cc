/*
 * Hands reconcile requests to workers while keeping one mutex over the ready queue, the dirty and
 * processing sets and the delayed items. An added item enters the dirty set and, unless a worker
 * holds it, the queue; Get moves it to processing, and Done queues it again if it became dirty
 * meanwhile. Delayed items sit in a time-ordered map until the delay thread passes them through
 * the same path as Add. One condition variable serves workers, drainers and that thread, so
 * changes notify all waiters.
 */
#include "platform/kube/work_queue.h"

#include <algorithm>

namespace sentrel::platform::kube {

ItemExponentialFailureRateLimiter::ItemExponentialFailureRateLimiter(Duration base, Duration max)
    : base_(base), max_(max) {}

Duration ItemExponentialFailureRateLimiter::When(const Request& item) {
  std::lock_guard lock(mu_);
  // Takes the count before this failure: with a 5 ms base the first call sees 0 and returns 5 ms,
  // the third sees 2 and returns 20 ms.
  int failures = failures_[item]++;
  // Doubling beyond the maximum would overflow; stop early.
  Duration delay = base_;
  for (int i = 0; i < failures && delay < max_; ++i) delay *= 2;
  return std::min(delay, max_);
}

void ItemExponentialFailureRateLimiter::Forget(const Request& item) {
  std::lock_guard lock(mu_);
  failures_.erase(item);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const Request& item) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

std::unique_ptr<RateLimiter> DefaultControllerRateLimiter() {
  return std::make_unique<ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(5),
                                                             std::chrono::seconds(1000));
}

WorkQueue::WorkQueue(std::unique_ptr<RateLimiter> limiter, Clock* clock)
    : limiter_(limiter ? std::move(limiter) : DefaultControllerRateLimiter()),
      clock_(clock != nullptr ? *clock : RealClock()) {
  delay_thread_ = std::jthread([this] { RunDelays(); });
}

WorkQueue::~WorkQueue() { ShutDown(); }

void WorkQueue::AddLocked(const Request& item) {
  // The insert doubles as the duplicate check. An item being processed stays dirty without being
  // queued, which is the mark Done looks for.
  if (shutting_down_ || !dirty_.insert(item).second) return;
  if (processing_.count(item) != 0) return;  // Done queues it again
  queue_.push_back(item);
  cv_.notify_all();
}

void WorkQueue::Add(const Request& item) {
  std::lock_guard lock(mu_);
  AddLocked(item);
}

void WorkQueue::AddAfter(const Request& item, Duration delay) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return;
  if (delay <= Duration::zero()) {
    AddLocked(item);
    return;
  }
  TimePoint at = clock_.Now() + delay;
  if (auto it = waiting_at_.find(item); it != waiting_at_.end()) {
    if (it->second <= at) return;
    // Several items can share one time, so the range is searched for this item's own entry. Both
    // maps must change together, or a stale entry would fire as well.
    auto range = waiting_.equal_range(it->second);
    for (auto w = range.first; w != range.second; ++w) {
      if (w->second == item) {
        waiting_.erase(w);
        break;
      }
    }
  }
  waiting_at_[item] = at;
  bool earliest = waiting_.empty() || at < waiting_.begin()->first;
  waiting_.emplace(at, item);
  // The delay thread may be sleeping on the clock or waiting for a first item; the cancel ends the
  // former, the notify the latter.
  if (earliest) {
    wake_.Cancel();
    cv_.notify_all();
  }
}

void WorkQueue::AddRateLimited(const Request& item) { AddAfter(item, limiter_->When(item)); }

void WorkQueue::Forget(const Request& item) { limiter_->Forget(item); }

int WorkQueue::NumRequeues(const Request& item) { return limiter_->NumRequeues(item); }

std::optional<Request> WorkQueue::Get(const Context& ctx) {
  std::unique_lock lock(mu_);
  WaitUntil(ctx, cv_, lock, [&] { return !queue_.empty() || shutting_down_; });
  if (queue_.empty()) return std::nullopt;
  Request item = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(item);
  // Cleared at hand-out, not in Done, so that an Add during processing is seen as a new change.
  dirty_.erase(item);
  return item;
}

void WorkQueue::Done(const Request& item) {
  std::lock_guard lock(mu_);
  processing_.erase(item);
  // Applies after shut-down too, so a change marked before it is still handed out. Call Done only
  // for items obtained from Get: one still queued is dirty and would be queued twice.
  if (dirty_.count(item) != 0) queue_.push_back(item);
  cv_.notify_all();
}

void WorkQueue::ShutDown() {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    waiting_.clear();
    waiting_at_.clear();
    wake_.Cancel();
    cv_.notify_all();
  }
  // Joined outside the lock, because the delay thread needs the lock to see the flag and leave.
  if (delay_thread_.joinable() && delay_thread_.get_id() != std::this_thread::get_id()) {
    delay_thread_.join();
  }
}

bool WorkQueue::ShutDownWithDrain(const Context& ctx) {
  ShutDown();
  std::unique_lock lock(mu_);
  return WaitUntil(ctx, cv_, lock, [&] { return processing_.empty(); });
}

bool WorkQueue::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

size_t WorkQueue::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t WorkQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void WorkQueue::RunDelays() {
  std::unique_lock lock(mu_);
  while (!shutting_down_) {
    if (waiting_.empty()) {
      cv_.wait(lock, [&] { return shutting_down_ || !waiting_.empty(); });
      continue;
    }
    TimePoint now = clock_.Now();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      Request item = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      waiting_at_.erase(item);
      AddLocked(item);
    }
    if (waiting_.empty()) continue;
    TimePoint next = waiting_.begin()->first;
    // Each sleep gets a fresh context, stored under the lock, so that an earlier item or a
    // shut-down arriving just after the unlock still cancels this sleep.
    wake_ = WithCancel(Context::Background());
    Context wake = wake_;
    lock.unlock();
    clock_.SleepUntil(wake, next);
    lock.lock();
  }
}

}  // namespace sentrel::platform::kube
