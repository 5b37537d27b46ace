// Exponential back-off with randomised delays.
//
// Each delay is the current interval randomised by ±jitter (0.5 gives a
// delay between 50 % and 150 % of the interval); the interval then grows by
// the multiplier up to the maximum.
#pragma once

#include "base/clock.h"

namespace sentrel {

struct BackoffPolicy {
  Duration initial = std::chrono::seconds(5);
  Duration max = std::chrono::seconds(60);
  double multiplier = 2.0;
  double jitter = 0.5;
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy, RandomSource random = DefaultRandomSource());

  // The next delay to wait.
  Duration Next();
  // Back to the initial interval (after a success).
  void Reset();

  // Waits the next delay on `clock`; false when `ctx` ended first.
  bool Wait(const Context& ctx, Clock& clock = RealClock());

  Duration current_interval() const { return current_; }

 private:
  BackoffPolicy policy_;
  RandomSource random_;
  Duration current_;
};

}  // namespace sentrel
