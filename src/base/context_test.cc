/*
 * Exercises cancellation trees and deadlines through the public Context functions: which nodes
 * end, what error they report, and how sleeps, waits and callbacks react. Each test builds its own
 * nodes under the background context, so no state passes between tests. Deadlines here run on the
 * default timer and the real clock, so the one that must really expire is set to 20ms.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sentrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.SleepFor(1ms));
  EXPECT_NO_THROW(bg.ThrowIfDone());
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  CancelableContext root = WithCancel(Context::Background());
  CancelableContext child = WithCancel(root);
  CancelableContext grandchild = WithCancel(child);
  CancelableContext sibling = WithCancel(root);

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(grandchild.ErrText(), "context canceled");
  EXPECT_THROW(grandchild.ThrowIfDone(), CanceledError);

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child made from a done parent is done at once.
  EXPECT_TRUE(WithCancel(root).Done());
}

TEST(ContextTest, DeadlineEndsWaitsAndIsInherited) {
  CancelableContext parent = WithTimeout(Context::Background(), 20ms);
  CancelableContext child = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());  // the earlier deadline wins
  // The sleep asks for 10s, but the inherited 20ms deadline cuts it short, so SleepFor returns
  // false.
  EXPECT_FALSE(child.SleepFor(10s));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.DeadlineExceeded());
  EXPECT_THROW(child.ThrowIfDone(), DeadlineExceededError);
  EXPECT_EQ(child.ErrText(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto ctx = WithDeadline(Context::Background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.DeadlineExceeded());
}

TEST(ContextTest, CallbacksRunOnceAndUnregister) {
  CancelableContext ctx = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto kept = ctx.OnCancel([&] { ++runs; });
  {
    // The returned object dies with this block, before the cancel; if it stayed registered, runs
    // would reach 101.
    auto dropped = ctx.OnCancel([&] { runs += 100; });
  }
  std::thread canceller([&] { ctx.Cancel(); });
  canceller.join();
  ctx.Cancel();
  EXPECT_EQ(runs.load(), 1);
  // Registering on a done context runs the callback at once.
  auto late = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextTest, WaitUntilWakesOnCancel) {
  CancelableContext ctx = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    // Nothing sets ready, so only the cancel can end this wait, and false is the predicate's final
    // value. The result is the same if Cancel runs before the waiter starts waiting.
    EXPECT_FALSE(WaitUntil(ctx, cv, lock, [&] { return ready; }));
  });
  ctx.Cancel();
  waiter.join();
}

}  // namespace
}  // namespace sentrel
