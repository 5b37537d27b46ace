// Connection attempts advanced together: against the test PostgreSQL, a
// refused port and silent listeners that never answer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "db/connect.h"
#include "db/connect_attempts.h"
#include "db/errors.h"
#include "testing/postgres.h"
#include "testing/silent_listener.h"

namespace sentrel::db {
namespace {

using namespace std::chrono_literals;

ConnConfig AttemptTarget(int port, std::string extra = "") {
  return ParseConfig(
      fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable{}", port, std::move(extra)));
}

std::string AttemptText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// The outcome of an attempt whose one server did not answer in time.
std::string TimedOutText(int port) {
  return fmt::format(
      "failed to connect: connection to server at \"127.0.0.1\", port {} failed: timeout expired",
      port);
}

// Waits for the outcomes of `n` attempts, at most 30 s.
std::map<ConnectAttempts::Key, std::exception_ptr> AttemptOutcomes(ConnectAttempts& attempts,
                                                                   size_t n) {
  std::map<ConnectAttempts::Key, std::exception_ptr> out;
  TimePoint until = SteadyClock::now() + 30s;
  while (out.size() < n && SteadyClock::now() < until) {
    for (auto& o : attempts.Wait(Context::Background(), until)) out[o.key] = o.error;
  }
  return out;
}

TEST(ConnectAttemptsTest, AnsweringRefusingAndNeverAnsweringDatabasesEachEndOnTheirOwn) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  // Twenty databases that never answer and have no connect_timeout: their
  // attempts stay under way and hold up neither of the others.
  std::vector<std::unique_ptr<testing::SilentListener>> silent;
  ConnectAttempts attempts;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<testing::SilentListener>());
    attempts.Start(100 + i, AttemptTarget(silent.back()->port()));
  }
  attempts.Start(1, ParseConfig(dsn));
  attempts.Start(2, AttemptTarget(testing::ClosedLoopbackPort()));
  ConnConfig wrong_database = ParseConfig(dsn);
  wrong_database.database = "sentrel_no_such_database";
  attempts.Start(3, wrong_database);

  auto out = AttemptOutcomes(attempts, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], nullptr);
  ASSERT_NE(out[2], nullptr);
  EXPECT_THAT(AttemptText(out[2]), ::testing::StartsWith("failed to connect: "));
  EXPECT_THAT(AttemptText(out[2]), ::testing::HasSubstr("Connection refused"));
  ASSERT_NE(out[3], nullptr);
  EXPECT_THAT(AttemptText(out[3]), ::testing::HasSubstr("sentrel_no_such_database"));
  EXPECT_EQ(attempts.size(), 20u);

  attempts.Forget(100);
  EXPECT_EQ(attempts.size(), 19u);
}

TEST(ConnectAttemptsTest, ConnectTimeoutEndsAnAttemptAsAPoolsConnectWould) {
  testing::SilentListener silent;
  ConnectAttempts attempts;
  // libpq takes connect_timeout=1 as 2 s.
  TimePoint started = SteadyClock::now();
  attempts.Start(7, AttemptTarget(silent.port(), "&connect_timeout=1"));
  auto out = AttemptOutcomes(attempts, 1);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_NE(out[7], nullptr);
  EXPECT_EQ(AttemptText(out[7]), TimedOutText(silent.port()));
  EXPECT_GE(SteadyClock::now() - started, 2s);
  EXPECT_EQ(attempts.size(), 0u);
}

TEST(ConnectAttemptsTest, TheCallersLimitEndsAnAttemptWithoutOrBeforeItsConnectTimeout) {
  testing::SilentListener silent;
  ConnectAttempts attempts;
  TimePoint started = SteadyClock::now();
  attempts.Start(1, AttemptTarget(silent.port()), 200ms);
  attempts.Start(2, AttemptTarget(silent.port(), "&connect_timeout=30"), 400ms);
  std::map<ConnectAttempts::Key, Duration> ended;
  while (ended.size() < 2 && SteadyClock::now() - started < 10s) {
    for (auto& o : attempts.Wait(Context::Background(), started + 10s)) {
      ended[o.key] = SteadyClock::now() - started;
      EXPECT_EQ(AttemptText(o.error), TimedOutText(silent.port()));
    }
  }
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_GE(ended[1], 200ms);
  EXPECT_GE(ended[2], 400ms);
  EXPECT_LT(ended[2], 5s);
  EXPECT_EQ(attempts.size(), 0u);
}

TEST(ConnectAttemptsTest, WakeAndCancellationEndAWaitWithoutOutcomes) {
  testing::SilentListener silent;
  ConnectAttempts attempts;
  attempts.Start(1, AttemptTarget(silent.port()));
  attempts.Wake();
  EXPECT_TRUE(attempts.Wait(Context::Background(), SteadyClock::now() + 1h).empty());

  CancelableContext ctx = WithCancel(Context::Background());
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_TRUE(attempts.Wait(ctx, SteadyClock::now() + 1h).empty());
  EXPECT_EQ(attempts.size(), 1u);

  // A time limit alone ends it too.
  EXPECT_TRUE(attempts.Wait(Context::Background(), SteadyClock::now() + 10ms).empty());
}

TEST(ConnectAttemptsTest, AnAttemptThatCannotStartEndsInTheNextWait) {
  ConnectAttempts attempts;
  ConnConfig config = AttemptTarget(1);
  config.sslmode = "bogus";
  attempts.Start(9, config);
  auto out = attempts.Wait(Context::Background(), SteadyClock::now() + 1h);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, 9u);
  EXPECT_THAT(AttemptText(out[0].error), ::testing::StartsWith("failed to connect: "));
}

TEST(ConnectAttemptsTest, AKeptConnectionIsThePoolsFirstAndGoesWithItsHandle) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  const std::string name = "sentrel-kept-attempt";
  ConnConfig config = ParseConfig(dsn);
  config.application_name = name;
  std::unique_ptr<Pgx> watcher = Connect(Context::Background(), dsn, "sentrel-watcher");
  auto backends = [&] {
    std::vector<int64_t> pids;
    Rows rows =
        watcher->Query(Context::Background(),
                       "SELECT pid FROM pg_stat_activity WHERE application_name = $1", {name});
    while (rows.Next()) rows.Scan(pids.emplace_back());
    return pids;
  };

  ConnectAttempts attempts;
  attempts.Start(1, config, std::nullopt, /*keep=*/true);
  attempts.Start(2, config, std::nullopt, /*keep=*/true);
  std::map<ConnectAttempts::Key, MadeConn> made;
  TimePoint until = SteadyClock::now() + 30s;
  while (made.size() < 2 && SteadyClock::now() < until) {
    for (auto& o : attempts.Wait(Context::Background(), until)) {
      EXPECT_EQ(o.error, nullptr);
      made[o.key] = std::move(o.conn);
    }
  }
  ASSERT_TRUE(made[1]);
  ASSERT_TRUE(made[2]);
  ASSERT_EQ(backends().size(), 2u);

  // The pool pings and queries over the first connection: no new login.
  std::unique_ptr<Pgx> pool = Connect(Context::Background(), dsn, name, std::move(made[1]));
  int64_t pid = 0;
  pool->QueryRow(Context::Background(), "SELECT pg_backend_pid()").Scan(pid);
  EXPECT_THAT(backends(), ::testing::Contains(pid));
  EXPECT_EQ(pool->Stat().new_conns_count, 0);
  EXPECT_EQ(pool->Stat().total_conns, 1);

  // One no pool took is closed as its handle goes.
  made.erase(2);
  until = SteadyClock::now() + 30s;
  while (backends().size() > 1 && SteadyClock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(backends(), ::testing::ElementsAre(pid));
  pool->Close();
}

}  // namespace
}  // namespace sentrel::db
