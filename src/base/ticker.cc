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
  TimePoint now = clock_.Now();
  next_ += interval_;
  if (next_ <= now) {
    auto behind = (now - next_) / interval_ + 1;
    next_ += behind * interval_;
  }
  return true;
}

}  // namespace sentrel
