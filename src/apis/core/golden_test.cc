// Golden JSON of every built-in kind: a realistic object as the API server
// sends it, with unknown keys added at several levels, decodes through the
// scheme and re-encodes to exactly the golden text (keys, order, presence),
// and the golden text is a fixed point.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <typeinfo>

#include "apis/core/config_map.h"
#include "apis/core/custom_resource_definition.h"
#include "apis/core/deployment.h"
#include "apis/core/endpoint_slice.h"
#include "apis/core/namespace.h"
#include "apis/core/node.h"
#include "apis/core/pod.h"
#include "apis/core/register.h"
#include "apis/core/role.h"
#include "apis/core/role_binding.h"
#include "apis/core/secret.h"
#include "apis/core/service.h"
#include "apis/core/service_account.h"
#include "apis/core/storage_class.h"
#include "apis/core/volume_snapshot_class.h"

namespace sentrel::apis::core {

namespace meta = platform::kube::meta;
namespace {

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_CORE_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CoreKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddToScheme(scheme_); }
  meta::Scheme scheme_;
};

TEST_F(CoreKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  struct Case {
    const char* name;
    meta::GroupVersionKind gvk;
    const std::type_info& type;
  } cases[] = {
      {"config_map", {"", "v1", "ConfigMap"}, typeid(ConfigMap)},
      {"config_map_list", {"", "v1", "ConfigMapList"}, typeid(ConfigMapList)},
      {"secret", {"", "v1", "Secret"}, typeid(Secret)},
      {"pod", {"", "v1", "Pod"}, typeid(Pod)},
      {"service", {"", "v1", "Service"}, typeid(Service)},
      {"namespace", {"", "v1", "Namespace"}, typeid(Namespace)},
      {"service_account", {"", "v1", "ServiceAccount"}, typeid(ServiceAccount)},
      {"node", {"", "v1", "Node"}, typeid(Node)},
      {"role", {kRbacGroup, "v1", "Role"}, typeid(Role)},
      {"role_binding", {kRbacGroup, "v1", "RoleBinding"}, typeid(RoleBinding)},
      {"cluster_role", {kRbacGroup, "v1", "ClusterRole"}, typeid(ClusterRole)},
      {"deployment", {kAppsGroup, "v1", "Deployment"}, typeid(Deployment)},
      {"endpoint_slice", {kDiscoveryGroup, "v1", "EndpointSlice"}, typeid(EndpointSlice)},
      {"storage_class", {kStorageGroup, "v1", "StorageClass"}, typeid(StorageClass)},
      {"volume_snapshot_class",
       {kSnapshotGroup, "v1", "VolumeSnapshotClass"},
       typeid(VolumeSnapshotClass)},
      {"custom_resource_definition",
       {kApiextensionsGroup, "v1", "CustomResourceDefinition"},
       typeid(CustomResourceDefinition)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meta::TypedObject o = scheme_.Decode(ReadTestdata(std::string(c.name) + ".json"));
    EXPECT_EQ(o.gvk(), c.gvk);
    EXPECT_EQ(o.value().type(), c.type);
    std::string golden = ReadTestdata(std::string(c.name) + ".golden.json");
    EXPECT_EQ(scheme_.ToJson(o).dump(2) + "\n", golden);
    EXPECT_EQ(scheme_.ToJson(scheme_.Decode(golden)).dump(2) + "\n", golden);
  }
}

TEST_F(CoreKindsTest, RecordsBuiltInCodeWriteTheApiServersKeys) {
  Namespace ns;
  ns.metadata.name = "tenant-b";
  ns.metadata.labels["example.com/app-id"] = "app-7";

  Service svc;
  svc.metadata.name = "web";
  svc.metadata.namespace_ = "apps";
  svc.spec.ports.push_back({.name = "http", .port = 80});
  svc.spec.selector["app"] = "web";

  Secret secret;
  secret.metadata.name = "copied";
  secret.data["token"].data = std::string("\x00\xff t", 4);
  secret.type = "Opaque";

  Role role;
  role.metadata.name = "empty";

  EndpointSlice slice;
  slice.metadata.name = "external-db-1";
  slice.address_type = "IPv4";
  slice.endpoints.push_back({.addresses = {"10.1.2.3"}});
  slice.endpoints.back().conditions.ready = true;
  slice.ports.push_back({.name = "postgres", .protocol = "TCP", .port = 5432});

  Pod pod;
  pod.metadata.name = "p";
  pod.status.phase = "Running";

  struct Case {
    json::Json got;
    const char* want;
  } cases[] = {
      {scheme_.ToJson(ns),
       R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"tenant-b",)"
       R"("creationTimestamp":null,"labels":{"example.com/app-id":"app-7"}},"spec":{},)"
       R"("status":{}})"},
      // An unset target port is written as 0, as the API server's encoder does.
      {scheme_.ToJson(svc),
       R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"web","namespace":"apps",)"
       R"("creationTimestamp":null},"spec":{"ports":[{"name":"http","port":80,"targetPort":0}],)"
       R"("selector":{"app":"web"}}})"},
      {scheme_.ToJson(secret),
       R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"copied",)"
       R"("creationTimestamp":null},"data":{"token":"AP8gdA=="},"type":"Opaque"})"},
      {scheme_.ToJson(role),
       R"({"kind":"Role","apiVersion":"rbac.authorization.k8s.io/v1","metadata":{"name":"empty",)"
       R"("creationTimestamp":null},"rules":[]})"},
      {scheme_.ToJson(slice),
       R"({"kind":"EndpointSlice","apiVersion":"discovery.k8s.io/v1","metadata":{)"
       R"("name":"external-db-1","creationTimestamp":null},"addressType":"IPv4","endpoints":[{)"
       R"("addresses":["10.1.2.3"],"conditions":{"ready":true}}],"ports":[{"name":"postgres",)"
       R"("protocol":"TCP","port":5432}]})"},
      {scheme_.ToJson(pod),
       R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","creationTimestamp":null},)"
       R"("spec":{"containers":[]},"status":{"phase":"Running"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

TEST_F(CoreKindsTest, WrongTypesFailNamingTheKeyPath) {
  struct Case {
    const char* json;
    const char* path;
  } cases[] = {
      {R"({"apiVersion":"v1","kind":"ConfigMap","data":{"a":1}})", "data.a"},
      {R"({"apiVersion":"v1","kind":"ConfigMap","binaryData":{"a":"not base64!"}})",
       "binaryData.a"},
      {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"labels":{"a":true}}})",
       "metadata.labels.a"},
      {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"generation":"2"}})",
       "metadata.generation"},
      {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"creationTimestamp":"today"}})",
       "metadata.creationTimestamp"},
      {R"({"apiVersion":"v1","kind":"Secret","data":{"k":"c2VjcmV0"},"type":["Opaque"]})", "type"},
      {R"({"apiVersion":"v1","kind":"Pod","spec":{"containers":[{"name":"a",)"
       R"("ports":[{"containerPort":"5432"}]}]}})",
       "spec.containers[0].ports[0].containerPort"},
      {R"({"apiVersion":"v1","kind":"Pod","spec":{"containers":[{"name":"a",)"
       R"("resources":{"requests":{"cpu":"lots"}}}]}})",
       "spec.containers[0].resources.requests.cpu"},
      {R"({"apiVersion":"v1","kind":"Pod","status":{"conditions":{"type":"Ready"}}})",
       "status.conditions"},
      {R"({"apiVersion":"v1","kind":"Service","spec":{"ports":[{"port":80,"targetPort":true}]}})",
       "spec.ports[0].targetPort"},
      {R"({"apiVersion":"v1","kind":"Service","spec":{"ports":[{"port":80,)"
       R"("targetPort":4294967296}]}})",
       "spec.ports[0].targetPort"},
      {R"({"apiVersion":"v1","kind":"Namespace","status":{"phase":1}})", "status.phase"},
      {R"({"apiVersion":"v1","kind":"ServiceAccount","automountServiceAccountToken":"true"})",
       "automountServiceAccountToken"},
      {R"({"apiVersion":"v1","kind":"Node","status":{"allocatable":{"cpu":[]}}})",
       "status.allocatable.cpu"},
      {R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"Role","rules":[{"verbs":"get"}]})",
       "rules[0].verbs"},
      {R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","roleRef":[]})",
       "roleRef"},
      {R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","aggregationRule":)"
       R"({"clusterRoleSelectors":[{"matchLabels":{"a":1}}]}})",
       "aggregationRule.clusterRoleSelectors[0].matchLabels.a"},
      {R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":"3"}})", "spec.replicas"},
      {R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"template":{"spec":)"
       R"({"terminationGracePeriodSeconds":1.5}}}})",
       "spec.template.spec.terminationGracePeriodSeconds"},
      {R"({"apiVersion":"discovery.k8s.io/v1","kind":"EndpointSlice","endpoints":[{)"
       R"("addresses":["a"],"conditions":{"ready":"yes"}}]})",
       "endpoints[0].conditions.ready"},
      {R"({"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","allowVolumeExpansion":1})",
       "allowVolumeExpansion"},
      {R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshotClass","driver":5})",
       "driver"},
      {R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","spec":{)"
       R"("versions":[{"name":"v1","served":"true"}]}})",
       "spec.versions[0].served"},
  };
  for (const auto& c : cases) {
    try {
      scheme_.Decode(c.json);
      ADD_FAILURE() << c.json;
    } catch (const Error& e) {
      const auto* cause = FindError<json::DecodeError>(e);
      ASSERT_NE(cause, nullptr) << e.what();
      EXPECT_EQ(cause->path(), c.path) << e.what();
    }
  }
}

TEST_F(CoreKindsTest, RegistersEveryKindWithItsList) {
  EXPECT_EQ(scheme_.KnownKinds().size(), 30u);
  for (const auto& gvk : scheme_.KnownKinds()) {
    if (gvk.kind.ends_with("List")) continue;
    EXPECT_TRUE(scheme_.Recognizes({gvk.group, gvk.version, gvk.kind + "List"})) << gvk.String();
  }
  EXPECT_EQ(scheme_.KindFor<Deployment>(), (meta::GroupVersionKind{"apps", "v1", "Deployment"}));
  // A second registration of a group is refused.
  EXPECT_THROW(AddAppsV1ToScheme(scheme_), meta::SchemeError);
}

}  // namespace
}  // namespace sentrel::apis::core
