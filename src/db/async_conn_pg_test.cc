#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "db/async_conn.h"
#include "db/connect.h"
#include "db/errors.h"
#include "testing/postgres.h"
#include "testing/silent_listener.h"
#include "testing/test_certs.h"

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

// A server with TLS on whose rules refuse every TLS login ("hostnossl"):
// libpq's sslmode=prefer is let in over TLS first, refused, and tries again
// in plain text on a new socket.
class PlainOnlyServer {
 public:
  PlainOnlyServer() {
    testing::TestCA ca;
    testing::TestCert cert = ca.Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"}, {});
    const std::string data = cluster_.data_dir();
    struct stat owner {};
    if (::stat(data.c_str(), &owner) != 0) throw std::runtime_error("no data directory");
    for (const auto& [name, pem] :
         {std::pair{"server.crt", cert.cert_pem}, {"server.key", cert.key_pem}}) {
      std::string path = data + "/" + name;
      std::ofstream(path) << pem;
      // The server refuses a key that others may read.
      if (::chmod(path.c_str(), 0600) != 0 ||
          ::chown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
        throw std::runtime_error("cannot hand the key to the server's owner");
      }
    }
    std::ifstream in(data + "/pg_hba.conf");
    std::stringstream rules;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("host ", 0) == 0) line = "hostnossl " + line.substr(5);
      rules << line << "\n";
    }
    in.close();
    std::ofstream(data + "/pg_hba.conf") << rules.str();
    std::ofstream(data + "/postgresql.conf", std::ios::app) << "ssl = on\n";
    cluster_.Restart();
  }
  const std::string& dsn() const { return cluster_.dsn(); }

 private:
  testing::PostgresCluster cluster_;
};

// A connect whose socket libpq replaces on the way (a refused first host, a
// first address of a family the server does not listen on, a TLS login
// refused and tried again in plain text) gets through as the blocking
// connect of the same configuration does, and runs a statement.
TEST_F(AsyncConnPgTest, OpensWhereTheBlockingConnectDoes) {
  const ConnConfig shared = ParseConfig(dsn_);
  ASSERT_EQ(shared.hosts.size(), 1u);
  const std::string port = shared.hosts[0].port;
  const std::string closed = std::to_string(testing::ClosedLoopbackPort());
  PlainOnlyServer plain_only;
  ConnConfig prefer = ParseConfig(plain_only.dsn());
  prefer.sslmode = "prefer";

  struct Case {
    std::string name;
    ConnConfig config;
  };
  std::vector<Case> cases = {
      {"closed first host", shared},
      {"localhost", shared},
      {"IPv6 loopback first, the server on IPv4 only", shared},
      {"sslmode=prefer against plain-text-only rules", prefer},
  };
  cases[0].config.hosts = {{"127.0.0.1", closed}, {"127.0.0.1", port}};
  // Where the name has an IPv6 address too, libpq tries it first; the next
  // case walks the same road on a machine whose name has one address.
  cases[1].config.hosts = {{"localhost", port}};
  cases[2].config.hosts = {{"::1", port}, {"127.0.0.1", port}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnConfig config = c.config;
    // Bounds what the connect that loses its socket waits for.
    config.other_params["connect_timeout"] = "5";
    PooledConn blocking = OpenConn(ctx_, config);
    int64_t one = 0;
    blocking.QueryRow(ctx_, "SELECT 1").Scan(one);
    ASSERT_EQ(one, 1) << "the blocking connect itself fails";

    auto conn = AsyncConn::Open(ctx_, config);
    std::string failed = ErrorText(Started(*conn));
    EXPECT_EQ(failed, "");
    if (failed.empty()) {
      Args none;
      Told told = Run(*conn, "SELECT 1", &none);
      EXPECT_EQ(told.error, nullptr);
      EXPECT_EQ(told.rows, 1);
    }
    conn->Release();
  }
}

// Release ends what is under way (a command, a connect) and what is started
// after it; each callback runs once, with the release as its error.
TEST_F(AsyncConnPgTest, ReleaseTellsWhatItEnds) {
  testing::SilentListener silent;  // a connect to it waits for an answer that never comes
  ConnConfig unanswered = ParseConfig(dsn_);
  unanswered.hosts = {{"127.0.0.1", std::to_string(silent.port())}};
  enum class Under { kCommand, kConnect, kNothingStarted };
  const std::pair<const char*, Under> cases[] = {
      {"a command", Under::kCommand},
      {"a connect", Under::kConnect},
      {"Start after Release", Under::kNothingStarted},
  };
  for (const auto& [name, under] : cases) {
    SCOPED_TRACE(name);
    auto conn = under == Under::kConnect ? AsyncConn::Open(ctx_, unanswered)
                                         : AsyncConn::Take(ctx_, pool_->Acquire(ctx_));
    if (under == Under::kCommand) ASSERT_EQ(Started(*conn), nullptr);
    std::atomic<int> calls = 0;
    std::promise<std::exception_ptr> first;
    auto told = [&](std::exception_ptr e) {
      if (calls.fetch_add(1) == 0) first.set_value(e);
    };
    // Each call is handed to the event thread in order, so the operation is
    // under way when the release comes.
    if (under == Under::kCommand) {
      conn->Exec("SELECT pg_sleep(60)", [=](std::exception_ptr e, const CommandTag&) { told(e); });
    } else if (under == Under::kConnect) {
      conn->Start(told);
    }
    conn->Release();
    if (under == Under::kNothingStarted) conn->Start(told);
    std::future<std::exception_ptr> f = first.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the callback never ran";
    EXPECT_EQ(ErrorText(f.get()), "connection released");
    // A command sent now fails after whatever the release told.
    EXPECT_EQ(ErrorText(Run(*conn, "SELECT 1").error), "connection released");
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace sentrel::db
