#include "usage/submitter/manager.h"

#include <optional>

#include "base/duration.h"
#include "base/ticker.h"
#include "log/log.h"

namespace sentrel::usage::submitter {

namespace {

BackoffPolicy ManagerBackoff() {
  return BackoffPolicy{.initial = std::chrono::minutes(1),
                       .max = std::chrono::hours(1),
                       .multiplier = 1.5,
                       .jitter = 0.5,
                       .max_elapsed = std::chrono::minutes(15)};
}

}  // namespace

ManagerOption WithSubmissionInterval(Duration interval) {
  return [interval](Manager& m) { m.interval_ = interval; };
}
ManagerOption WithClock(Clock& clock) {
  return [&clock](Manager& m) { m.clock_ = &clock; };
}
ManagerOption WithRandomSource(RandomSource random) {
  return [random](Manager& m) { m.random_ = random; };
}

Manager::Manager(Collector& collector, Submitter& submitter,
                 const std::vector<ManagerOption>& options)
    : collector_(collector), submitter_(submitter) {
  for (const auto& option : options) option(*this);
  if (interval_ <= Duration::zero()) interval_ = kDefaultSubmissionInterval;
}

void Manager::Submit(const Context& ctx) {
  std::unique_ptr<Usager> usage = collector_.Collect(ctx);
  if (!usage) {
    log::Info().Msg("no usage data to submit");
    return;
  }
  submitter_.Submit(ctx, *usage);
  log::Info().Msg("successfully submitted usage telemetry");
}

void Manager::Run(const Context& ctx) {
  log::Info()
      .Str("submission_interval", FormatDuration(interval_))
      .Msg("starting usage telemetry collector");
  try {
    Submit(ctx);
  } catch (const std::exception& e) {
    if (!ctx.Done()) log::Error().Err(e).Msg("failed to submit usage telemetry");
  }

  Backoff backoff(ManagerBackoff(), random_, *clock_);
  Ticker ticker(interval_, *clock_);
  bool backing_off = false;  // the period is a back-off delay
  while (ticker.Wait(ctx)) {
    try {
      Submit(ctx);
      backoff.Reset();
      backing_off = false;
      ticker.Reset(interval_);
    } catch (const std::exception& e) {
      if (ctx.Done()) break;
      log::Error().Err(e).Msg("failed to submit usage telemetry");
      if (!IsRetryable(e)) continue;      // the period stays as it is
      if (!backing_off) backoff.Reset();  // a new failure streak
      if (std::optional<Duration> delay = backoff.NextWithinBudget()) {
        backing_off = true;
        ticker.Reset(std::max<Duration>(*delay, std::chrono::seconds(1)));
      } else {
        backing_off = false;
        ticker.Reset(interval_);
      }
    }
  }
  ctx.ThrowIfDone();
}

}  // namespace sentrel::usage::submitter
