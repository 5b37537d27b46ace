#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/async_conn.h"
#include "db/connect.h"
#include "db/errors.h"
#include "testing/postgres.h"

namespace sentrel::db {
namespace {

using namespace std::chrono_literals;

// What one command told.
struct Told {
  std::exception_ptr error;
  std::string tag;
  int64_t rows = 0;
  int batches = 0;
  std::vector<std::string> fields;
};

class AsyncConnPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SENTREL_REQUIRE_TEST_PG(dsn_);
    ConnConfig cfg = ParseConfig(dsn_);
    cfg.max_conns = 2;
    cfg.application_name = "sentrel-async-test";
    pool_ = ConnectConfig(ctx_, cfg);
  }

  static std::exception_ptr Started(AsyncConn& conn) {
    std::promise<std::exception_ptr> p;
    conn.Start([&](std::exception_ptr e) { p.set_value(e); });
    return p.get_future().get();
  }
  // Runs one command and waits for its end; `args` null: Exec.
  static Told Run(AsyncConn& conn, const std::string& sql, const Args* args = nullptr) {
    std::promise<void> p;
    Told told;
    auto done = [&](std::exception_ptr e, const CommandTag& tag) {
      told.error = e;
      told.tag = tag.text;
      p.set_value();
    };
    if (args == nullptr) {
      conn.Exec(sql, done);
    } else {
      conn.Query(
          sql, *args,
          [&](Rows& rows) {
            ++told.batches;
            told.fields.clear();
            for (const auto& f : rows.FieldDescriptions()) told.fields.push_back(f.name);
            while (rows.Next()) ++told.rows;
          },
          done);
    }
    p.get_future().get();
    return told;
  }
  // True while a statement holding `marker` runs on the server.
  bool Running(const std::string& marker) {
    int64_t n = 0;
    pool_
        ->QueryRow(ctx_,
                   "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%' || $1 || '%' "
                   "AND state = 'active' AND pid <> pg_backend_pid()",
                   {marker})
        .Scan(n);
    return n > 0;
  }

  CancelableContext ctx_ = WithTimeout(Context::Background(), 60s);
  std::string dsn_;
  std::unique_ptr<Pgx> pool_;
};

std::string PgCode(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const PgError& pg) {
    return pg.code();
  } catch (...) {
    return "not a server error";
  }
  return "";
}

// A pool's connection: rows in order and in several calls for a large
// result, fields without rows, the server's errors, a transaction whose
// set-up fails rolled back; and back in the pool, reusable, at the end.
TEST_F(AsyncConnPgTest, CommandsOnAPoolConnection) {
  int pid = 0;
  {
    PooledConn leased = pool_->Acquire(ctx_);
    leased.QueryRow(ctx_, "SELECT pg_backend_pid()").Scan(pid);
    auto conn = AsyncConn::Take(ctx_, std::move(leased));
    ASSERT_EQ(Started(*conn), nullptr);
    EXPECT_GE(conn->ServerVersion(), 150000);

    Args none;
    Told many = Run(*conn, "SELECT g, repeat('x', 100) FROM generate_series(1, 100000) g", &none);
    EXPECT_EQ(many.error, nullptr);
    EXPECT_EQ(many.rows, 100000);
    EXPECT_GT(many.batches, 1) << "the rows were held whole";
    EXPECT_EQ(many.tag, "SELECT 100000");

    Args one({Value(std::string("7"))});
    Told empty = Run(*conn, "SELECT $1::int AS a, 2 AS b WHERE false", &one);
    EXPECT_EQ(empty.error, nullptr);
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.fields, (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(PgCode(Run(*conn, "SELECT * FROM no_such_table").error), "42P01");
    EXPECT_EQ(PgCode(Run(*conn, "SELECT 1/0", &none).error), "22012");

    std::promise<std::exception_ptr> begun;
    conn->Begin({.access_mode = AccessMode::kReadOnly, .set_up = "SET LOCAL lock_timeout = 'x'"},
                [&](std::exception_ptr e) { begun.set_value(e); });
    EXPECT_EQ(PgCode(begun.get_future().get()), "22023");
    Told outside = Run(*conn, "SELECT 1", &none);  // no transaction left open
    EXPECT_EQ(outside.error, nullptr);
    std::promise<std::exception_ptr> committed;
    conn->Begin({}, [&](std::exception_ptr e) {
      if (e) return committed.set_value(e);
      conn->Commit([&](std::exception_ptr e) { committed.set_value(e); });
    });
    EXPECT_EQ(committed.get_future().get(), nullptr);
    conn->Release();
  }
  // Release is handed to the event thread; the connection comes back soon after.
  Context wait = WithTimeout(ctx_, 10s);
  while (pool_->Stat().idle_conns < 1 && !wait.Done()) wait.SleepFor(5ms);
  int again = 0;
  pool_->QueryRow(ctx_, "SELECT pg_backend_pid()").Scan(again);
  EXPECT_EQ(again, pid) << "the connection was not given back to the pool";
}

// The end of the Context ends the command with its error, cancels the
// statement on the server and closes the connection; a connect that does
// not get through fails with libpq's reason.
TEST_F(AsyncConnPgTest, ContextEndCancelsOnTheServer) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken from the pool" : "opened");
    const std::string marker = taken ? "/*async-cancel-taken*/" : "/*async-cancel-opened*/";
    CancelableContext ctx = WithCancel(ctx_);
    auto conn = taken ? AsyncConn::Take(ctx, pool_->Acquire(ctx_))
                      : AsyncConn::Open(ctx, ParseConfig(dsn_));
    ASSERT_EQ(Started(*conn), nullptr);
    std::promise<std::exception_ptr> ended;
    conn->Exec("SELECT pg_sleep(60) " + marker,
               [&](std::exception_ptr e, const CommandTag&) { ended.set_value(e); });
    Context wait = WithTimeout(ctx_, 10s);
    while (!Running(marker) && !wait.Done()) wait.SleepFor(5ms);
    ASSERT_TRUE(Running(marker));
    ctx.Cancel();
    std::exception_ptr error = ended.get_future().get();
    EXPECT_EQ(ErrorText(error), "context canceled");
    while (Running(marker) && !wait.Done()) wait.SleepFor(5ms);
    EXPECT_FALSE(Running(marker)) << "the statement still runs on the server";
    conn->Release();
  }
  Context wait = WithTimeout(ctx_, 10s);
  while (pool_->Stat().total_conns > 1 && !wait.Done()) wait.SleepFor(5ms);
  EXPECT_EQ(pool_->Stat().total_conns, 1) << "a cancelled connection went back to the pool";

  ConnConfig closed = ParseConfig(dsn_);
  closed.hosts = {{"127.0.0.1", "1"}};
  auto conn = AsyncConn::Open(ctx_, closed);
  EXPECT_EQ(ErrorText(Started(*conn)).rfind("failed to connect: ", 0), 0u);
}

}  // namespace
}  // namespace sentrel::db
