// The push exposition of the on-premises metrics, as the provider assembles
// it: one query-driven exporter per node with the provider's options (its
// labels, the "sentrel" namespace, auto-discovery of every database of the
// instance), all in one aggregate in a registry, scraped as text. Three nodes
// on one cluster of their own with a fixed set of databases and definitions
// whose results do not depend on the server's activity, so the text is the
// same at every run; it is compared with testdata/push_exposition.txt, which
// holds it with the values that depend on time masked.
//
// The recorded text is the contract of the exposition: series, labels, help
// texts, types, the exporter's own metrics and their counts, cache hits on
// the second scrape. A change of the exporter, the aggregate or the registry
// that alters any of it fails here. After a deliberate change of the
// exposition, SENTREL_UPDATE_GOLDEN=1 writes the file anew.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "db/connect.h"
#include "metrics/collectoraggregate/aggregator.h"
#include "metrics/onprem/provider.h"
#include "metrics/pgexporter/pgexporter.h"
#include "platform/prom/registry.h"
#include "platform/prom/text_format.h"
#include "testing/postgres.h"

namespace sentrel::metrics::onprem {
namespace {

namespace prom = platform::prom;

// Every kind of column and placement rule the standard definitions use, on
// results that stay the same from run to run; like those, each names its
// database, so that the servers of one exporter give series of their own.
constexpr const char* kDefinitions = R"(
golden_db:
  desc: one row per database
  query: SELECT pg_catalog.current_database() AS datname, 1::int AS one, 2.5::float8 AS two, 'x' AS gone
  metrics:
    - datname: {usage: LABEL, description: database name}
    - one: {usage: GAUGE, description: always one}
    - two: {usage: COUNTER, rename: two_total, description: two and a half}
    - gone: {usage: DISCARD}
golden_rows:
  query: SELECT pg_catalog.current_database() AS datname, 'item' || i AS item, NULL::text AS nothing, i AS n, i * 10 AS ten FROM generate_series(1, 3) i
  metrics:
    - datname: {usage: LABEL, description: database name}
    - item: {usage: LABEL, description: item name}
    - nothing: {usage: LABEL, description: always NULL}
    - n: {usage: GAUGE, description: position}
    - ten: {usage: GAUGE, scale: "0.5", description: half of ten times the position}
golden_cached:
  ttl: 3600
  query: SELECT pg_catalog.current_database() AS datname, 7 AS seven
  metrics:
    - datname: {usage: LABEL, description: database name}
    - seven: {usage: GAUGE, description: served from the cache on the second scrape}
golden_predicate_true:
  predicate_queries:
    - name: always
      predicate_query: SELECT true
  query: SELECT pg_catalog.current_database() AS datname, 3 AS three
  metrics:
    - datname: {usage: LABEL, description: database name}
    - three: {usage: GAUGE, description: behind a true predicate}
golden_predicate_false:
  predicate_queries:
    - predicate_query: SELECT false
  query: SELECT pg_catalog.current_database() AS datname, 4 AS four
  metrics:
    - datname: {usage: LABEL, description: database name}
    - four: {usage: GAUGE, description: behind a false predicate}
golden_error:
  query: SELECT pg_catalog.current_database() AS datname, 1 / (SELECT count(*) - count(*) FROM pg_catalog.pg_database) AS boom
  metrics:
    - datname: {usage: LABEL, description: database name}
    - boom: {usage: GAUGE, description: division by zero}
golden_missing:
  query: SELECT pg_catalog.current_database() AS datname, 5 AS present
  metrics:
    - datname: {usage: LABEL, description: database name}
    - label_absent: {usage: LABEL, description: not in the result}
    - present: {usage: GAUGE, description: in the result}
    - absent: {usage: GAUGE, description: not in the result}
golden_bytes:
  query: SELECT pg_catalog.current_database() AS datname, v AS label, n FROM (VALUES ('\xff'::bytea, 1), ('ok'::bytea, 2)) t(v, n)
  metrics:
    - datname: {usage: LABEL, description: database name}
    - label: {usage: LABEL, description: bytes; the first row is not UTF-8}
    - n: {usage: GAUGE, description: kept for valid labels only}
golden_only_b:
  tags: ["dbname:golden_b"]
  query: SELECT pg_catalog.current_database() AS datname, 6 AS six
  metrics:
    - datname: {usage: LABEL, description: database name}
    - six: {usage: GAUGE, description: on golden_b only}
golden_future:
  min_version: 990000
  query: SELECT pg_catalog.current_database() AS datname, 8 AS eight
  metrics:
    - datname: {usage: LABEL, description: database name}
    - eight: {usage: GAUGE, description: never installed}
)";

const char* const kDatabases[] = {"golden_a", "golden_b", "golden_c"};

// Samples whose values depend on time or on the server's build.
bool TimeDependent(const std::string& name) {
  static const std::regex kPattern(
      "(duration|uptime|last_scrape_time|cache_ttl|scrape_total_seconds|_version)$");
  return std::regex_search(name, kPattern);
}

// The exposition with time-dependent values replaced by "V".
std::string Masked(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    if (!line.starts_with("#")) {
      std::string name = line.substr(0, line.find_first_of("{ "));
      if (TimeDependent(name)) line = line.substr(0, line.rfind(' ')) + " V";
    }
    out += line + "\n";
  }
  return out;
}

std::string GoldenPath() { return std::string(SENTREL_ONPREM_TESTDATA) + "/push_exposition.txt"; }

class PushExpositionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new testing::PostgresCluster();
    auto pool = db::Connect(Context::Background(), pg_->dsn(), "exposition test");
    for (const char* db : kDatabases) {
      pool->Exec(Context::Background(), fmt::format("CREATE DATABASE {}", db));
    }
    pool->Close();
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  // The DSN of the cluster with `db` as its database.
  static std::string DSN(const std::string& db) {
    std::string dsn = pg_->dsn();
    auto slash = dsn.rfind('/');
    auto query = dsn.find('?');
    return dsn.substr(0, slash + 1) + db + dsn.substr(query);
  }

  static testing::PostgresCluster* pg_;
};

testing::PostgresCluster* PushExpositionTest::pg_ = nullptr;

TEST_F(PushExpositionTest, MatchesTheRecordedExposition) {
  metrics::sqlexporter::Queries definitions = pgexporter::DefinitionsWithDatabase(kDefinitions, "");
  std::vector<std::shared_ptr<prom::Collector>> exporters;
  for (const char* db : kDatabases) {
    std::string resource = fmt::format("node-{}", db);
    auto built = pgexporter::NewWithDefinitions(
        Context::Background(), DSN(db), definitions,
        {metrics::sqlexporter::WithConstLabels(
             ConstLabels(resource, "cluster-1", "project-1", "group-1", "")),
         metrics::sqlexporter::WithCacheDisabled(false),
         metrics::sqlexporter::WithIntroDisabled(false), metrics::sqlexporter::WithFailFast(true),
         metrics::sqlexporter::WithNamespace("sentrel"),
         metrics::sqlexporter::WithExcludeDatabase(""),
         metrics::sqlexporter::WithIncludeDatabase(""),
         metrics::sqlexporter::WithAutoDiscovery(true),
         metrics::sqlexporter::WithConnectTimeout(5000)});
    ASSERT_NE(built.collector, nullptr);
    ASSERT_EQ(built.error, nullptr) << ErrorText(built.error);
    exporters.push_back(built.collector);
  }
  prom::Registry registry;
  registry.Register(std::make_shared<collectoraggregate::Aggregator>(exporters));

  // The first scrape plans every server and adds the other databases; the
  // second serves the cached definition from its cache.
  std::string scrapes;
  for (int i = 1; i <= 2; ++i) {
    prom::ScrapeResponse r = prom::Scrape(registry);
    ASSERT_EQ(r.status, 200) << r.body;
    scrapes += fmt::format("# ---- scrape {}\n", i) + Masked(r.body);
  }

  if (std::getenv("SENTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath()) << scrapes;
    GTEST_SKIP() << "wrote " << GoldenPath();
  }
  std::ifstream golden(GoldenPath());
  ASSERT_TRUE(golden.good()) << GoldenPath();
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(scrapes, expected.str());
}

}  // namespace
}  // namespace sentrel::metrics::onprem
