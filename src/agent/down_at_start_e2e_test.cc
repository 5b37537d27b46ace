// A configured database whose server is down when the agent starts, through
// the real executable: the agent comes up, the other databases send their
// schemas and settings to the fake platform server, and the late one sends
// its own once its server is up again. An Oracle entry on the same server
// (through Debian's PostgreSQL ODBC driver) starts then too.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "testing/agent_process.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/within.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::Process;

// The password of a URL DSN.
std::string Password(const std::string& dsn) {
  size_t colon = dsn.find(':', dsn.find("://") + 3);
  return dsn.substr(colon + 1, dsn.find('@') - colon - 1);
}

// The DSN of `pg` into its database `db`.
std::string IntoDatabase(const testing::PostgresCluster& pg, const std::string& db) {
  std::string dsn = pg.dsn();
  size_t slash = dsn.rfind('/');
  return dsn.substr(0, slash + 1) + db + dsn.substr(dsn.find('?', slash));
}

void Superuser(const testing::PostgresCluster& pg, const std::string& sql,
               const std::string& db = "postgres") {
  Process p({.args = {"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                      pg.socket_dir(), "-p", std::to_string(pg.port()), "-U", "postgres", "-d", db,
                      "-c", sql}});
  ASSERT_EQ(p.Wait(60s), 0) << sql;
}

// The resource ids whose schemas were sent, and the nodes whose settings
// were.
std::set<std::string> SchemaResources(testing::FakeServer& server) {
  std::set<std::string> out;
  for (const auto& call : server.send_schema().Calls()) {
    for (const auto& s : call.request.schemas()) out.insert(s.resource_id());
  }
  return out;
}
std::set<std::string> SettingsNodes(testing::FakeServer& server) {
  std::set<std::string> out;
  for (const auto& call : server.send_settings().Calls()) {
    out.insert(call.request.pg_instance().node_id());
  }
  return out;
}

// Waits until both sets hold `want`, a call at a time.
bool WaitForReports(testing::FakeServer& server, const std::set<std::string>& want) {
  auto within = testing::Within(120s);
  auto holds = [&](const std::set<std::string>& got) {
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
  };
  while (!holds(SchemaResources(server))) {
    if (!server.send_schema().WaitForCalls(within, server.send_schema().Calls().size() + 1)) {
      return false;
    }
  }
  while (!holds(SettingsNodes(server))) {
    if (!server.send_settings().WaitForCalls(within, server.send_settings().Calls().size() + 1)) {
      return false;
    }
  }
  return true;
}

TEST(DownAtStartTest, ADatabaseDownAtStartReportsOnceItsServerIsUp) {
  testing::PostgresCluster up;
  Superuser(up, "CREATE DATABASE db1 OWNER sentrel_test");
  Superuser(up, "CREATE DATABASE db2 OWNER sentrel_test");
  // Its port refuses connections until the server starts again.
  testing::PostgresCluster down;
  // What the Oracle handle's ping reads.
  Superuser(down,
            "CREATE VIEW dual AS SELECT 'X'::text AS dummy; GRANT SELECT ON dual TO sentrel_test",
            "sentrel_test");
  down.Halt();

  testing::FakeServer server;
  testing::AgentProcess::Options options;
  auto& c = options.config;
  c.general.logging.level = "debug";
  c.agent.sentrel_server = server.address();
  c.agent.plaintext = true;
  c.agent.project_id = "p1";
  c.agent.schema_providers = {"onprem-schema"};
  c.agent.settings_providers = {"onprem-settings"};
  auto& onprem = c.provider.onprem;
  onprem.oracle_odbc_driver = "PostgreSQL Unicode";
  config::DBConfig& ora = onprem.databases.emplace_back();
  ora.resource_id = "ora";
  ora.dsn = "oracle://sentrel_test:" + Password(down.dsn()) + "@db.example:1521/ORCLPDB1";
  ora.schema = {.enabled = true, .poll_interval = 1s, .force_update_interval = 1h};
  config::ClusterConfig& cluster = onprem.clusters.emplace_back();
  cluster.resource_id = "c1";
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"n1", IntoDatabase(up, "db1")}, {"n2", IntoDatabase(up, "db2")}, {"n3", down.dsn()}};
  for (const auto& [id, dsn] : nodes) {
    config::DBConfig& node = cluster.nodes.emplace_back();
    node.resource_id = id;
    node.dsn = dsn;
    node.pg_bin_path = "/usr/lib/postgresql/15/bin";
    node.schema = {.enabled = true, .poll_interval = 1s, .force_update_interval = 1h};
    node.settings = {.enabled = true, .poll_interval = 200ms, .force_update_interval = 1h};
  }
  // The ODBC driver takes the server of the Oracle stand-in from libpq's
  // variables.
  options.env = {{"PGHOST", "127.0.0.1"},
                 {"PGPORT", std::to_string(down.port())},
                 {"PGDATABASE", "sentrel_test"},
                 {"PGSSLMODE", "disable"}};
  testing::AgentProcess agent(std::move(options));
  ASSERT_TRUE(agent.WaitReady(60s));
  ASSERT_TRUE(WaitForReports(server, {"n1", "n2"}));
  EXPECT_FALSE(SchemaResources(server).contains("n3"));
  EXPECT_FALSE(SettingsNodes(server).contains("n3"));

  down.Resume();
  ASSERT_TRUE(WaitForReports(server, {"n1", "n2", "n3"}));
  ASSERT_TRUE(agent.process().WaitForStderr(
      [](auto& l) {
        if (!testing::IsLogEntry(l, "database reachable, starting its schema collection worker")) {
          return false;
        }
        return nlohmann::json::parse(l).value("resource_id", "") == "ora";
      },
      120s));
  for (const auto& call : server.send_settings().Calls()) {
    if (call.request.pg_instance().node_id() != "n3") continue;
    EXPECT_EQ(call.request.pg_instance().cluster_id(), "c1");
    EXPECT_GT(call.request.gucs_size(), 100);
  }

  EXPECT_EQ(agent.Stop(30s), 0);
  // The late ones were logged at error level, by both providers, at start.
  std::set<std::string> logged;
  const std::string password = Password(down.dsn());
  for (const auto& l : agent.Log()) {
    EXPECT_EQ(l.find(password), std::string::npos) << l;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object() || j.value("level", "") != "error") continue;
    const std::string msg = j.value("msg", "");
    if (msg == "failed to start schema collection worker, retrying in the background") {
      logged.insert("schema " + j.value("resource_id", ""));
    }
    if (msg == "failed to start settings collection worker, retrying in the background") {
      logged.insert("settings " + j.value("node_id", ""));
    }
  }
  EXPECT_EQ(logged, (std::set<std::string>{"schema n3", "schema ora", "settings n3"}));
}

}  // namespace
}  // namespace sentrel::agent
