/*
 * Runs the server and the exporter against live PostgreSQL, covering database-list reports,
 * planning again after a promotion, fatal definitions and auto-discovery. The server tests drive
 * one server with `Check` or a scrape whose metrics are dropped, then read its state through the
 * accessors. The discovery tests go through a whole exporter, and one of them also reads its text
 * output. Checks and scrapes build on the state the earlier ones left behind, so the order of
 * steps within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "db/connect.h"
#include "db/dsn.h"
#include "metrics/sqlexporter/exporter.h"
#include "metrics/sqlexporter/server.h"
#include "testing/metrics/log_recorder.h"
#include "testing/metrics/pg_test_util.h"
#include "testing/postgres.h"

namespace sentrel::metrics::sqlexporter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace prom = platform::prom;

// The metrics are dropped. `Collect` never throws, so a failed scrape shows only in `UP`, `Error`,
// the statistics and the log.
void Scrape(Server& s) {
  s.Collect(Context::Background(), [](prom::CollectedMetric) {});
}

// Reads the collectors of the latest plan, so the result changes once a scrape has planned again.
std::vector<std::string> Installed(const Server& s) {
  std::vector<std::string> names;
  for (const auto& c : s.Collectors()) names.push_back(c->query().name);
  return names;
}

// The superuser of a test cluster, over its socket.
std::string SuperuserDSN(const testing::PostgresCluster& cluster) {
  return fmt::format("host={} port={} user=postgres dbname=postgres", cluster.socket_dir(),
                     cluster.port());
}

// The first check compares against an empty list, so existing databases count as new. The server's
// own database `app` is not reported, and neither are the cluster's template databases.
TEST(ServerPgTest, FirstCheckReportsTheOtherDatabasesAsNew) {
  testing::PostgresCluster cluster;
  RunSQL(cluster.dsn(), "CREATE DATABASE app");
  RunSQL(cluster.dsn(), "CREATE DATABASE sales");
  std::string app = ReplaceDatname(cluster.dsn(), "app");
  // This runs from `app` because PostgreSQL refuses to drop the database a session is connected
  // to.
  RunSQL(app, "DROP DATABASE sentrel_test");

  auto s = Server::NewServer(app, {WithServerConnectTimeout(10000)});
  std::vector<DatabaseChanges> seen;
  s->set_on_database_change([&](const DatabaseChanges& c) { seen.push_back(c); });
  ASSERT_EQ(s->Check(Context::Background()), nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (DatabaseChanges{{"postgres", true}, {"sales", true}}));
  // Nothing changed: no report.
  ASSERT_EQ(s->Check(Context::Background()), nullptr);
  EXPECT_EQ(seen.size(), 1u);
  // The server's single connection is to `app`, so no session of its own blocks this drop.
  RunSQL(app, "DROP DATABASE sales");
  ASSERT_EQ(s->Check(Context::Background()), nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (DatabaseChanges{{"sales", false}}));
  EXPECT_EQ(s->Database(), "app");
  // PostgreSQL numbers a version as major * 10000 + minor, so 15.0 is 150000.
  EXPECT_GE(s->Version(), 150000);
}

TEST(ServerPgTest, PromotedStandbyPlansAgain) {
  testing::PostgresCluster primary;
  // Declared after the primary it follows, so it is destroyed first.
  testing::PostgresCluster standby({.standby_of = &primary});
  LogRecorder log;
  auto s = Server::NewServer(standby.dsn(), {WithQueries(ParseConfig(R"(
on_primary:
  tags: [primary]
  query: SELECT 1 AS v
  metrics:
    - v: {usage: GAUGE, description: one}
on_standby:
  tags: [standby]
  query: SELECT 1 AS v
  metrics:
    - v: {usage: GAUGE, description: one}
anywhere:
  query: SELECT 1 AS v
  metrics:
    - v: {usage: GAUGE, description: one}
)")),
                                             WithServerConnectTimeout(10000)});
  Scrape(*s);
  // The second scrape brings the count of `anywhere` to 2. Without a reset the scrape after the
  // promotion would make it 3, so the 1 expected below proves that planning again cleared the
  // statistics.
  Scrape(*s);
  ASSERT_TRUE(s->UP()) << ErrorText(s->Error());
  EXPECT_TRUE(s->Recovery());
  EXPECT_THAT(Installed(*s), UnorderedElementsAre("on_standby", "anywhere"));
  EXPECT_EQ(s->Stats().total.at("anywhere"), 2);

  // The first argument makes the call wait, here up to 60 seconds, until the promotion is done, so
  // the next check already sees a primary. By default PostgreSQL lets only superusers call this
  // function.
  RunSQL(SuperuserDSN(standby), "SELECT pg_catalog.pg_promote(true, 60)");
  Scrape(*s);
  ASSERT_TRUE(s->UP()) << ErrorText(s->Error());
  EXPECT_FALSE(s->Recovery());
  EXPECT_TRUE(log.Has(LogLevel::kInfo, "recovery status changed: from [true] to [false]"));
  EXPECT_THAT(Installed(*s), UnorderedElementsAre("on_primary", "anywhere"));
  ServerStats st = s->Stats();
  EXPECT_EQ(st.total.count("on_standby"), 0u);
  EXPECT_EQ(st.total.at("anywhere"), 1);  // restarted at 0, then this scrape
  EXPECT_EQ(st.total.at("on_primary"), 1);
}

TEST(ServerPgTest, FatalDefinitionStopsTheRest) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  // The text is a format string: `{}` takes the fatal flag and the doubled braces come out as
  // single YAML braces. The priorities make `broken` run first, so the other two show whether the
  // scrape went on.
  auto make = [&](bool fatal) {
    return Server::NewServer(dsn, {WithQueries(ParseConfig(fmt::format(R"(
broken:
  priority: 1
  fatal: {}
  query: SELECT * FROM no_such_table
second:
  priority: 2
  query: SELECT 1 AS v
  metrics:
    - v: {{usage: GAUGE, description: one}}
third:
  priority: 3
  query: SELECT 1 AS v
  metrics:
    - v: {{usage: GAUGE, description: one}}
)",
                                                                       fatal))),
                                   WithServerConnectTimeout(10000)});
  };
  LogRecorder log;
  auto lenient = make(false);
  Scrape(*lenient);
  // A failure that is not fatal is counted and logged, but the later definitions still run and the
  // server stays up.
  EXPECT_TRUE(lenient->UP());
  ServerStats st = lenient->Stats();
  EXPECT_EQ(st.error.at("broken"), 1);
  EXPECT_EQ(st.total.at("second"), 1);
  EXPECT_EQ(st.total.at("third"), 1);
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "query [broken] error skipped: query [broken] failed: "));

  auto strict = make(true);
  Scrape(*strict);
  EXPECT_FALSE(strict->UP());
  st = strict->Stats();
  EXPECT_EQ(st.error.at("broken"), 1);
  // The count is 0 rather than absent, since `at` would throw for a missing key: the definition
  // was planned but never ran.
  EXPECT_EQ(st.total.at("second"), 0);
  EXPECT_EQ(st.total.at("third"), 0);
  EXPECT_EQ(st.error_count, 1);
  EXPECT_THAT(ErrorText(strict->Error()), HasSubstr("query [broken] failed: "));
  EXPECT_TRUE(log.Has(LogLevel::kError, "fail scraping server [sentrel_test]: "));
}

TEST(ServerPgTest, AddedDatabaseComesAndGoes) {
  testing::PostgresCluster cluster;
  LogRecorder log;
  auto r = NewExporter(
      Context::Background(), cluster.dsn(),
      {WithAutoDiscovery(true), WithExcludeDatabase("postgres"), WithConnectTimeout(10000),
       WithConfigReader(std::make_shared<std::istringstream>(R"(
dbsize:
  query: SELECT pg_catalog.current_database() AS datname, 1 AS one
  metrics:
    - datname: {usage: LABEL}
    - one: {usage: GAUGE, description: one per database}
)"))});
  ASSERT_EQ(r.error, nullptr);
  auto e = r.exporter;
  // Nothing has been scraped yet, but the log already holds the skipped `postgres`, so making the
  // exporter includes a check of the primary.
  EXPECT_TRUE(e->IterateServer().empty());
  EXPECT_TRUE(log.Has(LogLevel::kInfo,
                      "skip database change: add postgres according to in "
                      "excluded database list"));

  // Put unescaped into a URL, the `/` and `?` of this name would change the path and start the
  // parameters.
  RunSQL(cluster.dsn(), "CREATE DATABASE \"odd/name?x\"");
  // The primary's check adds it, and the same scrape collects it.
  std::string text = Expose(e);
  auto added = e->IterateServer();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0]->Forked());
  EXPECT_TRUE(added[0]->HasPool());
  EXPECT_THAT(text, HasSubstr("dbsize_one{datname=\"odd/name?x\"} 1\n"));
  // The count is 1 because the scrape that added the server also collected it.
  EXPECT_THAT(text, HasSubstr("pg_exporter_server_scrape_total_count{datname=\"odd/name?x\"} 1\n"));
  ExpectPromtoolClean(text);

  // FORCE ends the added server's open session, which would otherwise make the drop fail.
  RunSQL(cluster.dsn(), "DROP DATABASE \"odd/name?x\" WITH (FORCE)");
  text = Expose(e);
  EXPECT_TRUE(e->IterateServer().empty());
  // `added` still shares ownership of the server, so its state can be read after the exporter has
  // let it go.
  EXPECT_FALSE(added[0]->HasPool());  // closed
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "database odd/name?x is removed due to auto-discovery"));
  EXPECT_THAT(text, Not(HasSubstr("odd/name?x")));
  EXPECT_THAT(text, HasSubstr("dbsize_one{datname=\"sentrel_test\"} 1\n"));
  e->Close();
}

// An entry's DSN may be a URL or key=value text, over TCP or the socket; with
// auto-discovery each reaches the same other databases of its server, with
// or without an include list, names with spaces, quotes and backslashes
// among them.
TEST(ServerPgTest, EveryDSNFormDiscoversTheSameDatabases) {
  testing::PostgresCluster cluster;
  // The quote and the backslash need escaping in key=value text, and the spaces need quoting.
  const std::string odd = "it's a \\ db";
  RunSQL(cluster.dsn(), "CREATE DATABASE orders");
  RunSQL(cluster.dsn(), "CREATE DATABASE sales");
  RunSQL(cluster.dsn(), "CREATE DATABASE \"" + odd + "\"");
  const db::ConnConfig tcp = db::ParseConfig(cluster.dsn());
  const std::string url = cluster.dsn();
  // The name lies between the last slash and the `?`, so `/sentrel_test?...` becomes
  // `/orders?...`. The URL must have a `?`, or `substr` would throw.
  const size_t path = url.rfind('/'), query = url.find('?');
  struct Form {
    std::string name, dsn;
  };
  const Form forms[] = {
      {"URL", url.substr(0, path + 1) + "orders" + url.substr(query)},
      {"key=value over TCP",
       fmt::format("host=127.0.0.1 port={} user={} password={} dbname=orders sslmode=disable",
                   cluster.port(), tcp.user, tcp.password)},
      {"key=value over the socket", fmt::format("host={} port={} dbname=orders user={}",
                                                cluster.socket_dir(), cluster.port(), tcp.user)},
  };
  struct Lists {
    std::string include;
    std::set<std::string> want;
  };
  // An empty include list lets every other database in. `orders` is never expected, being the
  // primary's own. The space after the comma is not part of the name, while those inside the odd
  // name are.
  const Lists lists[] = {
      {"", {"postgres", "sentrel_test", "sales", odd}},
      {"sales, " + odd, {"sales", odd}},
  };
  for (const Form& form : forms) {
    for (const Lists& list : lists) {
      SCOPED_TRACE(form.name + ", include: " + list.include);
      auto r = NewExporter(
          Context::Background(), form.dsn,
          {WithAutoDiscovery(true), WithIncludeDatabase(list.include), WithConnectTimeout(10000),
           WithConfigReader(std::make_shared<std::istringstream>(R"(
dbsize:
  query: SELECT pg_catalog.current_database() AS datname, 1 AS one
  metrics:
    - datname: {usage: LABEL}
    - one: {usage: GAUGE, description: one per database}
)"))});
      ASSERT_EQ(r.error, nullptr);
      (void)Expose(r.exporter);  // the primary's check adds them, the same scrape checks them
      std::set<std::string> got;
      for (const auto& s : r.exporter->IterateServer()) {
        EXPECT_TRUE(s->UP()) << s->Name();
        got.insert(s->Database());  // the database it is connected to
      }
      EXPECT_EQ(got, list.want);
      r.exporter->Close();
    }
  }
}

}  // namespace
}  // namespace sentrel::metrics::sqlexporter
