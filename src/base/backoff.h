// Exponential back-off with randomised delays.
//
// Each delay is the current interval randomised by ±jitter (0.5 gives a
// delay between 50 % and 150 % of the interval); the interval then grows by
// the multiplier up to the maximum.
//
// With an elapsed-time budget (`max_elapsed`), `NextWithinBudget` answers
// that there is no further delay once the time since construction or the
// last `Reset`, measured on the back-off's clock, plus the drawn delay would
// pass the budget.
#pragma once

#include <optional>

#include "base/clock.h"

namespace sentrel {

struct BackoffPolicy {
  Duration initial = std::chrono::seconds(5);
  Duration max = std::chrono::seconds(60);
  double multiplier = 2.0;
  double jitter = 0.5;
  // Budget of time spent backing off, counted from construction or the last
  // Reset; zero for none.
  Duration max_elapsed = Duration::zero();
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy, RandomSource random = DefaultRandomSource(),
                   Clock& clock = RealClock());

  // The next delay to wait (the budget is not consulted).
  Duration Next();
  // The next delay, or nullopt when it would end past the elapsed-time
  // budget (the interval grows either way).
  std::optional<Duration> NextWithinBudget();
  // Back to the initial interval (after a success); restarts the budget.
  void Reset();

  // Waits the next delay on `clock`; false when `ctx` ended first.
  bool Wait(const Context& ctx, Clock& clock = RealClock());

  Duration current_interval() const { return current_; }

 private:
  BackoffPolicy policy_;
  RandomSource random_;
  Clock* clock_;
  Duration current_;
  TimePoint started_;
};

}  // namespace sentrel
