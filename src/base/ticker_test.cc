#include "base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_clock.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, TicksOnIntervalAndSkipsMissedTicks) {
  testing::FakeClock clock;
  Ticker ticker(10s, clock);
  TimePoint start = clock.Now();
  std::thread t([&] {
    EXPECT_TRUE(ticker.Wait(Context::Background()));
    EXPECT_EQ(clock.Now() - start, 10s);
  });
  clock.WaitForSleepers(1);
  EXPECT_EQ(clock.NextWakeUp().value_or(start) - start, 10s);
  clock.Advance(10s);
  t.join();
  // 35 s late: one pending tick fires at once, then the next falls on the
  // 50 s mark instead of a burst for 20, 30 and 40.
  clock.Advance(35s);
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  std::thread t2([&] {
    EXPECT_TRUE(ticker.Wait(Context::Background()));
    EXPECT_EQ(clock.Now() - start, 50s);
  });
  clock.WaitForSleepers(1);
  EXPECT_EQ(clock.NextWakeUp().value_or(start) - start, 50s);
  clock.Advance(5s);
  t2.join();
  EXPECT_EQ(clock.Now() - start, 50s);
}

TEST(TickerTest, WaitEndsOnCancel) {
  testing::FakeClock clock;
  Ticker ticker(1h, clock);
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.Cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
  EXPECT_THROW(Ticker(0s, clock), Error);
}

}  // namespace
}  // namespace sentrel
