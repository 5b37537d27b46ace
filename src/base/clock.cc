/*
 * Backs the shared real clock with the standard library's clocks and the Context's own sleep, and
 * supplies random numbers.
 */
#include "base/clock.h"

#include <random>

namespace sentrel {
namespace {

class SystemClocks : public Clock {
 public:
  TimePoint Now() const override { return SteadyClock::now(); }
  SystemClock::time_point SystemNow() const override { return SystemClock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint until) override { return ctx.SleepUntil(until); }
};

}  // namespace

Clock& RealClock() {
  static SystemClocks clock;
  return clock;
}

RandomSource DefaultRandomSource() {
  return [] {
    // Each thread seeds its own engine on first use, so concurrent callers share no state.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
}

}  // namespace sentrel
