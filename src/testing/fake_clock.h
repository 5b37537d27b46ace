// A manually advanced clock for tests of timing code.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace sentrel::testing {

class FakeClock : public Clock {
 public:
  FakeClock() : now_(TimePoint() + std::chrono::hours(1000)), system_(SystemClock::now()) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  SystemClock::time_point SystemNow() const override {
    std::lock_guard lock(mu_);
    return system_ + std::chrono::duration_cast<SystemClock::duration>(now_ - start_);
  }
  bool SleepUntil(const Context& ctx, TimePoint until) override {
    std::unique_lock lock(mu_);
    if (auto_advance_ && !ctx.Done()) {
      if (until > now_) now_ = until;
      cv_.notify_all();
      return true;
    }
    ++sleepers_;
    cv_.notify_all();
    bool reached = WaitUntil(ctx, cv_, lock, [&] { return now_ >= until; });
    --sleepers_;
    cv_.notify_all();
    return reached;
  }

  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // In auto-advance mode a sleep moves the clock to its end at once, so code
  // that only sleeps runs through its timeline without a driver.
  void set_auto_advance(bool on) {
    std::lock_guard lock(mu_);
    auto_advance_ = on;
  }

  // Blocks until at least `n` tasks sleep on this clock.
  void WaitForSleepers(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  const TimePoint start_ = TimePoint() + std::chrono::hours(1000);
  TimePoint now_;
  SystemClock::time_point system_;
  int sleepers_ = 0;
  bool auto_advance_ = false;
};

}  // namespace sentrel::testing
