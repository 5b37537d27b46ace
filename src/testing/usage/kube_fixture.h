// A fake Kubernetes API server serving the kinds the usage modules read, on
// a fixed clock, with a client over the shared scheme; and the golden files.
// The kinds have no status subresource, so a created object keeps its
// status.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "apis/shared_scheme.h"
#include "base/clock.h"
#include "config/domains.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/meta/scheme.h"
#include "testing/api_server_client.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::usage::modules {

// Wall time fixed at 2025-01-02T03:04:05Z.
class ModulesFixedClock : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(); }
  SystemClock::time_point SystemNow() const override {
    return SystemClock::time_point(std::chrono::seconds(1735787045));
  }
  bool SleepUntil(const Context& ctx, TimePoint) override { return !ctx.Done(); }
};

class ModulesKubeTest : public ::testing::Test {
 protected:
  ModulesKubeTest() : fake_(sentrel::testing::FakeKubeOptions{.clock = &clock_}) {
    apis::AddSharedKinds(scheme_);
    const std::string agent(config::kAgentDomain);
    for (auto [kind, resource] :
         {std::pair{"SentrelAppWrapper", "sentrelappwrappers"},
          std::pair{"ClusterWrapper", "clusterwrappers"},
          std::pair{"ClusterResource", "clusterresources"}, std::pair{"Location", "locations"}}) {
      fake_.AddKind({.group = agent, .version = "v1", .kind = kind, .resource = resource});
    }
    fake_.AddKind({.group = std::string(config::kControlPlaneGroup),
                   .version = "v1alpha1",
                   .kind = "VeldeControlPlane",
                   .resource = "veldecontrolplanes",
                   .namespaced = false});
    api_ = std::make_unique<sentrel::testing::ApiServerClient>(fake_.url(), &scheme_);
  }

  // Stores an object of the agent domain ("v1").
  json::Json CreateAgentObject(const std::string& kind, json::Json object) {
    object["apiVersion"] = std::string(config::kAgentDomain) + "/v1";
    object["kind"] = kind;
    return fake_.Create(object);
  }

  // Fails the requests whose path holds `resource` with a 500.
  void FailList(const std::string& resource) {
    fake_.InjectFault({.method = "GET",
                       .path_regex = ".*/" + resource,
                       .times = 0,
                       .status = 500,
                       .message = "etcd unavailable"});
  }

  ModulesFixedClock clock_;
  platform::kube::meta::Scheme scheme_;
  sentrel::testing::FakeKubeServer fake_;
  std::unique_ptr<sentrel::testing::ApiServerClient> api_;
  Context ctx_ = WithTimeout(Context::Background(), std::chrono::seconds(30));
};

// A golden file of testdata/, parsed (keys in the file's order).
inline json::Json ModulesGolden(const std::string& name) {
  std::ifstream in(std::string(SENTREL_USAGE_MODULES_TESTDATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return json::Json::parse(text.str());
}

}  // namespace sentrel::usage::modules
