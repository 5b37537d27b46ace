/*
 * A single thread wakes each tick and expires the calls that are due, dropping the lock around
 * Expire; `expiring_` lets Unwatch wait for the one in progress.
 */
#include "platform/grpcserver/call_deadlines.h"

namespace sentrel::platform::grpcserver {

CallDeadlines::CallDeadlines(Duration tick) : tick_(tick) {
  thread_ = std::thread([this] { Loop(); });
}

CallDeadlines::~CallDeadlines() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CallDeadlines::Watch(Call* call, TimePoint deadline) {
  std::lock_guard lock(mu_);
  calls_[call] = deadline;
}

void CallDeadlines::Unwatch(Call* call) {
  std::unique_lock lock(mu_);
  calls_.erase(call);
  // Expire may lead here on the watch's own thread, where waiting would deadlock.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  cv_.wait(lock, [&] { return expiring_ != call; });
}

void CallDeadlines::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, tick_);
    const TimePoint now = SteadyClock::now();
    for (;;) {
      // The scan restarts after each expiry, since `calls_` may have changed while unlocked.
      auto it = calls_.begin();
      while (it != calls_.end() && it->second > now) ++it;
      if (stop_ || it == calls_.end()) break;
      Call* call = it->first;
      expiring_ = call;
      calls_.erase(it);
      lock.unlock();
      call->Expire();
      lock.lock();
      expiring_ = nullptr;
      cv_.notify_all();
    }
  }
}

}  // namespace sentrel::platform::grpcserver
