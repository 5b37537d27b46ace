#include "base/backoff.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, GrowsToMaximumWithinJitterBounds) {
  // The server link's policy: 5 s, doubling, 60 s cap, ±50 %.
  for (double r : {0.0, 0.5, 0.999999}) {
    Backoff b(BackoffPolicy{5s, 60s, 2.0, 0.5}, [r] { return r; });
    Duration interval = 5s;
    for (int i = 0; i < 8; ++i) {
      Duration d = b.Next();
      EXPECT_GE(d, interval / 2) << i;
      EXPECT_LE(d, interval * 3 / 2) << i;
      interval = std::min<Duration>(interval * 2, 60s);
    }
  }
  Backoff mid(BackoffPolicy{1s, 30s, 2.0, 0.0});
  std::vector<Duration> got;
  for (int i = 0; i < 7; ++i) got.push_back(mid.Next());
  EXPECT_EQ(got, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  mid.Reset();
  EXPECT_EQ(mid.Next(), 1s);
}

TEST(BackoffTest, ElapsedBudgetCountsFromConstructionOrResetOnItsClock) {
  testing::FakeClock clock;
  // 1 min ×1.5, no jitter, 15 min budget: 1 + 1.5 + 2.25 + 3.375 = 8.125 min
  // fit, the next (5.0625 min) would end at 13.19 min, the one after that
  // (7.59 min) past the budget.
  Backoff b(BackoffPolicy{1min, 1h, 1.5, 0.0, 15min}, nullptr, clock);
  std::vector<Duration> got;
  while (auto d = b.NextWithinBudget()) {
    got.push_back(*d);
    clock.Advance(*d);
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], 1min);
  EXPECT_EQ(got[1], 90s);
  Duration total{};
  for (Duration d : got) total += d;
  EXPECT_LE(total, 15min);

  // Time passing without requests spends the budget too; Reset restarts it.
  b.Reset();
  clock.Advance(15min);
  EXPECT_EQ(b.NextWithinBudget(), std::nullopt);
  b.Reset();
  EXPECT_EQ(b.NextWithinBudget(), 1min);

  // Without a budget there is always a further delay.
  Backoff unbounded(BackoffPolicy{1min, 1h, 1.5, 0.0}, nullptr, clock);
  clock.Advance(100h);
  EXPECT_EQ(unbounded.NextWithinBudget(), 1min);
}

TEST(BackoffTest, WaitHonoursCancellation) {
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.Cancel();
  Backoff b(BackoffPolicy{1h, 1h, 2.0, 0.5});
  EXPECT_FALSE(b.Wait(ctx));
}

}  // namespace
}  // namespace sentrel
