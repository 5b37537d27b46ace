/*
 * Keeps a cached set of feature flags that a background thread refetches at an interval, so
 * lookups read memory and never wait for a fetch. Start launches the thread, Refresh swaps in each
 * new set under mu_, and the wait methods block until the first attempt has finished.
 * CheckKillSwitch sits on top and turns one flag into an error.
 */
#include "link/featureflags/feature_flags.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/ticker.h"
#include "log/log.h"

namespace sentrel::link::featureflags {

Duration EffectiveInterval(Duration configured) {
  if (configured >= kMinimumInterval) return configured;
  log::Warn()
      .Str("interval", FormatDuration(configured))
      .Str("minimum", FormatDuration(kMinimumInterval))
      .Msg("feature flag interval too short");
  return kMinimumInterval;
}

CachingFeatureFlagGetter::CachingFeatureFlagGetter(std::shared_ptr<FeatureFlagFetcher> fetcher,
                                                   Duration interval, Clock& clock,
                                                   Duration first_fetch_limit)
    : fetcher_(std::move(fetcher)),
      interval_(interval),
      clock_(clock),
      first_fetch_limit_(first_fetch_limit) {}

// Stops and joins the thread before the members it uses are destroyed. The join waits for a fetch
// in progress to return.
CachingFeatureFlagGetter::~CachingFeatureFlagGetter() {
  if (refresher_.joinable()) {
    refresher_.request_stop();
    refresher_.join();
  }
}

void CachingFeatureFlagGetter::Start(const Context& ctx) {
  refresher_ = std::jthread([this, ctx](std::stop_token stop) {
    // Ends with `ctx` or with the getter, whichever comes first.
    CancelableContext run = WithCancel(ctx);
    // Turns the thread's stop request into cancellation of run. Declared after run, so it is
    // unregistered before run goes away.
    std::stop_callback on_stop(stop, [&run] { run.Cancel(); });
    Run(run);
  });
}

void CachingFeatureFlagGetter::Run(const Context& ctx) {
  // The first fetch happens at once instead of one interval later.
  Refresh(ctx);
  Ticker ticker(interval_, clock_);
  while (ticker.Wait(ctx)) Refresh(ctx);
}

void CachingFeatureFlagGetter::Refresh(const Context& ctx) {
  std::shared_ptr<const FlagSet> fresh;
  try {
    std::map<std::string, std::string> raw = fetcher_->FetchFeatureFlags(ctx);
    auto set = std::make_shared<FlagSet>();
    for (const auto& [name, text] : raw) {
      // With exceptions off, bad text yields a discarded value, so one malformed flag is skipped
      // and the others still load.
      auto value = nlohmann::json::parse(text, nullptr, false);
      if (value.is_discarded()) {
        log::Warn().Str("name", name).Msg("feature flag value is not JSON, ignoring it");
        continue;
      }
      set->emplace(name, std::move(value));
    }
    fresh = std::move(set);
  } catch (const std::exception& e) {
    // A fetch cut short by shutdown is neither logged nor counted as a sync.
    if (ctx.Done()) return;
    log::Error().Err(e).Msg("failed to fetch feature flags");
  }
  std::lock_guard lock(mu_);
  // After a failed fetch fresh is null and the previous flags stay in use. synced_ is set all the
  // same, so waiters are released by the first attempt, successful or not.
  if (fresh) flags_ = std::move(fresh);
  synced_ = true;
  synced_cv_.notify_all();
}

nlohmann::json CachingFeatureFlagGetter::FeatureFlag(const Context& ctx, std::string_view key) {
  auto flags = FeatureFlags(ctx);
  auto it = flags->find(std::string(key));
  return it == flags->end() ? nlohmann::json() : it->second;
}

// The caller gets a snapshot: a refresh replaces the pointer and leaves a set already handed out
// unchanged.
std::shared_ptr<const FlagSet> CachingFeatureFlagGetter::FeatureFlags(const Context&) {
  std::lock_guard lock(mu_);
  return flags_;
}

bool CachingFeatureFlagGetter::WaitForSync(const Context& ctx) {
  std::unique_lock lock(mu_);
  return WaitUntil(ctx, synced_cv_, lock, [&] { return synced_; });
}

bool CachingFeatureFlagGetter::WaitForFirstFetch(const Context& ctx) {
  if (WaitForSync(WithTimeout(ctx, first_fetch_limit_))) return true;
  // The timeout context derives from ctx, so a failed wait has two causes: the caller's context
  // ended, which returns false, or the limit ran out, which throws.
  if (ctx.Done()) return false;
  throw Error("could not fetch feature flags");
}

void CheckKillSwitch(const Context& ctx, FeatureFlagGetter& flags, std::string_view project_id) {
  // Only the JSON boolean true matches. A missing flag reads as null and passes, as does the
  // string "true".
  if (flags.FeatureFlag(ctx, kKillSwitchFlag) == true) {
    throw Error(fmt::format(
        "project_id {} has been disabled, please reach out to support for more information",
        Quote(project_id)));
  }
}

}  // namespace sentrel::link::featureflags
