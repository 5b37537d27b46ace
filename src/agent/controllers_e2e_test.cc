// The cluster controllers in the real executable: the agent reaches a fake
// API server through a kubeconfig, and with the operator enabled it mirrors an
// ExternalService and copies its access key into a labelled namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/free_port.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool EventuallyInE2E(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The agent with the operator enabled, reaching `kube` and `server`.
testing::Process::Options OperatorAgent(testing::TempDir& dir, testing::FakeKubeServer& kube,
                                        testing::FakeServer& server) {
  std::string kubeconfig = dir.Write("kubeconfig", kube.Kubeconfig()).string();
  testing::Process::Options o;
  o.args = {SENTREL_AGENT_BINARY, "agent"};
  o.env = {{"HOME", dir.str()},
           {"KUBECONFIG", kubeconfig},
           {"SENTREL_GENERAL_METRICS_PORT", std::to_string(testing::FreePort())},
           {"SENTREL_GENERAL_HTTP_LISTEN_PORT", std::to_string(testing::FreePort())},
           {"SENTREL_AGENT_SENTREL_SERVER", server.address()},
           {"SENTREL_AGENT_PLAINTEXT", "true"},
           {"SENTREL_AGENT_PROJECT_ID", "p1"},
           {"SENTREL_AGENT_ACCESS_KEY", "k-secret"},
           {"SENTREL_OPERATOR_ENABLED", "true"},
           // No networking capability is configured for applications here.
           {"SENTREL_OPERATOR_SENTREL_APP_CONTROLLER_DISABLED", "true"}};
  return o;
}

TEST(ControllersE2ETest, OperatorMirrorsExternalServicesAndCopiesTheAccessKey) {
  testing::FakeServer server;
  testing::FakeKubeServer kube({.tls = true});
  kube.AddKind({.group = "sentrel.kvo.io",
                .version = "v1",
                .kind = "ExternalService",
                .resource = "externalservices",
                .status_subresource = true});
  kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  kube.Create(
      {{"apiVersion", "v1"},
       {"kind", "Namespace"},
       {"metadata",
        {{"name", "tenant"}, {"labels", {{"sentrel.kvo.io/clusterresource-name", "c1"}}}}}});
  kube.Create({{"apiVersion", "sentrel.kvo.io/v1"},
               {"kind", "ExternalService"},
               {"metadata", {{"name", "billing"}, {"namespace", "apps"}}},
               {"spec",
                {{"serviceNamespace", "external"},
                 {"endpointAddress", "192.168.10.5"},
                 {"servicePorts", json::array({{{"name", "pg"}, {"port", 5432}}})},
                 {"endpointPort", json::array({{{"name", "pg"}, {"port", 5432}}})}}}});

  testing::TempDir dir("controllers-e2e");
  testing::Process p(OperatorAgent(dir, kube, server));
  ASSERT_TRUE(p.WaitForStderr(
      [](auto& l) { return testing::IsLogEntry(l, "agent fully initialized, waiting for signal"); },
      20s))
      << [&] {
           std::string all;
           for (const auto& l : p.StderrLines()) all += l + "\n";
           return all;
         }();

  EXPECT_TRUE(EventuallyInE2E([&] {
    auto es = kube.Get("sentrel.kvo.io", "externalservices", "apps", "billing");
    return es && es->value("/status/state"_json_pointer, std::string()) == "Ready";
  }));
  auto svc = kube.Get("", "services", "external", "billing");
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)["spec"].value("type", ""), "ClusterIP");
  auto slice = kube.Get("discovery.k8s.io", "endpointslices", "external", "billing");
  ASSERT_TRUE(slice);
  EXPECT_EQ((*slice)["endpoints"][0]["addresses"], nlohmann::ordered_json::array({"192.168.10.5"}));

  EXPECT_TRUE(EventuallyInE2E(
      [&] { return kube.Get("", "secrets", "tenant", "sentrel-access-key").has_value(); }));
  auto key = kube.Get("", "secrets", "tenant", "sentrel-access-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(DecodeBase64((*key)["data"]["access-key"].get<std::string>()), "k-secret");
  EXPECT_FALSE(kube.Get("", "secrets", "apps", "sentrel-access-key"));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  bool initialised = false;
  for (const auto& l : p.StderrLines()) {
    initialised = initialised || testing::IsLogEntry(l, "Initializing sentrel agent controllers");
    EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("kube-token"), std::string::npos) << l;
  }
  EXPECT_TRUE(initialised);
}

// A stop while the controllers are being set up (their first look at the
// API server's kinds hangs) ends start-up in order: the agent shuts down
// and exits as on any stop.
TEST(ControllersE2ETest, AStopWhileTheControllersAreSetUpEndsTheAgentInOrder) {
  testing::FakeServer server;
  testing::FakeKubeServer kube({.tls = true});
  kube.InjectFault({.method = "GET", .path_regex = "/api/v1", .times = 0, .hold = true});
  testing::TempDir dir("controllers-e2e");
  testing::Process p(OperatorAgent(dir, kube, server));
  ASSERT_TRUE(kube.WaitForRequest("GET", "/api/v1", 20s));
  ASSERT_TRUE(p.WaitForStderr(
      [](auto& l) { return testing::IsLogEntry(l, "Initializing sentrel agent controllers"); },
      20s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  bool stopped = false;
  for (const auto& l : p.StderrLines()) {
    stopped = stopped || testing::IsLogEntry(l, "agent stopped");
    EXPECT_FALSE(testing::IsLogEntry(l, "agent fully initialized, waiting for signal")) << l;
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace sentrel::agent
