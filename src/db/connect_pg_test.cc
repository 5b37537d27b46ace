#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "db/connect.h"
#include "db/errors.h"
#include "testing/postgres.h"

namespace sentrel::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string UniqueName(std::string_view prefix) {
  std::random_device rd;
  return fmt::format("{}_{}_{}", prefix, getpid(), rd() % 100000);
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { SENTREL_REQUIRE_TEST_PG(dsn_); }

  CancelableContext ctx_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::string dsn_;
};

TEST_F(ConnectTest, OutcomesCarryTypedErrorsAndMaskedDSNs) {
  ConnConfig good = ParseConfig(dsn_);
  ConnConfig wrong_password = good;
  wrong_password.password = "wrong-secret-7";
  std::string port = good.hosts.at(0).port;

  struct Case {
    std::string name;
    std::string dsn;
    std::string text;  // the error text begins with it; empty: success
    std::string detail;
    bool (*is)(const std::exception&);
  };
  const Case cases[] = {
      {"empty", "", "DSN is empty", "", &IsError<DsnEmptyError>},
      {"invalid", "host=127.0.0.1 password=secret-7 bogus=1",
       "invalid Postgres DSN: host=127.0.0.1 password=xxxxx bogus=1: ",
       "invalid connection option \"bogus\"", &IsError<DsnInvalidError>},
      {"invalid password syntax", "host=127.0.0.1 password=secret-7 and more",
       "invalid Postgres DSN: host=127.0.0.1 password=xxxxx: ", "missing \"=\"",
       &IsError<DsnInvalidError>},
      {"pool bounds", dsn_ + "&pool_max_conns=0",
       "unable to create a new connection pool for Postgres database with DSN: ",
       "pool_max_conns must be at least 1", &IsError<PoolCreationError>},
      {"unreachable", "postgres://u:secret-7@127.0.0.1:1/db?sslmode=disable",
       "unable to ping Postgres database with DSN: postgres://u:xxxxx@127.0.0.1:1/"
       "db?sslmode=disable: ",
       "Connection refused", &IsError<PingError>},
      {"bad password", URLFromConfig(wrong_password),
       "unable to ping Postgres database with DSN: postgresql://sentrel_test:xxxxx@127.0.0.1:" +
           port + "/sentrel_test?sslmode=disable: ",
       "password authentication failed", &IsError<PingError>},
      {"good", dsn_, "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::unique_ptr<Pgx> pool = Connect(ctx_, c.dsn, "sentrel-test");
      EXPECT_TRUE(c.text.empty()) << "connected";
      int one = 0;
      pool->QueryRow(ctx_, "SELECT 1").Scan(one);
      EXPECT_EQ(one, 1);
      pool->Close();
    } catch (const std::exception& e) {
      ASSERT_FALSE(c.text.empty()) << e.what();
      EXPECT_TRUE(c.is(e)) << e.what();
      EXPECT_THAT(e.what(), StartsWith(c.text));
      EXPECT_THAT(e.what(), HasSubstr(c.detail));
      EXPECT_THAT(e.what(), Not(HasSubstr("secret-7")));
      EXPECT_THAT(e.what(), Not(HasSubstr(good.password)));
    }
  }
}

// OpenPool refuses what Connect refuses before it pings, and opens a pool on
// an unreachable address: the failure shows at the first statement.
TEST_F(ConnectTest, OpenPoolConnectsOnlyWhenAStatementNeedsIt) {
  EXPECT_THROW(OpenPool(""), DsnEmptyError);
  EXPECT_THROW(OpenPool("host=127.0.0.1 password=secret-7 bogus=1"), DsnInvalidError);
  EXPECT_THROW(OpenPool(dsn_ + "&pool_max_conns=0"), PoolCreationError);

  std::unique_ptr<Pgx> down = OpenPool("postgres://u:secret-7@127.0.0.1:1/db?sslmode=disable");
  EXPECT_THROW(down->QueryRow(ctx_, "SELECT 1"), std::exception);
  down->Close();

  std::unique_ptr<Pgx> pool = OpenPool(dsn_, "sentrel-open-pool");
  std::string name;
  pool->QueryRow(ctx_, "SELECT current_setting('application_name')").Scan(name);
  EXPECT_EQ(name, "sentrel-open-pool");
  pool->Close();
}

TEST_F(ConnectTest, PingErrorKeepsTheCancellation) {
  CancelableContext canceled = WithCancel(ctx_);
  canceled.Cancel();
  try {
    Connect(canceled, dsn_, "sentrel-test");
    FAIL() << "connected";
  } catch (const PingError& e) {
    EXPECT_TRUE(IsError<CanceledError>(e)) << e.what();
  }
}

TEST_F(ConnectTest, ApplicationNameIsVisibleToTheServer) {
  std::unique_ptr<Pgx> pool =
      Connect(ctx_, dsn_ + "&application_name=overridden", "sentrel-runner");
  std::string name;
  pool->QueryRow(ctx_, "SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()")
      .Scan(name);
  EXPECT_EQ(name, "sentrel-runner");
  EXPECT_EQ(pool->Config().application_name, "sentrel-runner");
}

TEST_F(ConnectTest, ConfigCopiesToAnotherDatabaseAndNamesStayNames) {
  std::unique_ptr<Pgx> admin = Connect(ctx_, dsn_, "sentrel-test");
  // A name that would redirect the connection if it were read as settings.
  const std::string names[] = {UniqueName("copy"),
                               UniqueName("x") + " host=elsewhere port=1 dbname=postgres"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Identifiers cannot be bound; quote them the way the server does.
    std::string quoted;
    admin->QueryRow(ctx_, "SELECT quote_ident($1)", {name}).Scan(quoted);
    admin->Exec(ctx_, "CREATE DATABASE " + quoted);
    {
      ConnConfig copy = admin->Config().WithDatabase(name);
      std::unique_ptr<Pgx> other = ConnectConfig(ctx_, copy);
      std::string db;
      int port = 0;
      other->QueryRow(ctx_, "SELECT current_database(), inet_server_port()").Scan(db, port);
      EXPECT_EQ(db, name);
      EXPECT_EQ(std::to_string(port), admin->Config().hosts.at(0).port);
      EXPECT_EQ(other->Config().user, admin->Config().user);
      EXPECT_EQ(other->Config().application_name, "sentrel-test");
    }
    admin->Exec(ctx_, "DROP DATABASE " + quoted + " WITH (FORCE)");
  }
}

TEST_F(ConnectTest, OwnConnectionHasTheSettingsAndFailsAsAPoolWould) {
  ConnConfig config = ParseConfig(dsn_).WithApplicationName("sentrel-own");
  {
    PooledConn conn = OpenConn(ctx_, config);
    std::string name;
    int version = 0;
    conn.QueryRow(ctx_,
                  "SELECT application_name, current_setting('server_version_num')::int4 "
                  "FROM pg_stat_activity WHERE pid = pg_backend_pid()")
        .Scan(name, version);
    EXPECT_EQ(name, "sentrel-own");
    EXPECT_EQ(conn.ServerVersion(), version);
  }
  ConnConfig wrong = config;
  wrong.password = "wrong-secret-9";
  try {
    OpenConn(ctx_, wrong);
    FAIL() << "connected";
  } catch (const ConnError& e) {
    EXPECT_THAT(e.what(), StartsWith("failed to connect: "));
    EXPECT_THAT(e.what(), Not(HasSubstr("wrong-secret-9")));
  }
  CancelableContext canceled = WithCancel(ctx_);
  canceled.Cancel();
  EXPECT_THROW(OpenConn(canceled, config), CanceledError);
}

}  // namespace
}  // namespace sentrel::db
