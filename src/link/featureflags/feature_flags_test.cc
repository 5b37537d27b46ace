/*
 * Drives the caching flag getter through a scripted fetcher and checks the first sync, later
 * refreshes, the bounded start-up wait, the raising of short intervals and the kill switch. The
 * fetcher sits at the far end of the getter's refresher task: a test holds, releases or counts
 * fetches and then reads what the getter serves. Refresh timing runs on a fake clock, so the task
 * must be asleep before that clock is moved.
 */
#include "link/featureflags/feature_flags.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "base/error.h"
#include "log/log.h"
#include "testing/fake_clock.h"

namespace sentrel::link::featureflags {
namespace {

using namespace std::chrono_literals;
using Raw = std::map<std::string, std::string>;

// Answers each fetch with the next scripted result (a map, or nullopt for a
// failure); the last result repeats.
class ScriptedFetcher : public FeatureFlagFetcher {
 public:
  // The script must hold at least one entry, because each fetch reads its front; a one-entry
  // script gives the same answer every time.
  explicit ScriptedFetcher(std::deque<std::optional<Raw>> script) : script_(std::move(script)) {}

  // Runs on the getter's refresher task while the test thread holds, releases and counts, so the
  // shared state is kept under mu_. A held fetch still ends when its context does, which lets a
  // getter be destroyed while its fetch hangs.
  Raw FetchFeatureFlags(const Context& ctx) override {
    std::unique_lock lock(mu_);
    WaitUntil(ctx, cv_, lock, [&] { return !held_; });
    ctx.ThrowIfDone();
    std::optional<Raw> next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    // Counted before the failure is thrown, so WaitFetches sees failed fetches too. The count
    // rises before the getter has stored the answer, so it alone does not show that the flags have
    // changed.
    ++fetches_;
    cv_.notify_all();
    if (!next) throw Error("rpc error: code = Unavailable");
    return *next;
  }
  void WaitFetches(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fetches_ >= n; });
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::optional<Raw>> script_;
  int fetches_ = 0;
  bool held_ = false;
};

TEST(CachingFeatureFlagGetterTest, FailedFirstFetchSyncsEmptyAndFailedRefreshKeepsFlags) {
  testing::FakeClock clock;
  auto fetcher = std::make_shared<ScriptedFetcher>(std::deque<std::optional<Raw>>{
      std::nullopt, Raw{{"sentrel-appdb-enabled-projects", R"(["p1","p2"])"}, {"limit", "3"}},
      std::nullopt});
  CachingFeatureFlagGetter flags(fetcher, 10min, clock);
  Context ctx;
  flags.Start(ctx);

  ASSERT_TRUE(flags.WaitForSync(ctx));
  EXPECT_TRUE(flags.FeatureFlags(ctx)->empty());
  EXPECT_TRUE(flags.FeatureFlag(ctx, "limit").is_null());

  // The task has to be in its interval sleep before the clock moves, so that the ten minutes count
  // towards that sleep.
  clock.WaitForSleepers(1);
  clock.Advance(10min);
  fetcher->WaitFetches(2);
  clock.WaitForSleepers(1);  // the refresh is stored before the task sleeps again
  EXPECT_EQ(flags.FeatureFlag(ctx, "limit"), 3);
  EXPECT_EQ(flags.FeatureFlag(ctx, "sentrel-appdb-enabled-projects"),
            nlohmann::json::parse(R"(["p1","p2"])"));
  EXPECT_TRUE(flags.FeatureFlag(ctx, "missing").is_null());

  clock.Advance(10min);
  fetcher->WaitFetches(3);
  clock.WaitForSleepers(1);
  EXPECT_EQ(flags.FeatureFlags(ctx)->size(), 2u);  // kept after the failure
}

TEST(CachingFeatureFlagGetterTest, WaitForSyncEndsWithItsContext) {
  auto fetcher = std::make_shared<ScriptedFetcher>(std::deque<std::optional<Raw>>{Raw{}});
  // The fetch is held before the start, so the first wait can end only through its 50 ms context;
  // once released, the same getter must still complete its sync.
  fetcher->Hold(true);
  CachingFeatureFlagGetter flags(fetcher, 10min);
  flags.Start(Context());
  EXPECT_FALSE(flags.WaitForSync(WithTimeout(Context(), 50ms)));
  fetcher->Hold(false);
  EXPECT_TRUE(flags.WaitForSync(Context()));
}

TEST(CachingFeatureFlagGetterTest, FirstFetchIsAwaitedWithinItsLimit) {
  struct Case {
    std::string name;
    std::optional<Raw> answer;  // nullopt: the fetch fails
    bool hangs;                 // the fetch never answers
    Duration limit;
    Duration start_up;         // how long start-up lives; 20 s only bounds a broken wait
    std::optional<bool> want;  // nullopt: throws
  } cases[] = {
      {"answered", Raw{{"limit", "3"}}, false, 1h, 20s, true},
      {"refused at once", std::nullopt, false, 1h, 20s, true},
      {"hangs past the limit", Raw{}, true, 20ms, 20s, std::nullopt},
      {"start-up ends first", Raw{}, true, 1h, 20ms, false},
  };
  for (const auto& c : cases) {
    auto fetcher = std::make_shared<ScriptedFetcher>(std::deque<std::optional<Raw>>{c.answer});
    fetcher->Hold(c.hangs);
    CachingFeatureFlagGetter flags(fetcher, 10min, RealClock(), c.limit);
    flags.Start(Context());
    try {
      bool synced = flags.WaitForFirstFetch(WithTimeout(Context(), c.start_up));
      // Where a throw is wanted, `want` is nullopt, and no returned bool equals that, so a missing
      // throw fails here.
      EXPECT_EQ(std::optional<bool>(synced), c.want) << c.name;
    } catch (const Error& e) {
      EXPECT_FALSE(c.want.has_value()) << c.name;
      EXPECT_STREQ(e.what(), "could not fetch feature flags") << c.name;
    }
  }
}

// The boundary is exact: 5min is kept silently, while 4min and 0s both become 5min with the
// warning.
TEST(FeatureFlagsTest, IntervalBelowFiveMinutesIsRaisedWithAWarning) {
  auto sink = std::make_shared<log::MemorySink>();
  log::SetDefault(log::Logger(sink, log::Format::kJson, log::Level::kInfo));
  struct Case {
    Duration configured, want;
    bool warns;
  } cases[] = {{10min, 10min, false},
               {5min, 5min, false},
               {1h, 1h, false},
               {4min, 5min, true},
               {0s, 5min, true}};
  for (const auto& c : cases) {
    // Clearing for each case makes entries[0] this case's own first message; the emptiness test
    // before it keeps the index valid when nothing was logged.
    sink->Clear();
    EXPECT_EQ(EffectiveInterval(c.configured), c.want) << FormatDuration(c.configured);
    auto entries = sink->Entries();
    EXPECT_EQ(!entries.empty() && entries[0]["msg"] == "feature flag interval too short", c.warns)
        << FormatDuration(c.configured);
  }
  log::SetDefault(log::Logger(log::FdSink(2), log::Format::kJson, log::Level::kInfo));
}

TEST(FeatureFlagsTest, KillSwitchEndsStartUpOnlyWhenTrue) {
  struct Case {
    Raw flags;
    bool disabled;
  } cases[] = {{{{"sentrel-kill-switch", "true"}}, true},
               {{{"sentrel-kill-switch", "false"}}, false},
               {{{"other", "true"}}, false}};
  for (const auto& c : cases) {
    auto fetcher = std::make_shared<ScriptedFetcher>(std::deque<std::optional<Raw>>{c.flags});
    CachingFeatureFlagGetter flags(fetcher, 10min);
    flags.Start(Context());
    // The sync must come first: before it the getter still serves its initial empty set, in which
    // no kill switch is found and a disabled project would pass.
    ASSERT_TRUE(flags.WaitForSync(Context()));
    try {
      CheckKillSwitch(Context(), flags, "proj-1");
      EXPECT_FALSE(c.disabled);
    } catch (const Error& e) {
      EXPECT_TRUE(c.disabled);
      EXPECT_STREQ(e.what(),
                   "project_id \"proj-1\" has been disabled, please reach out to support for more "
                   "information");
    }
  }
}

}  // namespace
}  // namespace sentrel::link::featureflags
