#include "base/deadline_timer.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <system_error>

#include "base/error.h"

namespace sentrel {

namespace {

// Set when static destruction reaches the default timer. Constant-initialised
// and trivially destructible, so it can be read until the process ends.
constinit std::atomic<bool> default_timer_gone{false};

struct DefaultTimerHolder {
  DeadlineTimer timer{RealClock()};  // RealClock's static is made first, so it goes last
  ~DefaultTimerHolder() { default_timer_gone.store(true, std::memory_order_release); }
};

}  // namespace

DeadlineTimer::DeadlineTimer(Clock& clock) : clock_(clock) {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    pthread_setname_np(thread_.native_handle(), kDeadlineTimerThreadName);
  } catch (const std::system_error& e) {
    throw Error(fmt::format("failed to start the deadline timer: {}", e.what()));
  }
}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    entries_.clear();
    if (wake_) wake_->Cancel();
    cv_.notify_all();
  }
  thread_.request_stop();
  thread_.join();
}

DeadlineTimer* DeadlineTimer::Default() {
  if (default_timer_gone.load(std::memory_order_acquire)) return nullptr;
  static DefaultTimerHolder holder;
  return &holder.timer;
}

uint64_t DeadlineTimer::Schedule(TimePoint when, std::weak_ptr<DeadlineTarget> target) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  uint64_t id = ++next_id_;
  auto [it, inserted] = entries_.emplace(Key{when, id}, std::move(target));
  // Wake the thread only when it would sleep past the new entry. A thread
  // asleep until an entry that has gone since wakes then and sleeps on to
  // the next: with many short-lived deadlines, each a little later than the
  // last, that spares a wake-up for every one of them.
  if (it == entries_.begin() && (!sleeping_until_ || when < *sleeping_until_)) {
    if (wake_) wake_->Cancel();
    cv_.notify_all();
  }
  return id;
}

void DeadlineTimer::Unschedule(TimePoint when, uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(Key{when, id});
  // With nothing left to wait for, the thread leaves the clock: a fake
  // clock then shows no sleeper for a deadline that has gone. One wake-up
  // when the last deadline goes, none while others are pending.
  if (entries_.empty() && sleeping_until_ && wake_) wake_->Cancel();
}

void DeadlineTimer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stopping_ && !stop.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock, stop, [&] { return stopping_ || !entries_.empty(); });
      continue;
    }
    auto first = entries_.begin();
    const TimePoint when = first->first.when;
    if (clock_.Now() < when) {
      // Schedule (for an earlier entry) and the destructor cancel `wake_`
      // under the lock, so no wake-up is lost between here and the sleep.
      if (!wake_ || wake_->Done()) wake_ = WithCancel(Context::Background());
      CancelableContext wake = *wake_;
      sleeping_until_ = when;
      lock.unlock();
      clock_.SleepUntil(wake, when);
      lock.lock();
      sleeping_until_.reset();
      continue;
    }
    std::shared_ptr<DeadlineTarget> target = first->second.lock();
    entries_.erase(first);
    lock.unlock();
    // The target's callbacks may schedule, unschedule or drop contexts.
    if (target) target->OnDeadline();
    target.reset();
    lock.lock();
  }
}

}  // namespace sentrel
