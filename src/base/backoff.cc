#include "base/backoff.h"

#include <algorithm>

namespace sentrel {

Backoff::Backoff(BackoffPolicy policy, RandomSource random)
    : policy_(policy), random_(std::move(random)), current_(policy.initial) {}

Duration Backoff::Next() {
  double interval = static_cast<double>(current_.count());
  double delta = policy_.jitter * interval;
  double low = interval - delta;
  double high = interval + delta;
  double r = random_ ? random_() : 0.5;
  auto delay = Duration(static_cast<int64_t>(low + r * (high - low)));

  double grown = interval * policy_.multiplier;
  if (grown >= static_cast<double>(policy_.max.count())) {
    current_ = policy_.max;
  } else {
    current_ = Duration(static_cast<int64_t>(grown));
  }
  return std::max(delay, Duration::zero());
}

void Backoff::Reset() { current_ = policy_.initial; }

bool Backoff::Wait(const Context& ctx, Clock& clock) { return clock.SleepFor(ctx, Next()); }

}  // namespace sentrel
