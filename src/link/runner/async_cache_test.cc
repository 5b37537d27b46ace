#include "link/runner/async_cache.h"

#include <gtest/gtest.h>

namespace sentrel::link::runner {
namespace {

using State = AsyncResultCache::State;

std::string Result(size_t n) { return std::string(n, 'r'); }

TEST(AsyncResultCacheTest, PendingThenFinished) {
  AsyncResultCache cache;
  EXPECT_EQ(cache.Get("a").state, State::kAbsent);
  cache.SetPending("a");
  auto pending = cache.Get("a");
  EXPECT_EQ(pending.state, State::kPending);
  EXPECT_FALSE(pending.result.has_value());
  cache.Store("a", Result(3));
  auto done = cache.Get("a");
  EXPECT_EQ(done.state, State::kHeld);
  ASSERT_TRUE(done.result.has_value());
  EXPECT_EQ(*done.result, Result(3));
  cache.Remove("a");
  EXPECT_EQ(cache.Get("a").state, State::kAbsent);
}

TEST(AsyncResultCacheTest, TheKeyBeyondCapacityEvictsTheLeastRecentlyUsed) {
  AsyncResultCache cache;
  for (int i = 0; i < 50; ++i) cache.Store("k" + std::to_string(i), Result(i));
  // A lookup is a use: k0 is now the most recent, k1 the least.
  EXPECT_EQ(cache.Get("k0").state, State::kHeld);
  cache.SetPending("k50");
  EXPECT_EQ(cache.Size(), 50u);
  EXPECT_EQ(cache.Get("k0").state, State::kHeld);
  EXPECT_EQ(cache.Get("k1").state, State::kAbsent);
  EXPECT_EQ(cache.Get("k2").state, State::kHeld);
  EXPECT_EQ(cache.Get("k50").state, State::kPending);
}

TEST(AsyncResultCacheTest, StoringAnEvictedPendingKeyAddsItBack) {
  AsyncResultCache cache(2);
  cache.SetPending("a");
  cache.Store("b", Result(1));
  cache.Store("c", Result(2));
  EXPECT_EQ(cache.Get("a").state, State::kAbsent);
  cache.Store("a", Result(7));
  EXPECT_EQ(cache.Get("a").state, State::kHeld);
  EXPECT_EQ(cache.Size(), 2u);
}

// Caches that share a ledger hold its bytes together; past them the least
// recently used result of any of them is dropped, and its entry says so.
TEST(AsyncResultCacheTest, SharedBytesDropTheLeastRecentlyUsedResultAndKeepAMarker) {
  auto ledger = std::make_shared<AsyncCacheLedger>(100);
  AsyncResultCache one(50, ledger), two(50, ledger);
  one.Store("a", Result(40));
  two.Store("b", Result(40));
  EXPECT_EQ(one.Get("a").state, State::kHeld);  // now more recent than b
  two.Store("c", Result(40));
  EXPECT_EQ(ledger->held(), 80u);
  EXPECT_EQ(two.Get("b").state, State::kDropped);
  EXPECT_EQ(one.Get("a").state, State::kHeld);
  EXPECT_EQ(two.Get("c").state, State::kHeld);
  // A result larger than the whole budget is not held at all.
  one.Store("huge", Result(101));
  EXPECT_EQ(one.Get("huge").state, State::kDropped);
  EXPECT_LE(ledger->held(), 100u);
  // A cache that goes gives its bytes back.
  {
    AsyncResultCache three(50, ledger);
    three.Store("d", Result(20));
    EXPECT_EQ(ledger->held(), 100u);
  }
  EXPECT_EQ(ledger->held(), 80u);
}

}  // namespace
}  // namespace sentrel::link::runner
