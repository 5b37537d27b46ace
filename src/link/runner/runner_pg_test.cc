// The runner against the shared test PostgreSQL, through a fake Run server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "db/connect.h"
#include "testing/postgres.h"
#include "testing/runner/runner_harness.h"
#include "testing/runner/test_roles.h"
#include "testing/thread_start_failure.h"
#include "testing/threads.h"

namespace sentrel::link::runner {
namespace {

// The harness, its message builders and predicates.
using namespace sentrel::testing;

using sentrel_stream::v1::SQLPrivilege;
using sentrel_stream::v1::Status;

constexpr const char* kCustomLogin = "sentrel_runner_custom";

class RunnerPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SENTREL_REQUIRE_TEST_PG(dsn_);
    EnsureRunnerTestRoles(dsn_, {kCustomLogin});
    pool_ = db::Connect(Context::Background(), dsn_, kRunnerApplicationName);
    harness_ = std::make_unique<RunnerHarness>(pool_);
  }
  void TearDown() override {
    harness_.reset();
    if (pool_) pool_->Close();
  }

  std::unique_ptr<db::Pgx> Admin() { return db::Connect(Context::Background(), dsn_, "test"); }

  // Waits until the number of backends that run a statement containing
  // `marker` is (or is not) zero.
  bool WaitBackends(const std::string& marker, bool running) {
    auto admin = Admin();
    Context ctx = Within();
    while (!ctx.Done()) {
      int64_t n = 0;
      admin
          ->QueryRow(ctx,
                     "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%' || $1 || '%' "
                     "AND pid <> pg_backend_pid()",
                     {marker})
          .Scan(n);
      if ((n > 0) == running) return true;
      ctx.SleepFor(20ms);
    }
    return false;
  }
  bool WaitNoBackendRuns(const std::string& marker) { return WaitBackends(marker, false); }

  RunnerHarness& h() { return *harness_; }

  std::string dsn_;
  std::shared_ptr<db::Pgx> pool_;
  std::unique_ptr<RunnerHarness> harness_;
};

TEST_F(RunnerPgTest, ConnectSendsAHeartbeatAndTheWorkerMore) {
  auto first = h().stream().WaitFor(Within(), 1, IsHeartbeat);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Privileges(first[0]),
            (std::vector<SQLPrivilege>{sentrel_stream::v1::SQLPRIVILEGE_WRITE,
                                       sentrel_stream::v1::SQLPRIVILEGE_READ}));
  EXPECT_FALSE(first[0].has_correlation_id());
  EXPECT_EQ(first[0].heartbeat().runner_id(), "");
  EXPECT_GT(first[0].heartbeat().timestamp().seconds(), 0);
  EXPECT_EQ(h().stream().Header("x-access-key"), "k3y");

  h().clock().WaitForSleepers(1);  // the heartbeat worker
  h().clock().Advance(1h);
  EXPECT_EQ(h().stream().WaitFor(Within(), 2, IsHeartbeat).size(), 2u);
}

TEST_F(RunnerPgTest, SyncRequestIsAcknowledgedAnsweredAndCompleted) {
  auto m =
      Sql("m1", "c1", "SELECT $1::int AS n, $2::text AS t, NULL::int AS z, '{\"a\":1}'::jsonb AS j",
          {"7", "x\"y"});
  auto outcome = h().Run(m);
  EXPECT_EQ(outcome.status, sentrel_stream::v1::STATUS_COMPLETE);
  EXPECT_EQ(outcome.details, "message successfully processed by runner");
  ASSERT_TRUE(outcome.result);
  const auto& r = *outcome.result;
  EXPECT_EQ(std::vector<std::string>(r.columns().begin(), r.columns().end()),
            (std::vector<std::string>{"n", "t", "z", "j"}));
  EXPECT_EQ(std::vector<std::string>(r.column_data_types().begin(), r.column_data_types().end()),
            (std::vector<std::string>{"int4", "text", "int4", "jsonb"}));
  EXPECT_EQ(Rows(r),
            (std::vector<std::vector<std::string>>{{"7", "\"x\\\"y\"", "null", "{\"a\":1}"}}));
  EXPECT_EQ(r.total_row_count(), 1u);

  // 9 and 4 in either order, the result before 5; every acknowledgement names
  // the request and carries its correlation id under an id of its own.
  auto all = h().stream().Received();
  std::vector<Status> statuses;
  size_t result_at = 0, complete_at = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].has_sql()) {
      result_at = i;
      EXPECT_EQ(all[i].correlation_id(), "c1");
      EXPECT_NE(all[i].message_id(), "m1");
    }
    if (!all[i].has_ack()) continue;
    EXPECT_EQ(all[i].ack().message_id(), "m1");
    EXPECT_EQ(all[i].correlation_id(), "c1");
    EXPECT_EQ(all[i].message_id().size(), 36u);
    statuses.push_back(all[i].ack().status());
    if (all[i].ack().status() == sentrel_stream::v1::STATUS_COMPLETE) complete_at = i;
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<Status>{sentrel_stream::v1::STATUS_RUNNER_STARTED,
                                           sentrel_stream::v1::STATUS_COMPLETE,
                                           sentrel_stream::v1::STATUS_RUNNER_ENQUEUED}));
  EXPECT_LT(result_at, complete_at);
  for (const auto& a : all) {
    if (a.has_ack() && a.ack().status() == sentrel_stream::v1::STATUS_RUNNER_ENQUEUED) {
      EXPECT_EQ(a.ack().details(), "message accepted by runner");
    }
    if (a.has_ack() && a.ack().status() == sentrel_stream::v1::STATUS_RUNNER_STARTED) {
      EXPECT_EQ(a.ack().details(), "message received by runner");
    }
  }
}

TEST_F(RunnerPgTest, FailingStatementsAreRunnerErrors) {
  struct Case {
    std::string sql;
    std::string details;
  } cases[] = {
      {"SELECT * FROM no_such_table",
       "runner error: [SQLSTATE:42P01] ERROR: relation \"no_such_table\" does not exist (SQLSTATE "
       "42P01)"},
      {"SELECT 'NaN'::float8", "runner error: json: unsupported value: NaN"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "f" + std::to_string(i++);
    auto o = h().Run(Sql(id, "c" + id, c.sql));
    EXPECT_EQ(o.status, sentrel_stream::v1::STATUS_ERROR) << c.sql;
    EXPECT_EQ(o.details, c.details);
    EXPECT_FALSE(o.result) << c.sql;
  }
}

TEST_F(RunnerPgTest, MaxRowsLimitsWhatIsSentNotWhatIsCounted) {
  struct Case {
    std::string more;
    size_t sent;
  } cases[] = {{"", 5}, {"max_rows: 0", 0}, {"max_rows: 2", 2}, {"max_rows: 9", 5}};
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(i++);
    auto o = h().Run(Sql(id, "c" + id, "SELECT g FROM generate_series(1, 5) g", {}, c.more));
    ASSERT_TRUE(o.result) << c.more;
    EXPECT_EQ(static_cast<size_t>(o.result->rows_size()), c.sent) << c.more;
    EXPECT_EQ(o.result->total_row_count(), 5u) << c.more;
    EXPECT_EQ(o.result->columns_size(), 1);
    if (c.sent > 0) {
      EXPECT_EQ(o.result->rows(0).row(0), "1");
    }
  }
  // Beyond the limit a value without JSON form still fails the request.
  auto o = h().Run(
      Sql("nan", "cnan", "SELECT x FROM (VALUES (1::float8), ('NaN')) v(x)", {}, "max_rows: 1"));
  EXPECT_EQ(o.details, "runner error: json: unsupported value: NaN");
}

TEST_F(RunnerPgTest, StatementWithoutResultColumns) {
  auto o = h().Run(Sql("ddl", "c", "CREATE TEMP TABLE t (x int)"));
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result->columns_size(), 0);
  EXPECT_EQ(o.result->column_data_types_size(), 0);
  EXPECT_EQ(o.result->rows_size(), 0);
  EXPECT_EQ(o.result->total_row_count(), 0u);
}

TEST_F(RunnerPgTest, ColumnTypesAreNamedAsTheCatalogueNamesThem) {
  // Built-in types and arrays come from the runner's table; a type made
  // later and the row type of a system view only the catalogue can name.
  const std::string type = "sentrel_mood_" + std::to_string(getpid());
  auto admin = Admin();
  admin->Exec(Within(), "CREATE TYPE public." + type + " AS ENUM ('calm')");
  auto o = h().Run(Sql("types", "c",
                       "SELECT 1::int4 AS n, ARRAY[1]::int4[] AS a, 'x'::char(2) AS b, "
                       "'calm'::public." +
                           type + " AS e, ARRAY['calm']::public." + type +
                           "[] AS ea, (SELECT r FROM pg_roles r LIMIT 1) AS v, 2::int4 AS m"));
  admin->Exec(Within(), "DROP TYPE public." + type);
  ASSERT_TRUE(o.result) << o.details;
  EXPECT_EQ(
      std::vector<std::string>(o.result->column_data_types().begin(),
                               o.result->column_data_types().end()),
      (std::vector<std::string>{"int4", "_int4", "bpchar", type, "_" + type, "pg_roles", "int4"}));
}

TEST_F(RunnerPgTest, TransactionCarriesTheTimeLimits) {
  const std::string sql =
      "SELECT current_setting('idle_in_transaction_session_timeout'), "
      "current_setting('lock_timeout'), current_setting('statement_timeout'), "
      "current_setting('idle_session_timeout')";
  struct Case {
    std::string more;
    std::string value;
  } cases[] = {
      {"", "\"10min\""},
      {"transaction_options { timeout { seconds: 1 nanos: 500000000 } }", "\"1500ms\""},
      {"transaction_options { timeout { seconds: 1800 } }", "\"10min\""},  // capped
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(i++);
    auto o = h().Run(Sql(id, "c" + id, sql, {}, c.more));
    ASSERT_TRUE(o.result) << o.details;
    EXPECT_EQ(Rows(*o.result),
              (std::vector<std::vector<std::string>>{{c.value, c.value, c.value, c.value}}))
        << c.more;
  }
}

TEST_F(RunnerPgTest, StatementsEndAtTheirDeadline) {
  // The request's own timeout, without a transaction (so only the runner's
  // deadline can end it), and the 5 s processing deadline.
  struct Case {
    std::string marker;
    std::string more;
  } cases[] = {
      {"/*deadline-a*/",
       "transaction_options { insecure_skip_transaction: true timeout { nanos: 300000000 } }"},
      {"/*deadline-b*/", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "d" + std::to_string(i++);
    auto o = h().Run(Sql(id, "c" + id, "SELECT pg_sleep(60) " + c.marker, {}, c.more));
    EXPECT_EQ(o.status, sentrel_stream::v1::STATUS_ERROR);
    EXPECT_EQ(o.details, "runner error: context deadline exceeded") << c.marker;
    EXPECT_TRUE(WaitNoBackendRuns(c.marker)) << "the statement still runs on the server";
  }
  // A zero timeout fails at once.
  auto o = h().Run(Sql("zero", "cz", "SELECT 1", {}, "transaction_options { timeout { } }"));
  EXPECT_EQ(o.details, "runner error: context deadline exceeded");
}

TEST_F(RunnerPgTest, RolesMapToTheirLoginAndRole) {
  struct Case {
    std::string more;
    std::string current_user;
    std::string session_user;
  } cases[] = {
      {"", "vtl_reader", "vtl_sentrel"},
      {"role_options { managed: SQLQueryRoleReader }", "vtl_reader", "vtl_sentrel"},
      {"role_options { managed: SQLQueryRoleWriter }", "vtl_writer", "vtl_sentrel"},
      {"role_options { managed: SQLQueryRoleAdministrator }", "vtl_admin", "vtl_sentrel"},
      {"role_options { managed: SQLQueryRoleMNEXPipelineUser }", "visual_pipeline_user",
       "vtl_sentrel"},
      {std::string("role_options { custom: '") + kCustomLogin + "' }", kCustomLogin, kCustomLogin},
      // Without a transaction the statement still runs as the mapped role.
      {"role_options { managed: SQLQueryRoleWriter } "
       "transaction_options { insecure_skip_transaction: true }",
       "vtl_writer", "vtl_sentrel"},
      // The older role field is not read.
      {"role: SQLQueryRoleAdministrator", "vtl_reader", "vtl_sentrel"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "role" + std::to_string(i++);
    auto o = h().Run(Sql(id, "c" + id,
                         "SELECT current_user::text, session_user::text, "
                         "current_setting('application_name')",
                         {}, c.more));
    ASSERT_TRUE(o.result) << c.more << ": " << o.details;
    EXPECT_EQ(Rows(*o.result), (std::vector<std::vector<std::string>>{{"\"" + c.current_user + "\"",
                                                                       "\"" + c.session_user + "\"",
                                                                       "\"sentrel-runner\""}}))
        << c.more;
  }
}

TEST_F(RunnerPgTest, RequestsThatCannotConnectOrMapFail) {
  struct Case {
    std::string more;
    std::string database;
    std::string details_prefix;
  } cases[] = {
      {"role_options { managed: SQLQueryRoleUnknown }", "sentrel_test",
       "runner error: unknown requested query role: SQLQueryRoleUnknown"},
      {"role_options { custom: '' }", "sentrel_test", "runner error: unknown requested query role"},
      {"role_options { custom: 'sentrel_no_such_role' }", "sentrel_test",
       "runner error: connect as sentrel_no_such_role failed (role missing, not LOGIN, or not "
       "granted membership in vtl_external): "},
      // A database name is only a name, never further connection settings.
      {"", "sentrel_test user=postgres",
       "runner error: connect as vtl_sentrel failed (role "
       "missing or peer auth denied): "},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "x" + std::to_string(i++);
    auto m = Sql(id, "c" + id, "SELECT 1", {}, c.more);
    m.mutable_sql()->set_database_name(c.database);
    auto o = h().Run(m);
    EXPECT_EQ(o.status, sentrel_stream::v1::STATUS_ERROR);
    EXPECT_EQ(o.details.rfind(c.details_prefix, 0), 0u) << o.details;
    EXPECT_EQ(o.details.find(pool_->Config().password), std::string::npos) << o.details;
  }
  auto o = h().Run(Sql("db", "cdb", "SELECT 1"));
  EXPECT_EQ(o.status, sentrel_stream::v1::STATUS_COMPLETE);
  auto m = Sql("dbname", "cdbname", "SELECT 1");
  m.mutable_sql()->set_database_name("dbname=postgres");
  o = h().Run(m);
  EXPECT_NE(o.details.find("database \"dbname=postgres\" does not exist"), std::string::npos)
      << o.details;
}

TEST_F(RunnerPgTest, ReadOnlyTransactionsRefuseWrites) {
  auto o = h().Run(
      Sql("ro", "c", "CREATE TEMP TABLE t (x int)", {}, "transaction_options { read_only: true }"));
  EXPECT_EQ(o.details.rfind("runner error: [SQLSTATE:25006] ", 0), 0u) << o.details;
  o = h().Run(Sql("rw", "c2", "CREATE TEMP TABLE t (x int)", {},
                  "transaction_options { read_only: true insecure_skip_transaction: true }"));
  EXPECT_EQ(o.status, sentrel_stream::v1::STATUS_COMPLETE) << o.details;
}

TEST_F(RunnerPgTest, AsyncRequestAnswersLaterAndFromTheCache) {
  h().Send(AsyncSql("a1", "ca", "SELECT g FROM generate_series(1, 3) g", "max_rows: 2"));
  auto results = h().stream().WaitFor(Within(), 1, SqlFor("ca"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Rows(results[0].sql()), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  EXPECT_EQ(results[0].sql().total_row_count(), 3u);
  for (Status s :
       {sentrel_stream::v1::STATUS_RUNNER_ENQUEUED, sentrel_stream::v1::STATUS_RUNNER_STARTED,
        sentrel_stream::v1::STATUS_COMPLETE}) {
    EXPECT_EQ(h().stream().WaitFor(Within(), 1, AckOf("a1", s)).size(), 1u) << s;
  }

  // The same message id again: answered from the cache under the new
  // correlation id.
  auto again = AsyncSql("a1", "ca2", "SELECT 'not run'");
  h().Send(again);
  auto cached = h().stream().WaitFor(Within(), 1, SqlFor("ca2"));
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(Rows(cached[0].sql()), Rows(results[0].sql()));
  EXPECT_EQ(
      h().stream().WaitFor(Within(), 2, AckOf("a1", sentrel_stream::v1::STATUS_COMPLETE)).size(),
      2u);
}

TEST_F(RunnerPgTest, AsyncFailureIsAnErrorAcknowledgementAfterCompletion) {
  h().Send(AsyncSql("af", "caf", "SELECT * FROM no_such_table"));
  auto errors = h().stream().WaitFor(Within(), 1, AckOf("af", sentrel_stream::v1::STATUS_ERROR));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ack().details(),
            "[SQLSTATE:42P01] ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(errors[0].correlation_id(), "caf");
  auto all = h().stream().Received();
  auto complete =
      std::find_if(all.begin(), all.end(), AckOf("af", sentrel_stream::v1::STATUS_COMPLETE));
  auto error = std::find_if(all.begin(), all.end(), AckOf("af", sentrel_stream::v1::STATUS_ERROR));
  EXPECT_LT(complete, error);
  // Not cached: the same id runs again.
  h().Send(AsyncSql("af", "caf2", "SELECT 1"));
  EXPECT_EQ(h().stream().WaitFor(Within(), 1, SqlFor("caf2")).size(), 1u);
}

// A request waits on its database without a thread of its own: with no
// thread to be had, it is still served.
TEST_F(RunnerPgTest, AsyncRequestNeedsNoThreadOfItsOwn) {
  // The "sql" mailbox has its worker and the database event threads run.
  h().Send(AsyncSql("warm", "cwarm", "SELECT 1"));
  ASSERT_EQ(h().stream().WaitFor(Within(), 1, SqlFor("cwarm")).size(), 1u);
  ScopedThreadStartFailure no_threads;
  h().Send(AsyncSql("at", "cat", "SELECT 2"));
  auto results = h().stream().WaitFor(Within(), 1, SqlFor("cat"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Rows(results[0].sql()), (std::vector<std::vector<std::string>>{{"2"}}));
}

// Holds an advisory lock that blocks the statements "SELECT pg_advisory_lock(4242)".
class LockHolder {
 public:
  explicit LockHolder(db::Pgx& pool) : conn_(pool.Acquire(Context::Background())) {
    conn_.Exec(Context::Background(), "SELECT pg_advisory_lock(4242)");
  }
  void Release() {
    if (held_) conn_.Exec(Context::Background(), "SELECT pg_advisory_unlock(4242)");
    held_ = false;
  }
  ~LockHolder() { Release(); }

 private:
  db::PooledConn conn_;
  bool held_ = true;
};
constexpr const char* kBlocked = "SELECT pg_advisory_lock(4242)::text, 'done' /*blocked*/";

TEST_F(RunnerPgTest, AsyncRepeatWhilePendingIsAcknowledgedAndNotRunAgain) {
  auto admin = Admin();
  LockHolder lock(*admin);
  h().Send(AsyncSql("ap", "cap", kBlocked));
  h().stream().WaitFor(Within(), 1, AckOf("ap", sentrel_stream::v1::STATUS_COMPLETE));
  h().Send(AsyncSql("ap", "cap2", kBlocked));
  EXPECT_EQ(
      h().stream().WaitFor(Within(), 2, AckOf("ap", sentrel_stream::v1::STATUS_COMPLETE)).size(),
      2u);
  lock.Release();
  auto results = h().stream().WaitFor(Within(), 1, SqlFor("cap"));
  ASSERT_EQ(results.size(), 1u);
  // A later request in the same mailbox has been processed: nothing more came
  // for the repeat.
  h().Run(Sql("after", "cafter", "SELECT 1"));
  auto all = h().stream().Received();
  EXPECT_EQ(std::count_if(
                all.begin(), all.end(),
                [](const RunnerMessage& m) { return m.has_sql() && m.correlation_id() == "cap2"; }),
            0);
  EXPECT_EQ(std::count_if(
                all.begin(), all.end(),
                [](const RunnerMessage& m) { return m.has_sql() && m.correlation_id() == "cap"; }),
            1);
}

// Each runner has its share of requests in flight: one over it waits its
// turn, acknowledged at once and pending, while another runner's requests
// are still served; it runs once one of them has ended.
TEST_F(RunnerPgTest, AsyncRequestsPastTheRunnersShareWaitTheirTurn) {
  RunnerHarness other(pool_);
  auto admin = Admin();
  LockHolder lock(*admin);
  for (size_t i = 0; i < kMaxAsyncSQLRequests; ++i) {
    std::string id = "b" + std::to_string(i);
    h().Send(AsyncSql(id, "c" + id, kBlocked));
    ASSERT_EQ(
        h().stream().WaitFor(Within(), 1, AckOf(id, sentrel_stream::v1::STATUS_COMPLETE)).size(),
        1u);
  }
  auto o = h().Run(AsyncSql("over", "cover", "SELECT 'over' AS o"));
  EXPECT_EQ(o.status, sentrel_stream::v1::STATUS_COMPLETE) << o.details;
  EXPECT_EQ(h().runner().handler().WaitingAsyncRequests(), 1u);
  // A repeat while it waits is pending too: acknowledged, nothing run.
  EXPECT_EQ(h().Run(AsyncSql("over", "cover2", "SELECT 'over' AS o")).status,
            sentrel_stream::v1::STATUS_COMPLETE);
  for (int i = 0; i < 3; ++i) {
    std::string c = "co" + std::to_string(i);
    other.Send(AsyncSql("o" + std::to_string(i), c, "SELECT 1"));
    EXPECT_EQ(other.stream().WaitFor(Within(), 1, SqlFor(c)).size(), 1u) << c;
  }
  // Synchronous requests of the same runner are not held up either.
  EXPECT_TRUE(h().Run(Sql("sync", "csync", "SELECT 1")).result);
  auto received = h().stream().Received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(), SqlFor("cover")), 0);
  lock.Release();
  for (size_t i = 0; i < kMaxAsyncSQLRequests; ++i) {
    std::string c = "cb" + std::to_string(i);
    EXPECT_EQ(h().stream().WaitFor(Within(), 1, SqlFor(c)).size(), 1u) << c;
  }
  auto over = h().stream().WaitFor(Within(), 1, SqlFor("cover"));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(Rows(over[0].sql()), (std::vector<std::vector<std::string>>{{"\"over\""}}));
  // Finished requests no longer count.
  Context ctx = Within();
  while (h().runner().handler().RunningAsyncRequests() > 0 && !ctx.Done()) ctx.SleepFor(10ms);
  EXPECT_EQ(h().runner().handler().RunningAsyncRequests(), 0u);
  h().Send(AsyncSql("later", "clater", "SELECT 1"));
  EXPECT_EQ(h().stream().WaitFor(Within(), 1, SqlFor("clater")).size(), 1u);
  received = h().stream().Received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(), SqlFor("cover2")), 0);
}

// Requests waiting on their databases cost no thread: the process has as
// many threads with every runner's share in flight as before.
TEST_F(RunnerPgTest, AsyncRequestsInFlightHoldNoThreads) {
  constexpr int kRunners = 4;
  std::vector<std::unique_ptr<RunnerHarness>> runners;
  for (int r = 0; r < kRunners; ++r) {
    runners.push_back(std::make_unique<RunnerHarness>(pool_));
    std::string c = "cw" + std::to_string(r);
    runners.back()->Send(AsyncSql("w", c, "SELECT 1"));
    ASSERT_EQ(runners.back()->stream().WaitFor(Within(), 1, SqlFor(c)).size(), 1u);
  }
  auto admin = Admin();
  LockHolder lock(*admin);
  const size_t before = ThreadsOfThisProcess();
  for (int r = 0; r < kRunners; ++r) {
    for (size_t i = 0; i < kMaxAsyncSQLRequests; ++i) {
      std::string id = "h" + std::to_string(i);
      runners[r]->Send(AsyncSql(id, "c" + id, "SELECT pg_advisory_lock(4242) /*in-flight*/"));
      ASSERT_EQ(runners[r]
                    ->stream()
                    .WaitFor(Within(), 1, AckOf(id, sentrel_stream::v1::STATUS_COMPLETE))
                    .size(),
                1u);
    }
  }
  ASSERT_TRUE(WaitBackends("/*in-flight*/", true));
  const size_t in_flight = kRunners * kMaxAsyncSQLRequests;
  const size_t during = ThreadsOfThisProcess();
  EXPECT_LT(during, before + in_flight / 4) << "threads grew with the requests in flight";
  lock.Release();
  for (auto& runner : runners) {
    for (size_t i = 0; i < kMaxAsyncSQLRequests; ++i) {
      std::string c = "ch" + std::to_string(i);
      EXPECT_EQ(runner->stream().WaitFor(Within(), 1, SqlFor(c)).size(), 1u) << c;
    }
  }
}

// The limit of a request: its statement is cancelled on the server and the
// request ends with an error. Without a transaction only the runner's own
// deadline can end it.
TEST_F(RunnerPgTest, AsyncRequestEndsAtItsLimit) {
  h().runner().handler().set_async_limit(300ms);
  h().Send(AsyncSql("al", "cal", "SELECT pg_sleep(60) /*async-limit*/",
                    "transaction_options { insecure_skip_transaction: true }"));
  auto errors = h().stream().WaitFor(Within(), 1, AckOf("al", sentrel_stream::v1::STATUS_ERROR));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ack().details(), "context deadline exceeded");
  EXPECT_TRUE(WaitNoBackendRuns("/*async-limit*/")) << "the statement still runs on the server";
  // Not cached: the same id runs again, within the limit.
  h().Send(AsyncSql("al", "cal2", "SELECT 1"));
  EXPECT_EQ(h().stream().WaitFor(Within(), 1, SqlFor("cal2")).size(), 1u);
}

TEST_F(RunnerPgTest, AsyncRequestsEndWithTheRunner) {
  auto admin = Admin();
  LockHolder lock(*admin);
  h().Send(AsyncSql("ae", "cae", "SELECT pg_advisory_lock(4242) /*ends-with-runner*/"));
  h().stream().WaitFor(Within(), 1, AckOf("ae", sentrel_stream::v1::STATUS_COMPLETE));
  ASSERT_TRUE(WaitBackends("/*ends-with-runner*/", true));
  h().ctx().Cancel();
  harness_.reset();  // joins the runner's tasks
  EXPECT_TRUE(WaitNoBackendRuns("/*ends-with-runner*/"));
}

// Requests that end all at once while the runner goes: the handler joins
// their tasks, whatever each has still to do when the destructor reaches it.
TEST_F(RunnerPgTest, AsyncRequestsEndingAsTheRunnerGoesAreJoined) {
  auto admin = Admin();
  LockHolder lock(*admin);
  for (size_t i = 0; i < kMaxAsyncSQLRequests; ++i) {
    std::string id = "g" + std::to_string(i);
    h().Send(AsyncSql(id, "c" + id, "SELECT pg_advisory_lock(4242) /*ending-together*/"));
    ASSERT_EQ(
        h().stream().WaitFor(Within(), 1, AckOf(id, sentrel_stream::v1::STATUS_COMPLETE)).size(),
        1u);
  }
  lock.Release();
  harness_.reset();
  EXPECT_TRUE(WaitNoBackendRuns("/*ending-together*/"));
}

TEST_F(RunnerPgTest, EchoNamesTheHost) {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  for (std::string content : {"ping", ""}) {
    std::string id = "e" + content;
    h().Send(Request(id, "c" + id, "echo { content: '" + content + "' }"));
    auto replies = h().stream().WaitFor(Within(), 1, [&](const RunnerMessage& m) {
      return m.has_echo() && m.correlation_id() == "c" + id;
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].echo().content(), content + " from " + host);
    h().Finish(id);
  }
}

TEST_F(RunnerPgTest, NoAcknowledgementsWithoutCorrelationId) {
  // "sql" is sequential: by the time the last request has finished, whatever
  // the earlier ones caused has been sent.
  h().Send(Sql("n1", std::nullopt, "SELECT 1 AS a"));
  h().Send(Sql("n2", "", "SELECT 2 AS a"));
  h().Send(Request("n3", "cack", "ack { message_id: 'x' status: STATUS_COMPLETE }"));
  h().Run(Sql("n4", "c4", "SELECT 4 AS a"));
  auto all = h().stream().Received();
  for (const char* id : {"n1", "n2", "n3"}) {
    EXPECT_EQ(std::count_if(all.begin(), all.end(), AnyAckOf(id)), 0) << id;
  }
  // Replies still go out, with the correlation id as it was.
  int answered = 0;
  for (const auto& m : all) {
    if (m.has_sql() && m.sql().rows(0).row(0) == "1") {
      EXPECT_FALSE(m.has_correlation_id());
      ++answered;
    }
    if (m.has_sql() && m.sql().rows(0).row(0) == "2") {
      EXPECT_TRUE(m.has_correlation_id());
      EXPECT_EQ(m.correlation_id(), "");
      ++answered;
    }
  }
  EXPECT_EQ(answered, 2);
}

TEST_F(RunnerPgTest, UnknownPayloadAndMissingAIManagerAreRunnerErrors) {
  auto o = h().Run(Request("u", "cu", ""));
  EXPECT_EQ(o.details, "runner error: unknown message type: <nil>");
  o = h().Run(Request("ai", "cai", "mnex { mnex_resources_refresh { } }"));
  EXPECT_EQ(o.details, "runner error: AI extension management is not available on this runner");
  o = h().Run(Request("ai2", "cai2", "mnex { }"));
  EXPECT_EQ(o.status, sentrel_stream::v1::STATUS_COMPLETE);  // unknown kind: only a warning
}

// Records what the runner hands the AI stream manager.
class RecordingManager : public MNEXResourceStreamManager {
 public:
  void ApplyResources(const Context&, const RunnerConn& conn,
                      const sentrel_stream::v1::MNEXResourcesApplyRequestMessage&) override {
    std::lock_guard lock(mu_);
    calls_.push_back(conn ? "apply" : "apply without connection");
  }
  void DeleteResources(const Context&, const RunnerConn&,
                       const sentrel_stream::v1::MNEXResourcesDeleteRequestMessage&) override {
    throw Error("pipeline is busy");
  }
  void ExecutePipeline(const Context&,
                       const sentrel_stream::v1::MNEXExecutePipelinesRequestMessage&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("execute");
  }
  void RefreshResources(const Context&, const RunnerConn&,
                        const sentrel_stream::v1::MNEXResourcesRefreshRequestMessage&) override {}
  void StartCollectors(const Context&, const RunnerConn& conn) override {
    std::lock_guard lock(mu_);
    calls_.push_back(conn ? "start" : "start without connection");
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(RunnerMnexPgTest, RequestsGoToTheManagerAndEveryStreamRestartsItsCollectors) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  std::shared_ptr<db::Pgx> pool = db::Connect(Context::Background(), dsn, kRunnerApplicationName);
  auto manager = std::make_shared<RecordingManager>();
  RunnerHarness h(pool, manager);
  EXPECT_EQ(h.Run(Request("ap", "c1", "mnex { mnex_resources_apply { } }")).status,
            sentrel_stream::v1::STATUS_COMPLETE);
  EXPECT_EQ(h.Run(Request("ex", "c2", "mnex { mnex_execute_pipelines { } }")).status,
            sentrel_stream::v1::STATUS_COMPLETE);
  EXPECT_EQ(h.Run(Request("de", "c3", "mnex { mnex_resources_delete { } }")).details,
            "runner error: pipeline is busy");
  ASSERT_EQ(h.stream().WaitFor(Within(), 1, IsHeartbeat).size(), 1u);

  // A lost stream: the runner reconnects after its back-off, starts the
  // collectors on the new stream and sends a fresh heartbeat.
  h.stream().Cancel();
  h.clock().WaitForSleepers(2);  // the heartbeat worker and the back-off
  h.clock().Advance(60s);
  ASSERT_NE(h.AcceptNext(), nullptr);
  EXPECT_EQ(h.stream().WaitFor(Within(), 1, IsHeartbeat).size(), 1u);
  EXPECT_EQ(manager->calls(), (std::vector<std::string>{"start", "apply", "execute", "start"}));
}

}  // namespace
}  // namespace sentrel::link::runner
