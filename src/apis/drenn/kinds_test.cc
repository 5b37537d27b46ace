// The backup-plugin group's kinds through the shared scheme (golden JSON,
// empty objects, the omit-zero statuses) and its small operations.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <typeinfo>

#include "apis/drenn/plugin_configuration.h"
#include "apis/drenn/register.h"
#include "apis/drenn/server.h"
#include "apis/shared_scheme.h"
#include "config/domains.h"

namespace sentrel::apis::drenn {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Checks the backup-plugin kinds in two ways: through a scheme filled by AddSharedKinds, comparing
// encoded text exactly, and by calling the group's free functions directly. The text comparisons
// cover key order and the difference between omitted, null and empty values. A file that cannot be
// opened is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_DRENN_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture object for each test, so the kinds are registered into a fresh
// scheme every time. Registering the group twice in one scheme would throw.
class DrennKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSharedKinds(scheme_); }
  meta::Scheme scheme_;
};

std::string V1alpha1() { return std::string(config::kBackupPluginGroup) + "/v1alpha1"; }

TEST_F(DrennKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  struct Case {
    const char* name;
    const char* kind;
    // std::type_info cannot be copied, so the case holds a reference. The objects that typeid
    // yields live until the program ends.
    const std::type_info& type;
  } cases[] = {
      {"server", "Server", typeid(Server)},
      {"plugin_configuration", "PluginConfiguration", typeid(PluginConfiguration)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meta::TypedObject o = scheme_.Decode(ReadTestdata(std::string(c.name) + ".json"));
    EXPECT_EQ(o.gvk(), GroupVersion().WithKind(c.kind));
    EXPECT_EQ(o.value().type(), c.type);
    std::string golden = ReadTestdata(std::string(c.name) + ".golden.json");
    // dump(2) ends without a newline while the golden file has one, hence the added "\n".
    EXPECT_EQ(scheme_.ToJson(o).dump(2) + "\n", golden);
    // Feeding the golden text back in must give the same text, so encoding is stable after the
    // first pass.
    EXPECT_EQ(scheme_.ToJson(scheme_.Decode(golden)).dump(2) + "\n", golden);
  }
}

TEST_F(DrennKindsTest, EmptyObjectsAndLists) {
  const std::string v = V1alpha1();
  struct Case {
    std::string kind;
    std::string encoded;
  } cases[] = {
      // No status: a Server's has no fields, a configuration's no conditions.
      {"Server",
       R"({"kind":"Server","apiVersion":")" + v +
           R"(","metadata":{"creationTimestamp":null},"spec":{"image":"","tlsSecretName":"","caSecretName":"","mode":""}})"},
      {"PluginConfiguration",
       R"({"kind":"PluginConfiguration","apiVersion":")" + v +
           R"(","metadata":{"creationTimestamp":null},"spec":{"serverAddress":"","clientSecretName":"","serverSecretName":"","clusterName":"","mode":""}})"},
      // Zero list metadata is left out; absent items are null.
      {"ServerList", R"({"kind":"ServerList","apiVersion":")" + v + R"(","items":null})"},
      {"PluginConfigurationList",
       R"({"kind":"PluginConfigurationList","apiVersion":")" + v + R"(","items":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Only the two type keys go in. Everything else in the expected text comes from default
    // members that lack an omit flag.
    Json in = {{"apiVersion", v}, {"kind", c.kind}};
    EXPECT_EQ(scheme_.ToJson(scheme_.FromJson(in)).dump(), c.encoded);
  }
}

TEST_F(DrennKindsTest, StatusAndListMetadataAreWrittenOnceNotZero) {
  PluginConfiguration pc;
  // The present but empty list makes the status non-zero, so kOmitZero keeps the status key.
  // Inside it, kOmitEmpty still drops conditions, which leaves {}.
  pc.status.conditions.emplace();
  Json j = scheme_.ToJson(pc);
  ASSERT_TRUE(j.contains("status"));
  EXPECT_EQ(j["status"].dump(), "{}");

  ServerList list;
  list.metadata.resource_version = "7";
  // An engaged empty list is written as [], whereas the unset one in the test above gives null.
  list.items.emplace();
  // type_meta was never set on the list, yet kind and apiVersion appear: the scheme supplies them
  // from the registered type.
  EXPECT_EQ(scheme_.ToJson(list).dump(), R"({"kind":"ServerList","apiVersion":")" + V1alpha1() +
                                             R"(","metadata":{"resourceVersion":"7"},"items":[]})");
}

TEST_F(DrennKindsTest, TierReferencesWithoutMarkerAreNull) {
  ServerSpec spec;
  // emplace creates a tier with nothing set. Its own key is then written, and its unset members
  // show as null because their rows have no omit flag.
  spec.tier1.emplace();
  spec.tier2.emplace();
  Json j = json::Encode(spec);
  EXPECT_EQ(j["tier1"].dump(),
            R"({"cache":{"pvcTemplate":null},"data":{"pvcTemplate":null},"encryptionKey":null})");
  EXPECT_EQ(j["tier2"].dump(), R"({"cache":{"pvcTemplate":null},"s3":null,"encryptionKey":null})");
}

TEST(DrennOperationsTest, GetWALPrefetch) {
  struct Case {
    const char* name;
    std::optional<WALPrefetchConfiguration> configured;
    WALPrefetchConfiguration want;
  } cases[] = {
      {"absent", std::nullopt, {2, 4}},
      {"zero count kept, zero downloads fall back", WALPrefetchConfiguration{0, 0}, {0, 4}},
      {"both configured", WALPrefetchConfiguration{5, 8}, {5, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginConfigurationSpec spec;
    spec.wal_prefetch = c.configured;
    EXPECT_EQ(GetWALPrefetch(spec), c.want);
  }
}

TEST(DrennOperationsTest, GetServiceNameIsTheObjectName) {
  Server s;
  s.metadata.name = "backups-east";
  // The namespace is set to show that it does not become part of the service name.
  s.metadata.namespace_ = "pg";
  EXPECT_EQ(GetServiceName(s), "backups-east");
}

TEST(DrennOperationsTest, ToCoreV1) {
  EXPECT_FALSE(ToCoreV1(std::nullopt).has_value());

  PodTemplateSpec t;
  t.metadata.labels = {{"tier", "backup"}};
  t.metadata.annotations = {{"a", "b"}};
  t.spec = Json::parse(R"({"serviceAccountName":"backups","containers":[{"name":"server"}]})");
  auto core = ToCoreV1(t);
  ASSERT_TRUE(core.has_value());
  // Comparing the whole metadata with an object that has just these two members set proves that
  // nothing else was filled in.
  meta::ObjectMeta want_meta;
  want_meta.labels = t.metadata.labels;
  want_meta.annotations = t.metadata.annotations;
  EXPECT_EQ(core->metadata, want_meta);
  EXPECT_EQ(core->spec.service_account_name, "backups");
  ASSERT_EQ(core->spec.containers.size(), 1u);
  EXPECT_EQ(core->spec.containers[0].name, "server");
  // A copy: changing the result leaves the template alone.
  core->metadata.labels["tier"] = "changed";
  EXPECT_EQ(t.metadata.labels.at("tier"), "backup");
}

}  // namespace
}  // namespace sentrel::apis::drenn
