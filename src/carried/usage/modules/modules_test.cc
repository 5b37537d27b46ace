// The usage modules' conversions, the registry and the "apps" module
// against the fake API server.
#include <gtest/gtest.h>

#include "carried/usage/modules/module.h"
#include "carried/usage/modules/postgres_module.h"
#include "testing/log_capture.h"
#include "testing/usage/kube_fixture.h"
#include "usage/submitter/submitter.h"

namespace sentrel::usage::modules {
namespace {

TEST(ParseImageNameTest, ReducesReferences) {
  const std::string digest =
      "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string reference, want;
  } cases[] = {
      {"postgres", "postgres:latest"},
      {"postgres:16.4", "postgres:16.4"},
      {"library/postgres:16", "postgres:16"},
      {"registry.example.com:5000/team/pg/quon:16.2-3", "quon:16.2-3"},
      {"localhost/pg", "pg:latest"},
      {"registry.example.com/pg@" + digest, "pg:"},
      {"registry.example.com/pg:16@" + digest, "pg:16"},
      // Not references: kept as they are.
      {"", ""},
      {"Postgres:16", "Postgres:16"},
      {"pg:", "pg:"},
      {"pg@sha256:abc", "pg@sha256:abc"},
      {"team//pg", "team//pg"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseImageName(c.reference), c.want) << c.reference;
}

TEST(QuantitiesTest, RoundUpAndRefuse) {
  struct Case {
    std::string text;
    uint64_t cpu, bytes;
  } cases[] = {
      {"2", 2000, 2},
      {"500m", 500, 1},  // half a byte is a started byte
      {"0.0005", 1, 1},
      {"1.5", 1500, 2},
      {"1Gi", 1073741824000, 1073741824},
      {"1.5Ki", 1536000, 1536},
      {"100M", 100000000000, 100000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCPUToMillicores(c.text), c.cpu) << c.text;
    EXPECT_EQ(ParseDataStorageToBytes(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(ParseDataStorageToBytes(""), 0u);
  EXPECT_ANY_THROW(ParseCPUToMillicores(""));
  for (const char* bad : {"two", "1.5.5", "-1", "-500m", "1Gib"}) {
    EXPECT_ANY_THROW(ParseCPUToMillicores(bad)) << bad;
    EXPECT_ANY_THROW(ParseDataStorageToBytes(bad)) << bad;
  }
}

TEST(RegistryTest, NamesTheThreeModules) {
  std::vector<std::string> names;
  for (const auto& [name, init] : AllModules()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"apps", "postgresql", "velde_manager"}));
  // A module without the parts it needs is refused, not built half.
  EXPECT_THROW(AllModules().at("apps").Init({}), std::invalid_argument);
  EXPECT_THROW(AllModules().at("postgresql").Init({}), std::invalid_argument);
  EXPECT_THROW(AllModules().at("velde_manager").Init({}), std::invalid_argument);
}

class AppsModuleTest : public ModulesKubeTest {
 protected:
  std::unique_ptr<ServerUsageModule> Module() {
    return AllModules().at("apps").Init({.kube = &api_->client});
  }
};

TEST_F(AppsModuleTest, GoldenReport) {
  CreateAgentObject("SentrelAppWrapper",
                    {{"metadata", {{"name", "grafana"}, {"namespace", "default"}}},
                     {"spec",
                      {{"appId", "app-1"},
                       {"projectId", "p1"},
                       {"locationId", "loc-1"},
                       {"backend",
                        {{"type", "kapp"},
                         {"kapp", {{"packageRef", {{"refName", "grafana.sentrel.kvo.io"}}}}}}}}},
                     {"status",
                      {{"state", "Ready"},
                       {"backendStatus", {{"kapp", {{"version", "11.2.0"}}}}},
                       {"routes",
                        {{{"serviceName", "web"}, {"state", "Ready"}},
                         {{"serviceName", "api"}, {"state", "Pending"}}}}}}});
  // A helm application being deleted, without package or status.
  json::Json helm = CreateAgentObject(
      "SentrelAppWrapper",
      {{"metadata",
        {{"name", "notebook"}, {"namespace", "kube-public"}, {"finalizers", {"keep/me"}}}},
       {"spec", {{"appId", "app-2"}, {"projectId", "p2"}, {"backend", {{"type", "helm"}}}}}});
  api_->client.Delete(ctx_, helm);

  EXPECT_EQ(Module()->Collect(ctx_).dump(2), ModulesGolden("apps.json").dump(2));
}

TEST_F(AppsModuleTest, NoApplicationsGiveAnEmptyObject) {
  EXPECT_EQ(Module()->Collect(ctx_).dump(), "{}");
}

TEST_F(AppsModuleTest, ListFailureIsRetryable) {
  testing::LogCapture logs;
  FailList("sentrelappwrappers");
  try {
    Module()->Collect(ctx_);
    FAIL() << "no error";
  } catch (const submitter::Error& e) {
    EXPECT_TRUE(e.IsRetryable());
    EXPECT_TRUE(std::string(e.what()).starts_with("could not list sentrelappwrappers: "))
        << e.what();
    EXPECT_NE(std::string(e.what()).find("etcd unavailable"), std::string::npos) << e.what();
  }
  EXPECT_EQ(logs.Values("could not list sentrelappwrappers", "level"),
            std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace sentrel::usage::modules
