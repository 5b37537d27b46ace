/*
 * Runs server scrapes against a real PostgreSQL and checks what a collector makes of them: cached
 * results, predicates, the time limit, value conversion and partly read results. A test builds a
 * server from a YAML text, scrapes it, then looks at the samples or exposition text, the
 * collector's state and the server's statistics. Cache ages follow a fake clock that moves when a
 * test advances it, while the SQL runs in real time. Collectors are fetched after a scrape,
 * because planning replaces the server's list of them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "metrics/sqlexporter/collector.h"
#include "metrics/sqlexporter/server.h"
#include "testing/fake_clock.h"
#include "testing/metrics/log_recorder.h"
#include "testing/metrics/pg_test_util.h"
#include "testing/postgres.h"

namespace sentrel::metrics::sqlexporter {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace prom = platform::prom;

class CollectorPgTest : public ::testing::Test {
 protected:
  // dsn_ is filled here and nowhere else, so MakeServer depends on this having run.
  void SetUp() override { SENTREL_REQUIRE_TEST_PG(dsn_); }

  // The server gets a bare pointer to clock_. As a fixture member the clock outlives a server held
  // by a test body. The connect limit is in milliseconds, so 10000 leaves a slow test database 10
  // s.
  std::shared_ptr<Server> MakeServer(const std::string& yaml, bool disable_cache = false) {
    return Server::NewServer(dsn_, {WithQueries(ParseConfig(yaml)), WithCachePolicy(disable_cache),
                                    WithServerConnectTimeout(10000), WithServerClock(&clock_)});
  }

  // One scrape; the samples by name and labels.
  std::vector<prom::CollectedMetric> Scrape(Server& s) {
    std::vector<prom::CollectedMetric> out;
    s.Collect(Context::Background(), [&](prom::CollectedMetric m) { out.push_back(std::move(m)); });
    return out;
  }

  // Uses EXPECT because ASSERT expands to a plain return, which a function with a result cannot
  // contain. A wrong count is therefore recorded and the test goes on, with the first collector
  // or, for an empty list, null.
  std::shared_ptr<Collector> Only(Server& s) {
    auto cs = s.Collectors();
    EXPECT_EQ(cs.size(), 1u);
    return cs.empty() ? nullptr : cs[0];
  }

  std::string dsn_;
  testing::FakeClock clock_;
};

TEST_F(CollectorPgTest, TTLReuseBetweenScrapeStarts) {
  // txid_current() gives a new number at every execution.
  const char* yaml = R"(
xid:
  ttl: 60
  query: SELECT pg_catalog.txid_current() AS v
  metrics:
    - v: {usage: GAUGE, description: a fresh number per execution}
)";
  auto s = MakeServer(yaml);
  std::vector<double> values;
  std::vector<bool> hits;
  for (int t = 0; t <= 75; t += 15) {
    auto samples = Scrape(*s);
    ASSERT_EQ(samples.size(), 1u) << "at " << t;
    values.push_back(samples[0].metric.value);
    hits.push_back(Only(*s)->CacheHit());
    // Advancing after the scrape makes the turn for t start at exactly t seconds, counted from the
    // first scrape. The result of the first turn is thus 15, 30, 45 and 60 s old in the next four,
    // and 75 s old in the last.
    clock_.Advance(std::chrono::seconds(15));
  }
  // Executions at 0 s and 75 s; an age of exactly 60 s is still valid.
  EXPECT_EQ(hits, (std::vector<bool>{false, true, true, true, true, false}));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(values[i], values[0]);
  EXPECT_NE(values[5], values[0]);
  ServerStats st = s->Stats();
  EXPECT_EQ(st.hit.at("xid"), 4);
  EXPECT_EQ(st.total.at("xid"), 6);
  // The clock has already moved on to 90 s, but the validity left is measured at the server's
  // latest scrape start, 75 s, so the full 60 s is expected.
  EXPECT_EQ(st.cache_ttl.at("xid"), 60);  // right after an execution

  // With the cache disabled every collection executes.
  auto uncached = MakeServer(yaml, /*disable_cache=*/true);
  // Transaction numbers are not negative, so the first one is sure to differ from -1; after that
  // each is compared with the one before.
  double last = -1;
  for (int i = 0; i < 3; ++i) {
    auto samples = Scrape(*uncached);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_FALSE(Only(*uncached)->CacheHit());
    EXPECT_NE(samples[0].metric.value, last);
    last = samples[0].metric.value;
  }
}

// On a machine that booted less than a query's time to live ago, the steady
// clock is still near its epoch: the first scrape must execute all the same.
TEST_F(CollectorPgTest, FirstScrapeExecutesSoonAfterTheClocksEpoch) {
  // The clock reads 30 s against a TTL of 3600 s. If an unset last scrape time, which equals the
  // epoch, were taken as real, the age would be 30 s and the empty cache would pass for a hit.
  // Declared before the server, the clock is also destroyed after it.
  testing::FakeClock just_booted(TimePoint() + std::chrono::seconds(30));
  auto s = Server::NewServer(dsn_, {WithQueries(ParseConfig(R"(
cached:
  ttl: 3600
  query: SELECT 7 AS v
  metrics:
    - v: {usage: GAUGE, description: seven}
)")),
                                    WithCachePolicy(false), WithServerConnectTimeout(10000),
                                    WithServerClock(&just_booted)});
  auto samples = Scrape(*s);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].metric.value, 7);
  EXPECT_FALSE(Only(*s)->CacheHit());
  just_booted.Advance(std::chrono::seconds(15));
  EXPECT_EQ(Scrape(*s).size(), 1u);
  EXPECT_TRUE(Only(*s)->CacheHit());
}

// Three outcomes are told apart. A single true runs the query; false, NULL or no row skips it
// without an error; a wrong type, a second row, a second column or an SQL failure stops it with an
// error that is counted in the statistics.
TEST_F(CollectorPgTest, Predicates) {
  struct Case {
    const char* predicate;
    const char* name;  // empty: unnamed
    bool runs;
    const char* error;  // part of the error, or empty
  } cases[] = {
      {"SELECT true", "", true, ""},
      {"SELECT NULL::bool", "", false, ""},
      {"SELECT false", "p", false, ""},
      {"SELECT true WHERE false", "none", false, ""},
      {"SELECT 1", "int", false,
       "predicate query [int] for query [q] @ server [sentrel_test] failed because it returned a "
       "column of type INT4, expect bool. consider a cast(colname as boolean)"},
      {"SELECT true FROM pg_catalog.generate_series(1, 2)", "two", false,
       "failed because it returned more than one row"},
      {"SELECT true, true", "wide", false, "failed because it returned 2 columns, expected 1"},
      {"SELECT * FROM no_such_table", "missing", false, "failed: "},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for literal ones, so the YAML receives flow mappings; the
    // two plain pairs take the name and the predicate.
    std::string yaml = fmt::format(R"(
q:
  query: SELECT 1 AS v
  predicate_queries:
    - {{name: "{}", predicate_query: "{}"}}
  metrics:
    - v: {{usage: GAUGE, description: one}}
)",
                                   c.name, c.predicate);
    auto s = MakeServer(yaml);
    auto samples = Scrape(*s);
    auto col = Only(*s);
    ASSERT_TRUE(col);
    EXPECT_EQ(samples.size(), c.runs ? 1u : 0u) << c.predicate;
    std::string err = ErrorText(col->Error());
    if (*c.error) {
      EXPECT_THAT(err, HasSubstr(c.error)) << c.predicate;
      EXPECT_EQ(s->Stats().error.at("q"), 1);
    } else {
      EXPECT_EQ(err, "") << c.predicate;
      // A skip is reported under the predicate's name, or as "0" for an unnamed one. The NULL case
      // is the one that takes the second path.
      std::string want_skip = *c.name ? c.name : "0";
      EXPECT_EQ(col->PredicateSkip(), c.runs ? std::nullopt : std::optional(want_skip));
      EXPECT_EQ(s->Stats().predicate_skip.at("q"), c.runs ? 0 : 1) << c.predicate;
    }
  }
}

// The query sleeps 1 s against a limit of 0.5 s. The fake clock stands still throughout, so the
// limit has to work in real time, and the message is matched around the measured duration because
// that varies from run to run.
TEST_F(CollectorPgTest, TimeLimit) {
  auto s = MakeServer(R"(
slow:
  timeout: 0.5
  query: SELECT 1 AS v FROM pg_catalog.pg_sleep(1)
  metrics:
    - v: {usage: GAUGE, description: never}
)");
  auto samples = Scrape(*s);
  EXPECT_TRUE(samples.empty());
  std::string err = ErrorText(Only(*s)->Error());
  EXPECT_THAT(err, StartsWith("query [slow] timeout because duration "));
  EXPECT_THAT(err, HasSubstr(" exceed limit 500ms"));
  // The connection was cancelled and replaced: the server goes on.
  EXPECT_TRUE(s->UP());
  // The samples of this second scrape do not matter; it shows that the server can still be scraped
  // after a cancelled query.
  Scrape(*s);
  EXPECT_TRUE(s->UP());
}

// Each metric column takes its own path through the conversion: 12.5 times 0.001 gives 0.0125,
// while the timestamp and the boolean ignore their scales of 1000 and 10. Checking the exposition
// text covers the printed form of the numbers too.
TEST_F(CollectorPgTest, ValueConversions) {
  LogRecorder log;
  auto s = MakeServer(R"(
conv:
  query: |
    SELECT 'x' AS kind, NULL::int AS zero, NULL::int AS bad, NULL::int AS nan,
           12.5::numeric AS scaled, pg_catalog.to_timestamp(1700000000) AS ts,
           true AS flag
  metrics:
    - kind: {usage: LABEL}
    - zero: {usage: GAUGE, default: 0, description: default zero}
    - bad: {usage: GAUGE, default: none, description: default not a number}
    - nan: {usage: GAUGE, description: no default}
    - scaled: {usage: GAUGE, scale: 0.001, description: scaled}
    - ts: {usage: GAUGE, scale: 1000, description: unix seconds}
    - flag: {usage: GAUGE, scale: 10, description: a boolean}
)");
  std::string text = Expose(std::make_shared<ServerScrape>(s));
  EXPECT_THAT(text, HasSubstr("conv_zero{kind=\"x\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("conv_bad{kind=\"x\"} NaN\n"));
  EXPECT_THAT(text, HasSubstr("conv_nan{kind=\"x\"} NaN\n"));
  EXPECT_THAT(text, HasSubstr("conv_scaled{kind=\"x\"} 0.0125\n"));
  EXPECT_THAT(text, HasSubstr("conv_ts{kind=\"x\"} 1.7e+09\n"));
  EXPECT_THAT(text, HasSubstr("conv_flag{kind=\"x\"} 1\n"));
  EXPECT_EQ(log.Count(LogLevel::kWarn, "invalid column default: none"), 1);
  ExpectPromtoolClean(text);
}

// A label column absent from the result is no error: its value becomes the empty text, so the
// samples keep the full label set. In the text, gone stands before n because labels are sorted by
// name.
TEST_F(CollectorPgTest, MissingLabelColumn) {
  LogRecorder log;
  auto s = MakeServer(R"(
lbl:
  query: SELECT i::text AS n, i AS v FROM pg_catalog.generate_series(1, 3) i
  metrics:
    - n: {usage: LABEL}
    - gone: {usage: LABEL}
    - v: {usage: GAUGE, description: value}
)");
  std::string text = Expose(std::make_shared<ServerScrape>(s));
  EXPECT_EQ(log.Count(LogLevel::kWarn, "missing label lbl.gone"), 3);  // one per row
  EXPECT_THAT(text, HasSubstr("lbl_v{gone=\"\",n=\"1\"} 1\n"));
}

TEST_F(CollectorPgTest, ReadFailureKeepsEarlierRows) {
  // The cast fails on the third row only, while rows stream.
  auto s = MakeServer(R"(
rows:
  ttl: 60
  query: |
    SELECT i::text AS n, (CASE WHEN i = 3 THEN 'x' ELSE i::text END)::int AS v
    FROM pg_catalog.generate_series(1, 5) i
  metrics:
    - n: {usage: LABEL}
    - v: {usage: GAUGE, description: value}
)");
  auto samples = Scrape(*s);
  // Rows 1 and 2 had been read when row 3 raised the error, so their samples stay. The error ends
  // the statement, and rows 4 and 5 never arrive.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].metric.value, 1);
  EXPECT_EQ(samples[1].metric.value, 2);
  std::string err = ErrorText(Only(*s)->Error());
  EXPECT_THAT(err, HasSubstr("invalid input syntax for type integer"));
  // Sent and cached together with the error.
  clock_.Advance(std::chrono::seconds(1));
  // At an age of 1 s the failed result is well inside its TTL of 60 s, so the query is not sent
  // again. Samples and an error can stand side by side, which means that having samples does not
  // prove success.
  samples = Scrape(*s);
  EXPECT_EQ(samples.size(), 2u);
  EXPECT_TRUE(Only(*s)->CacheHit());
  EXPECT_NE(Only(*s)->Error(), nullptr);
}

}  // namespace
}  // namespace sentrel::metrics::sqlexporter
