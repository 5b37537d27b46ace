#include "base/deadline_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/threads.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTimerTest, FakeClockEndsContextAndRunsItsCallbacksOnTheTimer) {
  testing::FakeClock clock;
  DeadlineTimer timer(clock);
  Context base = WithDeadlineTimer(Context::Background(), timer);
  CancelableContext ctx = WithTimeout(base, 10s);
  EXPECT_EQ(ctx.Deadline(), clock.Now() + 10s);
  EXPECT_EQ(ctx.Remaining(), Duration(10s));
  // What code under test derives from the context is on the same clock.
  CancelableContext later = WithTimeout(ctx, 1h);
  CancelableContext sooner = WithTimeout(ctx, 5s);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  EXPECT_EQ(sooner.Deadline(), clock.Now() + 5s);

  std::latch ran(1);
  std::atomic<std::thread::id> ran_on;
  auto callback = ctx.OnCancel([&] {
    ran_on = std::this_thread::get_id();
    ran.count_down();
  });

  clock.Advance(5s);
  sooner.Wait();
  EXPECT_TRUE(sooner.DeadlineExceeded());
  // No deadline of `ctx` has passed on its clock, whatever the real time.
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.DeadlineExceeded());
  EXPECT_EQ(ctx.Remaining(), Duration(5s));

  clock.Advance(5s);
  ran.wait();
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.DeadlineExceeded());
  EXPECT_EQ(ctx.ErrText(), "context deadline exceeded");
  later.Wait();
  EXPECT_TRUE(later.DeadlineExceeded());
  EXPECT_FALSE(base.Done());
}

TEST(DeadlineTimerTest, EarlierDeadlineWakesTheSleepingTimer) {
  testing::FakeClock clock;
  DeadlineTimer timer(clock);
  Context base = WithDeadlineTimer(Context::Background(), timer);
  CancelableContext far = WithTimeout(base, 1h);
  clock.WaitForSleepers(1);  // the timer sleeps until `far`
  {
    // Dropped before its time: the timer forgets it.
    CancelableContext dropped = WithTimeout(base, 1s);
  }
  CancelableContext near = WithTimeout(base, 2s);
  clock.Advance(2s);
  near.Wait();
  EXPECT_TRUE(near.DeadlineExceeded());
  EXPECT_FALSE(far.Done());
  // A deadline already passed on the clock ends the context at once.
  EXPECT_TRUE(WithDeadline(base, clock.Now() - 1s).Done());
}

TEST(DeadlineTimerTest, DestructorWakesTheThreadSleepingOnTheClockAndJoinsIt) {
  struct Never final : DeadlineTarget {
    void OnDeadline() override { ADD_FAILURE() << "the deadline fired"; }
  };
  testing::FakeClock clock;
  auto target = std::make_shared<Never>();
  std::optional<DeadlineTimer> timer(std::in_place, clock);
  timer->Schedule(clock.Now() + 1h, target);
  clock.WaitForSleepers(1);
  // The clock never reaches the deadline and the entry stays; only the
  // destructor can end the thread's sleep.
  timer.reset();
}

// A thread that slept until a deadline that has gone would show a waiter on
// a fake clock that waits for nothing (and an interval that starts afresh
// would seem not to).
TEST(DeadlineTimerTest, TheThreadLeavesTheClockWhenTheLastDeadlineGoes) {
  testing::FakeClock clock;
  DeadlineTimer timer(clock);
  Context base = WithDeadlineTimer(Context::Background(), timer);
  {
    CancelableContext first = WithTimeout(base, 1h);
    clock.WaitForSleepers(1);
    { CancelableContext other = WithTimeout(base, 2h); }
    EXPECT_EQ(clock.NextWakeUp(), clock.Now() + 1h);
  }
  auto give_up = SteadyClock::now() + 20s;
  while (clock.NextWakeUp() && SteadyClock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(clock.NextWakeUp(), std::nullopt);
  CancelableContext later = WithTimeout(base, 3h);
  clock.WaitForSleepers(1);
  EXPECT_EQ(clock.NextWakeUp(), clock.Now() + 3h);
  clock.Advance(3h);
  later.Wait();
  EXPECT_TRUE(later.DeadlineExceeded());
}

TEST(DeadlineTimerTest, ParentDeadlineOnAnotherClockStillEndsTheChild) {
  testing::FakeClock clock;
  DeadlineTimer timer(clock);
  CancelableContext parent = WithTimeout(Context::Background(), 1h);  // the steady clock
  CancelableContext child = WithDeadlineTimer(parent, timer);
  EXPECT_FALSE(child.Deadline());
  CancelableContext own = WithTimeout(child, 1s);
  EXPECT_EQ(own.Deadline(), clock.Now() + 1s);
  parent.Cancel();
  EXPECT_TRUE(own.Done());
  EXPECT_FALSE(own.DeadlineExceeded());
}

// The timer threads of this process, by their name.
int TimerThreads() {
  return testing::ThreadsByName(testing::kThisProcess)[kDeadlineTimerThreadName];
}

// After static destruction has stopped the default timer, contexts made and
// dropped by later destructors neither crash nor find its thread running.
TEST(DeadlineTimerDeathTest, DefaultTimerIsJoinedAtExitAndLaterUseIsHarmless) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Late {
          std::optional<CancelableContext> kept;
          ~Late() {
            // A joined thread leaves /proc a moment after its join returns.
            auto give_up = SteadyClock::now() + 10s;
            while (TimerThreads() > 0 && SteadyClock::now() < give_up) std::this_thread::yield();
            bool joined = TimerThreads() == 0;
            CancelableContext made = WithTimeout(Context::Background(), 1h);
            kept.reset();  // scheduled on the default timer while it lived
            std::_Exit(joined && !made.Done() ? 0 : 1);
          }
        };
        static Late late;  // made before the default timer: destroyed after it
        late.kept = WithTimeout(Context::Background(), 1h);
        if (DeadlineTimer::Default() == nullptr || TimerThreads() != 1) std::_Exit(2);
        std::exit(3);  // runs the static destructors; Late's ends the process
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sentrel
