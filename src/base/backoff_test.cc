#include "base/backoff.h"

#include <gtest/gtest.h>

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

TEST(BackoffTest, WaitHonoursCancellation) {
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.Cancel();
  Backoff b(BackoffPolicy{1h, 1h, 2.0, 0.5});
  EXPECT_FALSE(b.Wait(ctx));
}

}  // namespace
}  // namespace sentrel
