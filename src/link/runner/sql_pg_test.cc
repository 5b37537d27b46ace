// The runner against clusters of its own: a primary with its hot standby,
// and the superuser mapping over the owner-only socket, as a runner next to
// its database logs in.
#include <gtest/gtest.h>

#include "db/connect.h"
#include "db/pool.h"
#include "testing/postgres.h"
#include "testing/runner/runner_harness.h"

namespace sentrel::link::runner {
namespace {

// The harness, its message builders and predicates.
using namespace sentrel::testing;

using namespace std::chrono_literals;
using sentrel_stream::v1::SQLPrivilege;

// The local pool of a runner on `cluster`'s socket, as the bootstrap superuser.
std::shared_ptr<db::Pgx> SocketPool(const PostgresCluster& cluster) {
  std::string dsn = "host=" + cluster.socket_dir() + " port=" + std::to_string(cluster.port()) +
                    " user=postgres dbname=sentrel_test";
  return db::Connect(Context::Background(), dsn, kRunnerApplicationName);
}

std::vector<SQLPrivilege> FirstHeartbeat(std::shared_ptr<db::Pgx> pool) {
  RunnerHarness h(std::move(pool));
  auto hb = h.stream().WaitFor(Within(), 1, IsHeartbeat);
  if (hb.empty()) throw Error("no heartbeat");
  return Privileges(hb[0]);
}

TEST(RunnerClusterPgTest, HeartbeatCapabilitiesOfPrimaryStandbyAndUnreachableDatabase) {
  PostgresCluster primary;
  PostgresCluster standby({.standby_of = &primary});
  auto standby_pool = db::Connect(Context::Background(), standby.dsn(), kRunnerApplicationName);
  bool in_recovery = false;
  standby_pool->QueryRow(Context::Background(), "SELECT pg_is_in_recovery()").Scan(in_recovery);
  ASSERT_TRUE(in_recovery);

  EXPECT_EQ(
      FirstHeartbeat(db::Connect(Context::Background(), primary.dsn(), kRunnerApplicationName)),
      (std::vector<SQLPrivilege>{sentrel_stream::v1::SQLPRIVILEGE_WRITE,
                                 sentrel_stream::v1::SQLPRIVILEGE_READ}));
  EXPECT_EQ(FirstHeartbeat(std::move(standby_pool)),
            std::vector<SQLPrivilege>{sentrel_stream::v1::SQLPRIVILEGE_READ});

  db::ConnConfig gone = db::ParseConfig(primary.dsn());
  gone.hosts = {{"127.0.0.1", "1"}};
  EXPECT_EQ(FirstHeartbeat(db::Pool::Create(gone)), std::vector<SQLPrivilege>{});
}

TEST(RunnerClusterPgTest, SuperuserRunsOnTheLocalPoolForItsDatabaseAndAloneElsewhere) {
  PostgresCluster cluster;
  std::shared_ptr<db::Pgx> local = SocketPool(cluster);
  local->Exec(Context::Background(),
              "CREATE ROLE vtl_reader NOLOGIN; CREATE ROLE vtl_sentrel LOGIN IN ROLE vtl_reader");
  RunnerHarness h(local);
  const std::string sql =
      "SELECT current_user::text, session_user::text, current_database()::text, "
      "pg_backend_pid()";
  struct Case {
    std::string more;
    std::string database;
    std::string current_user;
    std::string session_user;
  } cases[] = {
      {"role_options { managed: SQLQueryRoleSuperuser }", "sentrel_test", "postgres", "postgres"},
      {"role_options { custom: 'postgres' }", "sentrel_test", "postgres", "postgres"},
      {"role_options { managed: SQLQueryRoleSuperuser }", "postgres", "postgres", "postgres"},
      {"role_options { managed: SQLQueryRoleSuperuser } "
       "transaction_options { insecure_skip_transaction: true }",
       "sentrel_test", "postgres", "postgres"},
      // Peer-like login of the socket: no password anywhere.
      {"", "sentrel_test", "vtl_reader", "vtl_sentrel"},
  };
  // Asynchronous requests take their connection the same way, and run
  // without a thread of their own.
  int i = 0;
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      std::string id = "s" + std::to_string(i++);
      std::optional<sentrel_stream::v1::SQLMessageResponseMessage> result;
      std::string details;
      if (async) {
        auto m = AsyncSql(id, "c" + id, sql, c.more);
        m.mutable_async_sql()->set_database_name(c.database);
        h.Send(m);
        auto results = h.stream().WaitFor(Within(), 1, [&](const RunnerMessage& r) {
          return SqlFor("c" + id)(r) || AckOf(id, sentrel_stream::v1::STATUS_ERROR)(r);
        });
        ASSERT_EQ(results.size(), 1u) << c.more;
        if (results[0].has_sql()) result = results[0].sql();
        details = results[0].ack().details();
      } else {
        auto m = Sql(id, "c" + id, sql, {}, c.more);
        m.mutable_sql()->set_database_name(c.database);
        auto o = h.Run(m);
        result = o.result;
        details = o.details;
      }
      ASSERT_TRUE(result) << c.more << ": " << details;
      ASSERT_EQ(result->rows_size(), 1);
      const auto& row = result->rows(0).row();
      EXPECT_EQ(row[0], "\"" + c.current_user + "\"") << c.more;
      EXPECT_EQ(row[1], "\"" + c.session_user + "\"") << c.more;
      EXPECT_EQ(row[2], "\"" + c.database + "\"") << c.more;
    }
  }
  // The local pool stays open and its connection keeps its own role.
  std::string user;
  local->QueryRow(Context::Background(), "SELECT current_user::text").Scan(user);
  EXPECT_EQ(user, "postgres");
  EXPECT_GE(local->Stat().total_conns, 1);
}

// Superuser requests on the local database share the local pool with the
// heartbeat and the scrapers: those beyond its connections wait their turn
// within their own limit, not the message's processing deadline.
TEST(RunnerClusterPgTest, SuperuserRequestsWaitForTheLocalPoolInTurn) {
  PostgresCluster cluster;
  std::shared_ptr<db::Pgx> local = SocketPool(cluster);
  ASSERT_EQ(local->Config().max_conns, 4);
  RunnerHarness h(local);
  const std::string superuser = "role_options { managed: SQLQueryRoleSuperuser }";
  for (size_t i = 0; i < kMaxAsyncSQLRequests; ++i) {
    std::string id = "w" + std::to_string(i);
    h.Send(AsyncSql(id, "c" + id, "SELECT pg_sleep(6)::text", superuser));
    ASSERT_EQ(h.stream().WaitFor(Within(), 1, FinalAckOf(id)).size(), 1u);
  }
  for (size_t i = 0; i < kMaxAsyncSQLRequests; ++i) {
    std::string id = "w" + std::to_string(i);
    auto results = h.stream().WaitFor(Within(60s), 1, [&](const RunnerMessage& r) {
      return SqlFor("c" + id)(r) || AckOf(id, sentrel_stream::v1::STATUS_ERROR)(r);
    });
    ASSERT_EQ(results.size(), 1u) << id;
    EXPECT_TRUE(results[0].has_sql()) << id << ": " << results[0].ack().details();
  }
  EXPECT_LE(local->Stat().total_conns, 4);

  // A request whose limit passes while it waits ends with that error and
  // takes no connection with it.
  std::vector<db::PooledConn> held;
  for (int i = 0; i < 4; ++i) held.push_back(local->Acquire(Within()));
  h.runner().handler().set_async_limit(300ms);
  h.Send(AsyncSql("late", "clate", "SELECT 1", superuser));
  auto errors = h.stream().WaitFor(Within(), 1, AckOf("late", sentrel_stream::v1::STATUS_ERROR));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ack().details(), "context deadline exceeded");
  held.clear();
  h.Send(AsyncSql("again", "cagain", "SELECT 1", superuser));
  EXPECT_EQ(h.stream().WaitFor(Within(), 1, SqlFor("cagain")).size(), 1u);
  Context ctx = Within();
  while (h.runner().handler().RunningAsyncRequests() > 0 && !ctx.Done()) ctx.SleepFor(10ms);
  EXPECT_EQ(h.runner().handler().RunningAsyncRequests(), 0u);
  EXPECT_EQ(local->Stat().acquired_conns, 0);
}

}  // namespace
}  // namespace sentrel::link::runner
