/*
 * Checks which reads SharedReads shares, how long it keeps them, and how waiting callers end. The
 * sequential tests tell a shared value from a new read by the number Counter returns. The threaded
 * ones hold a read midway with a latch and a promise, so that a second caller arrives while its
 * entry is under way.
 */
#include "db/shared_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "base/error.h"

namespace sentrel::db {
namespace {

// Host and password are fixed, so that only the login, database and application name can tell two
// servers apart; the last two must make no difference.
ConnConfig Server(std::string user, std::string database, std::string app = "") {
  ConnConfig c;
  c.hosts = {{"192.0.2.7", "5432"}};
  c.user = std::move(user);
  c.password = "pw";
  c.database = std::move(database);
  c.application_name = std::move(app);
  return c;
}

// Reads that count themselves and return their number.
struct Counter {
  std::atomic<int> reads = 0;
  // The returned function points at this Counter, which must outlive it.
  std::function<int()> Fn() {
    return [this] { return ++reads; };
  }
};

TEST(SharedReadsTest, ReadsStartedWithinAPassServeIt) {
  SharedReads shared;
  Counter c;
  const Context ctx;
  SharedReads::Pass a = shared.BeginPass();
  SharedReads::Pass b = shared.BeginPass();
  // b began before a's read: it takes it, from another database of the
  // server and under another application name.
  EXPECT_EQ(*shared.Read<int>(ctx, a, Server("u", "db1"), "tables x", c.Fn()), 1);
  EXPECT_EQ(*shared.Read<int>(ctx, b, Server("u", "db2", "app"), "tables x", c.Fn()), 1);
  // Another key, or another login, is a read of its own.
  EXPECT_EQ(*shared.Read<int>(ctx, b, Server("u", "db2"), "tables y", c.Fn()), 2);
  EXPECT_EQ(*shared.Read<int>(ctx, b, Server("v", "db2"), "tables x", c.Fn()), 3);
  // A pass begun after the read was made reads again, and the others take
  // the newer read.
  SharedReads::Pass later = shared.BeginPass();
  // The first read started before this pass began, so its entry is replaced by read 4. Pass a
  // began earlier still, so the newer entry serves it as well.
  EXPECT_EQ(*shared.Read<int>(ctx, later, Server("u", "db3"), "tables x", c.Fn()), 4);
  EXPECT_EQ(*shared.Read<int>(ctx, a, Server("u", "db1"), "tables x", c.Fn()), 4);
  // Without a pass of this object nothing is shared.
  EXPECT_EQ(*shared.Read<int>(ctx, SharedReads::Pass(), Server("u", "db1"), "tables x", c.Fn()), 5);
}

TEST(SharedReadsTest, KeepsReadsOnlyWhileAPassMayUseThem) {
  SharedReads shared;
  Counter c;
  const Context ctx;
  // Held in an optional so that reset() can end each pass at a chosen point.
  std::optional<SharedReads::Pass> old = shared.BeginPass();
  shared.Read<int>(ctx, *old, Server("u", "db1"), "early", c.Fn());
  std::optional<SharedReads::Pass> young = shared.BeginPass();
  shared.Read<int>(ctx, *young, Server("u", "db1"), "late", c.Fn());
  // The old pass began before both reads, so neither can be dropped yet.
  EXPECT_EQ(shared.Kept(), 2u);
  // "early" started before the young pass: no pass under way can use it.
  old.reset();
  EXPECT_EQ(shared.Kept(), 1u);
  young.reset();
  // With no pass left there is no oldest start, and every done read goes.
  EXPECT_EQ(shared.Kept(), 0u);
}

TEST(SharedReadsTest, CallersWaitForAReadUnderWay) {
  SharedReads shared;
  const Context ctx;
  // Declared after `shared`, so the passes end before the object they point to is destroyed.
  SharedReads::Pass a = shared.BeginPass();
  SharedReads::Pass b = shared.BeginPass();
  std::latch started(1);
  std::promise<void> release;
  std::atomic<int> reads = 0;
  auto slow = std::async(std::launch::async, [&] {
    return *shared.Read<int>(ctx, a, Server("u", "db1"), "k", std::function<int()>([&] {
                               started.count_down();
                               release.get_future().wait();
                               return ++reads * 10;
                             }));
  });
  // The latch drops inside the read function, which runs only after its entry is installed, so the
  // waiter is sure to find the read under way.
  started.wait();
  auto waiter = std::async(std::launch::async, [&] {
    // The factors show who read: 10 comes from the slow read alone, while a read by the waiter
    // would give a multiple of 100.
    return *shared.Read<int>(ctx, b, Server("u", "db2"), "k",
                             std::function<int()>([&] { return ++reads * 100; }));
  });
  // Still blocked after 100 ms, because the read it waits for has not been released.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get(), 10);
  EXPECT_EQ(waiter.get(), 10);
  EXPECT_EQ(reads, 1);
}

TEST(SharedReadsTest, AFailedReadIsSharedWithNoOne) {
  SharedReads shared;
  const Context ctx;
  SharedReads::Pass a = shared.BeginPass();
  SharedReads::Pass b = shared.BeginPass();
  std::latch started(1);
  std::promise<void> release;
  auto failing = std::async(std::launch::async, [&] {
    // The explicit return type is needed: a body that only throws would deduce void, which
    // std::function<int()> does not accept.
    return *shared.Read<int>(ctx, a, Server("u", "db1"), "k", std::function<int()>([&]() -> int {
                               started.count_down();
                               release.get_future().wait();
                               throw Error("connection refused");
                             }));
  });
  started.wait();
  auto waiter = std::async(std::launch::async, [&] {
    return *shared.Read<int>(ctx, b, Server("u", "db2"), "k",
                             std::function<int()>([] { return 7; }));
  });
  // The waiter may or may not be waiting by now. Either way it gets 7: it sees the entry vanish,
  // or arrives later and finds none.
  release.set_value();
  EXPECT_THROW(failing.get(), Error);
  EXPECT_EQ(waiter.get(), 7);  // read for itself
  // The waiter's read is the one kept.
  EXPECT_EQ(
      *shared.Read<int>(ctx, a, Server("u", "db1"), "k", std::function<int()>([] { return 8; })),
      7);
}

TEST(SharedReadsTest, AWaiterEndsWithItsContext) {
  SharedReads shared;
  SharedReads::Pass a = shared.BeginPass();
  SharedReads::Pass b = shared.BeginPass();
  std::latch started(1);
  std::promise<void> release;
  auto slow = std::async(std::launch::async, [&] {
    return *shared.Read<int>(Context(), a, Server("u", "db1"), "k", std::function<int()>([&] {
                               started.count_down();
                               release.get_future().wait();
                               return 1;
                             }));
  });
  started.wait();
  // The slow read is released only after the check below, so nothing but this timeout can end the
  // wait.
  CancelableContext ctx = WithTimeout(Context(), std::chrono::milliseconds(50));
  // The waiter throws instead of falling back to its own read, so the function returning 2 is not
  // run.
  EXPECT_THROW(
      shared.Read<int>(ctx, b, Server("u", "db2"), "k", std::function<int()>([] { return 2; })),
      std::exception);
  // The read under way has its own context and finishes normally although its waiter gave up.
  release.set_value();
  EXPECT_EQ(slow.get(), 1);
}

}  // namespace
}  // namespace sentrel::db
