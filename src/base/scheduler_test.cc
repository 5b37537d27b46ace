#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/test_scheduler.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;

// What the runs of one entry saw.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Duration> at;  // clock time of each run, from the start
  int in_flight = 0;
  int most_in_flight = 0;

  void Begin(Duration when) {
    std::lock_guard lock(mu);
    at.push_back(when);
    most_in_flight = std::max(most_in_flight, ++in_flight);
    cv.notify_all();
  }
  void End() {
    std::lock_guard lock(mu);
    --in_flight;
    cv.notify_all();
  }
  // Waits until `n` runs have begun and all of them have ended.
  std::vector<Duration> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return at.size() >= n && in_flight == 0; }))
        << "runs: " << at.size();
    return at;
  }
};

struct Fixture {
  testing::FakeClock clock;
  testing::TestPool pool{4};
  Scheduler scheduler{clock, pool.Submit()};
  TimePoint start = clock.Now();

  // Blocks until `n` entries wait for their time and the scheduler sleeps
  // towards the earliest of them.
  void WaitIdle(size_t n) {
    auto give_up = SteadyClock::now() + 20s;
    while (scheduler.Waiting() < n && SteadyClock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(scheduler.Waiting(), n);
    clock.WaitForSleepers(1);
  }
  Duration Since() const { return clock.Now() - start; }
};

TEST(SchedulerTest, EveryRunsOnTheIntervalAndSkipsTicksMissedDuringALateRun) {
  Fixture f;
  Runs runs;
  std::latch late_run_may_end(1);
  Scheduler::Handle h = f.scheduler.Every(Context::Background(), 10s, [&](const Context&) {
    runs.Begin(f.Since());
    if (runs.at.size() == 2) late_run_may_end.wait();
    runs.End();
  });
  f.WaitIdle(1);
  EXPECT_EQ(f.clock.NextWakeUp().value_or(f.start) - f.start, 10s);
  f.clock.Advance(10s);
  EXPECT_EQ(runs.WaitFor(1), (std::vector<Duration>{10s}));
  f.WaitIdle(1);
  f.clock.Advance(10s);
  {
    // The second run (at 20 s) is still running at 55 s: the ticks of 30,
    // 40 and 50 s make one run as soon as it ends, and the next falls on
    // the 60 s mark.
    std::unique_lock lock(runs.mu);
    runs.cv.wait(lock, [&] { return runs.at.size() == 2; });
  }
  f.clock.Advance(35s);
  EXPECT_EQ(f.scheduler.Waiting(), 0u);
  late_run_may_end.count_down();
  EXPECT_EQ(runs.WaitFor(3), (std::vector<Duration>{10s, 20s, 55s}));
  f.WaitIdle(1);
  EXPECT_EQ(f.clock.NextWakeUp().value_or(f.start) - f.start, 60s);
  f.clock.Advance(5s);
  EXPECT_EQ(runs.WaitFor(4), (std::vector<Duration>{10s, 20s, 55s, 60s}));
  EXPECT_EQ(runs.most_in_flight, 1);
  EXPECT_THROW(f.scheduler.Every(Context::Background(), 0s, [](const Context&) {}), Error);
}

TEST(SchedulerTest, OneRunOfAnEntryAtATimeWhateverItsTimesAndThePoolSize) {
  Fixture f;
  Runs runs;
  std::atomic<int> left{20};
  // Always due again at once: every run would overlap the last if the
  // scheduler let it.
  Scheduler::Handle h = f.scheduler.Schedule(Context::Background(), f.clock.Now(),
                                             [&](const Context&) -> std::optional<TimePoint> {
                                               runs.Begin(f.Since());
                                               std::this_thread::sleep_for(1ms);
                                               runs.End();
                                               if (--left == 0) return std::nullopt;
                                               return f.clock.Now() - 1h;
                                             });
  EXPECT_EQ(runs.WaitFor(20).size(), 20u);
  EXPECT_EQ(runs.most_in_flight, 1);
  // Ended by its nullopt: nothing waits any more.
  EXPECT_EQ(f.scheduler.Waiting(), 0u);
}

TEST(SchedulerTest, StopCancelsTheRunUnderWayWaitsForItAndNoRunStartsAfter) {
  Fixture f;
  Runs runs;
  std::atomic<int> ends{0};
  std::atomic<bool> run_returned{false};
  Scheduler::Handle h = f.scheduler.Every(
      Context::Background(), 10s,
      [&](const Context& ctx) {
        runs.Begin(f.Since());
        ctx.Wait();  // a query that only the entry's cancellation ends
        std::this_thread::sleep_for(20ms);
        run_returned = true;
        runs.End();
      },
      [&] { ++ends; });
  f.WaitIdle(1);
  f.clock.Advance(10s);
  {
    std::unique_lock lock(runs.mu);
    runs.cv.wait(lock, [&] { return runs.in_flight == 1; });
  }
  h.Stop();
  EXPECT_TRUE(run_returned);
  EXPECT_EQ(ends, 1);
  f.clock.Advance(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.WaitFor(1).size(), 1u);
  EXPECT_EQ(f.scheduler.Waiting(), 0u);
  h.Stop();
  EXPECT_EQ(ends, 1);

  // A stop between two runs: none comes.
  Runs idle;
  Scheduler::Handle h2 = f.scheduler.Every(
      Context::Background(), 10s, [&](const Context&) { idle.Begin(f.Since()); }, [&] { ++ends; });
  f.WaitIdle(1);
  h2 = Scheduler::Handle();  // the handle's end stops the entry
  EXPECT_EQ(ends, 2);
  f.clock.Advance(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(idle.at.empty());
}

TEST(SchedulerTest, AnEntryWhoseContextEndsRunsNoMoreAndTheDestructorEndsTheRest) {
  std::atomic<int> ends{0};
  Runs cancelled_runs;
  Runs blocked_runs;
  std::optional<Scheduler::Handle> kept;
  {
    Fixture f;
    CancelableContext ctx = WithCancel(Context::Background());
    Scheduler::Handle h = f.scheduler.Every(
        ctx, 10s, [&](const Context&) { cancelled_runs.Begin(f.Since()); }, [&] { ++ends; });
    // One that runs until the scheduler cancels it, its handle kept beyond
    // the scheduler.
    kept = f.scheduler.Every(
        Context::Background(), 5s,
        [&](const Context& c) {
          blocked_runs.Begin(f.Since());
          c.Wait();
          blocked_runs.End();
        },
        [&] { ++ends; });
    f.WaitIdle(2);
    // The cancelled entry ends at once, on the cancelling thread.
    ctx.Cancel();
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(f.scheduler.Waiting(), 1u);
    f.clock.Advance(10s);
    {
      std::unique_lock lock(blocked_runs.mu);
      blocked_runs.cv.wait(lock, [&] { return blocked_runs.in_flight == 1; });
    }
    EXPECT_TRUE(cancelled_runs.at.empty());
    // Made with a Context that has ended: it never runs.
    Scheduler::Handle late = f.scheduler.Every(
        ctx, 1s, [&](const Context&) { cancelled_runs.Begin(f.Since()); }, [&] { ++ends; });
    EXPECT_EQ(ends, 2);
    f.clock.Advance(1s);
    EXPECT_TRUE(cancelled_runs.at.empty());
  }
  EXPECT_EQ(ends, 3);
  EXPECT_EQ(blocked_runs.WaitFor(1).size(), 1u);
  kept->Stop();  // harmless after the scheduler has gone
  EXPECT_EQ(ends, 3);
}

TEST(SchedulerTest, RunsGoToThePoolAndTheSchedulerSleepsOnlyTowardsWaitingEntries) {
  testing::FakeClock clock;
  std::mutex mu;
  std::deque<std::function<void()>> submitted;
  Scheduler scheduler(clock, [&](std::function<void()> task) {
    std::lock_guard lock(mu);
    submitted.push_back(std::move(task));
  });
  std::thread::id ran_on;
  Scheduler::Handle h = scheduler.Every(
      Context::Background(), 1s, [&](const Context&) { ran_on = std::this_thread::get_id(); });
  clock.WaitForSleepers(1);
  clock.Advance(1s);
  auto give_up = SteadyClock::now() + 20s;
  for (;;) {
    std::lock_guard lock(mu);
    if (!submitted.empty() || SteadyClock::now() > give_up) break;
  }
  // Handed over, not yet run: the scheduler has nothing to sleep towards.
  EXPECT_EQ(scheduler.Waiting(), 0u);
  EXPECT_FALSE(clock.NextWakeUp().has_value());
  std::function<void()> task;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(submitted.size(), 1u);
    task = std::move(submitted.front());
    submitted.pop_front();
  }
  task();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(scheduler.Waiting(), 1u);
  clock.WaitForSleepers(1);
  EXPECT_EQ(clock.NextWakeUp().value_or(TimePoint()), clock.Now() + 1s);
  h.Stop();
  // A task handed over after its entry ended returns without running it.
  clock.Advance(1h);
  ran_on = {};
  Scheduler::Handle h2 = scheduler.Schedule(Context::Background(), clock.Now(),
                                            [&](const Context&) -> std::optional<TimePoint> {
                                              ran_on = std::this_thread::get_id();
                                              return std::nullopt;
                                            });
  give_up = SteadyClock::now() + 20s;
  for (;;) {
    std::lock_guard lock(mu);
    if (!submitted.empty() || SteadyClock::now() > give_up) break;
  }
  h2.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(submitted.size(), 1u);
  submitted.front()();
  EXPECT_EQ(ran_on, std::thread::id());
}

}  // namespace
TEST(SchedulerTest, EntriesOfALaneRunOneAtATimeInTheOrderTheyFellDue) {
  Fixture f;
  Scheduler::Lane lane = f.scheduler.NewLane();
  std::mutex mu;
  std::vector<std::string> order;
  int lane_in_flight = 0;
  int lane_most_in_flight = 0;
  std::latch first_may_end(1);
  std::atomic<int> ends{0};
  auto lane_run = [&](std::string name, bool block) {
    return [&, name, block](const Context&) {
      bool hold = false;
      {
        std::lock_guard lock(mu);
        order.push_back(name);
        lane_most_in_flight = std::max(lane_most_in_flight, ++lane_in_flight);
        hold = block && order.size() == 1;
      }
      if (hold) first_may_end.wait();
      std::lock_guard lock(mu);
      --lane_in_flight;
    };
  };
  Runs other;
  // Four entries due at the same tick, three of them on the lane; the first
  // holds its run until told.
  Scheduler::Handle a = f.scheduler.Every(
      Context::Background(), 10s, lane_run("a", true), [&] { ++ends; }, lane);
  Scheduler::Handle b = f.scheduler.Every(
      Context::Background(), 10s, lane_run("b", false), [&] { ++ends; }, lane);
  Scheduler::Handle c = f.scheduler.Every(
      Context::Background(), 10s, lane_run("c", false), [&] { ++ends; }, lane);
  Scheduler::Handle d = f.scheduler.Every(Context::Background(), 10s, [&](const Context&) {
    other.Begin(f.Since());
    other.End();
  });
  f.WaitIdle(4);
  f.clock.Advance(10s);
  // The entry of no lane runs beside the lane's first; once it waits for its
  // next tick, nothing else is in the timeline: b and c wait in the lane.
  EXPECT_EQ(other.WaitFor(1), (std::vector<Duration>{10s}));
  f.WaitIdle(1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  }
  // One stopped while it waits in the lane ends at once and never runs.
  b.Stop();
  EXPECT_EQ(ends, 1);
  first_may_end.count_down();
  auto give_up = SteadyClock::now() + 20s;
  while (f.scheduler.Waiting() < 3 && SteadyClock::now() < give_up) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  }
  // The next tick: both remaining lane entries run, one after the other.
  f.WaitIdle(3);
  f.clock.Advance(10s);
  give_up = SteadyClock::now() + 20s;
  for (;;) {
    std::lock_guard lock(mu);
    if ((order.size() == 4 && lane_in_flight == 0) || SteadyClock::now() > give_up) break;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(lane_most_in_flight, 1);
  }
  Scheduler other_scheduler(f.clock, f.pool.Submit());
  EXPECT_THROW(other_scheduler.Every(
                   Context::Background(), 1s, [](const Context&) {}, nullptr, lane),
               Error);
}

// Three entries of a lane with a patience of 2 s, due together every 10 s.
// At the first tick "a" holds its run: the others wait for it until the
// patience has passed, then run beside it. At the second, quick runs follow
// one another as in a lane without patience.
TEST(SchedulerTest, AnEntryWaitsInItsLaneNoLongerThanThePatienceThenRunsBeside) {
  Fixture f;
  Scheduler::Lane lane = f.scheduler.NewLane(2s);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Duration>> began;
  int in_flight = 0;
  int most_in_flight = 0;
  std::latch a_may_end(1);
  auto run = [&](std::string name) {
    return [&, name](const Context&) {
      bool hold = false;
      {
        std::lock_guard lock(mu);
        hold = name == "a" && began.empty();
        began.emplace_back(name, f.Since());
        most_in_flight = std::max(most_in_flight, ++in_flight);
        cv.notify_all();
      }
      if (hold) a_may_end.wait();
      std::lock_guard lock(mu);
      --in_flight;
      cv.notify_all();
    };
  };
  auto wait_for = [&](size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return began.size() >= n; })) << began.size();
  };
  Scheduler::Handle a = f.scheduler.Every(Context::Background(), 10s, run("a"), nullptr, lane);
  Scheduler::Handle b = f.scheduler.Every(Context::Background(), 10s, run("b"), nullptr, lane);
  Scheduler::Handle c = f.scheduler.Every(Context::Background(), 10s, run("c"), nullptr, lane);
  f.WaitIdle(3);
  f.clock.Advance(10s);
  wait_for(1);
  // b and c wait in the lane: the scheduler sleeps until they give up.
  auto give_up = SteadyClock::now() + 20s;
  while (f.clock.NextWakeUp() != f.start + 12s && SteadyClock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(f.clock.NextWakeUp(), f.start + 12s);
  f.clock.Advance(2s);
  wait_for(3);
  {
    std::lock_guard lock(mu);
    // Both began while a held its run, as soon as they gave up on it.
    EXPECT_GE(most_in_flight, 2);
    EXPECT_EQ(began[1].second, 12s);
    EXPECT_EQ(began[2].second, 12s);
  }
  a_may_end.count_down();
  // a kept the lane while b and c ran and then left it free: all three
  // wait for the next tick, and then run one after another.
  f.WaitIdle(3);
  {
    std::lock_guard lock(mu);
    most_in_flight = 0;
  }
  f.clock.Advance(8s);
  wait_for(6);
  f.WaitIdle(3);
  std::lock_guard lock(mu);
  EXPECT_EQ(most_in_flight, 1);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(began[i].second, 20s) << began[i].first;
  EXPECT_THROW(f.scheduler.NewLane(-1s), Error);
}

TEST(SchedulerTest, TheDestructorEndsEntriesWaitingInALane) {
  std::atomic<int> ends{0};
  std::atomic<int> runs{0};
  Runs blocked;
  // Kept beyond the scheduler, so that its destructor ends them.
  std::optional<Scheduler::Handle> first;
  std::optional<Scheduler::Handle> second;
  {
    Fixture f;
    Scheduler::Lane lane = f.scheduler.NewLane();
    first = f.scheduler.Every(
        Context::Background(), 10s,
        [&](const Context& c) {
          blocked.Begin(f.Since());
          c.Wait();  // ends only as the scheduler goes
          blocked.End();
        },
        [&] { ++ends; }, lane);
    second = f.scheduler.Every(
        Context::Background(), 10s, [&](const Context&) { ++runs; }, [&] { ++ends; }, lane);
    f.WaitIdle(2);
    f.clock.Advance(10s);
    std::unique_lock lock(blocked.mu);
    blocked.cv.wait(lock, [&] { return blocked.in_flight == 1; });
  }
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(blocked.WaitFor(1).size(), 1u);
}

}  // namespace sentrel
