// A periodic ticker that a task waits on.
//
// Ticks fall on start + k * interval; a waiter that falls behind skips the
// ticks it missed instead of firing them in a burst.
#pragma once

#include "base/clock.h"

namespace sentrel {

class Ticker {
 public:
  // `interval` must be positive.
  explicit Ticker(Duration interval, Clock& clock = RealClock());

  // Blocks until the next tick; false when `ctx` ended first.
  bool Wait(const Context& ctx);
  // Restarts the ticker with a new interval, counted from now.
  void Reset(Duration interval);

  Duration interval() const { return interval_; }

  // The tick that follows `tick` for a waiter that wakes at `now`: the next
  // one, or the first after `now` when the waiter is late.
  static TimePoint After(TimePoint tick, Duration interval, TimePoint now);

 private:
  Clock& clock_;
  Duration interval_;
  TimePoint next_;
};

}  // namespace sentrel
