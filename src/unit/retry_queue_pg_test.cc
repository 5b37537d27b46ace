// The retry queue against databases that never answer (silent listeners),
// refuse (a closed port) or answer (the test PostgreSQL): one thread tries
// them all, and the one that answers starts while the others still hang; a
// start that stalls holds no other database's start.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/errors.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/silent_listener.h"
#include "testing/threads.h"
#include "unit/retry_queue.h"

namespace sentrel::unit {
namespace {

using namespace std::chrono_literals;

constexpr auto& ThreadsOfProcess = testing::ThreadsOfThisProcess;

std::string LoopbackDatabase(int port) {
  return fmt::format("postgres://u:secret-9@127.0.0.1:{}/db?sslmode=disable", port);
}

TEST(RetryQueueTest, OneThreadRetriesEveryDatabaseAndTheOneThatAnswersStarts) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::LogCapture logs;
  CancelableContext root = WithCancel(Context::Background());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  int reachable_calls = 0;
  auto record = [&](const std::string& id) {
    return [&, id](const Context& ctx, db::MadeConn made) {
      EXPECT_FALSE(ctx.Done());
      EXPECT_TRUE(made) << "the connection the attempt made comes with it";
      std::lock_guard lock(mu);
      if (id == "reachable" && ++reachable_calls == 1) {
        throw Error("the first start fails");  // and is retried like an attempt
      }
      started.push_back(id);
      cv.notify_all();
    };
  };

  // Twenty databases that accept the connection and never answer, without a
  // connect_timeout: their attempts stay under way for as long as the queue.
  constexpr int kSilent = 20;
  std::vector<std::unique_ptr<testing::SilentListener>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<testing::SilentListener>());

  const size_t before = ThreadsOfProcess();
  RetryQueue queue(root, 10ms, 40ms);
  for (int i = 0; i < kSilent; ++i) {
    std::string id = fmt::format("silent-{}", i);
    queue.Add(id, LoopbackDatabase(silent[i]->port()), "sentrel-test", record(id));
  }
  queue.Add("refused", LoopbackDatabase(testing::ClosedLoopbackPort()), "", record("refused"));
  queue.Add("reachable", dsn, "sentrel-test", record("reachable"));

  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !started.empty(); }));
    EXPECT_THAT(started, ::testing::ElementsAre("reachable"));
    EXPECT_EQ(reachable_calls, 2);
  }
  // However many databases: the queue's thread and at most its start threads.
  const size_t retrying = ThreadsOfProcess();
  EXPECT_LE(retrying, before + 1 + RetryQueue::kStartThreads)
      << "threads before: " << before << ", retrying: " << retrying;

  // The refused database keeps its own backoff; the silent ones never end.
  auto refusals = [&] {
    auto ids = logs.Values("database still unreachable", "resource_id");
    return std::count(ids.begin(), ids.end(), "refused");
  };
  for (int i = 0; i < 10000 && refusals() < 3; ++i) std::this_thread::sleep_for(1ms);
  auto failed = logs.Values("database still unreachable", "resource_id");
  EXPECT_EQ(std::count(failed.begin(), failed.end(), "reachable"), 1);
  EXPECT_GE(std::count(failed.begin(), failed.end(), "refused"), 3);
  for (const auto& id : failed) EXPECT_THAT(id, ::testing::Not(::testing::StartsWith("silent")));
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") != "database still unreachable") continue;
    // Its backoff is short: each retry is a warning, naming the step.
    EXPECT_EQ(e.value("level", ""), "warn");
    EXPECT_EQ(e.value("step", ""), "connect");
    if (e.value("resource_id", "") == "refused") {
      EXPECT_THAT(e.value("error", ""),
                  ::testing::StartsWith("unable to ping Postgres database with DSN: postgres://"
                                        "u:xxxxx@127.0.0.1:"));
      EXPECT_THAT(e.value("error", ""), ::testing::HasSubstr("Connection refused"));
    }
  }

  queue.Stop();
  EXPECT_EQ(ThreadsOfProcess(), before);
  std::lock_guard lock(mu);
  EXPECT_THAT(started, ::testing::ElementsAre("reachable"));
}

// Databases that answer their login and then stall in their start (as one
// that never answers its first statement does) hold a start thread each,
// until their own bound; the databases that answer meanwhile still start,
// and the threads stay within their bound however many stall.
TEST(RetryQueueTest, StartsThatStallHoldNoOtherDatabasesStart) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::LogCapture logs;
  CancelableContext root = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  int stalled = 0;
  bool released = false;
  std::vector<std::string> started;
  // Stalls until released, then fails as a start past its deadline does.
  auto stall = [&](const Context&, db::MadeConn) {
    std::unique_lock lock(mu);
    ++stalled;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    throw Error("database start did not finish in time");
  };
  auto record = [&](const std::string& id) {
    return [&, id](const Context&, db::MadeConn) {
      std::lock_guard lock(mu);
      started.push_back(id);
      cv.notify_all();
    };
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };

  const size_t before = ThreadsOfProcess();
  RetryQueue queue(root, 10ms, 40ms);
  constexpr int kStalling = static_cast<int>(RetryQueue::kStartThreads) - 1;
  for (int i = 0; i < kStalling; ++i) queue.Add(fmt::format("stalls-{}", i), dsn, "", stall);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return stalled == kStalling; }));
  }
  queue.Add("answers", dsn, "", record("answers"));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !started.empty(); }))
        << "a stalled start held the next database's";
  }
  // More stalls than start threads: the later ones wait for a thread.
  for (int i = kStalling; i < 3 * kStalling; ++i) {
    queue.Add(fmt::format("stalls-{}", i), dsn, "", stall);
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return stalled == kStalling + 1; }));
  }
  const size_t stalling = ThreadsOfProcess();
  EXPECT_LE(stalling, before + 1 + RetryQueue::kStartThreads) << "threads before: " << before;
  release();
  // Each stalled start is retried, as a database that did not answer is.
  for (int i = 0; i < 3 * kStalling; ++i) {
    EXPECT_TRUE(logs.WaitForEntry("database still unreachable", "resource_id",
                                  fmt::format("stalls-{}", i)));
  }
  queue.Stop();
  EXPECT_EQ(ThreadsOfProcess(), before);
  std::lock_guard lock(mu);
  EXPECT_THAT(started, ::testing::ElementsAre("answers"));
}

TEST(RetryQueueTest, NoThreadWithoutADatabaseAndNoneAfterTheContextEnds) {
  CancelableContext root = WithCancel(Context::Background());
  const size_t before = ThreadsOfProcess();
  RetryQueue queue(root, 10ms, 40ms);
  EXPECT_THROW(queue.Add("bad", "host=127.0.0.1 bogus=1", "", [](const Context&, db::MadeConn) {}),
               db::DsnInvalidError);
  EXPECT_EQ(ThreadsOfProcess(), before);
  testing::SilentListener silent;
  queue.Add("silent", LoopbackDatabase(silent.port()), "", [](const Context&, db::MadeConn) {});
  root.Cancel();
  queue.Stop();  // returns although the attempt would never end
  EXPECT_EQ(ThreadsOfProcess(), before);
  queue.Add("late", LoopbackDatabase(silent.port()), "", [](const Context&, db::MadeConn) {});
  EXPECT_EQ(ThreadsOfProcess(), before);
}

}  // namespace
}  // namespace sentrel::unit
