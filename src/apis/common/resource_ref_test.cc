// Resource references: conversion through the kind registry (with the
// warning for unregistered kinds), replacement of entries, texts, and
// namespaces defaulted by the real REST mapper over the fake API server's
// discovery.
#include "apis/common/resource_ref.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/domains.h"
#include "platform/kube/discovery.h"
#include "platform/kube/rest_client.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/log_capture.h"

namespace sentrel::apis::common {
namespace {

using sentr::model::ResourceRefKind;

constexpr const char* kUnknownKind =
    "unknown kind when attempting to convert resource ref to proto";

std::string AgentV1() { return std::string(config::kAgentDomain) + "/v1"; }

TEST(ResourceRefTest, ToProtoThroughTheRegistry) {
  struct Case {
    ResourceRef ref;
    ResourceRefKind kind;
    const char* id;
    bool warned;
  } cases[] = {
      {{AgentV1(), "ClusterResource", "c1", "ns"},
       sentr::model::RESOURCE_REF_KIND_CLUSTER_RESOURCE,
       "ns/c1",
       false},
      {{AgentV1(), "ClusterResource", "c1", ""},
       sentr::model::RESOURCE_REF_KIND_CLUSTER_RESOURCE,
       "c1",
       false},
      {{std::string(config::kAgentAutomationsGroup) + "/v1", "Automation", "a", "ns"},
       sentr::model::RESOURCE_REF_KIND_AUTOMATION,
       "ns/a",
       false},
      {{"", "User", "u1", ""}, sentr::model::RESOURCE_REF_KIND_USER, "u1", false},
      {{"v1", "User", "u1", ""}, sentr::model::RESOURCE_REF_KIND_UNSPECIFIED, "u1", true},
      {{AgentV1(), "clusterresource", "c1", "ns"},
       sentr::model::RESOURCE_REF_KIND_UNSPECIFIED,
       "ns/c1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.String());
    sentrel::testing::LogCapture logs;
    sentr::model::ResourceRef proto = c.ref.ToProto();
    EXPECT_EQ(proto.kind(), c.kind);
    EXPECT_EQ(proto.id(), c.id);
    EXPECT_EQ(logs.Has(kUnknownKind, "kind", c.ref.kind), c.warned);
    sentr::model::ResourceRefDetails details = c.ref.ToProtoDetails();
    EXPECT_EQ(details.kind(), c.kind);
    EXPECT_EQ(details.id(), c.id);
    EXPECT_EQ(details.ref_case(), sentr::model::ResourceRefDetails::REF_NOT_SET);
  }
}

TEST(ResourceRefTest, LaterRegistrationReplaces) {
  const ResourceRefKey key{"example.com/v2", "Thing"};
  EXPECT_FALSE(GetKindForGVK(key).second);
  RegisterResourceRefKind(sentr::model::RESOURCE_REF_KIND_USER, "example.com", "v2", "Thing");
  EXPECT_EQ(GetKindForGVK(key).first, sentr::model::RESOURCE_REF_KIND_USER);
  RegisterResourceRefKind(sentr::model::RESOURCE_REF_KIND_AUTOMATION, "example.com", "v2", "Thing");
  EXPECT_EQ(GetKindForGVK(key), std::make_pair(sentr::model::RESOURCE_REF_KIND_AUTOMATION, true));
  EXPECT_EQ(KindToProtoKind().size(), 3u);
}

TEST(ResourceRefTest, TextAndJson) {
  ResourceRef ref{"v1", "Secret", "s", "ns"};
  EXPECT_EQ(ref.String(), "ns/s (v1 Kind=Secret)");
  EXPECT_EQ(json::Encode(ResourceRef{}).dump(),
            R"({"apiVersion":"","kind":"","name":"","namespace":""})");
  EXPECT_EQ(json::Decode<ResourceRef>(json::Encode(ref)), ref);
}

TEST(ResourceRefTest, NamespacedNameByTheRestMapper) {
  sentrel::testing::FakeKubeServer fake;
  platform::kube::RestConfig config;
  config.host = fake.url();
  auto rest = std::make_shared<platform::kube::RestClient>(config);
  platform::kube::RestMapper mapper(std::make_shared<platform::kube::Discovery>(rest));
  const Context& ctx = Context::Background();

  using Result = std::pair<std::string, std::string>;
  EXPECT_EQ((ResourceRef{"v1", "ConfigMap", "cm", ""}.NamespacedName(ctx, mapper)),
            Result("default", "cm"));
  EXPECT_EQ((ResourceRef{"v1", "Namespace", "n", ""}.NamespacedName(ctx, mapper)), Result("", "n"));
  EXPECT_EQ((ResourceRef{"", "ConfigMap", "cm", ""}.NamespacedName(ctx, mapper)),
            Result("default", "cm"));
  EXPECT_EQ((ResourceRef{"v1", "Namespace", "n", "ns"}.NamespacedName(ctx, mapper)),
            Result("ns", "n"));
  // With a namespace the mapper is not asked, even for a bad apiVersion.
  EXPECT_EQ((ResourceRef{"a/b/c", "Widget", "w", "ns"}.NamespacedName(ctx, mapper)),
            Result("ns", "w"));

  std::string mapper_error;
  try {
    mapper.RESTMapping(ctx, "", "Widget", {"v1"});
  } catch (const platform::kube::NoKindMatchError& e) {
    mapper_error = e.what();
  }
  ASSERT_FALSE(mapper_error.empty());
  try {
    ResourceRef{"v1", "Widget", "w", ""}.NamespacedName(ctx, mapper);
    ADD_FAILURE() << "mapped";
  } catch (const platform::kube::NoKindMatchError& e) {
    EXPECT_EQ(e.what(), mapper_error);
  }
  try {
    ResourceRef{"a/b/c", "Widget", "w", ""}.NamespacedName(ctx, mapper);
    ADD_FAILURE() << "parsed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to parse api version: unexpected GroupVersion string: a/b/c");
  }
}

}  // namespace
}  // namespace sentrel::apis::common
