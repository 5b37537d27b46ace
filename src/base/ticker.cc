/*
 * Keeps the next tick as an absolute time, so work done between two waits does not shift the
 * schedule.
 */
#include "base/ticker.h"

#include <stdexcept>

namespace sentrel {

Ticker::Ticker(Duration interval, Clock& clock) : clock_(clock) { Reset(interval); }

void Ticker::Reset(Duration interval) {
  if (interval <= Duration::zero()) throw Error("non-positive interval for ticker");
  interval_ = interval;
  next_ = clock_.Now() + interval_;
}

bool Ticker::Wait(const Context& ctx) {
  if (!clock_.SleepUntil(ctx, next_)) return false;
  next_ = After(next_, interval_, clock_.Now());
  return true;
}

TimePoint Ticker::After(TimePoint tick, Duration interval, TimePoint now) {
  TimePoint next = tick + interval;
  // Strictly after `now`: tick 10, interval 10, now 45 gives 20 + (2 + 1) * 10 = 50.
  if (next <= now) next += ((now - next) / interval + 1) * interval;
  return next;
}

}  // namespace sentrel
