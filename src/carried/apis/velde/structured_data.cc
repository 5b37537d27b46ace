#include "carried/apis/velde/structured_data.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "base/text.h"
#include "config/domains.h"
#include "config/loader.h"

namespace sentrel::apis::velde {

namespace {

// Fixed names of the platform, the in-cluster addresses of its services
// and the identity provider's static client.
constexpr char kDexNamespace[] = "kvo-dex";
constexpr char kSentrelNamespace[] = "kvo-sentrel";
constexpr char kBaseNamespace[] = "kvo-sentr-ff-base";
constexpr char kDefaultTrustDomain[] = "kvo.internal";
constexpr char kDefaultNodePortDomain[] = "kvo.local";
constexpr char kIngestionHost[] = "kvo-sentrel-server-ingestion.kvo-sentrel.svc.cluster.local";
constexpr char kServerDBHost[] = "kvo-sentrel-db-rw.kvo-sentrel.svc.cluster.local";
constexpr char kApplicationDBHost[] = "kvo-sentr-ff-base-db-rw.kvo-sentr-ff-base.svc.cluster.local";
constexpr char kAccessControlAddress[] =
    "kvo-access-control.kvo-sentr-ff-base.svc.cluster.local:9090";
constexpr char kSpiffeEndpoint[] = "unix:///spiffe-workload-api/spire-agent.sock";
constexpr char kPortalClientID[] = "wemt-portal";
constexpr char kPortalClientName[] = "WEMT Portal";
constexpr char kPlatformShortName[] = "KVO";
constexpr char kAgentDBPasswordSecret[] = "sentrel-agent-db-password";
// The renderer's annotations: keep an object when the chart is removed, and
// create it before the chart's other objects.
constexpr char kResourcePolicyAnnotation[] = "helm.sh/resource-policy";
constexpr char kHookAnnotation[] = "helm.sh/hook";

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string UrlEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

const std::string& Global(const VeldeControlPlaneSpec& spec, const std::string& key) {
  static const std::string kNone;
  if (!spec.global_parameters) return kNone;
  auto it = spec.global_parameters->find(key);
  return it == spec.global_parameters->end() ? kNone : it->second;
}

void Require(const std::string& value, const char* name) {
  if (value.empty()) throw Error(fmt::format("rendering structured data: {} is required", name));
}

// The checks of the templates, on absent lists as on empty ones.
void CheckAuthentication(const std::optional<Authentication>& auth) {
  const bool no_connectors = !auth || !auth->idp_connectors || auth->idp_connectors->empty();
  const bool no_passwords = !auth || auth->static_passwords.empty();
  if (no_connectors && no_passwords)
    throw Error(
        "Must configure at least one wemt authentication idpConnectors or staticPasswords: can not "
        "be empty at the same time");
  if (no_connectors) return;
  for (const Json& c : *auth->idp_connectors) {
    if (!c.is_object() || c.value("type", Json()) != "saml") continue;
    auto config = c.find("config");
    bool has_ca = false;
    if (config != c.end() && config->is_object()) {
      auto ca = config->find("caData");
      has_ca = ca != config->end() && !ca->is_null() &&
               !(ca->is_string() && ca->get<std::string>().empty());
    }
    if (!has_ca) throw Error("caData must not be empty when type is saml");
  }
}

void CheckPortalDomain(const std::string& domain) {
  if (domain.find_first_of(" \t\r\n/?#@") != std::string::npos)
    throw Error(
        "rendering structured data: global parameter \"portal_domain_name\" must be a host name "
        "without blanks, line breaks, \"/\", \"?\", \"#\" or \"@\"");
}

std::string TrustDomain(const VeldeControlPlaneSpec& spec) {
  const std::string& td = Global(spec, "trust_domain");
  return td.empty() ? kDefaultTrustDomain : td;
}

Json Keep() { return {{kResourcePolicyAnnotation, "keep"}}; }

std::string OperatorKey(const char* name) {
  return fmt::format("{}/{}", config::kOperatorDomain, name);
}

Json DexNamespace(const VeldeControlPlaneSpec& spec) {
  Json annotations = Keep();
  Json labels = Json::object();
  if (spec.flavour != kFlavourRHOS) {
    labels["istio-injection"] = "enabled";
  } else {
    annotations[kHookAnnotation] = "pre-install";
    labels[fmt::format("{}/kvo-app-db", config::kPlatformLabelDomain)] = "ff";
    labels[fmt::format("{}/kvo-managed-by", config::kPlatformLabelDomain)] = "ff";
    labels["pod-security.kubernetes.io/enforce"] = "restricted";
    labels["security.openshift.io/scc.podSecurityLabelSync"] = "false";
  }
  return {
      {"apiVersion", "v1"},
      {"kind", "Namespace"},
      {"metadata", {{"name", kDexNamespace}, {"annotations", annotations}, {"labels", labels}}}};
}

Json SentrelNamespace(const VeldeControlPlaneSpec& spec) {
  Json labels = {{"istio-injection", "enabled"},
                 {"pod-security.kubernetes.io/audit", "baseline"},
                 {"pod-security.kubernetes.io/audit-version", "latest"},
                 {"pod-security.kubernetes.io/warn", "baseline"},
                 {"pod-security.kubernetes.io/warn-version", "latest"},
                 {"pod-security.kubernetes.io/enforce-version", "latest"}};
  if (spec.flavour == kFlavourRHOS) {
    labels["pod-security.kubernetes.io/enforce"] = "restricted";
    labels["security.openshift.io/scc.podSecurityLabelSync"] = "false";
  } else {
    labels["pod-security.kubernetes.io/enforce"] = "privileged";
  }
  return {{"apiVersion", "v1"},
          {"kind", "Namespace"},
          {"metadata", {{"name", kSentrelNamespace}, {"annotations", Keep()}, {"labels", labels}}}};
}

Json DexConfig(const VeldeControlPlaneSpec& spec, const StructuredDataCredentials& creds) {
  const std::string& domain = Global(spec, "portal_domain_name");
  std::string port = Global(spec, "portal_port");
  if (port.empty()) port = "443";
  const auto& auth = spec.wemt.portal.authentication;
  const std::string secret = auth ? auth->client_secret : std::string();
  Require(secret, "wemt.portal.authentication.clientSecret");
  Require(creds.dex_db_name, "the identity provider's storage database");
  Require(creds.dex_db_user, "the identity provider's storage user");
  Require(creds.dex_db_password, "the identity provider's storage password");
  Json dex = {
      {"issuer", fmt::format("https://{}/auth", domain)},
      {"storage",
       {{"type", "postgres"},
        {"config",
         {{"host", kApplicationDBHost},
          {"port", 5432},
          {"database", creds.dex_db_name},
          {"user", creds.dex_db_user},
          {"password", creds.dex_db_password},
          {"ssl", {{"mode", "require"}}}}}}},
      {"web", {{"http", "0.0.0.0:5556"}, {"clientRemoteIP", {{"header", "X-Forwarded-For"}}}}},
      {"frontend",
       {{"issuer", kPlatformShortName},
        {"logoURL", "theme/logo.svg"},
        {"dir", "/srv/dex/web"},
        {"theme", "light"}}},
      {"telemetry", {{"http", "0.0.0.0:5558"}}},
      {"grpc", {{"addr", "0.0.0.0:5557"}}},
      {"staticClients",
       {{{"id", kPortalClientID},
         {"name", kPortalClientName},
         {"secret", secret},
         {"redirectURIs",
          {"http://localhost:8000/api/oidc/callback", "http://localhost:30091/api/oidc/callback",
           fmt::format("https://{}:{}/api/oidc/callback", domain, port),
           fmt::format("https://{}/api/oidc/callback", domain)}}}}},
  };
  if (auth && auth->idp_connectors && !auth->idp_connectors->empty())
    dex["connectors"] = *auth->idp_connectors;
  dex["oauth2"] = {{"responseTypes", {"code", "token", "id_token"}},
                   {"passwordConnector", "local"},
                   {"alwaysShowLoginScreen", true},
                   {"skipApprovalScreen", true}};
  const bool passwords = auth && !auth->static_passwords.empty();
  dex["enablePasswordDB"] = passwords;
  if (passwords) dex["staticPasswords"] = json::Encode(auth->static_passwords);
  return dex;
}

Json ServerConfig(const VeldeControlPlaneSpec& spec) {
  const std::string td = TrustDomain(spec);
  Json allowed = Json::array({td});
  for (const auto& d : spec.sentrel_server.additional_trust_domains) allowed.push_back(d);
  return {
      {"general",
       {{"logging", {{"level", "info"}}},
        {"http", {{"listen_port", 8081}}},
        {"metrics", {{"port", 9091}}},
        {"probes", {{"liveness_path", "/livenessz"}, {"readiness_path", "/readyz"}}},
        {"db", {{"hostname", kServerDBHost}, {"port", 5432}, {"dbname", "app"}}},
        {"kubernetes", {{"webhook_port", 9443}}},
        {"spiffe",
         {{"enabled", true},
          {"trust_domain", td},
          {"allowed_trust_domains", allowed},
          {"endpoint", kSpiffeEndpoint}}}}},
      {"server",
       {{"authorization", {{"url", kAccessControlAddress}}},
        {"frontend", {{"grpc_port", 7070}}},
        {"ingestion", {{"grpc_port", 8080}}},
        {"operator", {{"disable_storage_location_controller", true}}}}},
  };
}

Json Provisioning(const SentrelAgentConfigurations& agent) {
  const auto& p = agent.provisioning;
  Json networking;
  if (p.load_balancers_enabled) {
    networking = {
        {"provider", config::EscapeEnv(p.provider.empty() ? "aws" : p.provider)},
        {"openshift", p.openshift},
        {"load_balancer",
         {{"public_enabled", true}, {"private_enabled", true}, {"allow_listing_enabled", true}}}};
  } else {
    networking = {{"domain", config::EscapeEnv(p.node_port_domain.empty() ? kDefaultNodePortDomain
                                                                          : p.node_port_domain)},
                  {"node_port", {{"enabled", true}}}};
  }
  Json out = {{"enabled", true},
              {"storage", {{"enable_discovery", true}}},
              {"resource_limits", {{"enable_discovery", true}}},
              {"networking", networking}};
  if (p.image_discovery) {
    out["images"] = {{"enable_discovery", true},
                     {"discovery",
                      {{"registry",
                        {{"url", config::EscapeEnv(p.imageset_discovery_container_registry_url)},
                         {"authentication_type",
                          config::EscapeEnv(p.imageset_discovery_authentication_type.empty()
                                                ? "token"
                                                : p.imageset_discovery_authentication_type)},
                         {"allow_insecure", p.imageset_discovery_allow_insecure_registry},
                         {"postgres_repositories",
                          {{{"name", "kvo-postgres-standard"},
                            {"description", "The platform's standard Postgres server edition"}},
                           {{"name", "kvo-postgres-enterprise"},
                            {"description", "The platform's enterprise Postgres server edition"}},
                           {{"name", "postgresql"}, {"description", "Community PostgreSQL"}}}}}}}}};
  }
  Json methods = Json::array();
  for (const auto& m : agent.transparent_data_encryption_methods)
    methods.push_back(config::EscapeEnv(m));
  out["transparent_data_encryption"] = {{"methods", methods}};
  out["pg_cluster_tolerations"] = {
      {"tolerations",
       {{{"key", fmt::format("{}/postgres", config::kPlatformTaintDomain)},
         {"operator", "Equal"},
         {"value", "true"},
         {"effect", "NoSchedule"}}}}};
  if (!p.topology_spread_constraints.empty()) {
    Json constraints = Json::array();
    for (const auto& c : p.topology_spread_constraints) {
      TopologySpreadConstraint escaped = c;
      escaped.topology_key = config::EscapeEnv(c.topology_key);
      escaped.when_unsatisfiable = config::EscapeEnv(c.when_unsatisfiable);
      escaped.pod_selector = config::EscapeEnv(c.pod_selector);
      constraints.push_back(json::Encode(escaped));
    }
    out["topology_spread_constraints"] = {{"topologySpreadConstraints", constraints}};
  }
  if (!p.node_selector.empty()) {
    Json selector = Json::array();
    for (const auto& [k, v] : p.node_selector)
      selector.push_back({{"key", config::EscapeEnv(k)}, {"value", config::EscapeEnv(v)}});
    out["pg_cluster_node_selector"] = {{"node_selector", selector}};
  }
  return out;
}

Json AgentConfig(const VeldeControlPlaneSpec& spec, const StructuredDataCredentials& creds) {
  const SentrelAgentConfigurations& a = spec.sentrel_agent;
  const std::string server = a.sentrel_server_address.empty()
                                 ? fmt::format("{}:8080", kIngestionHost)
                                 : config::EscapeEnv(a.sentrel_server_address);
  const std::string td = config::EscapeEnv(TrustDomain(spec));
  const std::string cluster_selector = OperatorKey("sentrel") + "=enabled";
  Json agent = {{"sentrel_server", server},
                {"sentrel_internal_server", fmt::format("{}:7080", kIngestionHost)},
                {"plaintext", a.plaintext},
                {"tls_insecure", a.tls_insecure},
                {"project_id", ""}};
  if (!a.providers.empty()) {
    Json providers = Json::array();
    for (const auto& p : a.providers) providers.push_back(config::EscapeEnv(p));
    agent["providers"] = providers;
  }
  Json general = {{"client", {{"default_scope", "sentrel-agent-k8s"}}}};
  if (a.sentrel_db_connected) {
    Require(creds.agent_db_user, "the agent's database user");
    Require(creds.agent_db_password, "the agent's database password");
    general["db"] = {
        {"dsn", fmt::format("postgres://{}:${{{}}}@{}:5432/app", UrlEscape(creds.agent_db_user),
                            kAgentDBPasswordVariable, kServerDBHost)}};
  }
  general["logging"] = {{"level", a.log_level.empty() ? "info" : config::EscapeEnv(a.log_level)}};
  general["probes"] = {{"liveness_path", "/livenessz"}, {"readiness_path", "/readyz"}};
  Json allowed = Json::array();
  if (!Global(spec, "trust_domain").empty()) allowed.push_back(td);
  general["spiffe"] = {{"enabled", true},
                       {"trust_domain", td},
                       {"endpoint", kSpiffeEndpoint},
                       {"allowed_trust_domains", allowed}};
  return {
      {"agent", agent},
      {"container",
       {{"sentrel_server", server},
        {"plaintext", a.plaintext},
        {"istio", {{"enabled", true}}},
        {"spiffe",
         {{"enabled", !a.plaintext}, {"endpoint", kSpiffeEndpoint}, {"trust_domain", td}}}}},
      {"operator", {{"enabled", true}}},
      {"provider", {{"k8s", {{"cluster_selector", cluster_selector}}}}},
      {"general", general},
      {"webhook",
       {{"enabled", true},
        {"update_agents", true},
        {"deployment_name", "kvo-sentrel-agent-k8s"},
        {"deployment_namespace", kSentrelNamespace},
        {"cluster_selector", cluster_selector},
        {"schema_collection_selector", OperatorKey("sentrel-schema-collection") + "=enabled"},
        {"project_id_configuration",
         {{"mode", "label"}, {"label", OperatorKey("sentrel-project-id")}}},
        {"resource_id_configuration",
         {{"mode", "label"}, {"label", OperatorKey("sentrel-resource-id")}}}}},
      {"dispatcher",
       {{"enabled", true},
        {"kubernetes", {{"informers", {{"enabled", true}}}, {"in_cluster", a.in_cluster}}},
        {"location_id", "devspatcher"},
        {"capabilities", {{"provisioning", Provisioning(a)}}}}},
  };
}

// Emits a JSON tree through yaml-cpp: texts double-quoted, so that no value
// reads back as another type or breaks out of its place.
void EmitYaml(YAML::Emitter& out, const Json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (const auto& [k, child] : v.items()) {
      out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
      EmitYaml(out, child);
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : v) EmitYaml(out, e);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    out << YAML::DoubleQuoted << v.get<std::string>();
  } else if (v.is_boolean()) {
    out << (v.get<bool>() ? "true" : "false");
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    out << v.dump();
  }
}

std::string Yaml(const Json& v) {
  YAML::Emitter out;
  out.SetIndent(2);
  EmitYaml(out, v);
  if (!out.good()) throw Error(fmt::format("rendering structured data: {}", out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

}  // namespace

std::string RenderStructuredData(const VeldeControlPlane& object,
                                 const StructuredDataCredentials& credentials) {
  const VeldeControlPlaneSpec& spec = object.spec;
  CheckAuthentication(spec.wemt.portal.authentication);
  CheckPortalDomain(Global(spec, "portal_domain_name"));

  std::vector<Json> docs;
  docs.push_back(DexNamespace(spec));
  docs.push_back(
      {{"apiVersion", "v1"},
       {"kind", "Secret"},
       {"metadata",
        {{"name", kDexNamespace},
         {"namespace", kDexNamespace},
         {"annotations", Keep()},
         {"labels",
          {{"app.kubernetes.io/instance", kDexNamespace}, {"app.kubernetes.io/name", "dex"}}}}},
       {"type", "Opaque"},
       {"data", {{"config.yaml", EncodeBase64(Yaml(DexConfig(spec, credentials)))}}}});
  docs.push_back(SentrelNamespace(spec));
  docs.push_back({{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata",
                   {{"name", "sentrel-server-config"},
                    {"namespace", kSentrelNamespace},
                    {"annotations", Keep()}}},
                  {"data", {{"sentrel_server.yaml", Yaml(ServerConfig(spec))}}}});
  docs.push_back({{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata",
                   {{"name", "sentrel-agent-k8s-config"},
                    {"namespace", kSentrelNamespace},
                    {"annotations", Keep()}}},
                  {"data", {{"sentrel_agent.yaml", Yaml(AgentConfig(spec, credentials))}}}});
  if (spec.sentrel_agent.sentrel_db_connected) {
    docs.push_back(
        {{"apiVersion", "v1"},
         {"kind", "Secret"},
         {"metadata",
          {{"name", kAgentDBPasswordSecret},
           {"namespace", kSentrelNamespace},
           {"annotations", Keep()}}},
         {"type", "Opaque"},
         {"data", {{"password", EncodeBase64(UrlEscape(credentials.agent_db_password))}}}});
  }
  if (!spec.sentrel_agent.access_key.empty()) {
    docs.push_back(
        {{"apiVersion", "v1"},
         {"kind", "Secret"},
         {"metadata", {{"name", "sentrel-access-key"}, {"namespace", kSentrelNamespace}}},
         {"type", "Opaque"},
         {"data", {{"access-key", EncodeBase64(spec.sentrel_agent.access_key)}}}});
  }
  std::string out;
  for (const Json& d : docs) out += "---\n" + Yaml(d);
  return out;
}

}  // namespace sentrel::apis::velde
