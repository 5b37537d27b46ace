// Time sources, injectable so that timing code can be tested without waiting.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace sentrel {

using SystemClock = std::chrono::system_clock;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual TimePoint Now() const = 0;
  // Wall-clock time, for timestamps.
  virtual SystemClock::time_point SystemNow() const = 0;
  // Blocks until `until` on this clock or until `ctx` ends; true when the time
  // was reached.
  virtual bool SleepUntil(const Context& ctx, TimePoint until) = 0;

  bool SleepFor(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }
};

// The system's clocks.
Clock& RealClock();

// A source of uniformly distributed numbers in [0, 1).
using RandomSource = std::function<double()>;
RandomSource DefaultRandomSource();

}  // namespace sentrel
