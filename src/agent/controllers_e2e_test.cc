// The cluster controllers in the real executable: the agent reaches a fake
// API server through a kubeconfig, and with the operator enabled it mirrors an
// ExternalService and copies its access key into a labelled namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "testing/agent_process.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Tries `done` up to 400 times with 50 ms between tries, so a condition that never holds costs at
// least 20 seconds before the test fails. The extra call after the loop catches a condition that
// became true during the last sleep.
bool EventuallyInE2E(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The agent with the operator enabled, reaching `kube` and `server`.
testing::AgentProcess::Options OperatorAgent(testing::TempDir& dir, testing::FakeKubeServer& kube,
                                             testing::FakeServer& server) {
  // The returned options refer to a kubeconfig written into `dir`, so the directory has to outlive
  // the agent process. Both tests declare it before the process, which is therefore destroyed
  // first.
  testing::AgentProcess::Options o;
  o.config.agent.sentrel_server = server.address();
  o.config.agent.plaintext = true;
  o.config.agent.project_id = "p1";
  o.config.agent.access_key = "k-secret";
  // Only the application controllers are switched off below; the namespace and external service
  // controllers keep their configured defaults, and the first test depends on both running.
  o.config.operator_.enabled = true;
  // No networking capability is configured for applications here.
  o.config.operator_.sentrel_app_controller.disabled = true;
  o.env = {{"KUBECONFIG", dir.Write("kubeconfig", kube.Kubeconfig()).string()}};
  return o;
}

TEST(ControllersE2ETest, OperatorMirrorsExternalServicesAndCopiesTheAccessKey) {
  testing::FakeServer server;
  testing::FakeKubeServer kube({.tls = true});
  // The custom kind is registered before an object of it is created further down. It gets a status
  // subresource because the test later waits for `/status/state` to change.
  kube.AddKind({.group = "sentrel.kvo.io",
                .version = "v1",
                .kind = "ExternalService",
                .resource = "externalservices",
                .status_subresource = true});
  // This namespace carries no label. It holds the ExternalService and also serves as the
  // counter-example: the access key must not turn up here.
  kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  // The label is what sets `tenant` apart from `apps`, so the secret is expected in this
  // namespace.
  kube.Create(
      {{"apiVersion", "v1"},
       {"kind", "Namespace"},
       {"metadata",
        {{"name", "tenant"}, {"labels", {{"sentrel.kvo.io/clusterresource-name", "c1"}}}}}});
  // The object lives in `apps` but names `external` as its service namespace, so the mirrored
  // Service and EndpointSlice are looked up in `external` under the same name, `billing`.
  kube.Create({{"apiVersion", "sentrel.kvo.io/v1"},
               {"kind", "ExternalService"},
               {"metadata", {{"name", "billing"}, {"namespace", "apps"}}},
               {"spec",
                {{"serviceNamespace", "external"},
                 {"endpointAddress", "192.168.10.5"},
                 {"servicePorts", json::array({{{"name", "pg"}, {"port", 5432}}})},
                 {"endpointPort", json::array({{{"name", "pg"}, {"port", 5432}}})}}}});

  testing::TempDir dir("controllers-e2e");
  testing::AgentProcess p(OperatorAgent(dir, kube, server));
  // GoogleTest evaluates the streamed message only when the assertion fails, so the agent's log is
  // joined together just for that case.
  ASSERT_TRUE(p.WaitReady()) << [&] {
    std::string all;
    for (const auto& l : p.Log()) all += l + "\n";
    return all;
  }();

  EXPECT_TRUE(EventuallyInE2E([&] {
    auto es = kube.Get("sentrel.kvo.io", "externalservices", "apps", "billing");
    // Until a status has been written the pointer resolves to nothing and `value` yields the empty
    // default, so polling goes on instead of throwing.
    return es && es->value("/status/state"_json_pointer, std::string()) == "Ready";
  }));
  // The Service and the slice are read once, without polling: the test requires both to exist by
  // the time the ExternalService reports Ready.
  auto svc = kube.Get("", "services", "external", "billing");
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)["spec"].value("type", ""), "ClusterIP");
  auto slice = kube.Get("discovery.k8s.io", "endpointslices", "external", "billing");
  ASSERT_TRUE(slice);
  EXPECT_EQ((*slice)["endpoints"][0]["addresses"], nlohmann::ordered_json::array({"192.168.10.5"}));

  // The secret needs its own wait, because a Ready ExternalService says nothing about the progress
  // of the namespace controller.
  EXPECT_TRUE(EventuallyInE2E(
      [&] { return kube.Get("", "secrets", "tenant", "sentrel-access-key").has_value(); }));
  auto key = kube.Get("", "secrets", "tenant", "sentrel-access-key");
  ASSERT_TRUE(key);
  // Secret data is base64 in the Kubernetes API, so it is decoded before being compared with the
  // key set in OperatorAgent.
  EXPECT_EQ(DecodeBase64((*key)["data"]["access-key"].get<std::string>()), "k-secret");
  EXPECT_FALSE(kube.Get("", "secrets", "apps", "sentrel-access-key"));

  // The log is scanned after the stop, so the lines written during shutdown are checked for the
  // two strings as well.
  EXPECT_EQ(p.Stop(10s), 0);
  bool initialised = false;
  for (const auto& l : p.Log()) {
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
  // The fault is in place before the agent process is created, so the agent's first request for
  // this path already meets it.
  kube.InjectFault({.method = "GET", .path_regex = "/api/v1", .times = 0, .hold = true});
  testing::TempDir dir("controllers-e2e");
  testing::AgentProcess p(OperatorAgent(dir, kube, server));
  // Waiting for both the request and the log line makes sure the stop arrives while
  // InitControllers is at work, not before it or during some earlier start-up step.
  ASSERT_TRUE(kube.WaitForRequest("GET", "/api/v1", 20s));
  ASSERT_TRUE(p.WaitForLog("Initializing sentrel agent controllers", 20s));
  EXPECT_EQ(p.Stop(10s), 0);
  bool stopped = false;
  for (const auto& l : p.Log()) {
    stopped = stopped || testing::IsLogEntry(l, "agent stopped");
    // This message would mean start-up ran to its end, which it must not do while the request is
    // held. Every line is checked, whereas "agent stopped" needs to appear just once.
    EXPECT_FALSE(testing::IsLogEntry(l, "agent fully initialized, waiting for signal")) << l;
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace sentrel::agent
