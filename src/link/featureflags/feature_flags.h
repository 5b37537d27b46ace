// Feature flags that the server sends, and the cache that start-up builds.
//
// `FeatureFlagGetter` is the read side: a flag's JSON value by key (null when
// the flag does not exist), all flags, and a wait for the first sync.
// `CachingFeatureFlagGetter` answers from the last fetched set and never
// fails: its refresher task fetches at once when started and then every
// interval, through a `FeatureFlagFetcher` (the server connection provides
// one). Each successful fetch replaces the whole set under a lock; a failed
// fetch keeps the previous set. The first fetch counts as the sync even when
// it fails, leaving the set empty; start-up waits for it within a limit
// (`WaitForFirstFetch`) and gives up when the fetch hangs.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace sentrel::link::featureflags {

using FlagSet = std::map<std::string, nlohmann::json>;

// Ends start-up when true: the project has been disabled.
inline constexpr char kKillSwitchFlag[] = "sentrel-kill-switch";
inline constexpr Duration kDefaultInterval = std::chrono::minutes(10);
inline constexpr Duration kMinimumInterval = std::chrono::minutes(5);
// How long start-up waits for the first fetch.
inline constexpr Duration kInitialSyncTimeout = std::chrono::seconds(5);

class FeatureFlagGetter {
 public:
  virtual ~FeatureFlagGetter() = default;
  // The flag's value; null when it does not exist.
  virtual nlohmann::json FeatureFlag(const Context& ctx, std::string_view key) = 0;
  virtual std::shared_ptr<const FlagSet> FeatureFlags(const Context& ctx) = 0;
  // Blocks until the first fetch has finished; false when `ctx` ended first.
  virtual bool WaitForSync(const Context& ctx) = 0;
};

// Where the flags come from: flag name → the flag's value as JSON text.
// Throws on failure.
class FeatureFlagFetcher {
 public:
  virtual ~FeatureFlagFetcher() = default;
  virtual std::map<std::string, std::string> FetchFeatureFlags(const Context& ctx) = 0;
};

// The interval to refresh at: `configured`, raised to kMinimumInterval with
// the warning "feature flag interval too short" when below it.
Duration EffectiveInterval(Duration configured);

class CachingFeatureFlagGetter : public FeatureFlagGetter {
 public:
  // `interval` is used as given (see EffectiveInterval); `first_fetch_limit`
  // bounds WaitForFirstFetch.
  CachingFeatureFlagGetter(std::shared_ptr<FeatureFlagFetcher> fetcher, Duration interval,
                           Clock& clock = RealClock(),
                           Duration first_fetch_limit = kInitialSyncTimeout);
  ~CachingFeatureFlagGetter() override;

  // Starts the refresher task; it runs until `ctx` ends or the getter is
  // destroyed.
  void Start(const Context& ctx);

  nlohmann::json FeatureFlag(const Context& ctx, std::string_view key) override;
  std::shared_ptr<const FlagSet> FeatureFlags(const Context& ctx) override;
  bool WaitForSync(const Context& ctx) override;
  // Start-up's wait for the first fetch: WaitForSync within the first-fetch
  // limit (real time). False when `ctx` ended first; throws sentrel::Error
  // "could not fetch feature flags" when the limit passed first.
  bool WaitForFirstFetch(const Context& ctx);

 private:
  void Refresh(const Context& ctx);
  void Run(const Context& ctx);

  std::shared_ptr<FeatureFlagFetcher> fetcher_;
  const Duration interval_;
  Clock& clock_;
  const Duration first_fetch_limit_;

  std::mutex mu_;  // guards flags_ and synced_
  std::condition_variable_any synced_cv_;
  std::shared_ptr<const FlagSet> flags_ = std::make_shared<const FlagSet>();
  bool synced_ = false;

  std::jthread refresher_;
};

// Throws sentrel::Error "project_id %q has been disabled, please reach out to
// support for more information" when the kill-switch flag is true.
void CheckKillSwitch(const Context& ctx, FeatureFlagGetter& flags, std::string_view project_id);

}  // namespace sentrel::link::featureflags
