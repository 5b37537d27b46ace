// The control plane's structured data: every document parses and the API
// server accepts it; the agent's file loads into the agent's configuration.
#include "carried/apis/velde/structured_data.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "base/yaml.h"
#include "config/agent_configuration_io.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/temp_dir.h"

namespace sentrel::apis::velde {
namespace {

using json::Json;

constexpr char kSdClientSecret[] = "client-secret-value";
constexpr char kSdDexPassword[] = "dex-pass-value";
constexpr char kSdAgentPassword[] = "p@ss:w/rd$X";
constexpr char kSdAccessKey[] = "access-key-value";

StructuredDataCredentials SdCredentials() {
  return {"dex", "dex_user", kSdDexPassword, "agent_user", kSdAgentPassword};
}

VeldeControlPlane SdObject(const std::string& flavour) {
  VeldeControlPlane o;
  o.metadata.name = "vtlwemt";
  o.spec.flavour = flavour;
  o.spec.global_parameters = Parameters{{"portal_domain_name", "portal.example"}};
  Authentication auth;
  auth.client_secret = kSdClientSecret;
  auth.static_passwords = {StaticPassword{"a@example", "$2y$hash", "admin", "1"}};
  o.spec.wemt.portal.authentication = auth;
  o.spec.sentrel_agent.transparent_data_encryption_methods = {"passphrase"};
  return o;
}

std::vector<Json> SdDocuments(const std::string& text) {
  std::vector<Json> out;
  size_t pos = 0;
  EXPECT_EQ(text.rfind("---\n", 0), 0u);
  while (pos < text.size()) {
    size_t next = text.find("\n---\n", pos);
    std::string doc = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (doc.rfind("---\n", 0) == 0) doc = doc.substr(4);
    out.push_back(YamlToJson(doc));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

const Json* SdFind(const std::vector<Json>& docs, const std::string& kind,
                   const std::string& name) {
  for (const Json& d : docs)
    if (d["kind"] == kind && d["metadata"]["name"] == name) return &d;
  return nullptr;
}

Json SdAgentFile(const std::vector<Json>& docs) {
  const Json* cm = SdFind(docs, "ConfigMap", "sentrel-agent-k8s-config");
  EXPECT_NE(cm, nullptr);
  return YamlToJson((*cm)["data"]["sentrel_agent.yaml"].get<std::string>());
}

TEST(StructuredDataTest, EveryDocumentIsAcceptedPerFlavour) {
  for (const char* flavour : {"rhos", "eks", ""}) {
    SCOPED_TRACE(flavour);
    VeldeControlPlane o = SdObject(flavour);
    std::vector<Json> docs = SdDocuments(RenderStructuredData(o, SdCredentials()));
    ASSERT_EQ(docs.size(), 5u);
    sentrel::testing::FakeKubeServer fake;
    for (const Json& d : docs) EXPECT_NO_THROW(fake.Create(d)) << d.dump();

    const Json& dex_ns = *SdFind(docs, "Namespace", "kvo-dex");
    const Json& sentrel_ns = *SdFind(docs, "Namespace", "kvo-sentrel");
    EXPECT_EQ(dex_ns["metadata"]["annotations"]["helm.sh/resource-policy"], "keep");
    const bool rhos = std::string(flavour) == "rhos";
    EXPECT_EQ(dex_ns["metadata"]["labels"].contains("istio-injection"), !rhos);
    EXPECT_EQ(dex_ns["metadata"]["labels"].value("pod-security.kubernetes.io/enforce", ""),
              rhos ? "restricted" : "");
    EXPECT_EQ(dex_ns["metadata"]["labels"].value("kvo.io/kvo-app-db", ""), rhos ? "ff" : "");
    EXPECT_EQ(dex_ns["metadata"]["annotations"].contains("helm.sh/hook"), rhos);
    EXPECT_EQ(sentrel_ns["metadata"]["labels"]["pod-security.kubernetes.io/enforce"],
              rhos ? "restricted" : "privileged");
    EXPECT_EQ(
        sentrel_ns["metadata"]["labels"].contains("security.openshift.io/scc.podSecurityLabelSync"),
        rhos);
    EXPECT_EQ(sentrel_ns["metadata"]["labels"]["istio-injection"], "enabled");
  }
}

TEST(StructuredDataTest, IdentityProviderConfiguration) {
  VeldeControlPlane o = SdObject("eks");
  (*o.spec.global_parameters)["portal_port"] = "8443";
  o.spec.wemt.portal.authentication->idp_connectors =
      std::vector<Json>{Json::parse(R"({"type":"saml","id":"s","config":{"caData":"Q0E="}})")};
  std::vector<Json> docs = SdDocuments(RenderStructuredData(o, SdCredentials()));
  const Json* secret = SdFind(docs, "Secret", "kvo-dex");
  ASSERT_NE(secret, nullptr);
  Json dex = YamlToJson(*DecodeBase64((*secret)["data"]["config.yaml"].get<std::string>()));
  EXPECT_EQ(dex["issuer"], "https://portal.example/auth");
  EXPECT_EQ(dex["storage"]["config"]["password"], kSdDexPassword);
  EXPECT_EQ(dex["storage"]["config"]["port"], 5432);
  EXPECT_EQ(dex["staticClients"][0]["secret"], kSdClientSecret);
  EXPECT_EQ(dex["staticClients"][0]["redirectURIs"][2],
            "https://portal.example:8443/api/oidc/callback");
  EXPECT_EQ(dex["connectors"], Json(*o.spec.wemt.portal.authentication->idp_connectors));
  EXPECT_EQ(dex["enablePasswordDB"], true);
  EXPECT_EQ(dex["staticPasswords"][0]["hash"], "$2y$hash");
  EXPECT_EQ(dex["staticPasswords"][0]["userID"], "1");

  o.spec.wemt.portal.authentication->static_passwords.clear();
  docs = SdDocuments(RenderStructuredData(o, SdCredentials()));
  dex = YamlToJson(*DecodeBase64(
      (*SdFind(docs, "Secret", "kvo-dex"))["data"]["config.yaml"].get<std::string>()));
  EXPECT_EQ(dex["enablePasswordDB"], false);
  EXPECT_FALSE(dex.contains("staticPasswords"));
}

TEST(StructuredDataTest, Failures) {
  auto render_error = [](const VeldeControlPlane& o,
                         StructuredDataCredentials c = SdCredentials()) {
    try {
      RenderStructuredData(o, c);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  VeldeControlPlane empty_auth = SdObject("eks");
  empty_auth.spec.wemt.portal.authentication->static_passwords.clear();
  VeldeControlPlane no_auth = SdObject("eks");
  no_auth.spec.wemt.portal.authentication.reset();
  VeldeControlPlane empty_connectors = empty_auth;
  empty_connectors.spec.wemt.portal.authentication->idp_connectors = std::vector<Json>{};
  const std::string empty_message =
      "Must configure at least one wemt authentication idpConnectors or staticPasswords: can not "
      "be empty at the same time";
  EXPECT_EQ(render_error(empty_auth), empty_message);
  EXPECT_EQ(render_error(no_auth), empty_message);
  EXPECT_EQ(render_error(empty_connectors), empty_message);

  for (const char* connector : {R"({"type":"saml"})", R"({"type":"saml","config":{}})",
                                R"({"type":"saml","config":{"caData":""}})"}) {
    SCOPED_TRACE(connector);
    VeldeControlPlane saml = SdObject("eks");
    saml.spec.wemt.portal.authentication->idp_connectors =
        std::vector<Json>{Json::parse(R"({"type":"oidc"})"), Json::parse(connector)};
    EXPECT_EQ(render_error(saml), "caData must not be empty when type is saml");
  }

  for (const char* domain : {"a b", "a\nb", "a/b", "a?b", "a#b", "user@a"}) {
    SCOPED_TRACE(domain);
    VeldeControlPlane o = SdObject("eks");
    (*o.spec.global_parameters)["portal_domain_name"] = domain;
    EXPECT_NE(render_error(o).find("portal_domain_name"), std::string::npos);
  }

  VeldeControlPlane no_secret = SdObject("eks");
  no_secret.spec.wemt.portal.authentication->client_secret.clear();
  EXPECT_NE(render_error(no_secret).find("wemt.portal.authentication.clientSecret"),
            std::string::npos);
  StructuredDataCredentials no_dex = SdCredentials();
  no_dex.dex_db_password.clear();
  EXPECT_NE(render_error(SdObject("eks"), no_dex).find("storage password"), std::string::npos);
  // The agent's login is needed only when the agent connects to the database.
  StructuredDataCredentials no_agent = SdCredentials();
  no_agent.agent_db_password.clear();
  EXPECT_EQ(render_error(SdObject("eks"), no_agent), "");
  VeldeControlPlane connected = SdObject("eks");
  connected.spec.sentrel_agent.sentrel_db_connected = true;
  EXPECT_NE(render_error(connected, no_agent).find("database password"), std::string::npos);
}

TEST(StructuredDataTest, AgentFileLoadsIntoTheConfigurationWithTheIntendedDSN) {
  VeldeControlPlane o = SdObject("eks");
  o.spec.sentrel_agent.sentrel_db_connected = true;
  o.spec.sentrel_agent.access_key = kSdAccessKey;
  o.spec.sentrel_agent.sentrel_server_address = "server.example:443";
  o.spec.sentrel_agent.log_level = "debug";
  o.spec.sentrel_agent.providers = {"k8s"};
  o.spec.sentrel_agent.provisioning.load_balancers_enabled = true;
  o.spec.sentrel_agent.provisioning.image_discovery = true;
  o.spec.sentrel_agent.provisioning.imageset_discovery_container_registry_url = "reg.example/$HOME";
  o.spec.sentrel_agent.provisioning.node_selector = {{"pool", "db"}};
  o.spec.sentrel_agent.provisioning.topology_spread_constraints = {
      TopologySpreadConstraint{1, "zone", "DoNotSchedule", "app=pg"}};
  const std::string text = RenderStructuredData(o, SdCredentials());
  std::vector<Json> docs = SdDocuments(text);
  ASSERT_EQ(docs.size(), 7u);
  sentrel::testing::FakeKubeServer fake;
  for (const Json& d : docs) EXPECT_NO_THROW(fake.Create(d)) << d.dump();

  // No ConfigMap holds a credential.
  for (const Json& d : docs) {
    if (d["kind"] != "ConfigMap") continue;
    const std::string data = d["data"].dump();
    for (const std::string secret :
         {kSdClientSecret, kSdDexPassword, kSdAgentPassword, kSdAccessKey, "p%40ss"})
      EXPECT_EQ(data.find(secret), std::string::npos) << secret;
  }
  const Json* key = SdFind(docs, "Secret", "sentrel-access-key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(*DecodeBase64((*key)["data"]["access-key"].get<std::string>()), kSdAccessKey);
  const Json* password = SdFind(docs, "Secret", "sentrel-agent-db-password");
  ASSERT_NE(password, nullptr);
  const std::string escaped = *DecodeBase64((*password)["data"]["password"].get<std::string>());
  EXPECT_EQ(escaped, "p%40ss%3Aw%2Frd%24X");

  sentrel::testing::TempDir dir("velde-agent-config");
  const std::string path = dir.str() + "/sentrel_agent.yaml";
  {
    const Json* cm = SdFind(docs, "ConfigMap", "sentrel-agent-k8s-config");
    std::ofstream(path) << (*cm)["data"]["sentrel_agent.yaml"].get<std::string>();
  }
  config::LoadOptions options;
  options.explicit_path = path;
  std::vector<std::string> unknown;
  options.on_unknown_key = [&](const std::string& k) { unknown.push_back(k); };
  options.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == kAgentDBPasswordVariable) return escaped;
    return std::nullopt;
  };
  config::AgentConfiguration cfg = config::LoadAgentConfiguration(options);
  EXPECT_TRUE(unknown.empty()) << fmt::format("{}", fmt::join(unknown, ", "));
  EXPECT_EQ(cfg.general.db.dsn,
            "postgres://agent_user:p%40ss%3Aw%2Frd%24X@"
            "kvo-sentrel-db-rw.kvo-sentrel.svc.cluster.local:5432/app");
  EXPECT_EQ(cfg.agent.sentrel_server, "server.example:443");
  EXPECT_EQ(cfg.general.logging.level, "debug");
  const Json tree = config::EncodeConfiguration(cfg);
  const Json& provisioning = tree["dispatcher"]["capabilities"]["provisioning"];
  EXPECT_EQ(provisioning["networking"]["load_balancer"]["allow_listing_enabled"], true);
  EXPECT_EQ(provisioning["networking"]["provider"], "aws");
  EXPECT_EQ(provisioning["images"]["discovery"]["registry"]["url"], "reg.example/$HOME")
      << "a $ of the resource is not expanded";
  EXPECT_EQ(provisioning["transparent_data_encryption"]["methods"], Json({"passphrase"}));
}

TEST(StructuredDataTest, NetworkingTrustDomainAndAccessKey) {
  VeldeControlPlane o = SdObject("eks");
  o.spec.sentrel_agent.provisioning.node_port_domain = "np.example";
  std::vector<Json> docs = SdDocuments(RenderStructuredData(o, SdCredentials()));
  EXPECT_EQ(SdFind(docs, "Secret", "sentrel-access-key"), nullptr);
  EXPECT_EQ(SdFind(docs, "Secret", "sentrel-agent-db-password"), nullptr);
  Json agent = SdAgentFile(docs);
  const Json& networking = agent["dispatcher"]["capabilities"]["provisioning"]["networking"];
  EXPECT_EQ(networking, Json::parse(R"({"domain":"np.example","node_port":{"enabled":true}})"));
  EXPECT_FALSE(agent["general"].contains("db"));
  EXPECT_EQ(agent["general"]["spiffe"]["trust_domain"], "kvo.internal");
  EXPECT_EQ(agent["general"]["spiffe"]["allowed_trust_domains"], Json::array());
  EXPECT_EQ(agent["agent"]["sentrel_server"],
            "kvo-sentrel-server-ingestion.kvo-sentrel.svc.cluster.local:8080");
  Json server = YamlToJson(
      (*SdFind(docs, "ConfigMap", "sentrel-server-config"))["data"]["sentrel_server.yaml"]
          .get<std::string>());
  EXPECT_EQ(server["general"]["spiffe"]["trust_domain"], "kvo.internal");

  // A trust domain from the global parameters; a line break in it stays in
  // the value and adds no key.
  (*o.spec.global_parameters)["trust_domain"] = "td.example\ninjected: true";
  o.spec.sentrel_server.additional_trust_domains = {"other.example"};
  docs = SdDocuments(RenderStructuredData(o, SdCredentials()));
  ASSERT_EQ(docs.size(), 5u);
  agent = SdAgentFile(docs);
  EXPECT_EQ(agent["general"]["spiffe"]["trust_domain"], "td.example\ninjected: true");
  EXPECT_EQ(agent["general"]["spiffe"]["allowed_trust_domains"],
            Json({"td.example\ninjected: true"}));
  EXPECT_EQ(agent["container"]["spiffe"]["trust_domain"], "td.example\ninjected: true");
  EXPECT_FALSE(agent.contains("injected"));
  server = YamlToJson(
      (*SdFind(docs, "ConfigMap", "sentrel-server-config"))["data"]["sentrel_server.yaml"]
          .get<std::string>());
  EXPECT_EQ(server["general"]["spiffe"]["allowed_trust_domains"],
            Json({"td.example\ninjected: true", "other.example"}));
}

}  // namespace
}  // namespace sentrel::apis::velde
