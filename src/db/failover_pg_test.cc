// DSNs of several servers, through every connect path and through psql: a
// primary and its hot standby of their own, silent listeners and refused
// ports in front of them. Each path reaches the server libpq's rule picks,
// as psql does.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "db/async_conn.h"
#include "db/connect.h"
#include "db/connect_attempts.h"
#include "db/errors.h"
#include "db/pg_conn.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"

namespace sentrel::db {
namespace {

using namespace std::chrono_literals;

// The server's port, over TCP and over its Unix socket alike.
constexpr const char* kServerPort = "SELECT current_setting('port')";

class Closer final : public internal::Lease::Owner {
 public:
  void Return(std::unique_ptr<internal::PgConn>) override {}
};

std::string PortOf(Rows rows) {
  std::string port;
  if (rows.Next()) rows.Scan(port);
  return port;
}

// The port of the server each path reaches with `dsn` under `ctx`, or the
// error it met ("error: ...").
std::string ByOpenConn(const Context& ctx, const std::string& dsn) {
  PooledConn conn = OpenConn(ctx, ParseConfig(dsn));
  std::string port;
  conn.QueryRow(ctx, kServerPort).Scan(port);
  return port;
}

std::string ByPool(const Context& ctx, const std::string& dsn) {
  std::unique_ptr<Pgx> pool = Connect(ctx, dsn, "sentrel-failover-test");
  std::string port;
  pool->QueryRow(ctx, kServerPort).Scan(port);
  pool->Close();
  return port;
}

std::string ByConnectAttempts(const Context& ctx, const std::string& dsn,
                              std::optional<Duration> limit = std::nullopt) {
  ConnectAttempts attempts;
  attempts.Start(1, ParseConfig(dsn), limit, /*keep=*/true);
  std::vector<ConnectAttempts::Outcome> out;
  while (out.empty() && !ctx.Done()) out = attempts.Wait(ctx, SteadyClock::now() + 1h);
  ctx.ThrowIfDone();
  if (out[0].error) std::rethrow_exception(out[0].error);
  auto lease = std::make_shared<internal::Lease>(out[0].conn.Take(), std::make_shared<Closer>());
  return PortOf(internal::StartQuery(lease, ctx, kServerPort, {}));
}

std::string ByAsyncConn(const Context& ctx, const std::string& dsn) {
  auto conn = AsyncConn::Open(ctx, ParseConfig(dsn));
  std::promise<std::exception_ptr> started;
  conn->Start([&](std::exception_ptr e) { started.set_value(e); });
  if (std::exception_ptr e = started.get_future().get()) std::rethrow_exception(e);
  std::promise<std::exception_ptr> done;
  std::string port;
  conn->Query(
      kServerPort, {},
      [&](Rows& rows) {
        if (rows.Next()) rows.Scan(port);
      },
      [&](std::exception_ptr e, const CommandTag&) { done.set_value(e); });
  if (std::exception_ptr e = done.get_future().get()) std::rethrow_exception(e);
  conn->Release();
  return port;
}

// psql, as a user runs it; the port it reached, or its error output.
std::string ByPsql(const std::string& dsn) {
  testing::Process psql({.args = {"/usr/bin/psql", "-X", "-At", "-c", kServerPort, dsn},
                         .unset_env = {"PGCONNECT_TIMEOUT", "PGTARGETSESSIONATTRS"}});
  std::optional<int> status = psql.Wait(60s);
  if (!status) return "psql did not end";
  std::vector<std::string> out = psql.StdoutLines();
  if (*status != 0 || out.empty()) {
    std::string err;
    for (const std::string& line : psql.StderrLines()) err += line + "\n";
    return "psql failed: " + err;
  }
  return out.back();
}

using Path = std::function<std::string(const Context&, const std::string&)>;
const std::vector<std::pair<std::string, Path>>& Paths() {
  static const std::vector<std::pair<std::string, Path>> paths = {
      {"OpenConn", ByOpenConn},
      {"pool", ByPool},
      {"ConnectAttempts",
       [](const Context& c, const std::string& d) { return ByConnectAttempts(c, d); }},
      {"AsyncConn", ByAsyncConn},
  };
  return paths;
}

struct Row {
  std::string name;
  std::string dsn;
  std::string reaches;  // the port
  int silent_before;    // servers before it that never answer
};

// Runs each row through every path and psql: the port reached, and a loose
// bound on the time, connect_timeout (2 s here) for each silent server
// before it and much slack for a busy machine.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bound = 2s * row.silent_before + 20s;
    for (const auto& [path, connect] : Paths()) {
      SCOPED_TRACE(path);
      CancelableContext ctx = WithTimeout(Context::Background(), 60s);
      TimePoint started = SteadyClock::now();
      std::string reached;
      try {
        reached = connect(ctx, row.dsn);
      } catch (const std::exception& e) {
        reached = std::string("error: ") + e.what();
      }
      EXPECT_EQ(reached, row.reaches);
      EXPECT_LT(SteadyClock::now() - started, bound);
    }
    EXPECT_EQ(ByPsql(row.dsn), row.reaches) << "psql";
  }
}

class FailoverPgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = new testing::PostgresCluster();
    testing::PostgresCluster::Options standby;
    standby.standby_of = primary_;
    standby_ = new testing::PostgresCluster(standby);
    ConnConfig login = ParseConfig(primary_->dsn());
    login_ = fmt::format("user={} password={} dbname={} sslmode=disable", login.user,
                         login.password, login.database);
  }
  static void TearDownTestSuite() {
    delete standby_;
    delete primary_;
  }

  // A DSN over 127.0.0.1 at `ports`, with the test's login and `extra`.
  static std::string Dsn(const std::vector<int>& ports, const std::string& extra = "") {
    std::string hosts, list;
    for (size_t i = 0; i < ports.size(); ++i) {
      hosts += i > 0 ? ",127.0.0.1" : "127.0.0.1";
      list += (i > 0 ? "," : "") + std::to_string(ports[i]);
    }
    return fmt::format("host={} port={} {} {}", hosts, list, login_, extra);
  }

  static testing::PostgresCluster* primary_;
  static testing::PostgresCluster* standby_;
  static std::string login_;
};

testing::PostgresCluster* FailoverPgTest::primary_ = nullptr;
testing::PostgresCluster* FailoverPgTest::standby_ = nullptr;
std::string FailoverPgTest::login_;

TEST_F(FailoverPgTest, EachPathReachesTheServerLibpqPicks) {
  testing::SilentListener silent;
  testing::SilentListener silent2;
  const int refused = testing::ClosedLoopbackPort();
  const int primary = primary_->port(), standby = standby_->port();
  const std::string p = std::to_string(primary), s = std::to_string(standby);
  RunRows({
      {"a silent first host", Dsn({silent.port(), primary}, "connect_timeout=2"), p, 1},
      {"two silent hosts first", Dsn({silent.port(), silent2.port(), standby}, "connect_timeout=2"),
       s, 2},
      {"a refused first host", Dsn({refused, primary}), p, 0},
      {"read-write with the standby first",
       Dsn({standby, primary}, "target_session_attrs=read-write"), p, 0},
      {"read-write behind a silent host and the standby",
       Dsn({silent.port(), standby, primary}, "target_session_attrs=read-write connect_timeout=2"),
       p, 1},
      {"prefer-standby with the primary first",
       Dsn({primary, standby}, "target_session_attrs=prefer-standby"), s, 0},
      {"prefer-standby without a standby: the second pass takes any",
       Dsn({refused, primary}, "target_session_attrs=prefer-standby"), p, 0},
      {"a name that does not resolve first",
       fmt::format("host=sentrel-no-such-host.invalid,127.0.0.1 port={} {}", p, login_), p, 0},
      {"hostaddr given: the name is kept, never resolved",
       fmt::format("host=sentrel-no-such-host.invalid hostaddr=127.0.0.1 port={} {}", p, login_), p,
       0},
      {"a silent host, then the socket directory",
       fmt::format("host=127.0.0.1,{} port={},{} {} connect_timeout=2", primary_->socket_dir(),
                   silent.port(), p, login_),
       p, 1},
  });
}

// The pool's own upkeep connects too: a cap on its whole connect would
// stop short of a server behind hosts that each take their connect_timeout.
TEST_F(FailoverPgTest, ThePoolsUpkeepReachesAServerBehindSilentHosts) {
  testing::SilentListener silent, silent2;
  auto pool = OpenPool(
      Dsn({silent.port(), silent2.port(), primary_->port()}, "connect_timeout=6 pool_min_conns=1"));
  TimePoint until = SteadyClock::now() + 60s;
  while (pool->Stat().idle_conns < 1 && SteadyClock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(pool->Stat().idle_conns, 1) << "no connection was opened";
  CancelableContext ctx = WithTimeout(Context::Background(), 5s);
  std::string port;
  pool->QueryRow(ctx, kServerPort).Scan(port);
  EXPECT_EQ(port, std::to_string(primary_->port()));
  EXPECT_EQ(pool->Stat().new_conns_count, 1);
  pool->Close();
}

// Without connect_timeout a silent first host holds the connect, as it
// holds psql's; the agent gives up at its own deadline and says which
// server did not answer.
TEST_F(FailoverPgTest, WithoutConnectTimeoutTheCallersDeadlineNamesTheSilentHost) {
  testing::SilentListener silent;
  const std::string dsn = Dsn({silent.port(), primary_->port()});
  const std::string unanswered =
      fmt::format("connection to server at \"127.0.0.1\", port {} failed", silent.port());
  std::vector<std::pair<std::string, Path>> paths = Paths();
  // The limit ConnectAttempts' callers give it stands for their deadline.
  paths[2].second = [](const Context&, const std::string& d) {
    CancelableContext longer = WithTimeout(Context::Background(), 30s);
    return ByConnectAttempts(longer, d, 3s);
  };
  for (const auto& [path, connect] : paths) {
    SCOPED_TRACE(path);
    CancelableContext ctx = WithTimeout(Context::Background(), 3s);
    std::string text;
    try {
      connect(ctx, dsn);
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_THAT(text, ::testing::HasSubstr(unanswered));
    EXPECT_THAT(text, ::testing::Not(
                          ::testing::HasSubstr(fmt::format("port {} failed", primary_->port()))));
  }
}

// A name whose first address is silent: the next address of the same name
// is tried. A name with two addresses needs a hosts file of its own, so
// the check runs in a child in a mount namespace of its own (unshare), the
// machine's /etc/hosts untouched; the silent listener stays here, in the
// network namespace the child shares.
TEST_F(FailoverPgTest, ANameWhoseFirstAddressIsSilentFailsOverToTheNext) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespaces here (unshare -rm)";
  }
  const int port = primary_->port();
  // getaddrinfo puts the IPv6 loopback first; the server listens on IPv4 only.
  std::optional<testing::SilentListener> silent;
  try {
    silent.emplace("::1", port);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  testing::TempDir dir;
  const std::string hosts =
      dir.Write("hosts", "::1 sentrel-failover.test\n127.0.0.1 sentrel-failover.test\n");
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string dsn =
      fmt::format("host=sentrel-failover.test port={} {} connect_timeout=2", port, login_);
  testing::Process child({
      .args = {"/usr/bin/unshare", "-rm", "sh", "-c",
               "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts, self,
               "--gtest_also_run_disabled_tests",
               "--gtest_filter=FailoverInNamespace.DISABLED_ReachesTheSecondAddress"},
      .env = {{"SENTREL_FAILOVER_DSN", dsn}, {"SENTREL_FAILOVER_PORT", std::to_string(port)}},
  });
  std::optional<int> status = child.Wait(180s);
  std::string out;
  for (const std::string& line : child.StdoutLines()) out += line + "\n";
  for (const std::string& line : child.StderrLines()) out += line + "\n";
  ASSERT_TRUE(status.has_value()) << out;
  EXPECT_EQ(*status, 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << out;
}

// Run by the test above, in the child.
TEST(FailoverInNamespace, DISABLED_ReachesTheSecondAddress) {
  const char* dsn = std::getenv("SENTREL_FAILOVER_DSN");
  const char* port = std::getenv("SENTREL_FAILOVER_PORT");
  ASSERT_NE(dsn, nullptr);
  ASSERT_NE(port, nullptr);
  RunRows({{"a name with two addresses, the first silent", dsn, port, 1}});
}

}  // namespace
}  // namespace sentrel::db
