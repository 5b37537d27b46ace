// The on-premises provider through the real executable: its data sources
// reach the fake platform server as ingestion records, and every configured
// PostgreSQL database gets a runner that answers the server's SQL through
// the agent's own dispatcher; an Oracle entry and a database that does not
// answer at start-up leave the others serving, and the late one joins once
// it answers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "db/connect.h"
#include "db/dsn.h"
#include "testing/fake_server/fake_server.h"
#include "testing/free_port.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/runner/test_roles.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;

CancelableContext OnPremWithin(Duration d = 30s) { return WithTimeout(Context::Background(), d); }

std::string OnPremYamlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Sends SQL to the runner of `resource` until one answers; the first value
// of its first row, or a text in angle brackets saying what went wrong.
std::string OnPremAsk(testing::FakeDispatchStream& stream, const std::string& resource,
                      const std::string& database, const std::string& sql) {
  return testing::AskRunner(OnPremWithin(), stream, resource, database, sql, resource);
}

TEST(OnPremAgentTest, DatabasesReportAndServeTheirRunners) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::EnsureRunnerTestRoles(dsn);
  const std::string late = fmt::format("sentrel_onprem_e2e_{}", getpid());
  db::ConnConfig base = db::ParseConfig(dsn);
  db::ConnConfig late_config = base;
  late_config.database = late;
  {
    auto pool = db::Connect(OnPremWithin(), dsn, "");
    pool->Exec(OnPremWithin(), fmt::format("DROP DATABASE IF EXISTS {}", late));
    pool->Close();
  }

  testing::FakeServer server;
  server.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  char tmpl[] = "/tmp/sentrel-onprem-e2e-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int run_port = testing::FreePort();
  std::string path = dir + "/agent.yaml";
  std::ofstream(path) << fmt::format(
      R"(general:
  logging:
    level: debug
  metrics:
    port: {metrics}
  http:
    listen_port: {http}
agent:
  sentrel_server: "{server}"
  plaintext: true
  project_id: p1
  access_key: k-onprem
  providers: [onprem]
  batch:
    size: 1
dispatcher:
  enabled: true
  location_id: loc-1
  listen_port: {run}
provider:
  onprem:
    poll_interval: 1s
    host:
      skip_data_source: true
    runner:
      enabled: true
      dispatcher_server: "127.0.0.1:{run}"
    databases:
      - resource_id: db1
        dsn: {db1}
      - resource_id: ora1
        dsn: "oracle://scott:tiger@127.0.0.1:1/ORCL"
      - resource_id: db-late
        dsn: {late}
        skip_data_source: true
)",
      fmt::arg("metrics", testing::FreePort()), fmt::arg("http", testing::FreePort()),
      fmt::arg("server", server.address()), fmt::arg("run", run_port),
      fmt::arg("db1", OnPremYamlQuoted(dsn)),
      fmt::arg("late", OnPremYamlQuoted(db::URLFromConfig(late_config))));
  std::map<std::string, std::string> env{{"HOME", dir}};
  if (const char* pass = std::getenv("PGPASSFILE")) env["PGPASSFILE"] = pass;
  testing::Process p({.args = {SENTREL_AGENT_BINARY, "agent", "-c", path}, .env = env, .cwd = dir});
  ASSERT_TRUE(p.WaitForStderr(
      [](auto& l) { return testing::IsLogEntry(l, "agent fully initialized, waiting for signal"); },
      30s));
  auto stream = server.AcceptDispatch(OnPremWithin());
  ASSERT_TRUE(stream);
  EXPECT_EQ(OnPremAsk(*stream, "db1", base.database, "SELECT current_database()"),
            "\"" + base.database + "\"");

  // The late database joins once it is there.
  {
    auto pool = db::Connect(OnPremWithin(), dsn, "");
    pool->Exec(OnPremWithin(), fmt::format("CREATE DATABASE {}", late));
    pool->Close();
  }
  EXPECT_EQ(OnPremAsk(*stream, "db-late", late, "SELECT current_database()"), "\"" + late + "\"");

  // The database's record reaches the server, under the project's scope.
  bool reported = false;
  for (int i = 0; i < 100 && !reported; ++i) {
    for (const auto& call : server.send().Calls()) {
      for (const auto& ing : call.request.ingestions()) {
        if (ing.type() == "onprem/postgres-db" && ing.id() == "db1") {
          reported = true;
          EXPECT_EQ(ing.version(), "v0.1.0");
          EXPECT_EQ(ing.metadata().on_prem_postgresql_metadata().location_id(), "loc-1");
          EXPECT_TRUE(ing.metadata().on_prem_postgresql_metadata().writable());
          EXPECT_EQ(testing::HeaderValue(call.headers, "x-auth-scope"), "p1");
        }
      }
    }
    if (!reported) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reported);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  bool oracle_skipped = false, late_retried = false, stopping = false;
  for (const auto& l : p.StderrLines()) {
    // The dispatcher's runner server listens before the agent waits for the
    // server, so every runner's first connection is served.
    stopping = stopping || testing::IsLogEntry(l, "received stop signal, shutting down");
    if (!stopping) EXPECT_EQ(l.find("stream is broken"), std::string::npos) << l;
    EXPECT_EQ(l.find("k-onprem"), std::string::npos) << l;
    EXPECT_EQ(l.find(base.password), std::string::npos) << l;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    oracle_skipped |= msg == "database is not a PostgreSQL database, starting no runner for it" &&
                      j.value("resource_id", "") == "ora1";
    late_retried |= msg == "failed to connect to db, retrying in the background" &&
                    j.value("resource_id", "") == "db-late";
  }
  EXPECT_TRUE(oracle_skipped);
  EXPECT_TRUE(late_retried);
  auto pool = db::Connect(OnPremWithin(), dsn, "");
  pool->Exec(OnPremWithin(), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", late));
  pool->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sentrel
