#include "link/grpcclient/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "testing/fake_clock.h"

namespace sentrel::link::grpcclient {
namespace {

using namespace std::chrono_literals;

TEST(RetryTest, BacksOffFromOneSecondDoublingToThirty) {
  testing::FakeClock clock;
  clock.set_auto_advance(true);
  int calls = 0;
  std::vector<Duration> gaps;
  TimePoint last = clock.Now();
  EXPECT_TRUE(RetryUntilSuccess(
      Context::Background(), "waiting for Me",
      [&] {
        gaps.push_back(clock.Now() - last);
        last = clock.Now();
        if (++calls < 8) throw Error("unavailable");
      },
      kServerWaitPolicy, clock));
  EXPECT_EQ(gaps, (std::vector<Duration>{0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s}));
}

TEST(RetryTest, CancellationEndsTheWait) {
  testing::FakeClock clock;
  CancelableContext ctx = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::jthread t([&] {
    EXPECT_FALSE(RetryUntilSuccess(
        ctx, "waiting for Me",
        [&] {
          ++calls;
          throw Error("unavailable");
        },
        kServerWaitPolicy, clock));
  });
  clock.WaitForSleepers(1);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace sentrel::link::grpcclient
