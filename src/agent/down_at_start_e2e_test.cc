// A configured database whose server is down when the agent starts, through
// the real executable: the agent comes up, the other databases send their
// schemas and settings to the fake platform server, and the late one sends
// its own once its server is up again. An Oracle entry on the same server
// (through Debian's PostgreSQL ODBC driver) starts then too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_server/fake_server.h"
#include "testing/free_port.h"
#include "testing/postgres.h"
#include "testing/process.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::Process;

// `s` as a double-quoted YAML scalar.
std::string YamlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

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
  auto within = WithTimeout(Context::Background(), 120s);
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
  char tmpl[] = "/tmp/sentrel-down-at-start-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/agent.yaml";
  {
    std::ofstream f(path);
    f << "general:\n  logging:\n    level: debug\n  metrics:\n    port: " << testing::FreePort()
      << "\n  http:\n    listen_port: " << testing::FreePort() << "\nagent:\n  sentrel_server: \""
      << server.address()
      << "\"\n  plaintext: true\n  project_id: p1\n"
         "  schema_providers: [onprem-schema]\n  settings_providers: [onprem-settings]\n"
         "provider:\n  onprem:\n    oracle_odbc_driver: PostgreSQL Unicode\n"
         "    databases:\n      - resource_id: ora\n        dsn: oracle://sentrel_test:"
      << Password(down.dsn())
      << "@db.example:1521/ORCLPDB1\n"
         "        schema: {enabled: true, poll_interval: 1s, force_update_interval: 1h}\n"
         "    clusters:\n      - resource_id: c1\n        nodes:\n";
    const std::vector<std::pair<std::string, std::string>> nodes = {
        {"n1", IntoDatabase(up, "db1")}, {"n2", IntoDatabase(up, "db2")}, {"n3", down.dsn()}};
    for (const auto& [id, dsn] : nodes) {
      f << "          - resource_id: " << id << "\n            dsn: " << YamlQuoted(dsn)
        << "\n            pg_bin_path: /usr/lib/postgresql/15/bin"
        << "\n            schema: {enabled: true, poll_interval: 1s, force_update_interval: 1h}"
        << "\n            settings: {enabled: true, poll_interval: 200ms, "
           "force_update_interval: 1h}\n";
    }
  }
  // The ODBC driver takes the server of the Oracle stand-in from libpq's
  // variables.
  Process agent({.args = {SENTREL_AGENT_BINARY, "agent", "-c", path},
                 .env = {{"HOME", dir},
                         {"TMPDIR", dir},
                         {"PGHOST", "127.0.0.1"},
                         {"PGPORT", std::to_string(down.port())},
                         {"PGDATABASE", "sentrel_test"},
                         {"PGSSLMODE", "disable"}},
                 .cwd = dir});
  ASSERT_TRUE(agent.WaitForStderr(
      [](auto& l) { return testing::IsLogEntry(l, "agent fully initialized, waiting for signal"); },
      60s));
  ASSERT_TRUE(WaitForReports(server, {"n1", "n2"}));
  EXPECT_FALSE(SchemaResources(server).contains("n3"));
  EXPECT_FALSE(SettingsNodes(server).contains("n3"));

  down.Resume();
  ASSERT_TRUE(WaitForReports(server, {"n1", "n2", "n3"}));
  ASSERT_TRUE(agent.WaitForStderr(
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

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
  // The late ones were logged at error level, by both providers, at start.
  std::set<std::string> logged;
  const std::string password = Password(down.dsn());
  for (const auto& l : agent.StderrLines()) {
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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sentrel::agent
