// On-premises metrics through the real executable, standalone: a database
// and an MVK node on a mimic PostgreSQL with its logging collector on, a
// failover-manager cluster with a fake tool, a remote node that answers
// nothing, and host metrics, all pushed to a fake OTLP server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "testing/agent_process.h"
#include "testing/fake_otlp/fake_otlp.h"
#include "testing/pg_mimic/pg_mimic.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/within.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::PostgresCluster;
using testing::Process;

std::map<std::string, std::string> OnpremAttrs(
    const google::protobuf::RepeatedPtrField<::opentelemetry::proto::common::v1::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) {
    out[kv.key()] = kv.value().has_int_value() ? std::to_string(kv.value().int_value())
                                               : kv.value().string_value();
  }
  return out;
}

// One data point as seen by the fake: metric name, resource and point
// attributes, and the scope.
struct OnpremPoint {
  std::string metric, scope;
  std::map<std::string, std::string> resource, attrs;
};

std::vector<OnpremPoint> OnpremPoints(const std::vector<testing::OtlpRequest>& requests) {
  std::vector<OnpremPoint> out;
  for (const auto& r : requests) {
    if (r.is_logs) continue;
    for (const auto& rm : r.metrics.resource_metrics()) {
      auto res = OnpremAttrs(rm.resource().attributes());
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          auto add = [&](const auto& points) {
            for (const auto& dp : points) {
              out.push_back({m.name(), sm.scope().name(), res, OnpremAttrs(dp.attributes())});
            }
          };
          if (m.has_gauge()) add(m.gauge().data_points());
          if (m.has_sum()) add(m.sum().data_points());
          if (m.has_histogram()) add(m.histogram().data_points());
          if (m.has_summary()) add(m.summary().data_points());
        }
      }
    }
  }
  return out;
}

class OnpremMetricsE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto options = testing::MimicClusterOptions();
    options.settings.push_back("logging_collector=on");
    pg_ = new PostgresCluster(options);
    Superuser("postgres", "CREATE DATABASE appdb OWNER sentrel_test");
    Superuser("postgres", "CREATE DATABASE omradb OWNER sentrel_test");
    Superuser("omradb", "CREATE EXTENSION omra VERSION '6.1.0'");
    Superuser("omradb",
              "INSERT INTO omra.local_node_summary VALUES ('n1', 'g_data', NULL);"
              "INSERT INTO omra.node_summary VALUES ('n1', 'g_data', 'ACTIVE', 'ACTIVE', "
              "'Witness');"
              "INSERT INTO omra.node_group_summary VALUES ('top', NULL), ('g_data', 'top');");
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  static void Superuser(const std::string& db, const std::string& sql) {
    Process p({.args = {"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                        "-h", pg_->socket_dir(), "-p", std::to_string(pg_->port()), "-U",
                        "postgres", "-d", db, "-c", sql}});
    ASSERT_EQ(p.Wait(60s), 0) << sql;
  }

  static std::string DSN(const std::string& db) {
    return fmt::format("host={} port={} user=postgres dbname={}", pg_->socket_dir(), pg_->port(),
                       db);
  }

  // A fake failover-manager tool: the local node is the primary.
  std::string FakeZvh() {
    auto path = dir_.Write("zvh", R"(#!/bin/sh
case "$1" in
  node-status-json)
    echo '{"type":"Primary","address":"10.0.0.1","db":"running","vip":"","vip_active":"false"}' ;;
  cluster-status-json)
    echo '{"nodes":{"10.0.0.1":{"type":"Primary","db":"running","vip":"","vip_active":false,"lsn":"1/2A"}},"allowednodes":["10.0.0.1"],"membershipcoordinator":"10.0.0.1","failoverpriority":[],"minimumstandbys":0,"missingnodes":[],"messages":[]}' ;;
esac
)");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // The agent pushing every kind of node's metrics, the host's and the
  // logs to the fake OTLP server.
  testing::AgentProcess::Options Agent() {
    testing::AgentProcess::Options o;
    auto& c = o.config;
    c.general.logging.level = "info";
    auto& push = c.general.metrics.push;
    push.enabled = true;
    push.include_logs = true;
    push.push_endpoint = otlp_.address();
    push.plaintext = true;
    c.agent.project_id = "proj-1";
    auto& onprem = c.provider.onprem;
    onprem.host.resource_id = "host-1";
    auto database = [](const std::string& id, const std::string& dsn) {
      config::DBConfig db;
      db.resource_id = id;
      db.dsn = dsn;
      return db;
    };
    auto node = [&](const std::string& id, const std::string& dsn) {
      config::DBConfig db = database(id, dsn);
      db.logs.disabled = true;
      return db;
    };
    onprem.databases = {database("db1", DSN("appdb")),
                        database("ora1", "oracle://scott@192.0.2.7:1521/XE")};
    config::ClusterConfig& mvk = onprem.clusters.emplace_back();
    mvk.resource_id = "mvk-1";
    mvk.manager = "mvk";
    mvk.mvk_cluster = config::MVKCluster{.cluster_name = "grp", .omra_database = "omradb"};
    mvk.nodes = {node("mvk-node-1", DSN("postgres"))};
    config::ClusterConfig& zvh = onprem.clusters.emplace_back();
    zvh.resource_id = "zvh-1";
    zvh.manager = "zvh";
    zvh.zvh = config::ZVHConfig{.path = FakeZvh(), .cluster_name = "main_1"};
    zvh.nodes = {node("zvh-node-1", DSN("postgres"))};
    config::ClusterConfig& remote = onprem.clusters.emplace_back();
    remote.resource_id = "remote-1";
    remote.manager = "other";
    remote.nodes = {
        database("remote-node-1", "host=192.0.2.1 port=5432 user=postgres dbname=postgres")};
    return o;
  }

  static PostgresCluster* pg_;
  testing::TempDir dir_{"sentrel-onprem-e2e"};
  testing::FakeOtlpServer otlp_;
};
PostgresCluster* OnpremMetricsE2ETest::pg_ = nullptr;

bool HasPoint(const std::vector<OnpremPoint>& points,
              const std::function<bool(const OnpremPoint&)>& pred) {
  return std::any_of(points.begin(), points.end(), pred);
}

TEST_F(OnpremMetricsE2ETest, EveryNodeHostAndLogsReachTheOtlpServer) {
  testing::AgentProcess agent(Agent());
  ASSERT_TRUE(agent.WaitReady(60s)) << fmt::format("{}", fmt::join(agent.Log(), "\n"));

  auto label = [](const OnpremPoint& p, const std::string& k) {
    auto it = p.attrs.find(k);
    return it == p.attrs.end() ? std::string("<none>") : it->second;
  };
  auto ready = [&](const std::vector<testing::OtlpRequest>& requests) {
    auto points = OnpremPoints(requests);
    bool std_set = HasPoint(points, [&](const OnpremPoint& p) {
      return p.metric.starts_with("tqs_") && label(p, "sentrel_resource_id") == "db1";
    });
    bool witness = HasPoint(points, [&](const OnpremPoint& p) {
      return label(p, "sentrel_resource_id") == "mvk-node-1" &&
             label(p, "mvk_workload_type") == "mvk-node-witness";
    });
    bool host_info = HasPoint(points, [](const OnpremPoint& p) {
      return p.metric == "sentrel_onprem_host_resource_info";
    });
    bool manager = HasPoint(points, [](const OnpremPoint& p) {
      return p.metric.starts_with("sentrel_clustermanager_");
    });
    bool host = HasPoint(points, [&](const OnpremPoint& p) {
      return p.scope.find("hostmetricsreceiver") != std::string::npos &&
             label(p, "sentrel_resource_id") == "host-1";
    });
    // The collector's batches are cut at its upper limit: the WAL and
    // volume series may come in a later request than the rest.
    bool local = true;
    for (const char* metric :
         {"tqs_collector_wal_records", "sentrel_postgresql_volume_used_bytes"}) {
      local = local && HasPoint(points, [&](const OnpremPoint& p) {
                return p.metric == metric && label(p, "sentrel_resource_id") == "db1";
              });
    }
    return std_set && witness && host_info && manager && host && local;
  };
  ASSERT_TRUE(otlp_.WaitFor(testing::Within(60s), ready))
      << fmt::format("{}", fmt::join(agent.Log(), "\n"));
  auto points = OnpremPoints(otlp_.Requests());

  // The exporters' labels.
  for (const auto& p : points) {
    std::string id = label(p, "sentrel_resource_id");
    // The standard set's series (the WAL collector's carry labels of their own).
    if (!p.metric.starts_with("tqs_") || p.metric.starts_with("tqs_collector_")) continue;
    if (id == "db1") {
      EXPECT_EQ(label(p, "sentrel_clusterwrapper_name"), "db1-cluster") << p.metric;
      EXPECT_EQ(label(p, "sentrel_group"), "db1-cluster") << p.metric;
      EXPECT_EQ(label(p, "sentrel_project_id"), "proj-1") << p.metric;
      EXPECT_EQ(label(p, "mvk_workload_type"), "<none>") << p.metric;
    }
    if (id == "mvk-node-1") {
      EXPECT_EQ(label(p, "sentrel_group"), "g_data") << p.metric;
    }
    EXPECT_NE(id, "ora1");
  }
  // The exporter's own metrics.
  EXPECT_TRUE(HasPoint(points, [&](const OnpremPoint& p) {
    return p.metric.starts_with("sentrel_") && label(p, "sentrel_resource_id") == "zvh-node-1" &&
           label(p, "sentrel_group") == "zvh-1";
  }));
  // WAL and volume series for the local nodes only.
  for (const char* metric : {"tqs_collector_wal_records", "sentrel_postgresql_volume_used_bytes"}) {
    std::set<std::string> ids;
    for (const auto& p : points) {
      if (p.metric == metric) ids.insert(label(p, "sentrel_resource_id"));
    }
    EXPECT_TRUE(ids.contains("db1")) << metric;
    EXPECT_FALSE(ids.contains("remote-node-1")) << metric;
  }
  // Host information links every database to the host.
  EXPECT_TRUE(HasPoint(points, [&](const OnpremPoint& p) {
    return p.metric == "sentrel_onprem_host_resource_info" &&
           label(p, "sentrel_host_resource_id") == "host-1" &&
           label(p, "sentrel_resource_id") == "remote-node-1" &&
           label(p, "sentrel_clusterwrapper_name") == "remote-1";
  }));
  // Process metrics of the processes the name patterns match only (they match
  // anywhere in the name, so another program of the host with "postgres" in
  // its name counts too), the server's own among them.
  bool any_postgres = false;
  for (const auto& p : points) {
    if (!p.metric.starts_with("process.")) continue;
    const std::string& name = p.resource.at("process.executable.name");
    if (name == "postgres") any_postgres = true;
    EXPECT_TRUE(name.find("postgres") != std::string::npos ||
                name.find("quillan") != std::string::npos)
        << name;
  }
  EXPECT_TRUE(any_postgres);

  // New lines of the server's log file arrive with the node's attributes.
  Superuser("appdb", "DO $$ BEGIN RAISE LOG 'onprem-e2e-marker'; END $$");
  auto logged = [](const std::vector<testing::OtlpRequest>& requests) {
    for (const auto& r : requests) {
      if (!r.is_logs) continue;
      for (const auto& rl : r.logs.resource_logs()) {
        auto res = OnpremAttrs(rl.resource().attributes());
        for (const auto& sl : rl.scope_logs()) {
          for (const auto& rec : sl.log_records()) {
            if (rec.body().string_value().find("onprem-e2e-marker") != std::string::npos &&
                res["sentrel_resource_id"] == "db1" &&
                res["sentrel_clusterwrapper_name"] == "db1-cluster") {
              return true;
            }
          }
        }
      }
    }
    return false;
  };
  EXPECT_TRUE(otlp_.WaitFor(testing::Within(30s), logged));

  EXPECT_EQ(agent.Stop(30s), 0);
}

TEST_F(OnpremMetricsE2ETest, CollectorConfigurationThatFailsItsDryRunEndsStartUp) {
  testing::AgentProcess::Options options = Agent();
  options.config.general.metrics.push.prometheus.enabled = true;
  testing::AgentProcess agent(std::move(options));
  EXPECT_EQ(agent.WaitExit(60s), 1);
  bool said = false;
  for (const auto& line : agent.Log()) {
    if (line.starts_with("Error: ") && line.find("cert_file") != std::string::npos) said = true;
  }
  EXPECT_TRUE(said) << fmt::format("{}", fmt::join(agent.Log(), "\n"));
}

// Twenty entries, one per database, of one PostgreSQL server with the
// default connection limit, and a database that no entry names: the
// entries share the server's auto-discovery, so the agent holds about two
// backends per entry, the server still takes new logins, and every
// database's per-database series come once, under the entry that names it
// (the unnamed one under the first entry).
class OnpremSharedServerE2ETest : public ::testing::Test {
 protected:
  static constexpr int kEntries = 20;

  static void SetUpTestSuite() {
    pg_ = new PostgresCluster({.settings = {"max_connections=100"}});
    std::vector<std::string> sql = {
        "CREATE ROLE e2e_agent LOGIN PASSWORD 'agent-pw' IN ROLE pg_monitor",
        "CREATE DATABASE e2e_unnamed"};
    for (int i = 1; i <= kEntries; ++i) sql.push_back(fmt::format("CREATE DATABASE e2e_db{}", i));
    ASSERT_EQ(Psql(sql).Wait(120s), 0);
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  // psql as the superuser over the socket, one statement per -c.
  static Process::Options PsqlOptions(const std::vector<std::string>& sql) {
    Process::Options o;
    o.args = {"/usr/lib/postgresql/15/bin/psql",
              "-X",
              "-q",
              "-A",
              "-t",
              "-v",
              "ON_ERROR_STOP=1",
              "-h",
              pg_->socket_dir(),
              "-p",
              std::to_string(pg_->port()),
              "-U",
              "postgres",
              "-d",
              "postgres"};
    for (const auto& s : sql) {
      o.args.push_back("-c");
      o.args.push_back(s);
    }
    return o;
  }
  static Process Psql(const std::vector<std::string>& sql) { return Process(PsqlOptions(sql)); }

  static std::string URL(const std::string& db) {
    return fmt::format("postgres://e2e_agent:agent-pw@127.0.0.1:{}/{}?sslmode=disable", pg_->port(),
                       db);
  }

  // The same login as key=value text: the same server as the URLs.
  static std::string KeyValue(const std::string& db) {
    return fmt::format(
        "host=127.0.0.1 port={} user=e2e_agent password=agent-pw dbname={} sslmode=disable",
        pg_->port(), db);
  }

  // The first entry, which discovers for the server, is given as key=value
  // text, the others as URLs.
  testing::AgentProcess::Options Agent() {
    testing::AgentProcess::Options o;
    auto& c = o.config;
    auto& push = c.general.metrics.push;
    push.enabled = true;
    push.push_endpoint = otlp_.address();
    push.plaintext = true;
    c.agent.project_id = "proj-1";
    auto& onprem = c.provider.onprem;
    onprem.host.resource_id = "host-1";
    onprem.host.metrics.disabled = true;
    for (int i = 1; i <= kEntries; ++i) {
      const std::string db = fmt::format("e2e_db{}", i);
      config::DBConfig& entry = onprem.databases.emplace_back();
      entry.resource_id = fmt::format("db-{}", i);
      entry.dsn = i == 1 ? KeyValue(db) : URL(db);
    }
    return o;
  }

  static PostgresCluster* pg_;
  testing::FakeOtlpServer otlp_;
};
PostgresCluster* OnpremSharedServerE2ETest::pg_ = nullptr;

TEST_F(OnpremSharedServerE2ETest, EntriesOfOneServerKeepItsConnectionSlotsFree) {
  testing::AgentProcess agent(Agent());

  // The per-database series: datname -> the resource ids they came under.
  auto by_database = [](const std::vector<testing::OtlpRequest>& requests) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& p : OnpremPoints(requests)) {
      if (!p.metric.starts_with("tqs_pg_stat_user_tables_summary_")) continue;
      auto db = p.attrs.find("datname"), id = p.attrs.find("sentrel_resource_id");
      out[db == p.attrs.end() ? "" : db->second].insert(id == p.attrs.end() ? "" : id->second);
    }
    return out;
  };
  auto every_database = [&](const std::vector<testing::OtlpRequest>& requests) {
    auto seen = by_database(requests);
    for (int i = 1; i <= kEntries; ++i) {
      if (!seen.contains(fmt::format("e2e_db{}", i))) return false;
    }
    return seen.contains("e2e_unnamed");
  };
  // Without the sharing the agent takes every slot and some databases
  // never answer; the checks below tell what went wrong.
  EXPECT_TRUE(otlp_.WaitFor(testing::Within(60s), every_database));

  // A new login of an ordinary role (no reserved slot) is still let in.
  Process::Options login;
  login.args = {"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-At", pg_->dsn(), "-c", "SELECT 1"};
  Process ordinary(login);
  EXPECT_EQ(ordinary.Wait(30s), 0) << fmt::format("{}", fmt::join(ordinary.StderrLines(), "\n"));

  // The agent's backends: the exporter and the WAL collector of each entry,
  // and one per database that no entry names (postgres, the test role's and
  // e2e_unnamed), for the first entry's exporter.
  Process count =
      Psql({"SELECT datname || ' ' || count(*) FROM pg_catalog.pg_stat_activity "
            "WHERE usename = 'e2e_agent' GROUP BY datname"});
  ASSERT_EQ(count.Wait(30s), 0);
  int total = 0;
  for (const auto& line : count.StdoutLines()) {
    const std::string db = line.substr(0, line.find(' '));
    const int n = std::stoi(line.substr(line.find(' ') + 1));
    total += n;
    EXPECT_LE(n, db.starts_with("e2e_db") ? 2 : 1) << line;
  }
  EXPECT_LE(total, 2 * kEntries + 3);

  // Each database's series come once, under the entry that names it; the
  // unnamed database's under the first entry.
  auto seen = by_database(otlp_.Requests());
  for (int i = 1; i <= kEntries; ++i) {
    EXPECT_EQ(seen[fmt::format("e2e_db{}", i)], std::set<std::string>{fmt::format("db-{}", i)});
  }
  EXPECT_EQ(seen["e2e_unnamed"], std::set<std::string>{"db-1"});

  EXPECT_EQ(agent.Stop(30s), 0);
}

}  // namespace
}  // namespace sentrel::agent
