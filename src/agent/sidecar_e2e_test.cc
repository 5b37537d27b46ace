// The sidecar provider through the real executable: injected next to the
// test PostgreSQL, with its pod's labels in a projected-volume directory, it
// starts the local database's runner, which answers the server's SQL
// through the agent's own dispatcher, selects the pod for table-schema
// streaming and starts the statistics collector.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "db/dsn.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/free_port.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/runner/test_roles.h"
#include "testing/temp_dir.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;
namespace sidecar_v1 = ::sentrel_stream::v1;

CancelableContext SidecarE2EWithin(Duration d = 30s) {
  return WithTimeout(Context::Background(), d);
}

std::string SidecarYamlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Sends SQL to the sidecar's runner until it answers; its first value.
std::string SidecarAsk(testing::FakeDispatchStream& stream, const std::string& resource,
                       const std::string& database, const std::string& sql) {
  return testing::AskRunner(SidecarE2EWithin(), stream, resource, database, sql, "sc");
}

TEST(SidecarAgentTest, RunnerSchemaStreamingAndStatisticsOfTheLocalDatabase) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::EnsureRunnerTestRoles(dsn);
  const db::ConnConfig base = db::ParseConfig(dsn);

  testing::FakeServer server;
  server.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  // The pod's Kubernetes access, which the sidecar's start-up opens.
  testing::FakeKubeServer kube({.tls = true});
  testing::TempDir temp("sidecar-e2e");
  const std::string dir = temp.str();
  const std::string kubeconfig =
      temp.Write("kubeconfig",
                 "apiVersion: v1\nkind: Config\ncurrent-context: fake\n"
                 "clusters:\n- name: fake\n  cluster:\n    server: " +
                     kube.url() +
                     "\n    certificate-authority-data: " + EncodeBase64(kube.ca().ca().cert_pem) +
                     "\nusers:\n- name: agent\n  user:\n    token: kube-token\n"
                     "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: agent\n")
          .string();
  std::filesystem::create_directory(dir + "/podmeta");
  std::ofstream(dir + "/podmeta/labels")
      << "app=\"shop\"\nsentrel.kvo.io/clusterwrapper-name=\"shop-cw\"\n";
  const int run_port = testing::FreePort();
  const std::string path = dir + "/agent.yaml";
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
  access_key: k-sidecar
  providers: [sidecar]
  schema_providers: [sidecar-schema]
dispatcher:
  enabled: true
  location_id: loc-1
  listen_port: {run}
provider:
  sidecar:
    runner:
      enabled: true
      resource_id: res-sc
      runner_id: res-sc
      dispatcher_server: "127.0.0.1:{run}"
      local_dsn: {dsn}
    container:
      resource_id: res-sc
      local_dsn: {dsn}
      schema_collection_selector: "app=shop"
      pod_metadata_projected_volume_path: "{podmeta}"
)",
      fmt::arg("metrics", testing::FreePort()), fmt::arg("http", testing::FreePort()),
      fmt::arg("server", server.address()), fmt::arg("run", run_port),
      fmt::arg("dsn", SidecarYamlQuoted(dsn)), fmt::arg("podmeta", dir + "/podmeta"));
  std::map<std::string, std::string> env{{"HOME", dir}, {"KUBECONFIG", kubeconfig}};
  if (const char* pass = std::getenv("PGPASSFILE")) env["PGPASSFILE"] = pass;
  testing::Process p({.args = {SENTREL_AGENT_BINARY, "agent", "-c", path}, .env = env, .cwd = dir});
  if (!p.WaitForStderr(
          [](auto& l) {
            return testing::IsLogEntry(l, "agent fully initialized, waiting for signal");
          },
          30s)) {
    for (const auto& l : p.StderrLines()) ADD_FAILURE() << l;
    FAIL() << "the agent did not start";
  }
  auto stream = server.AcceptDispatch(SidecarE2EWithin());
  ASSERT_TRUE(stream);
  EXPECT_EQ(SidecarAsk(*stream, "res-sc", base.database, "SELECT current_database()"),
            "\"" + base.database + "\"");

  // Schema streaming asked the server for its table hashes under the pod's cluster.
  auto hash_calls = server.list_table_hashes().Calls();
  ASSERT_FALSE(hash_calls.empty());
  EXPECT_EQ(hash_calls[0].request.project_id(), "p1");
  EXPECT_EQ(hash_calls[0].request.cluster_id(), "shop-cw");
  EXPECT_EQ(hash_calls[0].request.resource_id(), "res-sc");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  bool runner_started = false, unavailable = false;
  for (const auto& l : p.StderrLines()) {
    EXPECT_EQ(l.find("k-sidecar"), std::string::npos) << l;
    EXPECT_EQ(l.find(base.password), std::string::npos) << l;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    runner_started |= msg == "starting sidecar runner";
    unavailable |= msg == "provider not available in this agent, skipping it";
    EXPECT_NE(msg, "stats collector is disabled") << l;
  }
  EXPECT_TRUE(runner_started);
  EXPECT_FALSE(unavailable);
}

}  // namespace
}  // namespace sentrel
