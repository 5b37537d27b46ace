// The sidecar provider through the real executable: injected next to the
// test PostgreSQL, with its pod's labels in a projected-volume directory, it
// starts the local database's runner, which answers the server's SQL
// through the agent's own dispatcher, selects the pod for table-schema
// streaming and starts the statistics collector; it serves the database's
// SQL metrics with the pod's labels on the push-metrics server, and its
// collector pushes them to the OTLP destination.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "db/dsn.h"
#include "platform/http/client.h"
#include "testing/agent_process.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_otlp/fake_otlp.h"
#include "testing/fake_server/fake_server.h"
#include "testing/free_port.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/promtool.h"
#include "testing/runner/test_roles.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/within.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
namespace sidecar_v1 = ::sentrel_stream::v1;

// Sends SQL to the sidecar's runner until it answers; its first value.
std::string SidecarAsk(testing::FakeDispatchStream& stream, const std::string& resource,
                       const std::string& database, const std::string& sql) {
  return testing::AskRunner(testing::Within(30s), stream, resource, database, sql, "sc");
}

// The labels of the first sample of `metric` on an exposition page; empty
// when there is none.
std::map<std::string, std::string> SidecarSampleLabels(const std::string& page,
                                                       const std::string& metric) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(metric + "{")) continue;
    std::map<std::string, std::string> out;
    size_t i = metric.size() + 1;
    while (i < line.size() && line[i] != '}') {
      size_t eq = line.find('=', i);
      std::string key = line.substr(i, eq - i), value;
      size_t j = eq + 2;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\') ++j;
        value += line[j];
      }
      out[key] = value;
      i = j + 1;
      if (i < line.size() && line[i] == ',') ++i;
    }
    return out;
  }
  return {};
}

// The pod around an injected agent: the platform server, the pod's
// Kubernetes access (which the sidecar's start-up opens), its projected
// metadata and the OTLP destination of its metrics.
class SidecarAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SENTREL_REQUIRE_TEST_PG(dsn_);
    testing::EnsureRunnerTestRoles(dsn_);
    server_.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
      for (const auto& ing : call.request.ingestions())
        *out->add_successful_ingestions()->mutable_ingestion() = ing;
      return grpc::Status::OK;
    });
    kubeconfig_ = temp_.Write("kubeconfig", kube_.Kubeconfig()).string();
    std::filesystem::create_directory(dir_ + "/podmeta");
    std::ofstream(dir_ + "/podmeta/labels")
        << "app=\"shop\"\nsentrel.kvo.io/clusterwrapper-name=\"shop-cw\"\n"
           "pg.kvo.io/cluster=\"shop-db\"\npg.kvo.io/instanceRole=\"primary\"\n";
    std::ofstream(dir_ + "/podmeta/name") << "shop-db-1\n";
    std::ofstream(dir_ + "/podmeta/namespace") << "shop\n";
    std::ofstream(dir_ + "/podmeta/uid") << "uid-1\n";
  }

  // The injected agent beside the test PostgreSQL.
  testing::AgentProcess::Options Agent() {
    testing::AgentProcess::Options o;
    auto& c = o.config;
    c.general.logging.level = "debug";
    auto& push = c.general.metrics.push;
    push.enabled = true;
    push.push_endpoint = otlp_.address();
    push.plaintext = true;
    c.agent.sentrel_server = server_.address();
    c.agent.plaintext = true;
    c.agent.project_id = "p1";
    c.agent.access_key = "k-sidecar";
    c.agent.providers = {"sidecar"};
    c.agent.schema_providers = {"sidecar-schema"};
    c.dispatcher.enabled = true;
    c.dispatcher.location_id = "loc-1";
    auto& runner = c.provider.sidecar.runner;
    runner.enabled = true;
    runner.resource_id = "res-sc";
    runner.runner_id = "res-sc";
    runner.dispatcher_server = fmt::format("127.0.0.1:{}", c.dispatcher.listen_port);
    runner.local_dsn = dsn_;
    auto& container = c.provider.sidecar.container;
    container.resource_id = "res-sc";
    container.local_dsn = dsn_;
    container.schema_collection_selector = "app=shop";
    container.pod_metadata_projected_volume_path = dir_ + "/podmeta";
    o.env = {{"HOME", dir_}, {"KUBECONFIG", kubeconfig_}};
    if (const char* pass = std::getenv("PGPASSFILE")) o.env["PGPASSFILE"] = pass;
    return o;
  }

  std::string dsn_;
  testing::FakeServer server_;
  testing::FakeKubeServer kube_{{.tls = true}};
  testing::FakeOtlpServer otlp_;
  testing::TempDir temp_{"sidecar-e2e"};
  const std::string dir_ = temp_.str();
  std::string kubeconfig_;
};

TEST_F(SidecarAgentTest, RunnerSchemaStreamingAndStatisticsOfTheLocalDatabase) {
  const db::ConnConfig base = db::ParseConfig(dsn_);
  auto& server = server_;
  auto& otlp = otlp_;
  testing::AgentProcess p(Agent());
  const int push_port = p.config().general.metrics.push.port;
  if (!p.WaitReady(30s)) {
    for (const auto& l : p.Log()) ADD_FAILURE() << l;
    FAIL() << "the agent did not start";
  }
  auto stream = server.AcceptDispatch(testing::Within(30s));
  ASSERT_TRUE(stream);
  EXPECT_EQ(SidecarAsk(*stream, "res-sc", base.database, "SELECT current_database()"),
            "\"" + base.database + "\"");

  // Schema streaming asked the server for its table hashes under the pod's cluster.
  auto hash_calls = server.list_table_hashes().Calls();
  ASSERT_FALSE(hash_calls.empty());
  EXPECT_EQ(hash_calls[0].request.project_id(), "p1");
  EXPECT_EQ(hash_calls[0].request.cluster_id(), "shop-cw");
  EXPECT_EQ(hash_calls[0].request.resource_id(), "res-sc");

  // The default SQL metrics, first and only configuration: the checksum of
  // the byte 0 and the definition file's name.
  const std::string seeded = std::string(1, '\0') + "embed/exporter_config.yaml";
  const std::string hash =
      fmt::format("{:x}", crc32(0L, reinterpret_cast<const Bytef*>(seeded.data()), seeded.size()));
  auto page = platform::http::Client().Do(
      testing::Within(30s), {.url = fmt::format("http://127.0.0.1:{}/{}", push_port, hash)});
  ASSERT_EQ(page.status, 200) << page.body;
  auto up = SidecarSampleLabels(page.body, "pgexporter_up");
  const std::map<std::string, std::string> constant = {{"sentrel_resource_id", "res-sc"},
                                                       {"sentrel_project_id", "p1"},
                                                       {"pod", "shop-db-1"},
                                                       {"namespace", "shop"},
                                                       {"uid", "uid-1"},
                                                       {"cluster", "shop-db"},
                                                       {"cnpg_cluster_id", "shop-db"},
                                                       {"path_hash", hash}};
  for (const auto& [k, v] : constant) EXPECT_EQ(up[k], v) << k << "\n" << page.body;
  auto pod = SidecarSampleLabels(page.body, "kube_pod_labels");
  EXPECT_EQ(pod, (std::map<std::string, std::string>{{"sentrel_clusterwrapper_name", "res-sc"},
                                                     {"sentrel_project_id", "p1"},
                                                     {"sentrel_resource_id", "res-sc"},
                                                     {"cnpg_cluster_id", "shop-db"},
                                                     {"cnpg_instance_id", ""},
                                                     {"cnpg_instance_role", "primary"},
                                                     {"namespace", "shop"},
                                                     {"pod", "shop-db-1"},
                                                     {"uid", "uid-1"}}))
      << page.body;
  auto promtool = testing::PromtoolCheckMetrics(page.body);
  EXPECT_TRUE(promtool.status == 0 || promtool.status == 3) << promtool.output;

  // The collector scrapes that page and pushes its database metrics on, with
  // the pod's labels.
  bool pushed = otlp.WaitFor(WithTimeout(Context::Background(), 40s), [&](const auto& requests) {
    for (const auto& r : requests) {
      for (const auto& rm : r.metrics.resource_metrics()) {
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            if (!m.name().starts_with("tqs_") || !m.has_gauge()) continue;
            for (const auto& dp : m.gauge().data_points()) {
              std::map<std::string, std::string> attrs;
              for (const auto& kv : dp.attributes()) attrs[kv.key()] = kv.value().string_value();
              if (attrs["path_hash"] == hash && attrs["pod"] == "shop-db-1") return true;
            }
          }
        }
      }
    }
    return false;
  });
  EXPECT_TRUE(pushed) << "no database metric of /" << hash << " reached the OTLP server";

  EXPECT_EQ(p.Stop(20s), 0);
  bool runner_started = false, unavailable = false;
  for (const auto& l : p.Log()) {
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

TEST_F(SidecarAgentTest, ACollectorThatCannotRunEndsTheAgent) {
  // The collector's OTLP receiver cannot have its port.
  testing::SilentListener taken;
  auto options = Agent();
  options.config.general.metrics.push.receiver.port = taken.port();
  testing::AgentProcess p(options);
  EXPECT_EQ(p.WaitExit(40s), 1);
  bool fatal = false;
  for (const auto& l : p.Log()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "failed to start metrics collector") {
      fatal = j.value("level", "") == "fatal" &&
              j.value("error", "").find("\"otlp\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(fatal);
}

}  // namespace
}  // namespace sentrel::agent
