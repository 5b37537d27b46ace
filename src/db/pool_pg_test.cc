#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/connect.h"
#include "db/errors.h"
#include "db/pool.h"
#include "testing/postgres.h"
#include "testing/threads.h"

namespace sentrel::db {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { SENTREL_REQUIRE_TEST_PG(dsn_); }

  std::unique_ptr<Pgx> Open(int max_conns, const std::string& dsn) {
    ConnConfig cfg = ParseConfig(dsn);
    cfg.max_conns = max_conns;
    cfg.application_name = "sentrel-pool-test";
    return ConnectConfig(ctx_, cfg);
  }

  int BackendPid(Querier& q) {
    int pid = 0;
    q.QueryRow(ctx_, "SELECT pg_backend_pid()").Scan(pid);
    return pid;
  }

  CancelableContext ctx_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::string dsn_;
};

TEST_F(PoolTest, WaitsForAFreeConnectionOnlyAsLongAsItsContext) {
  std::unique_ptr<Pgx> pool = Open(1, dsn_);
  PooledConn held = pool->Acquire(ctx_);

  CancelableContext short_ctx = WithTimeout(ctx_, std::chrono::milliseconds(50));
  EXPECT_THROW(pool->Acquire(short_ctx), DeadlineExceededError);
  EXPECT_EQ(pool->Stat().canceled_acquire_count, 1);

  // A waiter gets the connection as soon as it comes back.
  std::jthread waiter([&] {
    int one = 0;
    pool->QueryRow(ctx_, "SELECT 1").Scan(one);
    EXPECT_EQ(one, 1);
  });
  held.Release();
  waiter.join();

  PoolStat s = pool->Stat();
  EXPECT_EQ(s.total_conns, 1);
  EXPECT_EQ(s.max_conns, 1);
  EXPECT_EQ(s.new_conns_count, 1);
  EXPECT_EQ(s.acquired_conns, 0);
}

// What AcquireOrWait's callbacks got, by name: "conn" or the error's text.
class Waits {
 public:
  Pgx::AcquireReady For(const std::string& name) {
    return [this, name](std::exception_ptr error, std::optional<PooledConn> conn) {
      std::lock_guard lock(mu_);
      if (error) {
        outcomes_[name] = ErrorText(error);
      } else {
        outcomes_[name] = "conn";
        conns_.insert_or_assign(name, std::move(*conn));
      }
      cv_.notify_all();
    };
  }
  // The outcome of `name` once it has one; "" when `ctx` ends first.
  std::string Outcome(const Context& ctx, const std::string& name) {
    std::unique_lock lock(mu_);
    WaitUntil(ctx, cv_, lock, [&] { return outcomes_.count(name) > 0; });
    return outcomes_.count(name) > 0 ? outcomes_[name] : "";
  }
  bool Has(const std::string& name) {
    std::lock_guard lock(mu_);
    return outcomes_.count(name) > 0;
  }
  PooledConn Take(const std::string& name) {
    std::lock_guard lock(mu_);
    PooledConn c = std::move(conns_.at(name));
    conns_.erase(name);
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::string> outcomes_;
  std::map<std::string, PooledConn> conns_;
};

// A waiter without a thread gets what Acquire would: a free connection at
// once, a returned one in its turn, the end of its Context or the pool's
// close as its error; the slot of a broken connection is opened for it.
TEST_F(PoolTest, AcquireOrWaitHandsConnectionsToWaitersInTurn) {
  std::unique_ptr<Pgx> pool = Open(1, dsn_);
  Waits waits;
  std::optional<PooledConn> held = pool->AcquireOrWait(ctx_, ctx_, waits.For("never"));
  ASSERT_TRUE(held);
  CancelableContext short_wait = WithTimeout(ctx_, std::chrono::milliseconds(50));
  EXPECT_FALSE(pool->AcquireOrWait(ctx_, ctx_, waits.For("first")));
  EXPECT_FALSE(pool->AcquireOrWait(ctx_, short_wait, waits.For("short")));
  EXPECT_FALSE(pool->AcquireOrWait(ctx_, ctx_, waits.For("second")));
  EXPECT_EQ(waits.Outcome(ctx_, "short"), "context deadline exceeded");
  EXPECT_FALSE(waits.Has("first"));

  held->Release();
  ASSERT_EQ(waits.Outcome(ctx_, "first"), "conn");
  EXPECT_FALSE(waits.Has("second"));
  PooledConn first = waits.Take("first");
  int pid = BackendPid(first);
  first.Release();
  ASSERT_EQ(waits.Outcome(ctx_, "second"), "conn");
  PooledConn second = waits.Take("second");
  EXPECT_EQ(BackendPid(second), pid);

  // Broken in use: its slot is opened anew for the next waiter.
  EXPECT_FALSE(pool->AcquireOrWait(ctx_, ctx_, waits.For("after-break")));
  std::unique_ptr<Pgx> killer = Open(1, dsn_);
  bool terminated = false;
  killer->QueryRow(ctx_, "SELECT pg_terminate_backend($1, 10000)", {pid}).Scan(terminated);
  ASSERT_TRUE(terminated);
  EXPECT_ANY_THROW(second.Exec(ctx_, "SELECT 1"));
  second.Release();
  ASSERT_EQ(waits.Outcome(ctx_, "after-break"), "conn");
  PooledConn renewed = waits.Take("after-break");
  EXPECT_NE(BackendPid(renewed), pid);

  EXPECT_FALSE(pool->AcquireOrWait(ctx_, ctx_, waits.For("closed")));
  pool->Close();
  EXPECT_EQ(waits.Outcome(ctx_, "closed"), "closed pool");
  EXPECT_FALSE(waits.Has("never"));
  PoolStat s = pool->Stat();
  EXPECT_LE(s.total_conns, 1);
  EXPECT_EQ(s.canceled_acquire_count, 1);
}

// Requests that wait by callback (the runner's, ten in flight on the
// default pool of four) keep the pool's queue full; blocking callers with a
// deadline (the heartbeat's capability check, the statistics scrapers) still
// get their turn, since both kinds wait in one queue.
TEST_F(PoolTest, BlockingAcquiresAreServedUnderSustainedCallbackLoad) {
  std::unique_ptr<Pgx> pool = Open(4, dsn_);
  constexpr int kInFlight = 10;
  constexpr int kBlocking = 5;

  // Connections handed to the callbacks, used and given back by workers,
  // each of which then queues its next request at once.
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<PooledConn> handed;
  std::atomic<bool> stop = false;
  std::atomic<int64_t> served = 0;
  std::function<void()> request = [&] {
    auto ready = [&](std::exception_ptr error, std::optional<PooledConn> conn) {
      if (error) return;
      std::lock_guard lock(mu);
      handed.push_back(std::move(*conn));
      cv.notify_one();
    };
    std::optional<PooledConn> now = pool->AcquireOrWait(ctx_, ctx_, ready);
    if (now) ready(nullptr, std::move(now));
  };
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (true) {
        std::optional<PooledConn> conn;
        {
          std::unique_lock lock(mu);
          WaitUntil(ctx_, cv, lock, [&] { return stop || !handed.empty(); });
          if (stop || handed.empty()) return;
          conn = std::move(handed.front());
          handed.pop_front();
        }
        conn->Exec(ctx_, "SELECT 1");
        ++served;
        conn->Release();
        request();
      }
    });
  }
  for (int i = 0; i < kInFlight; ++i) request();
  // The load is under way: requests are being served and others wait.
  while (served < 2 * kInFlight && !ctx_.Done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::atomic<int> got = 0;
  {
    std::vector<std::jthread> blocking;
    for (int i = 0; i < kBlocking; ++i) {
      blocking.emplace_back([&] {
        CancelableContext deadline = WithTimeout(ctx_, std::chrono::seconds(5));
        try {
          PooledConn conn = pool->Acquire(deadline);
          int one = 0;
          conn.QueryRow(ctx_, "SELECT 1").Scan(one);
          if (one == 1) ++got;
        } catch (const std::exception&) {
        }
      });
    }
  }
  EXPECT_EQ(got, kBlocking);
  EXPECT_GT(served, 2 * kInFlight);
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  workers.clear();
  pool->Close();
}

TEST_F(PoolTest, TerminatedConnectionsAreReplaced) {
  std::unique_ptr<Pgx> pool = Open(1, dsn_);
  std::unique_ptr<Pgx> killer = Open(1, dsn_);
  int first = BackendPid(*pool);
  bool terminated = false;
  // Waits until the backend is gone, so its goodbye is on the socket.
  killer->QueryRow(ctx_, "SELECT pg_terminate_backend($1, 10000)", {first}).Scan(terminated);
  ASSERT_TRUE(terminated);

  int second = BackendPid(*pool);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool->Stat().new_conns_count, 2);
  EXPECT_EQ(pool->Stat().total_conns, 1);
}

TEST_F(PoolTest, ACanceledStatementIsCanceledOnTheServerAndItsConnectionDropped) {
  std::unique_ptr<Pgx> pool = Open(2, dsn_);
  int pid = BackendPid(*pool);
  CancelableContext short_ctx = WithTimeout(ctx_, std::chrono::milliseconds(100));
  EXPECT_THROW(pool->Exec(short_ctx, "SELECT pg_sleep(60)"), DeadlineExceededError);
  EXPECT_EQ(pool->Stat().total_conns, 0);

  // The server ends the statement (and, with the connection closed, the
  // session) instead of sleeping on.
  int still_running = 1;
  for (int i = 0; i < 500 && still_running > 0; ++i) {
    pool->QueryRow(ctx_,
                   "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'",
                   {pid})
        .Scan(still_running);
    if (still_running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(still_running, 0);
}

TEST_F(PoolTest, HandlesOutliveTheirPool) {
  std::unique_ptr<Pgx> pool = Open(2, dsn_);
  Rows rows = pool->Query(ctx_, "SELECT generate_series(1, 3)");
  Tx tx = pool->Begin(ctx_);
  pool->Close();
  EXPECT_THROW(pool->Acquire(ctx_), Error);
  pool.reset();

  int n = 0, sum = 0;
  while (rows.Next()) {
    rows.Scan(n);
    sum += n;
  }
  EXPECT_EQ(sum, 6);
  tx.Exec(ctx_, "SELECT 1");
  tx.Commit(ctx_);
}

TEST_F(PoolTest, OpensItsMinimumAndSurvivesAServerRestart) {
  testing::PostgresCluster own;
  std::unique_ptr<Pgx> pool =
      Connect(ctx_, own.dsn() + "&pool_min_conns=2&pool_max_conns=3", "sentrel-pool-test");
  for (int i = 0; i < 1000 && pool->Stat().idle_conns < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pool->Stat().idle_conns, 2);

  own.Restart();
  // Every idle connection died with the server; each statement still gets a
  // working one.
  for (int i = 0; i < 3; ++i) {
    int one = 0;
    pool->QueryRow(ctx_, "SELECT 1").Scan(one);
    EXPECT_EQ(one, 1);
  }
}

TEST_F(PoolTest, PoolsShareOneMaintenanceThreadAndEachKeepsItsMinimum) {
  // An on-premises host opens a pool per discovered database: over a hundred.
  testing::PostgresCluster own;
  std::vector<std::unique_ptr<Pgx>> pools;
  pools.push_back(Connect(ctx_, own.dsn() + "&pool_min_conns=1", "sentrel-pool-test"));
  const size_t threads = testing::ThreadsOfThisProcess();
  for (int i = 0; i < 20; ++i) {
    pools.push_back(Connect(ctx_, own.dsn() + "&pool_min_conns=1", "sentrel-pool-test"));
  }
  EXPECT_EQ(testing::ThreadsOfThisProcess(), threads);
  for (const auto& pool : pools) {
    for (int i = 0; i < 1000 && pool->Stat().idle_conns < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(pool->Stat().idle_conns, 1);
  }
  // Closing some leaves the others maintained: a connection that breaks is
  // replaced up to the minimum again.
  for (size_t i = 0; i < 10; ++i) pools[i]->Close();
  Pgx& last = *pools.back();
  {
    std::vector<PooledConn> held;
    for (int32_t i = last.Stat().idle_conns; i > 0; --i) held.push_back(last.Acquire(ctx_));
    for (auto& conn : held) {
      EXPECT_ANY_THROW(conn.Exec(ctx_, "SELECT pg_terminate_backend(pg_backend_pid())"));
    }
  }
  for (int i = 0; i < 1000 && last.Stat().idle_conns < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(last.Stat().idle_conns, 1);
  pools.clear();
}

}  // namespace
}  // namespace sentrel::db
