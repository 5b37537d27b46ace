// The embedded definitions against real PostgreSQL 15 servers (mimic
// clusters of the test tree, so that extensions, roles and databases stay
// within the test), and the role choice against a real login.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "db/connect.h"
#include "metrics/pgexporter/pgexporter.h"
#include "metrics/sqlexporter/exporter.h"
#include "testing/metrics/pg_test_util.h"
#include "testing/pg_mimic/pg_mimic.h"
#include "testing/postgres.h"
#include "testing/promtool.h"
#include "testing/within.h"

namespace sentrel::metrics::pgexporter {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Within;

// Keyword/value DSN over the cluster's Unix socket, with no password in it. `dbname` is inserted
// unquoted, so it must be a plain name without spaces or quotes.
std::string Superuser(const testing::PostgresCluster& c, const std::string& dbname) {
  return fmt::format("host={} port={} user=postgres dbname={}", c.socket_dir(), c.port(), dbname);
}

// The test role's DSN into `dbname`, with `query` appended to its parameters.
std::string RoleDsn(const testing::PostgresCluster& c, const std::string& dbname,
                    const std::string& query = "") {
  // The search includes the "/" and the "?", so it finds the database part and not the user of the
  // same name. "/sentrel_test" is 13 characters long, so slash + 13 is the "?" and the DSN's own
  // parameters survive. `query` therefore has to begin with "&", and the cluster's DSN has to
  // carry at least the "?".
  std::string dsn = c.dsn();
  size_t slash = dsn.find("/sentrel_test?");
  return dsn.substr(0, slash + 1) + dbname + dsn.substr(slash + 13) + query;
}

// The first column of `sql`'s rows; `app` replaces the DSN's application name
// unless empty.
std::vector<std::string> QueryColumn(const std::string& dsn, const std::string& sql,
                                     const std::string& app = "pgexporter test") {
  // Each call opens and closes a pool of its own, so role settings changed just before it are in
  // force for its session. Values are scanned into strings, which is why the callers cast to text
  // in SQL.
  auto pool = db::Connect(Within(60s), dsn, app);
  std::vector<std::string> out;
  auto rows = pool->Query(Within(60s), sql);
  while (rows.Next()) {
    std::string v;
    rows.Scan(v);
    out.push_back(v);
  }
  pool->Close();
  return out;
}

// The empty database name makes the placeholder resolve to "omradb", as ProcessConfigTemplate does
// for an empty name. Failures here are non-fatal expectations and the result can be null, so a
// caller has to check it before use. The cast is needed because the tests read servers, queries
// and statistics that the plain collector interface does not give.
std::shared_ptr<metrics::sqlexporter::Exporter> Build(const std::string& dsn,
                                                      std::string_view config,
                                                      bool auto_discovery) {
  auto r = NewWithDatabase(
      Within(60s), dsn, config, "",
      {metrics::sqlexporter::WithAutoDiscovery(auto_discovery),
       metrics::sqlexporter::WithConnectTimeout(20000), metrics::sqlexporter::WithFailFast(true)});
  EXPECT_EQ(r.error, nullptr) << ErrorText(r.error);
  auto e = std::dynamic_pointer_cast<metrics::sqlexporter::Exporter>(r.collector);
  EXPECT_NE(e, nullptr);
  return e;
}

// The sample lines of `name` ("labels" → value), labels as exposed.
std::map<std::string, double> Series(const std::string& text, const std::string& name) {
  // Keyed by the label text, braces included; a sample without labels gets the empty key. Two
  // samples with identical labels collapse into one entry, so size() counts distinct label sets.
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::string rest = line.substr(name.size());
    // A prefix match is not enough: "tqs_backends_total" would also accept a longer metric name
    // that begins the same way. The name has ended only if a "{" or a space follows.
    if (rest.empty() || (rest[0] != '{' && rest[0] != ' ')) continue;
    // Label values may hold spaces, so the split is at the last one: {state="idle in transaction"}
    // 3 gives the key {state="idle in transaction"} and the value 3. This relies on samples
    // without a trailing timestamp. strtod also reads NaN, which the check of a never analysed
    // table needs.
    size_t sp = rest.rfind(' ');
    out[rest.substr(0, sp)] = std::strtod(rest.c_str() + sp + 1, nullptr);
  }
  return out;
}

// Returns the first series, in the order of the label text, whose labels contain `label`; the
// empty default matches the first series there is. Several labels can be given in one string if
// they are adjacent and in the exposed order.
double One(const std::string& text, const std::string& name, const std::string& label = "") {
  for (const auto& [labels, v] : Series(text, name)) {
    if (labels.find(label) != std::string::npos) return v;
  }
  ADD_FAILURE() << "no " << name << " with " << label << " in\n" << text;
  // The failure above does not stop the test, so a value has to come back. It differs from the -1
  // and 0 that many checks expect, so a missing series cannot pass for one of them.
  return -12345;
}

// The exporter's own server goes first, ahead of the ones IterateServer yields, so that the loops
// below cover the DSN's database as well as the discovered ones.
std::vector<std::shared_ptr<metrics::sqlexporter::Server>> Servers(
    const metrics::sqlexporter::Exporter& e) {
  auto all = e.IterateServer();
  all.insert(all.begin(), e.server());
  return all;
}

// Every installed definition of every server ran without error.
void ExpectNoQueryErrors(const metrics::sqlexporter::Exporter& e) {
  // Three places are checked because they record different things: the server's own error, the
  // error count of each query, and the error held by each collector. The messages name the server
  // and query, as one exporter may serve several databases.
  for (const auto& s : Servers(e)) {
    EXPECT_EQ(s->Error(), nullptr) << s->Name() << ": " << ErrorText(s->Error());
    for (const auto& [q, n] : s->Stats().error) EXPECT_EQ(n, 0) << s->Name() << " " << q;
    for (const auto& c : s->Collectors()) {
      EXPECT_EQ(c->Error(), nullptr)
          << s->Name() << " " << c->query().name << ": " << ErrorText(c->Error());
    }
  }
}

// promtool reads the exposition; its only findings are the naming lint on
// metric names that the definitions fix (dashboards read them as they are).
void ExpectPromtoolParses(const std::string& exposition) {
  auto result = testing::PromtoolCheckMetrics(exposition);
  if (result.status == 0) return;
  // Status 3 is promtool's code for lint findings on text it could parse; another non-zero status
  // means the check itself failed. ASSERT returns from this helper only, so the calling test goes
  // on.
  ASSERT_EQ(result.status, 3) << result.output;
  EXPECT_THAT(testing::FindingsBeyondNaming(result), ::testing::IsEmpty()) << result.output;
}

// Queries that ran (not skipped by a predicate) on the server of `datname`.
std::set<std::string> RanOn(const metrics::sqlexporter::Exporter& e, const std::string& datname) {
  std::set<std::string> out;
  for (const auto& s : Servers(e)) {
    if (s->Database() != datname) continue;
    // A copy, and not const: operator[] below adds a zero entry for a query that has no skip or
    // error count, without touching the server's statistics.
    auto st = s->Stats();
    for (const auto& [q, n] : st.total) {
      // `total` counts skipped runs too, so total > 0 alone does not show that a query ran. One
      // skip or error is enough to leave the query out, even if other runs succeeded.
      if (n > 0 && st.predicate_skip[q] == 0 && st.error[q] == 0) out.insert(q);
    }
  }
  return out;
}

// One cluster serves all tests of this fixture, since starting a server is slow. What a test
// leaves in the database is seen by the tests after it, so rows or slots that would change another
// test's figures have to be removed at its end.
class StandardSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new testing::PostgresCluster(
        testing::MimicClusterOptions({"vtl_stat_monitor", "pg_stat_statements"}));
    // Order matters: the schema must exist before the extensions are created in it, and the
    // fixture row goes in last. work_mem is set on the role because a role setting takes effect at
    // login, so each exporter connection made later reports it as changed. The five-minute-old
    // bucket gives the latency query a row that it must ignore.
    metrics::sqlexporter::RunSQL(Superuser(*cluster_, "sentrel_test"),
                                 "ALTER ROLE sentrel_test SET work_mem = '8MB';"
                                 "CREATE EXTENSION pg_stat_statements;"
                                 "CREATE SCHEMA vtl_internals AUTHORIZATION sentrel_test;"
                                 "CREATE EXTENSION vtl_wait_states SCHEMA vtl_internals;"
                                 "CREATE EXTENSION vtl_stat_monitor SCHEMA vtl_internals;"
                                 // A bucket that started before the last minute.
                                 "INSERT INTO vtl_internals.vtl_stat_monitor_fixture "
                                 "(bucket, bucket_start_time, queryid, max_exec_time) "
                                 "VALUES (1, now() - interval '5 minutes', 7, 3)");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static testing::PostgresCluster* cluster_;
};
testing::PostgresCluster* StandardSetTest::cluster_ = nullptr;

TEST_F(StandardSetTest, EveryInstalledCollectorRunsWithSoundValues) {
  auto e = Build(cluster_->dsn(), ReadConfig(kExporterConfigPath), true);
  ASSERT_NE(e, nullptr);
  Expose(e);  // the first scrape finds the other databases
  std::string text = Expose(e);
  ExpectPromtoolParses(text);
  ExpectNoQueryErrors(*e);
  for (const auto& [labels, v] : Series(text, "pg_exporter_query_scrape_error_count")) {
    EXPECT_EQ(v, 0) << labels;
  }

  // Version gates on 15.
  EXPECT_EQ(Series(text, "tqs_pg_stat_bgwriter_buffers_alloc").size(), 1u);
  EXPECT_THAT(text, Not(HasSubstr("tqs_pg_stat_checkpointer_")));
  EXPECT_THAT(text, Not(HasSubstr("tqs_pg_stat_bgwriter_17_")));
  // The gate is checked through the reason as well as the missing output, since a query that
  // failed would also leave no series. 170000 is the server version number of PostgreSQL 17.0; a
  // 15 server reports 15xxxx and falls below it.
  for (const char* q : {"tqs_pg_stat_bgwriter_17", "tqs_pg_stat_checkpointer"}) {
    auto c = e->server()->Compatible(*e->queries().at(q));
    EXPECT_FALSE(c.ok) << q;
    EXPECT_THAT(c.reason, HasSubstr("170000")) << q;
  }
  EXPECT_TRUE(e->server()->Compatible(*e->queries().at("tqs_pg_stat_database_session")).ok);

  // Backends: every state has a row; states nobody is in have total 0.
  auto backends = Series(text, "tqs_backends_total");
  for (const char* state :
       {"active", "idle", "idle in transaction", "idle in transaction (aborted)",
        "fastpath function call", "disabled"}) {
    int rows = 0;
    for (const auto& [labels, v] : backends) {
      // The closing quote is part of the match, so "idle" does not also count the rows of "idle in
      // transaction".
      if (labels.find(fmt::format("state=\"{}\"", state)) != std::string::npos) ++rows;
    }
    EXPECT_GE(rows, 1) << state;
  }
  EXPECT_EQ(One(text, "tqs_backends_total", "state=\"fastpath function call\""), 0);
  EXPECT_EQ(One(text, "tqs_backends_total", "state=\"disabled\""), 0);

  // Settings: the two fixed ones, always, and changed ones unless they come
  // from postgresql.conf (max_connections 200 and fsync off do).
  EXPECT_EQ(One(text, "tqs_pg_settings_setting", "name=\"max_connections\""), 200);
  EXPECT_EQ(One(text, "tqs_pg_settings_setting", "name=\"archive_timeout\""), 0);
  // pg_settings gives work_mem in kB: 8MB is 8 * 1024 = 8192.
  EXPECT_EQ(One(text, "tqs_pg_settings_setting", "name=\"work_mem\""), 8192);  // the role's
  // count() compares the whole label text, unlike One, which looks for a part of it.
  EXPECT_EQ(Series(text, "tqs_pg_settings_setting").count("{name=\"fsync\"}"), 0u)
      << "set in postgresql.conf";

  // No archiving on the test cluster: every time is -1.
  for (const char* col : {"last_archived_time", "last_failed_time", "seconds_since_last_archival",
                          "last_archived_wal_start_lsn"}) {
    EXPECT_EQ(One(text, std::string("tqs_pg_stat_archiver_") + col), -1) << col;
  }

  // Wraparound percentages from the same ages.
  auto ages = QueryColumn(
      cluster_->dsn(),
      "SELECT round(max(age(datfrozenxid)) * 100.0 / 2146483648)::text || ' ' || "
      "round(max(age(datfrozenxid)) * 100.0 / current_setting('autovacuum_freeze_max_age')::int8)"
      " FROM pg_database");
  // QueryColumn returns one column, so both percentages travel as one text split by a space. Ages
  // move on between the scrape and this query, but rounding to whole percents absorbs that: an age
  // of 1000 against a freeze limit of 200000000 is 0.0005 percent, hence 0 on both sides.
  std::istringstream ages_in(ages.at(0));
  double hard, freeze;
  ages_in >> hard >> freeze;
  EXPECT_EQ(One(text, "tqs_xid_wraparound_pct_hardlimit"), hard);
  EXPECT_EQ(One(text, "tqs_xid_wraparound_pct_freeze_max"), freeze);

  // Collection off: the wait-states collector is skipped, the extension
  // reported disabled; the others enabled.
  EXPECT_EQ(One(text, "tqs_pg_extension_enabled", "name=\"vtl_wait_states\""), 0);
  EXPECT_EQ(One(text, "tqs_pg_extension_enabled", "name=\"plpgsql\""), 1);
  EXPECT_THAT(text, Not(HasSubstr("tqs_vws_wait_time")));
  // Equal counts mean that every counted run was skipped by the predicate, so the missing series
  // above is not the result of a failed query. at() throws if the query has no entry.
  EXPECT_EQ(e->server()->Stats().predicate_skip.at("tqs_vws"),
            e->server()->Stats().total.at("tqs_vws"));
  EXPECT_EQ(One(text, "tqs_vws_disk_usage_size_bytes"), 4096);

  // Statement counts with pg_stat_statements preloaded; no latency without a
  // bucket of the last minute.
  EXPECT_GT(One(text, "tqs_query_count_total"), 0);
  EXPECT_THAT(text, Not(HasSubstr("tqs_query_latency_p_50")));
  // Separates "no rows" from "query failed": the old bucket from the suite's set-up yields an
  // empty result, not an error.
  EXPECT_EQ(e->server()->Stats().error.at("tqs_query_latency"), 0);

  // A primary: receiver status with empty texts, replication zeros.
  EXPECT_EQ(
      One(text, "tqs_wal_receiver_status_state", "application_name=\"\",status=\"\",usename=\"\""),
      1);
  EXPECT_EQ(One(text, "tqs_pg_replication_in_recovery"), 0);

  // Per-database collectors run once per database, cluster ones once.
  EXPECT_EQ(Series(text, "tqs_pg_stat_user_tables_summary_seq_scan").size(), 2u);
  EXPECT_EQ(Series(text, "tqs_pg_postmaster_start_time").size(), 1u);
  // The DSN names sentrel_test, so "postgres" is reached through discovery alone. A per-database
  // query must run there too, while a cluster-wide one must not, or its figures would be exposed
  // once per database.
  EXPECT_TRUE(RanOn(*e, "postgres").contains("tqs_pg_statio_user_tables_summary"));
  EXPECT_FALSE(RanOn(*e, "postgres").contains("tqs_pg_database"));
  e->Close();
}

TEST_F(StandardSetTest, LatencyOfTheLatestRecentBucket) {
  // Bucket 3 is the latest and lies within the last minute; bucket 2 is just too old. Its value of
  // 1000 is far off so that mixing it in would show: the median of 10, 20, 30 and 1000 would be
  // 25, not 20.
  metrics::sqlexporter::RunSQL(
      Superuser(*cluster_, "sentrel_test"),
      "INSERT INTO vtl_internals.vtl_stat_monitor_fixture "
      "(bucket, bucket_start_time, queryid, max_exec_time) VALUES "
      "(2, now() - interval '90 seconds', 1, 1000), "
      "(3, now() - interval '10 seconds', 1, 10), (3, now() - interval '10 seconds', 2, 20),"
      "(3, now() - interval '10 seconds', 3, 30)");
  auto e = Build(cluster_->dsn(), ReadConfig(kExporterConfigPath), false);
  ASSERT_NE(e, nullptr);
  std::string text = Expose(e);
  ExpectNoQueryErrors(*e);
  EXPECT_EQ(One(text, "tqs_query_latency_p_50"), 20);
  // Interpolated percentile of 10, 20, 30: position 0.9 * (3 - 1) = 1.8, so 20 + 0.8 * 10 = 28.
  EXPECT_DOUBLE_EQ(One(text, "tqs_query_latency_p_90"), 28);
  // Takes the shared table back to bucket 1, because another test of this fixture expects no
  // latency series at all.
  metrics::sqlexporter::RunSQL(
      Superuser(*cluster_, "sentrel_test"),
      "DELETE FROM vtl_internals.vtl_stat_monitor_fixture WHERE bucket > 1");
  e->Close();
}

TEST_F(StandardSetTest, AHostileSearchPathChangesNothing) {
  // PostgreSQL searches pg_catalog first unless search_path lists it. Naming it after `shadow`
  // therefore lets shadow.now() and shadow.= win over the built-in ones for unqualified use.
  // work_mem matches the setting of the ordinary role, so that the settings series of both roles
  // can be compared for equality.
  metrics::sqlexporter::RunSQL(
      Superuser(*cluster_, "sentrel_test"),
      "CREATE ROLE hostile LOGIN PASSWORD 'hostile-pw' IN ROLE pg_monitor;"
      "CREATE SCHEMA shadow AUTHORIZATION hostile;"
      "CREATE FUNCTION shadow.now() RETURNS timestamptz LANGUAGE sql "
      "AS $$ SELECT '2000-01-01 00:00:00+00'::timestamptz $$;"
      "CREATE FUNCTION shadow.always(text, text) RETURNS boolean LANGUAGE sql AS $$ SELECT true $$;"
      "CREATE OPERATOR shadow.= (LEFTARG = text, RIGHTARG = text, FUNCTION = shadow.always);"
      "ALTER ROLE hostile SET search_path = shadow, pg_catalog;"
      "ALTER ROLE hostile SET work_mem = '8MB';"
      "GRANT CONNECT ON DATABASE sentrel_test TO hostile;"
      "GRANT USAGE ON SCHEMA vtl_internals TO hostile;"
      "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA vtl_internals TO hostile;");
  // The shadow really answers for unqualified names.
  std::string hostile_dsn = cluster_->dsn();
  // Swaps "user:password" in front of the "@". The colon in the search text keeps it from matching
  // the database name, which is followed by "?".
  hostile_dsn.replace(hostile_dsn.find("sentrel_test:"),
                      hostile_dsn.find('@') - hostile_dsn.find("sentrel_test:"),
                      "hostile:hostile-pw");
  // A control for the rest of the test: if the role's search_path were not in force, the
  // comparisons below would pass without proving anything.
  EXPECT_EQ(
      QueryColumn(hostile_dsn, "SELECT extract(year FROM now())::text || ' ' || ('a' = 'b')::text"),
      std::vector<std::string>{"2000 true"});

  // Without discovery only the DSN's database is scraped, so a single exposition is enough. If the
  // exporter could not be built, the text is empty and Build has already recorded the failure.
  auto scrape = [](const std::string& dsn) {
    auto e = Build(dsn, ReadConfig(kExporterConfigPath), false);
    std::string text = e ? Expose(e) : "";
    if (e) ExpectNoQueryErrors(*e);
    if (e) e->Close();
    return text;
  };
  std::string plain = scrape(cluster_->dsn());
  std::string hostile = scrape(hostile_dsn);
  // Labels and values are compared exactly, so this list is limited to figures expected to be the
  // same in two scrapes taken one after the other. Clock readings and backend counts are checked
  // separately below.
  for (const char* name : {"tqs_pg_extension_enabled", "tqs_pg_settings_setting",
                           "tqs_pg_stat_archiver_last_archived_time", "tqs_connections_max",
                           "tqs_pg_version_num", "tqs_commit_timestamp_last_age_seconds",
                           "tqs_wal_receiver_status_state", "tqs_pg_replication_in_recovery"}) {
    EXPECT_EQ(Series(hostile, name), Series(plain, name)) << name;
  }
  // shadow.= is true for any two texts, so a state comparison that resolved to it could count
  // backends under states that nobody is in.
  for (const char* state : {"fastpath function call", "disabled"}) {
    std::string label = fmt::format("state=\"{}\"", state);
    EXPECT_EQ(One(hostile, "tqs_backends_total", label), 0) << state;
  }
  // Only the number of series is compared, as the counts themselves may change between the
  // scrapes.
  EXPECT_EQ(Series(hostile, "tqs_backends_total").size(),
            Series(plain, "tqs_backends_total").size());
  // Times come from the real clock, not the shadow's year 2000.
  EXPECT_GT(One(hostile, "tqs_clock_time_now"), 1.6e9);
  EXPECT_GT(One(hostile, "tqs_pg_postmaster_start_time"), 1.6e9);
  // Both signs are covered. A year-2000 "now" minus a real checkpoint time is negative; a real
  // "now" minus a year-2000 time is far above 1e8 seconds, which is a little over three years.
  EXPECT_GE(One(hostile, "tqs_pg_control_checkpoint_time_since_last_checkpoint_seconds"), 0);
  EXPECT_LT(One(hostile, "tqs_pg_control_checkpoint_time_since_last_checkpoint_seconds"), 1e8);
}

TEST_F(StandardSetTest, ReplicationSlotLags) {
  std::string admin = Superuser(*cluster_, "sentrel_test");
  // The second argument reserves WAL at once, so restart_lsn is set from the start and not null.
  // Nobody reads from the slot, so it stays there while filling the table moves the current
  // position on.
  metrics::sqlexporter::RunSQL(
      admin,
      "SELECT pg_create_physical_replication_slot('lag_slot', true);"
      "CREATE TABLE wal_filler AS SELECT g FROM generate_series(1, 20000) g;"
      "DROP TABLE wal_filler;");
  auto lag = [&] {
    return std::stod(QueryColumn(admin,
                                 "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn)::text "
                                 "FROM pg_replication_slots WHERE slot_name = 'lag_slot'")
                         .at(0));
  };
  // The lag can only grow while the slot is idle, so readings before and after the scrape bracket
  // the exported value without the need for a quiet server.
  double before = lag();
  auto e = Build(cluster_->dsn(), ReadConfig(kExporterConfigPath), false);
  ASSERT_NE(e, nullptr);
  std::string text = Expose(e);
  double after = lag();
  double got =
      One(text, "tqs_pg_replication_slots_restart_lsn_lag_bytes", "slot_name=\"lag_slot\"");
  // Shows that the filler really wrote WAL; with a lag near zero the bracket would say little.
  EXPECT_GT(before, 100000);
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
  EXPECT_EQ(One(text, "tqs_pg_replication_slots_active", "slot_name=\"lag_slot\""), 0);
  // A physical slot has no confirmed flush position, and the null is exposed as 0. The labels are
  // adjacent and in exposed order, so one string matches both.
  EXPECT_EQ(One(text, "tqs_pg_replication_slots_confirmed_flush_lsn_lag_bytes",
                "slot_persistence=\"permanent\",slot_type=\"physical\""),
            0);
  e->Close();
  // An abandoned slot would make the shared server keep its WAL and would appear in the scrapes of
  // later tests.
  metrics::sqlexporter::RunSQL(admin, "SELECT pg_drop_replication_slot('lag_slot')");
}

TEST(StandbyTest, ReplicationFiguresOfAStandby) {
  testing::PostgresCluster primary;
  testing::PostgresCluster::Options o;
  // The standby is given a pointer to the primary, so the primary is declared first; locals are
  // destroyed in reverse order, which takes the standby down before it.
  o.standby_of = &primary;
  testing::PostgresCluster standby(o);
  auto e = Build(standby.dsn(), ReadConfig(kExporterConfigPath), false);
  ASSERT_NE(e, nullptr);
  std::string text = Expose(e);
  ExpectNoQueryErrors(*e);
  EXPECT_EQ(One(text, "tqs_pg_replication_in_recovery"), 1);
  EXPECT_GE(One(text, "tqs_pg_replication_flush_to_replay_lag_bytes"), 0);
  // The WAL insert position cannot be read during recovery. The collector has to report 0 here and
  // not fail, while the flush position remains available.
  EXPECT_EQ(One(text, "tqs_xlog_insert_lsn"), 0);
  EXPECT_GT(One(text, "tqs_xlog_flush_lsn"), 0);
  // The receiver's user and application name, from its connection string.
  auto conninfo =
      QueryColumn(Superuser(standby, "postgres"), "SELECT conninfo FROM pg_stat_wal_receiver");
  ASSERT_EQ(conninfo.size(), 1u);
  EXPECT_THAT(conninfo[0], HasSubstr("user=postgres"));
  auto status = Series(text, "tqs_wal_receiver_status_state");
  // Fatal, because the checks below dereference begin().
  ASSERT_EQ(status.size(), 1u);
  EXPECT_THAT(status.begin()->first, HasSubstr("usename=\"postgres\""));
  EXPECT_THAT(status.begin()->first, HasSubstr("status=\"streaming\""));
  EXPECT_THAT(status.begin()->first, Not(HasSubstr("application_name=\"\"")));
  // Primary-only collectors stay away from the standby.
  EXPECT_THAT(text, Not(HasSubstr("tqs_xid_wraparound_")));
  EXPECT_THAT(text, Not(HasSubstr("tqs_pg_stat_archiver_")));
  e->Close();
}

// Query names, not metric names: a metric adds its column, as in "tqs_omra_version" and
// "tqs_omra_version_num". The test compares this list for equality with what ran, so a new query
// with this prefix that runs on 6.1.0 has to be added here, and one that is skipped or fails
// breaks the test.
const std::vector<std::string> kOmraQueries = {
    "tqs_omra_global_locking", "tqs_omra_node_slotmeta",
    "tqs_omra_node_slots",     "tqs_omra_node_slots_state",
    "tqs_omra_raft",           "tqs_omra_raft_follower_summary",
    "tqs_omra_raft_leader",    "tqs_omra_raft_summary",
    "tqs_omra_receiver_info",  "tqs_omra_receiver_summary",
    "tqs_omra_rep_lag",        "tqs_omra_rep_slot_stats",
    "tqs_omra_rep_status",     "tqs_omra_routing_candidate",
    "tqs_omra_routing_read",   "tqs_omra_routing_write",
    "tqs_omra_version",        "tqs_omra_worker_state",
    "tqs_omra_worker_summary", "tqs_omra_worker_wait_event",
    "tqs_omra_write_lead",     "tqs_omra_writer_command_progress",
    "tqs_omra_writer_summary",
};

// Other queries run in the same databases, so the prefix filter is needed before the sets can be
// compared or tested for emptiness.
std::set<std::string> OmraOnly(const std::set<std::string>& ran) {
  std::set<std::string> out;
  for (const auto& q : ran) {
    if (q.starts_with("tqs_omra_")) out.insert(q);
  }
  return out;
}

TEST(OmraTest, CollectorsRunInOmradbByExtensionVersion) {
  testing::PostgresCluster cluster(testing::MimicClusterOptions());
  metrics::sqlexporter::RunSQL(Superuser(cluster, "postgres"),
                               "CREATE DATABASE omradb OWNER sentrel_test");
  std::string omradb = Superuser(cluster, "omradb");
  // Each row feeds a check below. The lock was requested 30 seconds ago and has a null grant time,
  // so one age is at least 30 and the other is -1; there is no DML lock, so that type reports -1
  // as well. The write leader is n1, which leaves 0 for n2.
  metrics::sqlexporter::RunSQL(
      omradb,
      "CREATE EXTENSION omra VERSION '6.1.0';"
      "INSERT INTO omra.stat_raft_state (group_name, raft_state, leader_name, is_voting,"
      " nnodes) VALUES ('g1', 'RAFT_LEADER', 'n1', true, 3);"
      "INSERT INTO omra.stat_routing_state VALUES ('g1', 'n1', '{n1}', '{n1,n2}', '{n1,n2}');"
      "INSERT INTO omra.global_locks VALUES ('GLOBAL_LOCK_DDL', now() - interval '30 s',"
      " NULL, false);"
      "INSERT INTO omra.stat_writer (sub_name, writer_nr, pid, state, remote_xid, nxacts,"
      " command_tag) VALUES ('s1', 1, 42, 'running', '77', 5, 'INSERT');");
  {
    // Whatever database the DSN names, they run in omradb only.
    auto e = Build(cluster.dsn(), ReadConfig(kExporterConfigPath), true);
    ASSERT_NE(e, nullptr);
    // The DSN names sentrel_test; omradb is found during this first scrape, and the second one
    // exposes its series.
    Expose(e);
    std::string text = Expose(e);
    ExpectNoQueryErrors(*e);
    auto ran = OmraOnly(RanOn(*e, "omradb"));
    EXPECT_EQ(ran, std::set<std::string>(kOmraQueries.begin(), kOmraQueries.end()));
    EXPECT_TRUE(OmraOnly(RanOn(*e, "sentrel_test")).empty());
    EXPECT_TRUE(OmraOnly(RanOn(*e, "postgres")).empty());
    // major * 10000 + minor * 100 + patch: 6.1.0 is 60100, and 5.4.0 further down is 50400.
    EXPECT_EQ(One(text, "tqs_omra_version_num"), 60100);
    EXPECT_EQ(One(text, "tqs_omra_raft_status", "raft_status=\"RAFT_LEADER\""), 1);
    EXPECT_EQ(One(text, "tqs_omra_raft_status", "raft_status=\"RAFT_FOLLOWER\""), 0);
    EXPECT_EQ(One(text, "tqs_omra_routing_write_lead", "node_name=\"n2\""), 0);
    EXPECT_EQ(One(text, "tqs_omra_routing_write_lead", "node_name=\"n1\""), 1);
    EXPECT_EQ(One(text, "tqs_omra_global_locking_since_local_granted_s", "lock_type=\"DDL\""), -1);
    EXPECT_GE(One(text, "tqs_omra_global_locking_since_locally_requested_s", "lock_type=\"DDL\""),
              30);
    EXPECT_EQ(One(text, "tqs_omra_global_locking_since_locally_requested_s", "lock_type=\"DML\""),
              -1);
    EXPECT_EQ(One(text, "tqs_omra_writer_summary_remote_xid", "sub_name=\"s1\""), 77);
    EXPECT_EQ(One(text, "tqs_omra_writer_command_progress_phase_num", "command_tag=\"INSERT\""),
              -1);
    e->Close();
  }
  // Drops the extension and creates it anew at the lower version. The block above has closed its
  // exporter, and the next one builds a fresh exporter that sees 5.4.0 from its first scrape.
  metrics::sqlexporter::RunSQL(omradb,
                               "DROP EXTENSION omra; CREATE EXTENSION omra VERSION '5.4.0'");
  {
    auto e = Build(cluster.dsn(), ReadConfig(kExporterConfigPath), true);
    ASSERT_NE(e, nullptr);
    Expose(e);
    std::string text = Expose(e);
    ExpectNoQueryErrors(*e);
    // On 5.4.0 the version query alone may run. The others have to be left out by their version
    // condition, since ExpectNoQueryErrors has ruled out failures.
    EXPECT_EQ(OmraOnly(RanOn(*e, "omradb")), std::set<std::string>{"tqs_omra_version"});
    EXPECT_EQ(One(text, "tqs_omra_version_num"), 50400);
    e->Close();
  }
}

TEST(MnexTest, KnowledgeBaseStatsFromVersion53) {
  testing::PostgresCluster cluster(testing::MimicClusterOptions());
  std::string admin = Superuser(cluster, "sentrel_test");
  // The row goes in while the extension is still at 5.2.0, so the first scrape finds no series
  // because of the version and not for lack of data. The update keeps the row for the second
  // scrape.
  metrics::sqlexporter::RunSQL(admin,
                               "CREATE EXTENSION mnex VERSION '5.2.0';"
                               "INSERT INTO mnex.pipeline_metrics_fixture VALUES ('kb1', 'app', "
                               "'Background', 'HasErrors', 10, 8, 2, NULL)");
  // Builds a new exporter on each call, so the second scrape cannot depend on what the first one
  // learned about the extension's version.
  auto scrape = [&] {
    auto e = Build(cluster.dsn(), ReadConfig(kExporterConfigPath), false);
    std::string text = e ? Expose(e) : "";
    if (e) ExpectNoQueryErrors(*e);
    if (e) e->Close();
    return text;
  };
  EXPECT_THAT(scrape(), Not(HasSubstr("tqs_mnex_knowledge_base_stats_")));
  metrics::sqlexporter::RunSQL(admin, "ALTER EXTENSION mnex UPDATE TO '5.3.0'");
  std::string text = scrape();
  const std::string kb = "pipeline_name=\"kb1\"";
  // The exporter turns the fixture's texts into numbers: 'Background' becomes 1 and 'HasErrors'
  // becomes 6. The null timestamp becomes -1.
  EXPECT_EQ(One(text, "tqs_mnex_knowledge_base_stats_auto_process_mode", kb), 1);
  EXPECT_EQ(One(text, "tqs_mnex_knowledge_base_stats_processing_status", kb), 6);
  EXPECT_EQ(One(text, "tqs_mnex_knowledge_base_stats_records_total", kb), 10);
  EXPECT_EQ(One(text, "tqs_mnex_knowledge_base_stats_unprocessed_table_rows_total", kb), 2);
  EXPECT_EQ(One(text, "tqs_mnex_knowledge_base_stats_collected_at", kb), -1);
}

TEST(AnalyticsTest, TableStatisticsBySetting) {
  testing::PostgresCluster cluster(testing::MimicClusterOptions());
  std::string admin = Superuser(cluster, "sentrel_test");
  // The tables cover one case each: an frov partition, a plain table with an index, a heap
  // partition and a table without statistics. The GRANT comes last because it applies only to
  // tables that exist when it runs.
  metrics::sqlexporter::RunSQL(
      admin,
      "CREATE EXTENSION frov;"
      "CREATE TABLE public.events (id int) PARTITION BY RANGE (id);"
      "CREATE TABLE public.events_1 PARTITION OF public.events FOR VALUES FROM (0) TO (10) "
      "USING frov;"
      "INSERT INTO frov.analytics_fixture VALUES ('public.events_1', 'parquet', 100, 300, "
      "'enabled', 5);"
      "INSERT INTO frov.tiered_fixture VALUES ('public.events_1', 11, 22);"
      "CREATE TABLE public.orders (id int PRIMARY KEY);"
      "INSERT INTO public.orders SELECT generate_series(1, 1000); ANALYZE public.orders;"
      "CREATE TABLE public.logs (id int) PARTITION BY RANGE (id);"
      "CREATE TABLE public.logs_1 PARTITION OF public.logs FOR VALUES FROM (0) TO (10);"
      "CREATE TABLE public.never_analysed (id int);"
      "GRANT SELECT ON ALL TABLES IN SCHEMA public TO sentrel_test;");
  struct Case {
    std::string query;  // DSN parameters
    bool heap;
  };
  // The values are percent-encoded for the URL: "-c%20name%3Dvalue" is the server option "-c
  // name=value". The first case leaves the setting at its default, which has to act like "frov".
  const Case cases[] = {
      {"", false},
      {"&options=-c%20vtl.collect_table_statistics%3Dfrov", false},
      {"&options=-c%20vtl.collect_table_statistics%3Dall", true},
      {"&options=-c%20vtl.collect_table_statistics%3Dnone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // True for the empty query as well, since the default collects frov tables too.
    bool frov = c.query.find("none") == std::string::npos;
    auto e = Build(RoleDsn(cluster, "sentrel_test", c.query),
                   ReadConfig(kAnalyticsTablesConfigPath), false);
    ASSERT_NE(e, nullptr);
    std::string text = Expose(e);
    ExpectNoQueryErrors(*e);
    auto rows = Series(text, "table_statistics_frov_num_rows");
    auto heap = Series(text, "table_statistics_heap_est_heap_size_bytes");
    if (!frov) {
      EXPECT_TRUE(rows.empty());
      EXPECT_TRUE(heap.empty());
      e->Close();
      continue;
    }
    // For a partition, table_name is the parent and partition_table_name the leaf. The labels
    // follow the exposed alphabetical order without gaps, because One looks for the string as a
    // whole.
    const std::string leaf =
        "database=\"sentrel_test\",frov_format=\"parquet\",partition_schema_name=\"public\","
        "partition_table_name=\"events_1\",schema_name=\"public\",table_name=\"events\"";
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(One(text, "table_statistics_frov_num_rows", leaf), 5);
    EXPECT_EQ(One(text, "table_statistics_frov_object_storage_total_size_bytes", leaf), 300);
    EXPECT_EQ(One(text, "table_statistics_frov_replication_status", leaf), 1);
    EXPECT_EQ(One(text, "table_statistics_tiered_untiered_size_bytes", "table_name=\"events_1\""),
              22);
    if (!c.heap) {
      EXPECT_TRUE(heap.empty());
    } else {
      std::set<std::string> tables;
      for (const auto& [labels, v] : heap) tables.insert(labels);
      // The partitioned parents are not counted, as they hold no rows of their own, and events_1
      // is left out because it uses frov.
      EXPECT_EQ(tables.size(), 3u) << text;  // orders, logs_1, never_analysed
      EXPECT_EQ(One(text, "table_statistics_heap_est_num_rows", "table_name=\"orders\""), 1000);
      // The total is strictly larger because the primary key of orders adds an index to the heap.
      EXPECT_GT(One(text, "table_statistics_heap_est_total_size_bytes", "table_name=\"orders\""),
                One(text, "table_statistics_heap_est_heap_size_bytes", "table_name=\"orders\""));
      EXPECT_THAT(text, HasSubstr("partition_table_name=\"logs_1\",schema_name=\"public\","
                                  "table_name=\"logs\""));
      EXPECT_THAT(text, Not(HasSubstr("analytics_fixture")));
      // Never analysed: no estimate.
      EXPECT_TRUE(std::isnan(
          One(text, "table_statistics_heap_est_num_rows", "table_name=\"never_analysed\"")));
    }
    e->Close();
  }
}

TEST(SelectExporterUserPgTest, RolesOverTheOwnerSocketAndScramOverTcp) {
  testing::PostgresCluster cluster;
  std::string admin = Superuser(cluster, "postgres");
  // Begins as a keyword/value DSN, while the checks below expect the URL form for a chosen role.
  // The choice therefore has to handle both notations.
  const std::string socket_dsn =
      fmt::format("host={} port={} user=sentrel_test dbname=sentrel_test sslmode=disable",
                  cluster.socket_dir(), cluster.port());
  // The empty application name keeps the one in the DSN, so the query shows what
  // SelectExporterUser appended.
  auto current_user = [](const std::string& dsn) {
    return QueryColumn(dsn, "SELECT current_user || ' ' || current_setting('application_name')",
                       "");
  };
  // No role yet: the base DSN.
  EXPECT_EQ(SelectExporterUser(Within(60s), socket_dsn), socket_dsn);

  // With only the second candidate present, the first one fails to log in and the search has to go
  // on to the next.
  metrics::sqlexporter::RunSQL(admin, "CREATE ROLE cnpg_metrics_exporter LOGIN");
  std::string got = SelectExporterUser(Within(60s), socket_dsn);
  EXPECT_THAT(got, HasSubstr("cnpg_metrics_exporter@"));
  EXPECT_TRUE(got.ends_with("&application_name=cnpg_metrics_exporter")) << got;

  // Now both candidates can log in, and the earlier one in metricsExporterRoles must win. The role
  // has a password, but the socket does not ask for it, and the resulting DSN must contain neither
  // the password nor an empty ":@" in its place.
  metrics::sqlexporter::RunSQL(admin,
                               "CREATE ROLE tqs_metrics_exporter LOGIN PASSWORD 'exporter-pw'");
  got = SelectExporterUser(Within(60s), socket_dsn);
  EXPECT_THAT(got, HasSubstr("tqs_metrics_exporter@"));
  EXPECT_THAT(got, Not(HasSubstr("exporter-pw")));
  EXPECT_THAT(got, Not(HasSubstr(":@")));
  EXPECT_TRUE(got.ends_with("&application_name=tqs_metrics_exporter")) << got;
  EXPECT_EQ(current_user(got),
            std::vector<std::string>{"tqs_metrics_exporter tqs_metrics_exporter"});

  // Over TCP the server asks these roles for a password: the base DSN, byte
  // for byte.
  EXPECT_EQ(SelectExporterUser(Within(60s), cluster.dsn()), cluster.dsn());
}

}  // namespace
}  // namespace sentrel::metrics::pgexporter
