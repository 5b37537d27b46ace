// The expiring cache on a fake clock: lifetime, the ten-year lifetime of a
// non-positive setting, and the eviction callback on every removal.
#include "inventory/expiring_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace sentrel::inventory {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ExpiringCacheTest, EntriesExpireAfterTheirLifetimeAndEveryRemovalIsReported) {
  sentrel::testing::FakeClock clock;
  std::vector<std::string> evicted;
  ExpiringCache cache(
      10min, [&](const std::string& key) { evicted.push_back(key); }, clock);
  cache.Set("a", "1");
  clock.Advance(5min);
  cache.Set("b", "2");
  EXPECT_EQ(cache.Get("a"), "1");
  clock.Advance(5min);
  EXPECT_EQ(cache.Get("a"), std::nullopt);  // stored 10 minutes ago
  EXPECT_EQ(cache.Get("b"), "2");
  EXPECT_THAT(evicted, ElementsAre("a"));

  cache.Set("b", "3");  // a new lifetime
  cache.Set("c", "4");
  cache.Remove("b");
  cache.Remove("missing");  // nothing to report
  cache.RetainOnly({"a", "b"});
  EXPECT_THAT(evicted, ElementsAre("a", "b", "c"));
  EXPECT_EQ(cache.Size(), 0u);

  // The callback may use the cache: it runs outside the lock.
  ExpiringCache reentrant(
      1min, [&](const std::string&) { reentrant.Size(); }, clock);
  reentrant.Set("x", "y");
  reentrant.Remove("x");
}

TEST(ExpiringCacheTest, ANonPositiveLifetimeKeepsEntriesForTenYears) {
  sentrel::testing::FakeClock clock;
  for (Duration lifetime : {Duration::zero(), Duration(-1s)}) {
    ExpiringCache cache(lifetime, nullptr, clock);
    EXPECT_EQ(cache.lifetime(), std::chrono::hours(24 * 365 * 10));
    cache.Set("a", "1");
    clock.Advance(std::chrono::hours(24 * 365 * 9));
    EXPECT_EQ(cache.Get("a"), "1");
  }
}

}  // namespace
}  // namespace sentrel::inventory
