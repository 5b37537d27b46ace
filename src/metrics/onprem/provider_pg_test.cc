// The on-premises metrics provider, one `New` per case, against a mimic
// PostgreSQL with its logging collector on, and the log-file discovery.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/yaml.h"
#include "db/connect.h"
#include "metrics/collector/otel_config.h"
#include "metrics/onprem/provider.h"
#include "platform/prom/registry.h"
#include "platform/prom/text_format.h"
#include "testing/fake_otlp/fake_otlp.h"
#include "testing/log_capture.h"
#include "testing/pg_mimic/pg_mimic.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"
#include "testing/within.h"

namespace sentrel::metrics::onprem {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace prom = platform::prom;

using testing::Within;

// Builds providers against one server shared by the whole suite and judges them from outside, by
// the registry's exposition text and by the YAML configuration of the collector. A case fills a
// configuration with Config and Node, calls New with a registry of its own, then reads the outcome
// through Exposition, MetricsReceivers or CollectorConfig; none of them calls Start. Databases,
// rows and server settings that a case changes stay for the cases after it, so a case either sets
// what it depends on or undoes what it altered.
class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto options = testing::MimicClusterOptions();
    // PostgreSQL reads logging_collector only at server start, so it has to be among the options
    // before the cluster is constructed; a later reload would not turn it on.
    options.settings.push_back("logging_collector=on");
    pg_ = new testing::PostgresCluster(options);
    Exec("postgres", "CREATE DATABASE omradb OWNER sentrel_test");
    // An extension belongs to one database, hence the connection to omradb itself. The other
    // databases lack the omra views, which the cases on failing queries and on omra series rely
    // on.
    Exec("omradb", "CREATE EXTENSION omra VERSION '6.1.0'");
    Exec("postgres", "CREATE DATABASE appdb OWNER sentrel_test");
    // A second login for the case that tells servers apart by login; membership in pg_monitor lets
    // it read the statistics views without being a superuser.
    Exec("postgres", "CREATE ROLE provider_reader LOGIN PASSWORD 'reader-pw' IN ROLE pg_monitor");
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  // Logs in as postgres over the socket directory, whereas URL takes the test role by default.
  // Since another login counts as another server, entries that are to share their discovery must
  // all use the same form.
  static std::string DSN(const std::string& db) {
    return fmt::format("host={} port={} user=postgres dbname={}", pg_->socket_dir(), pg_->port(),
                       db);
  }
  // A URL; `login` "user:password", the test role's by default.
  static std::string URL(const std::string& db, const std::string& login = "") {
    std::string url = pg_->dsn();
    const size_t path = url.rfind('/'), query = url.find('?');
    url = url.substr(0, path + 1) + db + url.substr(query);
    // Everything from the "@" on is kept, so a new login changes neither host, port, database nor
    // settings.
    if (!login.empty()) url = "postgres://" + login + url.substr(url.find('@'));
    return url;
  }
  // Opens a pool for each call because a PostgreSQL connection is bound to one database. The text
  // may hold several statements, as in the omra case.
  static void Exec(const std::string& db, const std::string& sql) {
    auto pool = db::Connect(Within(60s), DSN(db), "provider test");
    pool->Exec(Within(60s), sql);
    pool->Close();
  }

  // `push` decides on the nodes' exporters only; include_logs stays true either way, so a case
  // that wants no log receivers has to switch it off itself. Databases and clusters are left for
  // the case to fill.
  config::AgentConfiguration Config(bool push) {
    config::AgentConfiguration cfg;
    cfg.agent.project_id = "proj-1";
    cfg.general.metrics.push.enabled = push;
    cfg.general.metrics.push.include_logs = true;
    cfg.general.metrics.push.push_endpoint = otlp_.address();
    cfg.general.metrics.push.plaintext = true;
    cfg.provider.onprem.host.resource_id = "host-1";
    return cfg;
  }
  // Leaves the log settings and the include and exclude lists at their defaults, so a node is
  // unrestricted unless the case adds to it.
  static config::DBConfig Node(const std::string& id, const std::string& dsn) {
    config::DBConfig n;
    n.resource_id = id;
    n.dsn = dsn;
    return n;
  }

  // The generated collector configuration.
  static json::Json CollectorConfig(Provider& p) {
    // The file exists as soon as New has returned, and it is read anew at each call.
    std::ifstream in(p.collector().config_path());
    std::stringstream text;
    text << in.rdbuf();
    return YamlToJson(text.str());
  }
  static std::vector<std::string> MetricsReceivers(Provider& p) {
    return CollectorConfig(p)["service"]["pipelines"]["metrics"]["receivers"]
        .get<std::vector<std::string>>();
  }
  // Gathering is what makes the exporters query their databases, so the text shows the server as
  // it is at this call and not as it was during New.
  static std::string Exposition(prom::Registry& r) {
    return platform::prom::EncodeText(r.Gather().families);
  }

  static testing::PostgresCluster* pg_;
  // Created anew for each case. A provider local to the test body is destroyed before this member,
  // so the push address stays valid for as long as the provider lives.
  testing::FakeOtlpServer otlp_;
};
testing::PostgresCluster* ProviderTest::pg_ = nullptr;

// With no cluster configured, the cluster name and the group are both derived from the node:
// "sa-db" gives "sa-db-cluster".
TEST_F(ProviderTest, StandaloneDatabaseIsItsOwnClusterAndGroup) {
  auto cfg = Config(true);
  // The oracle entry must neither fail New nor leave a trace: no series may carry its id, and it
  // adds no log receiver to the one counted below.
  cfg.provider.onprem.databases = {Node("sa-db", DSN("postgres")),
                                   Node("ora", "oracle://scott@127.0.0.1:1521/XE")};
  prom::Registry registry;
  auto p = New(Within(60s), cfg, registry);
  std::string text = Exposition(registry);
  EXPECT_THAT(text, HasSubstr(R"(sentrel_resource_id="sa-db")"));
  EXPECT_THAT(text, HasSubstr(R"(sentrel_group="sa-db-cluster")"));
  EXPECT_THAT(text, HasSubstr(R"(sentrel_clusterwrapper_name="sa-db-cluster")"));
  // Without a workload type the label is left out altogether, not written with an empty value.
  EXPECT_THAT(text, Not(HasSubstr("mvk_workload_type")));
  EXPECT_THAT(text, Not(HasSubstr(R"("ora")")));
  EXPECT_THAT(text, HasSubstr("tqs_collector_wal_records"));
  // Matches the complete label set, so an additional label on the gauge fails here too.
  EXPECT_THAT(
      text,
      HasSubstr(
          R"(sentrel_onprem_host_resource_info{sentrel_clusterwrapper_name="sa-db-cluster",sentrel_host_resource_id="host-1",sentrel_resource_id="sa-db"} 1)"));
  // Discovered log files, host metrics and the internal scrape.
  auto receivers = MetricsReceivers(*p);
  EXPECT_THAT(receivers, ::testing::Contains("hostmetrics"));
  EXPECT_THAT(receivers, ::testing::Contains(::testing::StartsWith("prometheus_simple/")));
  auto logs = CollectorConfig(*p)["service"]["pipelines"]["logs"]["receivers"];
  // An assertion that stops the test, because the next step indexes the first element.
  ASSERT_EQ(logs.size(), 1u);
  auto filelog = CollectorConfig(*p)["receivers"][logs[0].get<std::string>()];
  EXPECT_EQ(filelog["include"][0], pg_->data_dir() + "/log/*.log");
  EXPECT_EQ(filelog["resource"]["sentrel_resource_id"], "sa-db");

  // A second provider over the same registry is refused, not aborted.
  EXPECT_THROW(New(Within(60s), cfg, registry), Error);
}

// Turning push off removes the node's exporter and its WAL series, but not its log receiver nor
// the scrape of the internal registry.
TEST_F(ProviderTest, PushDisabledKeepsManagersLogsAndTheInternalScrape) {
  auto cfg = Config(false);
  config::ClusterConfig zvh;
  zvh.resource_id = "zvh-off";
  zvh.manager = "zvh";
  // /bin/true exits with 0 and prints nothing, so the case needs no real manager on the machine.
  zvh.zvh = config::ZVHConfig{"/bin/true", "main_1"};
  zvh.nodes = {Node("zvh-off-node", DSN("postgres"))};
  cfg.provider.onprem.clusters = {zvh};
  cfg.provider.onprem.host.metrics.disabled = true;
  prom::Registry registry;
  auto p = New(Within(60s), cfg, registry);
  std::string text = Exposition(registry);
  EXPECT_THAT(text, Not(HasSubstr("zvh-off-node")));
  EXPECT_THAT(text, Not(HasSubstr("tqs_collector_wal")));
  auto receivers = MetricsReceivers(*p);
  EXPECT_THAT(receivers, Not(::testing::Contains("hostmetrics")));
  EXPECT_THAT(receivers, ::testing::Contains(::testing::StartsWith("prometheus_simple/")));
  EXPECT_EQ(CollectorConfig(*p)["service"]["pipelines"]["logs"]["receivers"].size(), 1u);
}

TEST_F(ProviderTest, FileModeOfARemoteNodeWarnsAndAddsNoLogger) {
  // Has to exist before New runs, since the warning is logged during construction.
  testing::LogCapture logs;
  auto cfg = Config(false);
  // An address from a range reserved for documentation, so no real host is contacted by accident.
  auto remote = Node("far", "host=192.0.2.1 port=5432 dbname=x");
  remote.logs.mode = "file";
  remote.logs.file.paths = {"/var/log/x/*.log"};
  cfg.provider.onprem.databases = {remote};
  prom::Registry registry;
  auto p = New(Within(60s), cfg, registry);
  // With no log receiver left the pipeline itself is absent, rather than present with an empty
  // list.
  EXPECT_TRUE(CollectorConfig(*p)["service"]["pipelines"]["logs"].is_null());
  EXPECT_TRUE(logs.Count("log file collection is only supported for local connections") > 0);
}

TEST_F(ProviderTest, MvkKindLabelsEveryNodeAndFailedQueriesFallBackToTheCluster) {
  // Clears both tables first so that exactly one node is described. Its WITNESS kind becomes
  // "mvk-node-witness" and its group "g_data".
  Exec("omradb",
       "DELETE FROM omra.local_node_summary; DELETE FROM omra.node_summary;"
       "INSERT INTO omra.local_node_summary VALUES ('n1', 'g_data', NULL);"
       "INSERT INTO omra.node_summary VALUES ('n1', 'g_data', 'ACTIVE', 'ACTIVE', 'WITNESS');");
  auto cluster = [&](const std::string& id, const std::string& omra_db) {
    config::ClusterConfig c;
    c.resource_id = id;
    c.manager = "mvk";
    // "grp" is not what the labels show: the first cluster takes "g_data" from the query, and the
    // second, whose queries fail, falls back to its own resource id "mvk-b".
    c.mvk_cluster = config::MVKCluster{"grp", omra_db};
    c.nodes = {Node(id + "-node", DSN("postgres"))};
    return c;
  };
  auto cfg = Config(true);
  cfg.provider.onprem.host.metrics.disabled = true;
  // The second cluster's database has no omra views: both queries fail.
  cfg.provider.onprem.clusters = {cluster("mvk-a", "omradb"), cluster("mvk-b", "postgres")};
  prom::Registry registry;
  auto p = New(Within(60s), cfg, registry);
  std::string text = Exposition(registry);
  EXPECT_THAT(text, HasSubstr(R"(mvk_workload_type="mvk-node-witness")"));
  EXPECT_THAT(text, HasSubstr(R"(sentrel_group="g_data")"));
  EXPECT_THAT(text, HasSubstr(R"(sentrel_group="mvk-b")"));
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Checked line by line because the lines of mvk-a in the same text rightly carry the label.
    if (line.find(R"(sentrel_resource_id="mvk-b-node")") != std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr("mvk_workload_type"))) << line;
    }
  }
}

// The entries' resource ids of each database's per-database series, and
// those of the series of the distributed-Postgres collectors.
struct Scraped {
  std::map<std::string, std::set<std::string>> databases;  // resource id -> datnames
  std::set<std::string> omra;                              // resource ids
  std::set<std::string> cluster_level;                     // resource ids
};

// Sorts sample lines by the prefix of their metric name. HELP and TYPE lines start with "#", so
// they match no prefix and are skipped.
Scraped ScrapedOf(const std::string& text) {
  auto label = [](const std::string& line, const std::string& key) {
    const std::string open = key + "=\"";
    size_t at = line.find(open);
    if (at == std::string::npos) return std::string();
    // Moves past key, equals sign and opening quote; the value then runs to the next quote. From
    // `datname="appdb"` this yields "appdb". Escaped quotes are not handled, and the names used
    // here have none.
    at += open.size();
    return line.substr(at, line.find('"', at) - at);
  };
  Scraped out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string id = label(line, "sentrel_resource_id");
    if (line.starts_with("tqs_pg_stat_user_tables_summary_")) {
      out.databases[id].insert(label(line, "datname"));
    } else if (line.starts_with("tqs_omra_")) {
      out.omra.insert(id);
    } else if (line.starts_with("tqs_pg_postmaster_")) {
      out.cluster_level.insert(id);
    }
  }
  return out;
}

// Entries of one server (one login, one set of connection settings) share
// its auto-discovery: a database that an entry's DSN names is scraped by that
// entry alone, one that include lists name by the first that lists it, a
// distributed-Postgres node's replication database by the node, the others
// by the first entry; include and exclude lists still decide, and another
// login is another server.
TEST_F(ProviderTest, EntriesOfOneServerShareItsAutoDiscovery) {
  using Set = std::set<std::string>;
  // The cases use designated initializers, which must follow the order of declaration; fields left
  // out are empty.
  struct Case {
    std::string name;
    std::vector<config::DBConfig> databases;  // standalone, before the cluster's node
    std::optional<config::DBConfig> mvk_node;
    // The keys of `scraped` double as the full list of the case's entries, so each entry must
    // appear there even if little is expected of it.
    std::map<std::string, Set> scraped, not_scraped;  // by resource id
    Set omra;
  };
  auto with = [](config::DBConfig n, std::vector<std::string> include,
                 std::vector<std::string> exclude) {
    n.metrics.include_databases = std::move(include);
    n.metrics.exclude_databases = std::move(exclude);
    return n;
  };
  // In the case of two include lists, "a" and "b" both list omradb and "a" comes first, so it gets
  // it. "b" also lists appdb, but the DSN of "a" names that one, which leaves "b" with postgres
  // alone.
  const std::vector<Case> cases = {
      {.name = "one entry discovers every other database",
       .databases = {Node("solo", URL("appdb"))},
       .scraped = {{"solo", {"appdb", "postgres", "omradb", "sentrel_test"}}},
       .omra = {"solo"}},
      {.name = "key=value text over the socket discovers as a URL does",
       .databases = {Node("solo", DSN("appdb"))},
       .scraped = {{"solo", {"appdb", "postgres", "omradb", "sentrel_test"}}},
       .omra = {"solo"}},
      {.name = "key=value text over the socket discovers what it lists",
       .databases = {with(Node("solo", DSN("appdb")), {"omradb"}, {})},
       .scraped = {{"solo", {"appdb", "omradb"}}},
       .not_scraped = {{"solo", {"postgres", "sentrel_test"}}},
       .omra = {"solo"}},
      {.name = "the first entry discovers what no entry names, the node its cluster's database",
       .databases = {Node("sa-app", URL("appdb")), Node("sa-test", URL("sentrel_test"))},
       .mvk_node = Node("mvk-node", URL("postgres")),
       .scraped = {{"sa-app", {"appdb"}},
                   {"sa-test", {"sentrel_test"}},
                   {"mvk-node", {"postgres", "omradb"}}},
       .not_scraped = {{"sa-app", {"postgres", "sentrel_test", "omradb"}},
                       {"sa-test", {"appdb", "omradb", "postgres"}},
                       {"mvk-node", {"appdb", "sentrel_test"}}},
       .omra = {"mvk-node"}},
      {.name = "an include list discovers what it lists but another entry's DSN names",
       .databases = {Node("first", URL("appdb")),
                     with(Node("listing", URL("postgres")), {"appdb", "omradb"}, {})},
       .scraped = {{"first", {"appdb", "sentrel_test"}}, {"listing", {"postgres", "omradb"}}},
       .not_scraped = {{"first", {"postgres", "omradb"}}, {"listing", {"sentrel_test", "appdb"}}},
       .omra = {"listing"}},
      {.name = "a database that two include lists name is the first's",
       .databases = {with(Node("a", URL("appdb")), {"omradb", "sentrel_test"}, {}),
                     with(Node("b", URL("postgres")), {"omradb", "appdb"}, {})},
       .scraped = {{"a", {"appdb", "omradb", "sentrel_test"}}, {"b", {"postgres"}}},
       .not_scraped = {{"a", {"postgres"}}, {"b", {"omradb", "appdb", "sentrel_test"}}},
       .omra = {"a"}},
      {.name = "an exclude list leaves its databases out",
       .databases = {with(Node("first", URL("appdb")), {}, {"omradb"}),
                     Node("second", URL("postgres"))},
       .scraped = {{"first", {"appdb", "sentrel_test"}}, {"second", {"postgres"}}},
       .not_scraped = {{"first", {"omradb", "postgres"}}, {"second", {"omradb"}}}},
      {.name = "a DSN without a database names the one libpq picks, its user's",
       .databases = {Node("by-user", fmt::format("host={} port={} user=postgres", pg_->socket_dir(),
                                                 pg_->port())),
                     with(Node("listing", DSN("appdb")), {"postgres", "omradb"}, {})},
       .scraped = {{"by-user", {"postgres", "sentrel_test"}}, {"listing", {"appdb", "omradb"}}},
       .not_scraped = {{"by-user", {"appdb", "omradb"}}, {"listing", {"postgres", "sentrel_test"}}},
       .omra = {"listing"}},
      {.name = "another login is another server",
       .databases = {Node("mine", URL("appdb")),
                     Node("reader", URL("postgres", "provider_reader:reader-pw"))},
       .scraped = {{"mine", {"appdb", "postgres", "sentrel_test"}},
                   {"reader", {"postgres", "appdb", "sentrel_test"}}},
       .omra = {"mine", "reader"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config(true);
    // Only series matter here, so no log files are looked up for any of the logins.
    cfg.general.metrics.push.include_logs = false;
    cfg.provider.onprem.host.metrics.disabled = true;
    cfg.provider.onprem.databases = c.databases;
    if (c.mvk_node) {
      config::ClusterConfig mvk;
      mvk.resource_id = "mvk-a";
      mvk.manager = "mvk";
      // The node's own DSN names postgres and the cluster names omradb, so the node is expected to
      // scrape both, ahead of the standalone entries listed before it.
      mvk.mvk_cluster = config::MVKCluster{"grp", "omradb"};
      mvk.nodes = {*c.mvk_node};
      cfg.provider.onprem.clusters = {mvk};
    }
    // One registry per case, because a second provider on the same registry is refused.
    prom::Registry registry;
    auto p = New(Within(60s), cfg, registry);
    const Scraped got = ScrapedOf(Exposition(registry));
    Set entries;
    for (const auto& [id, want] : c.scraped) {
      entries.insert(id);
      for (const auto& db : want) EXPECT_TRUE(got.databases.at(id).contains(db)) << id << " " << db;
    }
    for (const auto& [id, unwanted] : c.not_scraped) {
      for (const auto& db : unwanted) {
        // at() throws when an entry has no per-database series at all, so a missing entry fails
        // the case instead of passing as "not scraped".
        EXPECT_FALSE(got.databases.at(id).contains(db)) << id << " " << db;
      }
    }
    // Compared for equality, so omra series from an entry that should not have them fail as well.
    EXPECT_EQ(got.omra, c.omra);
    EXPECT_EQ(got.cluster_level, entries);  // every entry's own server
  }
}

TEST_F(ProviderTest, UnreachableNodeKeepsItsExporter) {
  testing::LogCapture logs;
  auto cfg = Config(true);
  cfg.provider.onprem.host.metrics.disabled = true;
  // The database does not exist yet, and the password is there only to check that the logged
  // connection error does not reveal it.
  cfg.provider.onprem.databases = {Node("later", DSN("not_yet") + " password=s3cret-pw")};
  prom::Registry registry;
  auto p = New(Within(60s), cfg, registry);
  EXPECT_TRUE(logs.Count("database does not answer yet, its exporter keeps trying") > 0);
  EXPECT_EQ(logs.Text().find("s3cret-pw"), std::string::npos);
  // Must come after New, which has to meet the missing database. The database then stays on the
  // shared server; the table of discovery cases checks named databases only, so an additional one
  // does not disturb it.
  Exec("postgres", "CREATE DATABASE not_yet");
  EXPECT_THAT(Exposition(registry), HasSubstr(R"(sentrel_resource_id="later")"));
}

TEST_F(ProviderTest, LogFilesOfRelativeAndAbsoluteDirectories) {
  // Here the server's log directory is relative, and the patterns are expected with the data
  // directory put in front of it.
  auto patterns = logFilesFromDSN(Within(60s), DSN("postgres"));
  std::string dir = pg_->data_dir() + "/log";
  EXPECT_THAT(patterns, ElementsAre(dir + "/*.log", dir + "/*.csv", dir + "/*.json"));

  testing::TempDir abs("sentrel-pglog");
  // The server may run as another user than the test, and it has to create its log files in here.
  std::filesystem::permissions(abs.path(), std::filesystem::perms::all);
  Exec("postgres", fmt::format("ALTER SYSTEM SET log_directory = '{}'", abs.str()));
  Exec("postgres", "SELECT pg_reload_conf()");
  std::vector<std::string> got;
  // A reload only signals the server, so the new directory shows up some time later. Polls up to
  // 100 times with 100 ms between tries, about 10 s plus the calls. Errors are swallowed because
  // the lookup can fail during the switch.
  for (int i = 0; i < 100; ++i) {
    try {
      got = logFilesFromDSN(Within(60s), DSN("postgres"));
      if (got.front().starts_with(abs.str())) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  // Compared after the loop, so a switch that never happens fails with the last patterns seen.
  EXPECT_THAT(got, ElementsAre(abs.str() + "/*.log", abs.str() + "/*.csv", abs.str() + "/*.json"));
  // The server is shared, so the setting is undone for the cases that follow.
  Exec("postgres", "ALTER SYSTEM RESET log_directory");
  Exec("postgres", "SELECT pg_reload_conf()");
}

// Uses a server of its own with default options, since the fixture's server has the logging
// collector on.
TEST(LogFilesFromDSNTest, WithoutLoggingCollector) {
  testing::PostgresCluster pg;
  std::string dsn =
      fmt::format("host={} port={} user=postgres dbname=postgres", pg.socket_dir(), pg.port());
  try {
    logFilesFromDSN(Within(60s), dsn);
    // Reached only when nothing was thrown; an exception of another type than Error is not caught
    // and fails the test too.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to determine log file");
  }
}

}  // namespace
}  // namespace sentrel::metrics::onprem
