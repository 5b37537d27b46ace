// The shared workers of the databases' periodic work: a run that stalls (a
// database that does not answer) holds up the others only until the pool
// adds a thread, and the pool never goes beyond its maximum.
#include "unit/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "testing/fake_clock.h"

namespace sentrel::unit {
namespace {

using namespace std::chrono_literals;

// Waits (real time, at most 20 s) for `done`.
bool Eventually(const std::function<bool()>& done) {
  auto give_up = SteadyClock::now() + 20s;
  while (!done()) {
    if (SteadyClock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkersTest, AStalledRunHoldsUpOthersOnlyUntilThePoolGrowsAndNeverBeyondItsMaximum) {
  testing::FakeClock clock;
  Workers workers({.threads = 1, .max_threads = 2, .stall_interval = 20ms}, clock);
  Scheduler& scheduler = workers.scheduler();
  std::latch release(1);
  std::atomic<int> stuck_runs{0}, slow_runs{0}, quick_runs{0};
  // A database that does not answer, then a slow one, both holding a thread.
  Scheduler::Handle stuck = scheduler.Every(Context::Background(), 1s, [&](const Context&) {
    ++stuck_runs;
    release.wait();
  });
  Scheduler::Handle slow = scheduler.Every(Context::Background(), 1s, [&](const Context&) {
    ++slow_runs;
    release.wait();
  });
  Scheduler::Handle quick =
      scheduler.Every(Context::Background(), 1s, [&](const Context&) { ++quick_runs; });
  clock.WaitForSleepers(1);
  clock.Advance(1s);
  // The first takes the one steady thread; the next gets a thread of its
  // own once it has waited a stall interval.
  ASSERT_TRUE(Eventually([&] { return stuck_runs == 1 && slow_runs == 1; }));
  EXPECT_EQ(workers.PoolWorkers(), 2u);
  // At the maximum the third waits for a thread to free up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quick_runs, 0);
  EXPECT_EQ(workers.PoolWorkers(), 2u);
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return quick_runs == 1; }));
  EXPECT_LE(workers.PoolWorkers(), 2u);
  EXPECT_EQ(stuck_runs, 1);
}

TEST(WorkersTest, TheEndStopsEveryEntryAndWaitsForTheRunsUnderWay) {
  testing::FakeClock clock;
  std::atomic<bool> started{false}, ended{false};
  Scheduler::Handle kept;
  {
    Workers workers({}, clock);
    kept = workers.scheduler().Every(Context::Background(), 1s, [&](const Context& ctx) {
      started = true;
      ctx.Wait();  // until the workers end it
      std::this_thread::sleep_for(10ms);
      ended = true;
    });
    clock.WaitForSleepers(1);
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(ended);
  kept.Stop();
}

}  // namespace
}  // namespace sentrel::unit
