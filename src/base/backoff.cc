#include "base/backoff.h"

#include <algorithm>

namespace sentrel {

Backoff::Backoff(BackoffPolicy policy, RandomSource random, Clock& clock)
    : policy_(policy),
      random_(std::move(random)),
      clock_(&clock),
      current_(policy.initial),
      started_(clock.Now()) {}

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

std::optional<Duration> Backoff::NextWithinBudget() {
  Duration delay = Next();
  if (policy_.max_elapsed > Duration::zero() &&
      clock_->Now() - started_ + delay > policy_.max_elapsed) {
    return std::nullopt;
  }
  return delay;
}

void Backoff::Reset() {
  current_ = policy_.initial;
  started_ = clock_->Now();
}

bool Backoff::Wait(const Context& ctx, Clock& clock) { return clock.SleepFor(ctx, Next()); }

}  // namespace sentrel
