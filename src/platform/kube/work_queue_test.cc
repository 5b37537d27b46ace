// The work queue: de-duplication, items changed while processed, delays on
// a manual clock, the per-item back-off, and shut-down.
#include "platform/kube/work_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_clock.h"

namespace sentrel::platform::kube {
namespace {

using namespace std::chrono_literals;
using sentrel::testing::FakeClock;

const Request kA{"ns", "a"};
const Request kB{"ns", "b"};

TEST(WorkQueueTest, QueuedItemsAreNotDuplicatedAndChangesDuringProcessingComeBack) {
  WorkQueue queue;
  queue.Add(kA);
  queue.Add(kB);
  queue.Add(kA);
  EXPECT_EQ(queue.Len(), 2u);

  Context ctx;
  auto first = queue.Get(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kA);
  // Added while a worker has it: not handed out twice at once...
  queue.Add(kA);
  queue.Add(kA);
  auto second = queue.Get(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, kB);
  EXPECT_EQ(queue.Len(), 0u);
  // ...but once more after Done.
  queue.Done(kA);
  EXPECT_EQ(queue.Len(), 1u);
  auto third = queue.Get(ctx);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, kA);
  queue.Done(kA);
  queue.Done(kB);
  EXPECT_EQ(queue.Len(), 0u);
}

TEST(WorkQueueTest, DelaysRunOnTheQueuesClockAndTheEarliestCounts) {
  FakeClock clock;
  WorkQueue queue(nullptr, &clock);
  queue.AddAfter(kA, 10s);
  queue.AddAfter(kA, 30s);  // later: ignored
  queue.AddAfter(kB, 20s);
  EXPECT_EQ(queue.Waiting(), 2u);
  clock.WaitForSleepers(1);
  clock.Advance(10s);
  Context ctx;
  auto item = queue.Get(ctx);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, kA);
  queue.Done(kA);

  // An earlier delay for a waiting item replaces its later one.
  queue.AddAfter(kB, 1s);
  clock.WaitForSleepers(1);
  clock.Advance(1s);
  item = queue.Get(ctx);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, kB);
  queue.Done(kB);
  EXPECT_EQ(queue.Waiting(), 0u);

  queue.AddAfter(kA, 0s);  // no delay: queued at once
  EXPECT_EQ(queue.Len(), 1u);
}

TEST(WorkQueueTest, BackOffDoublesPerItemUntilForgotten) {
  ItemExponentialFailureRateLimiter limiter(5ms, 1s);
  std::vector<Duration> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(limiter.When(kA));
  EXPECT_EQ(delays[0], 5ms);
  EXPECT_EQ(delays[1], 10ms);
  EXPECT_EQ(delays[2], 20ms);
  EXPECT_EQ(delays[7], 640ms);
  EXPECT_EQ(delays[8], 1s);  // capped
  EXPECT_EQ(delays[9], 1s);
  EXPECT_EQ(limiter.When(kB), 5ms);  // per item
  EXPECT_EQ(limiter.NumRequeues(kA), 10);
  limiter.Forget(kA);
  EXPECT_EQ(limiter.NumRequeues(kA), 0);
  EXPECT_EQ(limiter.When(kA), 5ms);

  // The cap holds for any number of failures.
  ItemExponentialFailureRateLimiter big(5ms, 1000s);
  Duration last{};
  for (int i = 0; i < 200; ++i) last = big.When(kA);
  EXPECT_EQ(last, 1000s);
}

TEST(WorkQueueTest, ShutDownHandsOutWhatIsQueuedThenEnds) {
  FakeClock clock;
  WorkQueue queue(nullptr, &clock);
  queue.Add(kA);
  queue.AddAfter(kB, 1s);
  queue.ShutDown();
  queue.Add(kB);             // dropped
  queue.AddRateLimited(kB);  // dropped
  Context ctx;
  auto item = queue.Get(ctx);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, kA);
  EXPECT_FALSE(queue.Get(ctx));
  EXPECT_TRUE(queue.ShuttingDown());
  queue.Done(kA);
  EXPECT_EQ(queue.Waiting(), 0u);
}

TEST(WorkQueueTest, ShutDownWithDrainWaitsForItemsInProcess) {
  WorkQueue queue;
  queue.Add(kA);
  Context ctx;
  ASSERT_TRUE(queue.Get(ctx));
  std::atomic<bool> drained = false;
  std::jthread shutter([&] {
    EXPECT_TRUE(queue.ShutDownWithDrain(Context::Background()));
    drained = true;
  });
  while (!queue.ShuttingDown()) std::this_thread::yield();
  EXPECT_FALSE(drained);
  queue.Done(kA);
  shutter.join();
  EXPECT_TRUE(drained);

  // A drain that the Context ends.
  WorkQueue other;
  other.Add(kA);
  ASSERT_TRUE(other.Get(ctx));
  auto cancelled = WithCancel(Context::Background());
  cancelled.Cancel();
  EXPECT_FALSE(other.ShutDownWithDrain(cancelled));
}

TEST(WorkQueueTest, GetEndsWithItsContext) {
  WorkQueue queue;
  auto ctx = WithCancel(Context::Background());
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(queue.Get(ctx));
}

}  // namespace
}  // namespace sentrel::platform::kube
