// Shut-down of the real executable with every component this machine can
// give it peers for: the fake platform server (ingestion, Dispatch stream,
// credentials service), the fake Kubernetes API (the agent's manager, the
// webhook's own, resource streams and the finalizer sweep), the fake AWS and
// a real PostgreSQL (the platform's two databases and an on-premises
// database with its runner).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "db/connect.h"
#include "platform/http/client.h"
#include "testing/agent_process.h"
#include "testing/db/service_tables.h"
#include "testing/fake_aws/fake_aws.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "testing/within.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace credpb = ::credentials::v1;

using testing::Within;

int Status(int port, const std::string& path) {
  return platform::http::Client()
      .Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + path})
      .status;
}

class ShutdownAgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (admin_) {
      admin_->Exec(Within(), "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
    }
  }

  // A database of the test's own with the platform's tables, a project for
  // the AWS provider and a cluster for the application-database provider;
  // its DSN.
  std::string PlatformDatabase(const std::string& dsn) {
    admin_ = db::Connect(Within(), dsn, "sentrel-test");
    admin_->Exec(Within(), "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
    admin_->Exec(Within(), "CREATE DATABASE " + db_name_);
    const size_t path = dsn.find('/', dsn.find('@'));
    std::string platform_dsn =
        dsn.substr(0, path) + "/" + db_name_ +
        (dsn.find('?') == std::string::npos ? "" : dsn.substr(dsn.find('?')));
    auto pool = db::Connect(Within(), platform_dsn, "sentrel-test");
    pool->Exec(Within(), db::servicedb::kTestTables);
    pool->Exec(Within(), R"sql(
      INSERT INTO sentrel.projects VALUES ('p1', '{r1}', '{rds}');
      INSERT INTO kvo_api_provisioning.cluster (pg_cluster_id, pg_cluster_name, project_id, db_port)
        VALUES ('vc-1', 'managed', 'p1', '5432');
      INSERT INTO kvo_api_provisioning.pg_clusters_current_states VALUES
        ('vc-1', 1, now() - interval '1 day'))sql");
    pool->Close();
    return platform_dsn;
  }

  const std::string db_name_ = "shutdown_e2e_" + std::to_string(getpid());
  std::unique_ptr<db::Pgx> admin_;
};

TEST_F(ShutdownAgentTest, ReadinessTurnsFalseFirstAndEveryComponentStopsInOrderWithinTheBudget) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  const std::string platform_dsn = PlatformDatabase(dsn);

  testing::FakeAws aws;
  aws.AddKey("AKIDAGENT", "agent-secret");
  aws.AddInstance("r1", {.identifier = "db0"});

  testing::FakeServer server;
  server.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  sentrel_ingest::v1::FeatureFlagsResponse flags;
  (*flags.mutable_flags())["sentrel-appdb-enabled-projects"] = R"(["all"])";
  server.feature_flags().Respond(flags);
  credpb::ListAccountsResponse accounts;
  auto* account = accounts.add_accounts();
  account->set_organization_id("org");
  account->set_project_id("p1");
  account->set_id("acc");
  server.list_accounts().Respond(accounts);
  server.get_account().Handle([](const auto&, credpb::GetAccountResponse* out) {
    out->mutable_aws()->set_role_arn("arn:aws:iam::1:role/acc");
    return grpc::Status::OK;
  });

  // The agent's own Deployment (held by another finalizer, so that it can
  // be seen being deleted) and ServiceAccount, a managed Service to stream.
  testing::FakeKubeServer kube({.tls = true});
  kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "agent"}}}});
  kube.Create(json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "agent", "namespace": "agent", "finalizers": ["example.test/hold"]},
    "spec": {"selector": {"matchLabels": {"app": "agent"}}, "template": {
      "metadata": {"labels": {"app": "agent"}},
      "spec": {"serviceAccountName": "agent-sa", "terminationGracePeriodSeconds": 100,
               "containers": [{"name": "agent", "image": "agent:2"}]}}}})"));
  kube.Create(json::parse(R"({"apiVersion": "v1", "kind": "ServiceAccount",
    "metadata": {"name": "agent-sa", "namespace": "agent"}})"));
  kube.Create(json::parse(R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "db-rw", "namespace": "default",
                 "labels": {"managed.cloud.kvo.io/managed-resource": "managed"}},
    "spec": {"ports": [{"port": 5432}]}})"));

  testing::TempDir files("shutdown-e2e");
  testing::TestCA ca;
  testing::TestCert cert = ca.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
  std::filesystem::create_directories(files.path() / "certs");
  files.Write("certs/tls.crt", cert.cert_pem);
  files.Write("certs/tls.key", cert.key_pem);
  std::string kubeconfig = files.Write("kubeconfig", kube.Kubeconfig()).string();
  testing::AgentProcess::Options options;
  auto& c = options.config;
  c.general.logging.level = "debug";
  auto& push = c.general.metrics.push;
  push.enabled = true;
  push.push_endpoint = "127.0.0.1:1";
  push.plaintext = true;
  auto& usage = c.general.metrics.usage;
  usage.company_code = "ACME-SHUTDOWN";
  usage.output.file.enabled = true;
  usage.output.file.path = (files.path() / "usage.json").string();
  c.general.db.dsn = platform_dsn;
  c.agent.sentrel_server = server.address();
  c.agent.plaintext = true;
  c.agent.project_id = "p1";
  c.agent.access_key = "k-secret";
  c.agent.providers = {"onprem", "appdb", "aws"};
  c.agent.settings_providers = {"onprem"};
  c.agent.batch.size = 1;
  c.provider.appdb.dsn = platform_dsn;
  c.provider.appdb.poll_interval = 1s;
  c.provider.aws.poll_interval = 1s;
  c.provider.aws.credentials_server = server.address();
  c.dispatcher.enabled = true;
  c.dispatcher.location_id = "loc-e2e";
  c.dispatcher.kubernetes.informers.enabled = true;
  c.webhook.enabled = true;
  c.webhook.certificate_dir_path = (files.path() / "certs").string();
  c.webhook.deployment_name = "agent";
  c.webhook.deployment_namespace = "agent";
  auto& onprem = c.provider.onprem;
  onprem.poll_interval = 1s;
  onprem.host.skip_data_source = true;
  onprem.runner.enabled = true;
  onprem.runner.dispatcher_server = "127.0.0.1:" + std::to_string(c.dispatcher.listen_port);
  config::DBConfig& db1 = onprem.databases.emplace_back();
  db1.resource_id = "db1";
  db1.dsn = dsn;
  options.env = {
      {"HOME", files.path().string()},
      {"KUBECONFIG", kubeconfig},
      {"SENTREL_AGENT_DEPLOYMENT_NAME", "agent"},
      {"POD_NAMESPACE", "agent"},
      {"AWS_ENDPOINT_URL", aws.URL()},
      {"AWS_ACCESS_KEY_ID", "AKIDAGENT"},
      {"AWS_SECRET_ACCESS_KEY", "agent-secret"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
  };
  if (const char* pass = std::getenv("PGPASSFILE")) options.env["PGPASSFILE"] = pass;
  options.unset_env = {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_WEB_IDENTITY_TOKEN_FILE",
                       "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"};
  const int probe_port = c.general.http.listen_port, metrics_port = c.general.metrics.port;
  testing::AgentProcess p(options);
  ASSERT_TRUE(p.WaitReady(40s)) << ::testing::PrintToString(p.Log());
  ASSERT_EQ(Status(probe_port, "/readyz"), 200);
  // Every provider has reported once the AWS instance has.
  bool reported = false;
  for (int i = 0; i < 300 && !reported; ++i) {
    for (const auto& call : server.send().Calls()) {
      for (const auto& ing : call.request.ingestions()) reported |= ing.type() == "aws/rds";
    }
    if (!reported) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reported);

  // The Deployment is being deleted, so the shut-down sweeps; its look at the
  // Deployment waits until the test has asked for readiness.
  platform::http::Client kube_http(platform::http::Client::Options{
      .ca_file = files.Write("kube-ca.crt", kube.ca().ca().cert_pem).string()});
  const std::string deployment = "/apis/apps/v1/namespaces/agent/deployments/agent";
  ASSERT_EQ(kube_http
                .Do(Context::Background(),
                    {"DELETE", kube.url() + deployment, {{"Authorization", "Bearer kube-token"}}})
                .status,
            200);
  kube.ClearRequests();
  kube.InjectFault({.method = "GET", .path_regex = deployment, .hold = true});
  p.process().Signal(SIGTERM);
  ASSERT_TRUE(kube.WaitForRequest("GET", deployment, 20s));
  EXPECT_EQ(Status(probe_port, "/readyz"), 503);
  EXPECT_EQ(Status(metrics_port, "/readyz"), 503);
  EXPECT_EQ(Status(probe_port, "/healthz"), 200);
  kube.ReleaseHeld();
  EXPECT_EQ(p.WaitExit(60s), 0);

  std::vector<std::string> stopped;
  bool swept = false, overran = false, ended = false;
  for (const auto& l : p.Log()) {
    EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("kube-token"), std::string::npos) << l;
    if (testing::IsLogEntry(l, "stopping component")) {
      stopped.push_back(json::parse(l).value("component", ""));
    }
    swept |= testing::IsLogEntry(l, "stream-finalizer shutdown sweep complete");
    overran |= testing::IsLogEntry(l, "component did not stop within the shut-down budget");
    ended |= testing::IsLogEntry(l, "agent stopped");
  }
  EXPECT_TRUE(swept);
  EXPECT_FALSE(overran);
  EXPECT_TRUE(ended);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.front(), "readiness");
  EXPECT_EQ(stopped.back(), "metrics server");
  auto at = [&](const std::string& name) {
    auto it = std::find(stopped.begin(), stopped.end(), name);
    EXPECT_NE(it, stopped.end()) << name << " did not stop";
    return it - stopped.begin();
  };
  EXPECT_LT(at("work pool"), at("finalizer sweep"));
  EXPECT_LT(at("finalizer sweep"), at("credentials-service connection"));
  EXPECT_LT(at("credentials-service connection"), at("application-database pool"));
  EXPECT_LT(at("application-database pool"), at("service-database pool"));
  EXPECT_LT(at("service-database pool"), at("probe server"));
  for (const char* name : {"webhook", "ingestion", "kubernetes access", "usage telemetry",
                           "dispatcher runner server", "push metrics server"}) {
    at(name);
  }
}

}  // namespace
}  // namespace sentrel::agent
