#include "link/runner/async_cache.h"

#include <gtest/gtest.h>

namespace sentrel::link::runner {
namespace {

sentrel_stream::v1::SQLMessageResponseMessage Result(uint32_t n) {
  sentrel_stream::v1::SQLMessageResponseMessage m;
  m.set_total_row_count(n);
  return m;
}

TEST(AsyncResultCacheTest, PendingThenFinished) {
  AsyncResultCache cache;
  EXPECT_FALSE(cache.Get("a").found);
  cache.SetPending("a");
  auto pending = cache.Get("a");
  EXPECT_TRUE(pending.found);
  EXPECT_FALSE(pending.result.has_value());
  cache.Store("a", Result(3));
  auto done = cache.Get("a");
  ASSERT_TRUE(done.result.has_value());
  EXPECT_EQ(done.result->total_row_count(), 3u);
  cache.Remove("a");
  EXPECT_FALSE(cache.Get("a").found);
}

TEST(AsyncResultCacheTest, TheKeyBeyondCapacityEvictsTheLeastRecentlyUsed) {
  AsyncResultCache cache;
  for (int i = 0; i < 50; ++i) cache.Store("k" + std::to_string(i), Result(i));
  // A lookup is a use: k0 is now the most recent, k1 the least.
  EXPECT_TRUE(cache.Get("k0").found);
  cache.SetPending("k50");
  EXPECT_EQ(cache.Size(), 50u);
  EXPECT_TRUE(cache.Get("k0").found);
  EXPECT_FALSE(cache.Get("k1").found);
  EXPECT_TRUE(cache.Get("k2").found);
  EXPECT_TRUE(cache.Get("k50").found);
}

TEST(AsyncResultCacheTest, StoringAnEvictedPendingKeyAddsItBack) {
  AsyncResultCache cache(2);
  cache.SetPending("a");
  cache.Store("b", Result(1));
  cache.Store("c", Result(2));
  EXPECT_FALSE(cache.Get("a").found);
  cache.Store("a", Result(7));
  ASSERT_TRUE(cache.Get("a").result.has_value());
  EXPECT_EQ(cache.Size(), 2u);
}

}  // namespace
}  // namespace sentrel::link::runner
