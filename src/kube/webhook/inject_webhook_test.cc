// The pod-injection webhook over HTTPS, with the fake API server holding the
// agent's Deployment, the owner clusters and the federated trust domains.
#include "kube/webhook/inject_webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "apis/shared_scheme.h"
#include "base/error.h"
#include "base/text.h"
#include "base/yaml.h"
#include "config/agent_configuration_io.h"
#include "config/generate.h"
#include "kube/webhook/sidecar_config.h"
#include "platform/http/client.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/meta/scheme.h"
#include "platform/webhook/server.h"
#include "testing/api_server_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_kube/patch.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::kube::webhook {
namespace {

using json::Json;
using sentrel::testing::FakeKind;
using sentrel::testing::FakeKubeServer;
using ::testing::ElementsAre;

constexpr char kImage[] = "registry.example/sentrel-agent:2.0";
constexpr char kOldImage[] = "registry.example/sentrel-agent:1.0";
constexpr char kAnnotation[] = "pg.kvo.io/sentrel-config";
const std::string kMakerApiVersion = "postgresql.pg.kvo.io/v1";

Json Namespace(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

Json Cluster(const std::string& api_version, const std::string& name, Json spec,
             Json owners = Json::array()) {
  Json c = {{"apiVersion", api_version},
            {"kind", "Cluster"},
            {"metadata", {{"name", name}, {"namespace", "data"}}},
            {"spec", std::move(spec)}};
  if (!owners.empty()) c["metadata"]["ownerReferences"] = std::move(owners);
  return c;
}

// A database pod as an operator makes it, with keys that no record of the
// agent declares (affinity, a readiness probe, a null creation time, a
// mount's explicit readOnly false, CPU in millicores).
Json DatabasePod(const std::string& name, const std::string& owner_api_version,
                 const std::string& owner, Json labels = Json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata",
           {{"name", name},
            {"namespace", "data"},
            {"creationTimestamp", nullptr},
            {"labels", std::move(labels)},
            {"annotations", {{"keep", "me"}}},
            {"ownerReferences",
             {{{"apiVersion", owner_api_version},
               {"kind", "Cluster"},
               {"name", owner},
               {"uid", "uid-" + owner},
               {"controller", true},
               {"blockOwnerDeletion", true}}}}}},
          {"spec",
           {{"affinity", {{"podAntiAffinity", {{"topologyKey", "kubernetes.io/hostname"}}}}},
            {"containers",
             {{{"name", "postgres"},
               {"image", "pg:16"},
               {"readinessProbe", {{"exec", {{"command", {"true"}}}}}},
               {"resources", {{"limits", {{"cpu", "1000m"}}}}},
               {"volumeMounts",
                {{{"name", "scratch-data"}, {"mountPath", "/run"}, {"readOnly", false}}}}}}},
            {"volumes", {{{"name", "scratch-data"}, {"emptyDir", Json::object()}}}},
            {"schedulerName", "default-scheduler"}}}};
}

Json Review(const std::string& uid, const Json& object, const std::string& operation = "CREATE") {
  return {{"apiVersion", "admission.k8s.io/v1"},
          {"kind", "AdmissionReview"},
          {"request",
           {{"uid", uid},
            {"kind", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
            {"resource", {{"group", ""}, {"version", "v1"}, {"resource", "pods"}}},
            {"namespace", "data"},
            {"operation", operation},
            {"userInfo", {{"username", "system:serviceaccount:data:operator"}}},
            {"object", object}}}};
}

config::AgentConfiguration BaseConfig() {
  config::AgentConfiguration cfg;
  cfg.webhook.enabled = true;
  cfg.webhook.project_id_configuration = {"static", "proj-1", ""};
  cfg.webhook.resource_id_configuration = {"uid", "", ""};
  cfg.agent.access_key = "not-copied";
  cfg.agent.root_ca_path = "/etc/sentrel-ca/ca.crt";
  cfg.agent.project_id = "own-project";
  cfg.container.sentrel_server = "server.example:443";
  cfg.general.logging.level = "debug";
  return cfg;
}

class InjectWebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube_.AddKind(FakeKind{"postgresql.pg.kvo.io", "v1", "Cluster", "clusters"});
    kube_.AddKind(FakeKind{"postgresql.cnpg.io", "v1", "Cluster", "clusters"});
    kube_.AddKind(FakeKind{"spire.spiffe.io", "v1alpha1", "ClusterFederatedTrustDomain",
                           "clusterfederatedtrustdomains", false});
    kube_.Create(Namespace("data"));
    kube_.Create(
        Cluster(kMakerApiVersion, "shop",
                {{"instances", 1}, {"bootstrap", {{"initdb", {{"database", "shopdb"}}}}}}));
    kube_.Create(Cluster(kMakerApiVersion, "member", {{"instances", 1}},
                         {{{"apiVersion", "mvk.pg.kvo.io/v1beta1"},
                           {"kind", "MVKGroup"},
                           {"name", "group-a"},
                           {"uid", "gid-1"}}}));
    kube_.Create(Cluster("postgresql.cnpg.io/v1", "community", {{"instances", 1}}));

    apis::AddSharedKinds(scheme_);
    api_ = std::make_unique<sentrel::testing::ApiServerClient>(kube_.url(), &scheme_);

    TestCertFiles();
    server_ = std::make_unique<platform::webhook::Server>(platform::webhook::Server::Options{
        .host = "127.0.0.1", .port = 0, .cert_dir = certs_.str()});
    server_->Register("/inject-sentrel-agent",
                      [this](const Context& ctx, const platform::webhook::AdmissionRequest& r) {
                        return webhook_->Handle(ctx, r);
                      });
    server_->Start(ctx_);
    Use(BaseConfig());
  }

  void TestCertFiles() {
    sentrel::testing::TestCert cert = ca_.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
    certs_.Write("tls.crt", cert.cert_pem);
    certs_.Write("tls.key", cert.key_pem);
    ca_file_ = certs_.Write("ca.crt", ca_.ca().cert_pem).string();
  }

  void Use(const config::AgentConfiguration& cfg) {
    webhook_ = std::make_unique<InjectWebhook>(
        cfg, kImage, api_->reader, api_->client,
        InjectWebhook::Options{.clock = &clock_, .random = [] { return 0.5; }});
  }

  // The response of the webhook to a review of `pod`, over HTTPS.
  Json Admit(const Json& pod, const std::string& uid = "req-1",
             const std::string& operation = "CREATE") {
    platform::http::Client client(platform::http::Client::Options{.ca_file = ca_file_});
    auto answer = client.Do(
        Context::Background(),
        {"POST",
         fmt::format("https://localhost:{}/inject-sentrel-agent?timeout=10s", server_->port()),
         {{"Content-Type", "application/json"}},
         Review(uid, pod, operation).dump()});
    EXPECT_EQ(answer.status, 200) << answer.body;
    Json review = Json::parse(answer.body);
    EXPECT_EQ(review["response"]["uid"], uid);
    return review["response"];
  }

  // The pod the API server would store: the response's patch applied by the
  // fake's own RFC 6902 applier.
  static Json Patched(const Json& pod, const Json& response) {
    EXPECT_EQ(response["allowed"], true) << response.dump();
    EXPECT_EQ(response["patchType"], "JSONPatch");
    std::optional<std::string> patch = DecodeBase64(response["patch"].get<std::string>());
    EXPECT_TRUE(patch.has_value());
    return sentrel::testing::ApplyJsonPatch(pod, Json::parse(*patch));
  }

  static Json Patch(const Json& response) {
    return Json::parse(*DecodeBase64(response["patch"].get<std::string>()));
  }

  static Json AgentContainer(const Json& pod) {
    for (const Json& c : pod["spec"]["containers"]) {
      if (IsAgentContainerName(c["name"].get<std::string>())) return c;
    }
    ADD_FAILURE() << "no agent container";
    return {};
  }

  static Json Document(const Json& pod) {
    return Json::parse(pod["metadata"]["annotations"][kAnnotation].get<std::string>());
  }

  FakeKubeServer kube_;
  platform::kube::meta::Scheme scheme_;
  std::unique_ptr<sentrel::testing::ApiServerClient> api_;
  sentrel::testing::TestCA ca_;
  sentrel::testing::TempDir certs_{"inject-webhook-certs"};
  std::string ca_file_;
  sentrel::testing::FakeClock clock_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::unique_ptr<InjectWebhook> webhook_;
  std::unique_ptr<platform::webhook::Server> server_;
};

TEST_F(InjectWebhookTest, AccessKeyInjectionKeepsEveryUndeclaredKeyAndOnlyAdds) {
  Json pod = DatabasePod("shop-1", kMakerApiVersion, "shop");
  Json response = Admit(pod, "req-7");
  for (const Json& op : Patch(response)) EXPECT_EQ(op["op"], "add") << op.dump();
  Json stored = Patched(pod, response);

  // Nothing of the pod is lost.
  EXPECT_EQ(stored["spec"]["affinity"], pod["spec"]["affinity"]);
  EXPECT_EQ(stored["spec"]["containers"][0], pod["spec"]["containers"][0]);
  EXPECT_EQ(stored["spec"]["schedulerName"], "default-scheduler");
  EXPECT_TRUE(stored["metadata"]["creationTimestamp"].is_null());
  EXPECT_EQ(stored["metadata"]["annotations"]["keep"], "me");

  Json expected_container = Json::parse(R"({
    "name": "sentrel-agent-req-7",
    "image": "registry.example/sentrel-agent:2.0",
    "imagePullPolicy": "IfNotPresent",
    "ports": [{"name": "metrics", "containerPort": 8081, "protocol": "TCP"}],
    "resources": {},
    "volumeMounts": [
      {"name": "scratch-data", "mountPath": "/postgresql"},
      {"name": "sentrel-agent-config-req-7", "mountPath": "/etc/sentrel"},
      {"name": "podmeta-req-7", "mountPath": "/podmeta"},
      {"name": "sentrel-server-ca", "readOnly": true, "mountPath": "/sentrel-server-ca"}],
    "env": [{"name": "SENTREL_AGENT_ACCESS_KEY", "valueFrom": {"secretKeyRef":
      {"name": "sentrel-access-key", "key": "access-key", "optional": false}}}],
    "livenessProbe": {"httpGet": {"path": "/healthz", "port": 8081}},
    "securityContext": {}
  })");
  ASSERT_EQ(stored["spec"]["containers"].size(), 2u);
  EXPECT_EQ(stored["spec"]["containers"][1], expected_container);

  Json volumes = stored["spec"]["volumes"];
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[1], Json::parse(R"({"name": "sentrel-agent-config-req-7", "downwardAPI":
    {"items": [{"path": "sentrel_agent.json", "fieldRef":
      {"fieldPath": "metadata.annotations['pg.kvo.io/sentrel-config']"}}]}})"));
  EXPECT_EQ(volumes[2], Json::parse(R"({"name": "podmeta-req-7", "downwardAPI": {"items": [
    {"path": "labels", "fieldRef": {"fieldPath": "metadata.labels"}},
    {"path": "annotations", "fieldRef": {"fieldPath": "metadata.annotations"}},
    {"path": "name", "fieldRef": {"fieldPath": "metadata.name"}},
    {"path": "namespace", "fieldRef": {"fieldPath": "metadata.namespace"}},
    {"path": "uid", "fieldRef": {"fieldPath": "metadata.uid"}}]}})"));
  EXPECT_EQ(volumes[3],
            Json::parse(
                R"({"name": "sentrel-server-ca", "secret": {"secretName": "sentrel-server-ca"}})"));

  Json labels = stored["metadata"]["labels"];
  EXPECT_EQ(labels["pg.kvo.io/sentrel-resource-id"], "shop-uid-shop");
  EXPECT_EQ(labels["pg.kvo.io/sentrel-project-id"], "proj-1");
  EXPECT_EQ(labels["sentrel.kvo.io/clusterwrapper-name"], "shop-uid-shop");

  // Dispatcher off: the runner keeps its defaults; the CA path rule applies.
  Json doc = Document(stored);
  EXPECT_EQ(doc["agent"]["root_ca_path"], "/sentrel-server-ca/ca.crt");
  EXPECT_EQ(doc["agent"]["access_key"], "");
  EXPECT_EQ(nlohmann::json::parse(doc["provider"]["sidecar"]["runner"].dump()),
            nlohmann::json::parse(json::Encode(config::RunnerConfiguration{}).dump()));
  EXPECT_FALSE(doc["general"]["spiffe"]["enabled"].get<bool>());
}

TEST_F(InjectWebhookTest, NonEmptyLabelsAreKeptAndEmptyOnesFilled) {
  Json pod = DatabasePod(
      "shop-2", kMakerApiVersion, "shop",
      {{"sentrel.kvo.io/clusterwrapper-name", "kept"}, {"pg.kvo.io/sentrel-project-id", ""}});
  Json labels = Patched(pod, Admit(pod))["metadata"]["labels"];
  EXPECT_EQ(labels["sentrel.kvo.io/clusterwrapper-name"], "kept");
  EXPECT_EQ(labels["pg.kvo.io/sentrel-project-id"], "proj-1");
}

TEST_F(InjectWebhookTest, SpiffeInjectionWithMVKGroupOwnerAndDispatcherOn) {
  for (const char* domain : {"a.example", "b.example"}) {
    kube_.Create({{"apiVersion", "spire.spiffe.io/v1alpha1"},
                  {"kind", "ClusterFederatedTrustDomain"},
                  {"metadata", {{"name", domain}}},
                  {"spec", {{"trustDomain", domain}, {"bundleEndpointURL", "https://x"}}}});
  }
  config::AgentConfiguration cfg = BaseConfig();
  cfg.container.spiffe = {true,
                          "agents.example",
                          "unix:///spiffe-workload-api/spire-agent.sock",
                          "spiffe://server.example/api",
                          {"c.example", "a.example"}};
  cfg.webhook.access_key_secret_ref_pod_annotation = "key-secret";
  cfg.dispatcher.enabled = true;
  cfg.dispatcher.listen_port = 7070;
  cfg.dispatcher.resource_id_grpc_header = "x-res";
  cfg.container.push.prometheus.enabled = true;
  cfg.container.push.prometheus.port = 9464;
  cfg.container.push.enabled = true;
  cfg.container.local_dsn = "user=agent host=/postgresql/run port=5433";
  cfg.container.schema_poll_interval = std::chrono::minutes(3);
  cfg.webhook.schema_collection_selector = "schema=on";
  Use(cfg);

  Json pod = DatabasePod("member-1", kMakerApiVersion, "member");
  pod["metadata"]["annotations"]["key-secret"] = "ignored";
  Json stored = Patched(pod, Admit(pod, "req-9"));
  Json container = AgentContainer(stored);
  EXPECT_FALSE(container.contains("env"));
  EXPECT_EQ(container["ports"], Json::parse(R"([
    {"name": "metrics", "containerPort": 8081, "protocol": "TCP"},
    {"name": "sentrel-otel", "containerPort": 9464}])"));
  EXPECT_EQ(container["volumeMounts"].back(),
            Json::parse(R"({"name": "spiffe-workload-api-req-9", "readOnly": true,
                            "mountPath": "/spiffe-workload-api"})"));
  EXPECT_EQ(stored["spec"]["volumes"].back(), Json::parse(R"({"name": "spiffe-workload-api-req-9",
                            "csi": {"driver": "csi.spiffe.io", "readOnly": true}})"));
  EXPECT_EQ(stored["metadata"]["labels"]["pg.kvo.io/sentrel-resource-id"], "group-a-gid-1");

  Json doc = Document(stored);
  Json spiffe = doc["general"]["spiffe"];
  EXPECT_TRUE(spiffe["enabled"].get<bool>());
  EXPECT_EQ(spiffe["trust_domain"], "agents.example");
  EXPECT_EQ(spiffe["server_identity"], "spiffe://server.example/api");
  EXPECT_EQ(spiffe["allowed_trust_domains"],
            Json::parse(R"(["a.example", "b.example", "c.example", "a.example"])"));
  EXPECT_EQ(doc["agent"]["root_ca_path"], "");

  Json runner = doc["provider"]["sidecar"]["runner"];
  EXPECT_TRUE(runner["enabled"].get<bool>());
  EXPECT_EQ(runner["dispatcher_server"],
            "kvo-sentrel-agent-k8s.kvo-sentrel-agent-k8s.svc.cluster.local:7070");
  EXPECT_EQ(runner["resource_id"], "group-a-gid-1");
  EXPECT_EQ(runner["runner_id"], "member-1");
  EXPECT_EQ(runner["resource_id_grpc_header"], "x-res");
  EXPECT_EQ(runner["runner_id_grpc_header"], "x-runner-id");
  EXPECT_EQ(runner["local_dsn"], "user=agent host=/postgresql/run port=5433");
  EXPECT_EQ(runner["application_db_name"], "app");
  EXPECT_EQ(runner["heartbeat_interval"], "30s");
  for (const char* c : {"knowledge_base_collector", "pipeline_collector", "model_collector"}) {
    EXPECT_TRUE(doc["provider"]["sidecar"]["mnex_collector"][c]["enabled"].get<bool>()) << c;
  }
  Json container_cfg = doc["provider"]["sidecar"]["container"];
  EXPECT_EQ(container_cfg["resource_id"], "group-a-gid-1");
  EXPECT_EQ(container_cfg["schema_collection_selector"], "schema=on");
  EXPECT_EQ(container_cfg["local_dsn"], "user=agent host=/postgresql/run port=5433");
  EXPECT_EQ(container_cfg["pod_metadata_projected_volume_path"], "/podmeta");
  EXPECT_EQ(doc["general"]["metrics"]["push"]["enabled"], true);
  EXPECT_EQ(doc["general"]["metrics"]["push"]["prometheus"]["port"], 9464);
  EXPECT_EQ(doc["agent"]["providers"], Json::parse(R"(["sidecar"])"));
  EXPECT_EQ(doc["agent"]["schema_providers"], Json::parse(R"(["sidecar-schema"])"));
  EXPECT_EQ(doc["agent"]["settings_providers"], Json::parse(R"(["sidecar-settings"])"));
  EXPECT_EQ(doc["agent"]["project_id"], "proj-1");
  EXPECT_EQ(doc["agent"]["sentrel_server"], "server.example:443");
  EXPECT_EQ(doc["general"]["logging"]["level"], "debug");
}

TEST_F(InjectWebhookTest, CommunityClusterAndIstioOutboundPorts) {
  config::AgentConfiguration cfg = BaseConfig();
  cfg.container.istio.enabled = true;
  cfg.dispatcher.enabled = true;
  cfg.dispatcher.listen_port = 6060;
  Use(cfg);
  Json pod = DatabasePod("community-1", "postgresql.cnpg.io/v1", "community");
  pod["metadata"]["annotations"]["traffic.sidecar.istio.io/includeOutboundPorts"] = "5432,443";
  pod["metadata"]["annotations"]["traffic.sidecar.istio.io/includeInboundPorts"] = "5432";
  Json stored = Patched(pod, Admit(pod));
  Json annotations = stored["metadata"]["annotations"];
  EXPECT_EQ(annotations["traffic.sidecar.istio.io/includeOutboundPorts"], "443,7777,6060,5432");
  EXPECT_EQ(annotations["traffic.sidecar.istio.io/includeInboundPorts"], "5432");
  EXPECT_EQ(annotations["traffic.sidecar.istio.io/includeOutboundIPRanges"], "");
  EXPECT_EQ(stored["metadata"]["labels"]["sidecar.istio.io/inject"], "true");
  EXPECT_EQ(Document(stored)["provider"]["sidecar"]["runner"]["application_db_name"], "app");
}

TEST_F(InjectWebhookTest, UpdatesAgentPodsAndPodsOutsideTheSelectorPassUnchanged) {
  config::AgentConfiguration cfg = BaseConfig();
  cfg.webhook.cluster_selector = "role=db";
  Use(cfg);
  Json outside = DatabasePod("other", kMakerApiVersion, "shop", {{"role", "web"}});
  Json injected = DatabasePod("again", kMakerApiVersion, "shop", {{"role", "db"}});
  injected["spec"]["containers"].push_back({{"name", "sentrel-agent-old"}, {"image", kOldImage}});
  struct Case {
    const char* name;
    Json pod;
    std::string operation;
  } cases[] = {
      {"outside the selector", outside, "CREATE"},
      {"already injected", injected, "CREATE"},
      {"an update", DatabasePod("upd", kMakerApiVersion, "shop", {{"role", "db"}}), "UPDATE"},
  };
  for (const Case& c : cases) {
    Json response = Admit(c.pod, "r", c.operation);
    EXPECT_EQ(response["allowed"], true) << c.name;
    EXPECT_EQ(response["status"]["code"], 200) << c.name;
    EXPECT_FALSE(response.contains("patch")) << c.name;
  }
}

TEST_F(InjectWebhookTest, RefusalsCarryTheCodeAndMessageOfTheFailingStep) {
  struct Case {
    const char* name;
    std::function<void(config::AgentConfiguration&)> configure;
    std::function<void(Json&)> change_pod;
    int code;
    std::string message;
  } cases[] = {
      {"pod does not decode",
       {},
       [](Json& p) { p["spec"]["containers"] = "none"; },
       400,
       "containers"},
      {"bad cluster selector",
       [](auto& c) { c.webhook.cluster_selector = "a in ("; },
       {},
       500,
       "a in ("},
      {"bad schema selector",
       [](auto& c) { c.webhook.schema_collection_selector = "=x"; },
       {},
       500,
       "=x"},
      {"project mode uid",
       [](auto& c) {
         c.webhook.project_id_configuration = {"uid", "", ""};
       },
       {},
       400,
       "unable to determine project_id (mode: uid, id: \"\", label: \"\")"},
      {"resource mode inherit",
       [](auto& c) {
         c.webhook.resource_id_configuration = {"inherit", "x", "l"};
       },
       {},
       400,
       "unable to determine resource_id (mode: inherit, id: \"x\", label: \"l\")"},
      {"label_or_uid on a managed pod",
       [](auto& c) {
         c.webhook.resource_id_configuration = {"label_or_uid", "", "rid"};
       },
       [](Json& p) { p["metadata"]["labels"]["managed.cloud.kvo.io/managed-resource"] = "yes"; },
       400, "unable to determine resource_id (mode: label_or_uid, id: \"\", label: \"rid\")"},
      {"statefulset owner",
       [](auto& c) {
         c.webhook.resource_id_configuration = {"static", "r1", ""};
       },
       [](Json& p) { p["metadata"]["ownerReferences"][0]["apiVersion"] = "apps/v1"; }, 400,
       "unable to fetch cluster for pod: unknown cluster APIVersion: apps/v1"},
      {"no controlling owner",
       [](auto& c) {
         c.webhook.resource_id_configuration = {"static", "r1", ""};
       },
       [](Json& p) { p["metadata"].erase("ownerReferences"); }, 400,
       "unable to fetch cluster for pod: could not find cluster owner reference for pod"},
      {"owner cluster gone",
       {},
       [](Json& p) { p["metadata"]["ownerReferences"][0]["name"] = "gone"; },
       400,
       "unable to fetch cluster for pod: "},
      {"no socket volume",
       [](auto& c) { c.webhook.pg_socket_mount_name = "sockets"; },
       {},
       400,
       "could not find PG volume: \"sockets\""},
      {"no annotation setting",
       [](auto& c) { c.webhook.agent_config_projected_volume_annotation = ""; },
       {},
       400,
       "missing agent config annotation configuration"},
      {"spiffe endpoint no URL",
       [](auto& c) {
         c.container.spiffe.enabled = true;
         c.container.spiffe.endpoint = "://sock";
       },
       {},
       500,
       "missing protocol scheme"},
      {"no access key secret",
       [](auto& c) { c.operator_.namespace_controller.sentrel_access_key_secret_ref = ""; },
       {},
       500,
       "unable to determine api key secret reference (access_key_secret_ref_pod_annotation: "
       "\"\")"},
      {"istio without server port",
       [](auto& c) {
         c.container.istio.enabled = true;
         c.container.sentrel_server = "server.example";
       },
       {},
       500,
       "invalid sentrel server address: address server.example: missing port in address"},
  };
  for (const Case& c : cases) {
    config::AgentConfiguration cfg = BaseConfig();
    if (c.configure) c.configure(cfg);
    Use(cfg);
    Json pod = DatabasePod("shop-9", kMakerApiVersion, "shop");
    if (c.change_pod) c.change_pod(pod);
    Json response = Admit(pod);
    EXPECT_EQ(response["allowed"], false) << c.name;
    EXPECT_EQ(response["status"]["code"], c.code) << c.name;
    EXPECT_THAT(response["status"]["message"].get<std::string>(), ::testing::HasSubstr(c.message))
        << c.name;
    EXPECT_FALSE(response.contains("patch")) << c.name;
  }
}

TEST_F(InjectWebhookTest, AnnotationLoadsAsTheSidecarConfigurationFile) {
  config::AgentConfiguration cfg = BaseConfig();
  cfg.dispatcher.enabled = true;
  cfg.general.http.listen_port = 8181;
  cfg.general.probes.liveness_path = "/live";
  cfg.container.plaintext = true;
  cfg.agent.tls_insecure = true;
  cfg.container.schema_poll_interval = std::chrono::minutes(5);
  Use(cfg);
  Json pod = DatabasePod("shop-3", kMakerApiVersion, "shop");
  Json stored = Patched(pod, Admit(pod));
  EXPECT_EQ(AgentContainer(stored)["livenessProbe"]["httpGet"],
            Json::parse(R"({"path": "/live", "port": 8181})"));

  sentrel::testing::TempDir dir("sidecar-config");
  std::string path = dir.Write("sentrel_agent.json",
                               stored["metadata"]["annotations"][kAnnotation].get<std::string>())
                         .string();
  config::LoadOptions options;
  options.explicit_path = path;
  options.env = [](const std::string&) { return std::optional<std::string>(); };
  std::vector<std::string> unknown;
  options.on_unknown_key = [&](const std::string& k) { unknown.push_back(k); };
  config::AgentConfiguration loaded = config::LoadAgentConfiguration(options);
  EXPECT_THAT(unknown, ::testing::IsEmpty());
  EXPECT_EQ(loaded.general.logging.level, "debug");
  EXPECT_EQ(loaded.general.probes.liveness_path, "/live");
  EXPECT_EQ(loaded.general.http.listen_port, 8181);
  EXPECT_EQ(loaded.general.metrics.push, cfg.container.push);
  const auto& container = loaded.provider.sidecar.container;
  EXPECT_EQ(container.resource_id, "shop-uid-shop");
  EXPECT_EQ(container.schema_poll_interval, std::chrono::minutes(5));
  EXPECT_EQ(container.local_dsn, config::kDefaultLocalDSN);
  EXPECT_EQ(container.pod_metadata_projected_volume_path, "/podmeta");
  EXPECT_EQ(loaded.agent.sentrel_server, "server.example:443");
  EXPECT_THAT(loaded.agent.providers, ElementsAre("sidecar"));
  EXPECT_THAT(loaded.agent.schema_providers, ElementsAre("sidecar-schema"));
  EXPECT_THAT(loaded.agent.settings_providers, ElementsAre("sidecar-settings"));
  EXPECT_EQ(loaded.agent.project_id, "proj-1");
  EXPECT_TRUE(loaded.agent.plaintext);
  EXPECT_TRUE(loaded.agent.tls_insecure);
  // Plaintext: no CA file.
  EXPECT_EQ(loaded.agent.root_ca_path, "");
  const auto& runner = loaded.provider.sidecar.runner;
  EXPECT_TRUE(runner.enabled);
  EXPECT_EQ(runner.runner_id, "shop-3");
  EXPECT_EQ(runner.resource_id, "shop-uid-shop");
  EXPECT_EQ(runner.application_db_name, "shopdb");
  EXPECT_EQ(runner.dispatcher_server,
            "kvo-sentrel-agent-k8s.kvo-sentrel-agent-k8s.svc.cluster.local:6060");
  EXPECT_TRUE(loaded.provider.sidecar.mnex_collector.model_collector.enabled);
}

TEST(CheckLocalDSNTest, PasswordsInEitherFormAreRefused) {
  for (const char* dsn : {"user=postgres host=/postgresql/run password=s3cret",
                          "postgres://postgres:s3cret@localhost:5432/app",
                          "postgresql://localhost/app?password=s3cret"}) {
    try {
      CheckLocalDSN(dsn);
      ADD_FAILURE() << dsn;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("carries a password")) << dsn;
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("s3cret")));
    }
  }
  EXPECT_NO_THROW(CheckLocalDSN(config::kDefaultLocalDSN));
  EXPECT_NO_THROW(CheckLocalDSN("postgres://postgres@localhost:5432/app"));

  config::AgentConfiguration cfg = BaseConfig();
  cfg.container.local_dsn = "host=/postgresql/run password=s3cret";
  EXPECT_THROW(Initialize(Context::Background(), cfg, {}), Error);
  cfg.webhook.enabled = false;
  EXPECT_EQ(Initialize(Context::Background(), cfg, {}), nullptr);
}

// The annotation is what the injected agent would read from the documented
// YAML of its configuration: the text the webhook writes must be the one a
// write and read of that YAML gives, for every kind of value.
TEST(SidecarConfigJSONTest, EqualsTheDocumentedYamlReadBack) {
  auto through_yaml = [](const config::AgentConfiguration& document) {
    std::ostringstream yaml;
    config::GenerateConfigForAny(document, yaml);
    return YamlToJson(yaml.str()).dump();
  };
  const std::vector<std::string> awkward = {"",
                                            "123",
                                            "-7",
                                            "0x1F",
                                            "0o17",
                                            "1e3",
                                            ".5",
                                            "true",
                                            "False",
                                            "null",
                                            "~",
                                            "NULL",
                                            ".inf",
                                            "-.Inf",
                                            ".nan",
                                            "a: b",
                                            "- a",
                                            "# not a comment",
                                            "[x]",
                                            "{y: 1}",
                                            "&anchor",
                                            "*alias",
                                            "!tag",
                                            "%dir",
                                            "@at",
                                            "`tick",
                                            " lead",
                                            "trail ",
                                            "quote\"back\\slash",
                                            "'single'",
                                            "line\nbreak\ttab\rreturn",
                                            std::string("nul\0byte", 8),
                                            "\x01\x1f\x7f",
                                            "é ü 漢字 😀",
                                            "\u2028\u2029\u0085",
                                            "\xef\xbb\xbf"
                                            "bom",
                                            "not \xff utf-8 \xc3",
                                            "---",
                                            "...",
                                            "?",
                                            ":",
                                            "a\\nb",
                                            "\\u0041"};
  config::AgentConfiguration own = BaseConfig();
  own.dispatcher.enabled = true;
  own.container.spiffe.enabled = true;
  own.container.spiffe.allowed_trust_domains = awkward;
  own.general.logging.level = "debug";
  std::vector<std::pair<std::string, config::AgentConfiguration>> documents = {
      {"defaults", config::AgentConfiguration{}},
      {"own settings", SidecarConfiguration(own, {"res-1", "proj-1", "app", "pod-1"}, awkward)},
  };
  for (const std::string& text : awkward) {
    documents.emplace_back(
        "identity " + Json(text).dump(-1, ' ', true, Json::error_handler_t::replace),
        SidecarConfiguration(own, {text, text, text, text}, {text}));
  }
  config::AgentConfiguration numbers;
  numbers.general.http.listen_port = 65535;
  numbers.container.schema_poll_interval = std::chrono::hours(24 * 365);
  documents.emplace_back("numbers", numbers);
  for (const auto& [name, document] : documents) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SidecarConfigJSON(document), through_yaml(document));
  }
}

TEST(SidecarWiringTest, AccessKeyOnlyWhenAskedSpiffeVolumeOnceIstioWithoutDispatcher) {
  config::AgentConfiguration own;
  Json pod = {{"metadata", {{"annotations", {{"secret-name", "mine"}}}}},
              {"spec", {{"volumes", Json::array()}}}};
  Json container = Json::object();
  ConfigureSentrelServerAccessKeyAuth(pod, container, own);
  EXPECT_FALSE(container.contains("env"));
  EXPECT_TRUE(pod["spec"]["volumes"].empty());

  own.webhook.access_key_secret_ref_pod_annotation = "secret-name";
  own.webhook.access_key_secret_key_pod_annotation = "secret-key";  // not on the pod
  ConfigureSentrelServerAccessKeyAuth(pod, container, own);
  EXPECT_EQ(container["env"][0]["valueFrom"]["secretKeyRef"],
            Json::parse(R"({"name": "mine", "key": "access-key", "optional": false})"));
  // Without an own CA file there is no CA volume.
  EXPECT_FALSE(container.contains("volumeMounts"));
  EXPECT_TRUE(pod["spec"]["volumes"].empty());

  Json spiffe_pod = {
      {"spec",
       {{"volumes", {{{"name", "spiffe-workload-api-u1"}, {"emptyDir", Json::object()}}}}}}};
  EXPECT_EQ(ConfigureSpiffePodVolume(spiffe_pod, "u1"), "spiffe-workload-api-u1");
  ASSERT_EQ(spiffe_pod["spec"]["volumes"].size(), 1u);
  EXPECT_TRUE(spiffe_pod["spec"]["volumes"][0].contains("emptyDir"));

  own.container.istio.enabled = true;
  own.container.sentrel_server = "[2001:db8::1]:443";
  Json istio_pod = {{"metadata", {{"name", "p"}}}};
  ConfigureIstio(istio_pod, own);
  EXPECT_EQ(istio_pod["metadata"]["annotations"]["traffic.sidecar.istio.io/includeOutboundPorts"],
            "443,7777");
  EXPECT_EQ(SplitHostPort("[::1]:8443"), (std::pair<std::string, std::string>{"::1", "8443"}));
  EXPECT_THROW(SplitHostPort("a:b:1"), Error);
}

Json InjectedPod(const std::string& name, const std::string& owner, const std::string& container,
                 const std::string& image) {
  Json pod = DatabasePod(name, kMakerApiVersion, owner, {{"role", "db"}});
  pod["spec"]["containers"].push_back({{"name", container}, {"image", image}});
  pod["metadata"]["annotations"][kAnnotation] = "{}";
  return pod;
}

std::string ImageOf(const Json& pod, const std::string& container) {
  for (const Json& c : pod["spec"]["containers"]) {
    if (c["name"] == container) return c["image"];
  }
  return "";
}

TEST_F(InjectWebhookTest, RefreshPatchesOutdatedPodsOneAfterTheOtherAndGoesOnPastFailures) {
  sentrel::testing::LogCapture logs;
  config::AgentConfiguration cfg = BaseConfig();
  cfg.webhook.cluster_selector = "role=db";
  cfg.webhook.cluster_namespace = "data";
  Use(cfg);
  kube_.Create(InjectedPod("a-old", "shop", "sentrel-agent-x1", kOldImage));
  kube_.Create(InjectedPod("b-current", "shop", "sentrel-agent-x2", kImage));
  kube_.Create(InjectedPod("c-bare", "shop", "sentrel-agent-", kOldImage));
  kube_.Create(InjectedPod("d-orphan", "gone", "sentrel-agent-x4", kOldImage));
  kube_.Create(InjectedPod("e-old", "shop", "sentrel-agent-x5", kOldImage));
  Json unselected = InjectedPod("f-web", "shop", "sentrel-agent-x6", kOldImage);
  unselected["metadata"]["labels"]["role"] = "web";
  kube_.Create(unselected);
  auto pod = [&](const std::string& name) { return *kube_.Get("", "pods", "data", name); };

  std::atomic<bool> done = false;
  std::string failure;
  std::jthread pass([&] {
    try {
      webhook_->UpdateAgents(ctx_);
    } catch (const Error& e) {
      failure = e.what();
    }
    done = true;
  });
  for (auto [name, container] :
       {std::pair{"a-old", "sentrel-agent-x1"}, std::pair{"e-old", "sentrel-agent-x5"}}) {
    clock_.WaitForSleepers(1);
    // The pause of 1 s plus the random share (0.5 here) comes first.
    EXPECT_EQ(*clock_.NextWakeUp() - clock_.Now(), std::chrono::milliseconds(1500)) << name;
    EXPECT_EQ(ImageOf(pod(name), container), kOldImage) << name;
    clock_.Advance(std::chrono::milliseconds(1500));
    if (std::string(name) == "a-old") {
      // The next pause starts only after this pod is patched.
      clock_.WaitForSleeperUntil(clock_.Now() + std::chrono::milliseconds(1500));
      EXPECT_EQ(ImageOf(pod("a-old"), container), kImage);
    }
  }
  pass.join();
  ASSERT_TRUE(done);

  Json a = pod("a-old");
  EXPECT_EQ(ImageOf(a, "sentrel-agent-x1"), kImage);
  EXPECT_EQ(ImageOf(a, "postgres"), "pg:16");
  Json doc = Document(a);
  EXPECT_EQ(doc["provider"]["sidecar"]["container"]["resource_id"], "shop-uid-shop");
  EXPECT_EQ(ImageOf(pod("e-old"), "sentrel-agent-x5"), kImage);
  EXPECT_EQ(ImageOf(pod("c-bare"), "sentrel-agent-"), kOldImage);
  EXPECT_EQ(ImageOf(pod("d-orphan"), "sentrel-agent-x4"), kOldImage);
  EXPECT_EQ(ImageOf(pod("f-web"), "sentrel-agent-x6"), kOldImage);
  EXPECT_EQ(pod("b-current")["metadata"]["annotations"][kAnnotation], "{}");
  EXPECT_THAT(failure, ::testing::HasSubstr("1 of 5 pods not updated: data/d-orphan: "
                                            "unable to fetch cluster for pod: "));
  EXPECT_TRUE(logs.Has("failed to update agent", "name", "d-orphan"));
  EXPECT_TRUE(logs.Has("agent already up-to-date", "name", "b-current"));
  EXPECT_TRUE(logs.Has("could not find agent container, will not update", "name", "c-bare"));

  // Only the image and the annotation were sent, as a strategic merge patch.
  int patches = 0;
  for (const auto& r : kube_.Requests()) {
    if (r.method != "PATCH") continue;
    ++patches;
    EXPECT_EQ(r.content_type, "application/strategic-merge-patch+json");
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["spec"]["containers"].size(), 1u);
    EXPECT_EQ(body["spec"]["containers"][0].size(), 2u);
    EXPECT_EQ(body["metadata"]["annotations"].size(), 1u);
  }
  EXPECT_EQ(patches, 2);
}

}  // namespace
}  // namespace sentrel::kube::webhook
