// A manually advanced clock for tests of timing code.
//
// A test drives it from outside: it waits until the code under test sleeps on
// the clock (`WaitForSleepers`), may look at what that sleep waits for
// (`NextWakeUp`), then moves the time on (`Advance`).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.h"

namespace sentrel::testing {

class FakeClock : public Clock {
 public:
  FakeClock() : FakeClock(TimePoint() + std::chrono::hours(1000)) {}
  // Starts at `start`; a steady clock starts near its epoch on a machine
  // that booted a moment ago.
  explicit FakeClock(TimePoint start) : start_(start), now_(start), system_(SystemClock::now()) {}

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
    auto sleeper = sleeping_until_.insert(until);
    cv_.notify_all();
    bool reached = WaitUntil(ctx, cv_, lock, [&] { return now_ >= until; });
    sleeping_until_.erase(sleeper);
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

  // Blocks until at least `n` tasks sleep on this clock. Gives up with a test
  // failure after 20 s (real time) rather than hanging.
  void WaitForSleepers(int n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return sleeping_until_.size() >= static_cast<size_t>(n); })) {
      ADD_FAILURE() << "fewer than " << n << " tasks sleep on the fake clock";
    }
  }

  // Blocks until a task sleeps on this clock until `until` or later. Gives
  // up with a test failure after 20 s (real time) rather than hanging.
  void WaitForSleeperUntil(TimePoint until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] {
          return !sleeping_until_.empty() && *sleeping_until_.rbegin() >= until;
        })) {
      ADD_FAILURE() << "no task sleeps on the fake clock until the time asked for";
    }
  }

  // The earliest time a sleeping task waits for; nullopt while none sleeps.
  std::optional<TimePoint> NextWakeUp() const {
    std::lock_guard lock(mu_);
    if (sleeping_until_.empty()) return std::nullopt;
    return *sleeping_until_.begin();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  const TimePoint start_;
  TimePoint now_;
  SystemClock::time_point system_;
  std::multiset<TimePoint> sleeping_until_;  // one entry per sleeping task
  bool auto_advance_ = false;
};

}  // namespace sentrel::testing
