// The ODBC handle against the test PostgreSQL through Debian's PostgreSQL
// ODBC driver.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "db/dsn.h"
#include "platform/sql/odbc_handle.h"
#include "testing/postgres.h"
#include "testing/silent_listener.h"

namespace sentrel::platform::sql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Has a space only in the middle, so OdbcValue leaves it without braces.
constexpr const char* kPgDriver = "PostgreSQL Unicode";

// Uses just the first host of the DSN. The password stays out of the connection string, so these
// tests also cover Connect appending it.
OdbcOptions PgOptions(const std::string& dsn) {
  const db::ConnConfig cfg = db::ParseConfig(dsn);
  OdbcOptions o;
  o.connection_string = fmt::format(
      "DRIVER={};SERVER={};PORT={};DATABASE={};UID={};SSLmode=disable", OdbcValue(kPgDriver),
      cfg.hosts.at(0).host, cfg.hosts.at(0).port, cfg.database, OdbcValue(cfg.user));
  o.password = cfg.password;
  return o;
}

class OdbcHandlePgTest : public ::testing::Test {
 protected:
  void SetUp() override { SENTREL_REQUIRE_TEST_PG(dsn_); }
  std::string dsn_;
};

TEST_F(OdbcHandlePgTest, BindsAndNullsRoundTrip) {
  OdbcHandle h(PgOptions(dsn_));
  // Longer than both the 4000-character limit for SQL_WVARCHAR and one 4096-character read, so the
  // value goes out as a long type and comes back in several pieces.
  const std::string long_text(9000, 'x');
  // The casts give each marker a type. "41" is sent as text and returns as "42", and the last two
  // columns show that an empty text and NULL stay apart.
  const std::vector<Row> rows = h.QueryRows(
      Context::Background(), "SELECT ?::text, ?::text, ?::int + 1, ?::text, ''::text, NULL::int",
      {"grüße 'o' \"q\" 😀", std::nullopt, "41", long_text});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{"grüße 'o' \"q\" 😀", std::nullopt, "42", long_text, "", std::nullopt}));
}

TEST_F(OdbcHandlePgTest, PasswordsWithSeparatorsAndBracesLogIn) {
  OdbcHandle admin(PgOptions(dsn_));
  // Reaches the driver as PWD={a;b}}c{d =x}; unbraced, the semicolon would end the value after
  // "a".
  const std::string password = "a;b}c{d =x";
  // Clears a role left behind by a run that stopped before its final DROP, which would make the
  // CREATE fail.
  admin.QueryRows(Context::Background(), "DROP ROLE IF EXISTS odbc_pw_test", {});
  admin.QueryRows(Context::Background(), "CREATE ROLE odbc_pw_test LOGIN PASSWORD 'a;b}c{d =x'",
                  {});
  OdbcOptions o = PgOptions(dsn_);
  // Cuts everything from UID to the end, so SSLmode has to be added again.
  o.connection_string.replace(o.connection_string.find(";UID="), std::string::npos,
                              ";UID=odbc_pw_test;SSLmode=disable");
  o.password = password;
  OdbcHandle h(o);
  EXPECT_EQ(h.QueryRows(Context::Background(), "SELECT current_user", {}).at(0).at(0),
            "odbc_pw_test");
  admin.QueryRows(Context::Background(), "DROP ROLE odbc_pw_test", {});
}

TEST_F(OdbcHandlePgTest, StreamsEveryRowAndLongValues) {
  OdbcHandle h(PgOptions(dsn_));
  // Row g holds 2000 * g characters, from 2000 to 10000, so rows 3 to 5 need more than one read
  // while the first two fit in one.
  std::vector<Row> rows =
      h.QueryRows(Context::Background(),
                  "SELECT g::text, repeat('ab', g * 1000) FROM generate_series(1, 5) g", {});
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][1]->size(), (i + 1) * 2000);
  }
  // The third row exceeds the limit of 2 and the callback throws in the middle of the fetch. The
  // statement after it shows that the connection survives this.
  EXPECT_THROW(h.QueryRows(Context::Background(), "SELECT generate_series(1, 3)", {}, 2), Error);
  // A statement without a result set.
  EXPECT_TRUE(h.QueryRows(Context::Background(), "SET application_name = 'odbc-test'", {}).empty());
}

TEST_F(OdbcHandlePgTest, PingToAListenerThatNeverAnswersEndsAtItsLimit) {
  testing::SilentListener silent;
  OdbcOptions o;
  o.connection_string =
      fmt::format("DRIVER={};SERVER=127.0.0.1;PORT={};DATABASE=x;UID=u;SSLmode=disable",
                  OdbcValue(kPgDriver), silent.port());
  o.password = "not-this-one";
  OdbcHandle h(o);
  const auto start = std::chrono::steady_clock::now();
  try {
    // The peer accepts no login and sends nothing, so only the time-out can end this call.
    h.Ping(Context::Background(), std::chrono::seconds(1));
    FAIL() << "ping succeeded";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("ping"));
    EXPECT_THAT(e.what(), Not(HasSubstr("not-this-one")));
  }
  // Bounded by the login time-out, not by the peer (which never answers).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(OdbcHandlePgTest, RunningStatementEndsWithItsContext) {
  OdbcHandle h(PgOptions(dsn_));
  // Connects in advance, because a login in progress cannot be interrupted and the test is about a
  // running statement.
  h.Ping(Context::Background(), std::chrono::seconds(5));
  CancelableContext ctx = WithCancel(Context::Background());
  std::jthread canceller([&] {
    // Cancel once the statement is running at the server.
    OdbcHandle watcher(PgOptions(dsn_));
    // Polls for about 5 s at most (200 times 25 ms, plus the queries), then cancels anyway so that
    // the test cannot hang on the watcher.
    for (int i = 0; i < 200; ++i) {
      auto rows = watcher.QueryRows(
          Context::Background(),
          "SELECT count(*)::text FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(60)%'",
          {});
      // The LIKE pattern is anchored at the start, so the watcher's own query, which begins with
      // "SELECT count", does not count itself.
      if (rows.at(0).at(0) != "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ctx.Cancel();
  });
  try {
    h.QueryRows(ctx, "SELECT pg_sleep(60)", {});
    FAIL() << "the statement was not cancelled";
  } catch (const Error& e) {
    // The text is the Context's reason, which Statement::Fail prefers over the driver's message.
    EXPECT_THAT(e.what(), HasSubstr("context canceled"));
  }
  canceller.join();
  // The connection is usable again: the server ended the statement.
  EXPECT_EQ(h.QueryRows(Context::Background(), "SELECT 'ok'", {}).at(0).at(0), "ok");
}

TEST_F(OdbcHandlePgTest, FailuresCarryDiagnosticsWithoutThePassword) {
  OdbcOptions o = PgOptions(dsn_);
  o.password = "wrong-secret-pw";
  OdbcHandle bad_login(o);
  try {
    bad_login.Ping(Context::Background(), std::chrono::seconds(5));
    FAIL();
  } catch (const Error& e) {
    // The prefix proves that the failure came from the login in Connect and not from the ping
    // statement.
    EXPECT_THAT(e.what(), HasSubstr("odbc connect"));
    EXPECT_THAT(e.what(), Not(HasSubstr("wrong-secret-pw")));
  }

  OdbcHandle h(PgOptions(dsn_));
  try {
    h.QueryRows(Context::Background(), "SELECT * FROM no_such_table_here", {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no_such_table_here"));
  }

  // No password is set, so Connect adds no PWD; the driver manager fails before any database is
  // contacted.
  OdbcOptions missing;
  missing.connection_string = "DRIVER={No Such Driver 9};DBQ=x";
  OdbcHandle none(missing);
  try {
    none.Ping(Context::Background(), std::chrono::seconds(5));
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No Such Driver 9"));
  }
}

// A database that refuses connections or never answers did not answer; a
// driver that is not installed is another failure.
TEST_F(OdbcHandlePgTest, OnlyADatabaseThatDoesNotAnswerIsANoAnswerError) {
  testing::SilentListener silent;
  // Differs between cases only in the port, so the outcome depends on how the peer behaves.
  auto at_port = [&](int port) {
    OdbcOptions o;
    o.connection_string =
        fmt::format("DRIVER={};SERVER=127.0.0.1;PORT={};DATABASE=x;UID=u;SSLmode=disable",
                    OdbcValue(kPgDriver), port);
    return o;
  };
  OdbcOptions missing;
  missing.connection_string = "DRIVER={No Such Driver 9};DBQ=x";
  struct Case {
    const char* name;
    OdbcOptions options;
    bool no_answer;
  };
  // The first two must be recognised either by the SQLSTATE in Connect or by Ping's expired limit;
  // the third has a state of neither kind.
  const std::vector<Case> cases = {
      {"refused", at_port(testing::ClosedLoopbackPort()), true},
      {"silent", at_port(silent.port()), true},
      {"missing driver", missing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdbcHandle h(c.options);
    try {
      h.Ping(Context::Background(), std::chrono::seconds(2));
      ADD_FAILURE() << "ping succeeded";
    } catch (const Error& e) {
      // Checked on the error as Ping throws it, so adding the "ping" prefix must not lose the
      // NoAnswerError kind.
      EXPECT_EQ(IsError<NoAnswerError>(e), c.no_answer) << e.what();
    }
  }
}

}  // namespace
}  // namespace sentrel::platform::sql
