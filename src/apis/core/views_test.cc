// The typed views over large sub-records: what the agent reads is typed, and
// rewriting an object through them loses nothing it carried.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apis/core/custom_resource_definition.h"
#include "apis/core/deployment.h"
#include "apis/core/node.h"
#include "apis/core/pod.h"
#include "apis/core/secret.h"
#include "apis/core/service.h"

namespace sentrel::apis::core {

namespace meta = platform::kube::meta;
namespace {

// Decodes JSON fixtures into the core records and checks the typed members, the parts left as raw
// JSON and, for pods, the JSON written back. The tests share no objects: each one loads its own
// fixture through the helper here and passes it to DecodeObject. The pod tests then change the
// record and encode it again to see which keys appear.
json::Json Fixture(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_CORE_TESTDATA) + "/" + name + ".json");
  std::stringstream s;
  s << in.rdbuf();
  return json::Json::parse(s.str());
}

TEST(TypedViewsTest, PodRewriteKeepsEveryKeyOfTheSpec) {
  json::Json original = Fixture("pod");
  Pod pod = meta::DecodeObject<Pod>(original);
  ASSERT_EQ(pod.spec.containers.size(), 1u);
  // This reference points into the containers vector, and the push_back further down may
  // reallocate it, so the checks through it come first.
  const Container& pg = pod.spec.containers[0];
  EXPECT_EQ(pg.image, "registry.example.com/postgresql:16.4-3");
  // 2 << 30 is 2147483648 bytes, or 2Gi. The int64_t operand matters, because the result does not
  // fit a 32-bit int.
  EXPECT_EQ(pg.resources.requests.at("memory").Value(), int64_t{2} << 30);
  EXPECT_EQ(pg.resources.limits.at("cpu").MilliValue(), 2000);
  // valueFrom is reached by JSON keys because the record holds it as raw JSON.
  EXPECT_EQ(pg.env[1].value_from["fieldRef"]["fieldPath"], "metadata.name");
  EXPECT_EQ(pod.spec.termination_grace_period_seconds, 1800);
  EXPECT_EQ(pod.status.conditions[1].type, "Ready");

  // What the injection webhook does: append a container and a volume. The
  // rewritten `spec` is the `spec` as read (the golden test shows that it keeps
  // every key the pod carried) with exactly these two additions.
  json::Json before = meta::EncodeObject(pod)["spec"];
  Container sidecar;
  sidecar.name = "sentrel-agent-1234";
  sidecar.image = "registry.example.com/sentrel-agent:2.8.0";
  sidecar.volume_mounts.push_back({.name = "scratch-data", .mount_path = "/postgresql"});
  pod.spec.containers.push_back(sidecar);
  Volume config{.name = "sentrel-agent-config-1234"};
  // The inner pair of a string and a value makes this an object with one key, items. Entries of
  // extra are written beside the typed keys, so downwardAPI ends up next to name in the volume.
  config.extra["downwardAPI"] = {{"items", json::Json::array()}};
  pod.spec.volumes.push_back(config);

  json::Json after = meta::EncodeObject(pod)["spec"];
  // The pod starts with one container and three volumes, so the additions sit at indices 1 and 3.
  // The assertions stop the test before those indices are used on shorter arrays.
  ASSERT_EQ(after["containers"].size(), 2u);
  ASSERT_EQ(after["volumes"].size(), 4u);
  // Comparing the dumped text also pins the key order. The resources key appears as {} although
  // the sidecar never set it.
  EXPECT_EQ(
      after["containers"][1].dump(),
      R"({"name":"sentrel-agent-1234","image":"registry.example.com/sentrel-agent:2.8.0",)"
      R"("resources":{},"volumeMounts":[{"name":"scratch-data","mountPath":"/postgresql"}]})");
  EXPECT_EQ(after["volumes"][3].dump(),
            R"({"name":"sentrel-agent-config-1234","downwardAPI":{"items":[]}})");
  // With the two additions removed, the rest must equal the earlier encoding, so a change to an
  // existing container or volume would show up here.
  after["containers"].erase(1);
  after["volumes"].erase(3);
  EXPECT_EQ(after, before);
  EXPECT_EQ(before["x-future-spec-field"], "kept");
  EXPECT_EQ(before["containers"][0]["livenessProbe"],
            original["spec"]["containers"][0]["livenessProbe"]);
}

TEST(TypedViewsTest, StreamedPodKeepsOnlyTheStatusSummary) {
  Pod pod = meta::DecodeObject<Pod>(Fixture("pod"));
  // The summary is copied out before pod.status is overwritten. Members not named here take their
  // defaults, which drops the rest of the status.
  PodStatus summary{.phase = pod.status.phase,
                    .conditions = pod.status.conditions,
                    .message = pod.status.message,
                    .reason = pod.status.reason};
  pod.status = summary;
  pod.spec = {};
  json::Json j = meta::EncodeObject(pod);
  // containers is written even when empty, so a cleared spec encodes to this one key and not to
  // {}.
  EXPECT_EQ(j["spec"].dump(), R"({"containers":[]})");
  EXPECT_EQ(j["status"].size(), 2u);  // phase and conditions; message and reason are empty
  EXPECT_EQ(j["status"]["conditions"][2]["observedGeneration"], 1);
}

TEST(TypedViewsTest, DeploymentPodTemplate) {
  Deployment d = meta::DecodeObject<Deployment>(Fixture("deployment"));
  EXPECT_EQ(d.spec.template_.spec.service_account_name, "sentrel-agent");
  EXPECT_EQ(d.spec.template_.spec.termination_grace_period_seconds, 120);
  EXPECT_EQ(d.spec.template_.spec.containers.at(0).image,
            "registry.example.com/sentrel-agent:2.8.0");
  // The selector is dereferenced without a prior check, so this line relies on the fixture having
  // one.
  EXPECT_TRUE(d.spec.selector->Matches({{"app.kubernetes.io/name", "sentrel-agent"}}));
  EXPECT_FALSE(d.metadata.deletion_timestamp.has_value());
  // The strategy has no typed member here and is read from extra, where the percentage stays text.
  EXPECT_EQ(d.spec.extra["strategy"]["rollingUpdate"]["maxSurge"], "25%");
}

TEST(TypedViewsTest, NodeResourcesAreQuantities) {
  Node n = meta::DecodeObject<Node>(Fixture("node"));
  // 7910 milli-units are 7.91 CPUs.
  EXPECT_EQ(n.status.allocatable.at("cpu"), meta::Quantity::FromMilli(7910));
  // The product is 32473403392 bytes. Widening the first factor to int64_t keeps the
  // multiplication from overflowing a 32-bit int.
  EXPECT_EQ(n.status.allocatable.at("memory").Value(), int64_t{31712308} * 1024);
  EXPECT_GT(n.status.capacity.at("cpu"), n.status.allocatable.at("cpu"));
  EXPECT_EQ(n.spec["taints"][0]["key"], "dedicated");
}

TEST(TypedViewsTest, SecretDataIsDecodedBytes) {
  Secret s = meta::DecodeObject<Secret>(Fixture("secret"));
  // Secret values are base64 in JSON, so matching the plain text shows that decoding has already
  // happened.
  EXPECT_EQ(s.data.at("tls.key").data, "secret-key");
  EXPECT_TRUE(s.data.at("tls.crt").data.starts_with("-----BEGIN CERTIFICATE-----\n"));
  // ControllerOf returns a pointer, and the fatal assertion ends the test before the next line
  // would dereference null.
  ASSERT_NE(meta::ControllerOf(s.metadata), nullptr);
  EXPECT_EQ(meta::ControllerOf(s.metadata)->name, "pg-main");
}

TEST(TypedViewsTest, ServicePortsAndDefaults) {
  Service svc = meta::DecodeObject<Service>(Fixture("service"));
  ASSERT_EQ(svc.spec.ports.size(), 2u);
  // A target port keeps its form: the number 8080 and the name "https" are different kinds of
  // value.
  EXPECT_EQ(svc.spec.ports[0].target_port, meta::IntOrString(8080));
  EXPECT_EQ(svc.spec.ports[1].target_port, meta::IntOrString("https"));
  EXPECT_EQ(svc.spec.ports[1].app_protocol, "https");
  EXPECT_EQ(svc.spec.extra["sessionAffinity"], "None");
}

TEST(TypedViewsTest, DefinitionSchemaIsRaw) {
  auto crd = meta::DecodeObject<CustomResourceDefinition>(Fixture("custom_resource_definition"));
  ASSERT_TRUE(crd.spec.versions.at(0).schema.has_value());
  const json::Json& schema = crd.spec.versions[0].schema->open_api_v3_schema;
  EXPECT_TRUE(schema["properties"]["status"]["properties"]["MVK"]["properties"]["globalNodeGroup"]
                    ["properties"]
                        .contains("uuid"));
  // A version without a schema stays unset and does not become an empty schema.
  EXPECT_FALSE(crd.spec.versions.at(1).schema.has_value());
}

}  // namespace
}  // namespace sentrel::apis::core
