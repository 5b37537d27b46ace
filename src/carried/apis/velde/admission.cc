#include "carried/apis/velde/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "config/domains.h"
#include "log/log.h"

namespace sentrel::apis::velde {

namespace meta = platform::kube::meta;

namespace {

using platform::webhook::CustomDefaulter;
using platform::webhook::CustomValidator;
using VeldeWarnings = std::vector<std::string>;

log::Logger VeldeLog() { return log::Default().Named("veldecontrolplane-resource"); }

void LogVelde(const VeldeControlPlane& o, const char* message) {
  VeldeLog().Info().Str("name", o.metadata.name).Msg(message);
}

// The refusal of an object of another kind, named by its registered kind
// (a stable type name).
Error WrongKind(const meta::TypedObject& o) {
  return Error(
      fmt::format("expected {}, got {}", kKind, o.gvk().kind.empty() ? "<none>" : o.gvk().kind));
}

const VeldeControlPlane& ExpectVelde(const meta::TypedObject& o) {
  const auto* v = o.As<VeldeControlPlane>();
  if (v == nullptr) throw WrongKind(o);
  return *v;
}

constexpr char kIngressGatewayName[] = "istio-ingressgateway";
constexpr char kIstioGateway[] = "kvo-istio-gateway";

void DefaultComponentsParametersInto(VeldeControlPlaneSpec& spec) {
  for (const auto& [component, params] : DefaultComponentsParameters())
    if (!spec.components_parameters.contains(component))
      spec.components_parameters.emplace(component, params);
}

void SetWhenEmpty(Parameters& params, const std::string& key, const char* value) {
  auto it = params.find(key);
  if (it == params.end() || it->second.empty()) params[key] = value;
}

void AppendUnlisted(std::vector<std::string>& list, const char* name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

void DefaultResourceAnnotations(VeldeControlPlaneSpec& spec) {
  auto it = std::find_if(spec.resource_annotations.begin(), spec.resource_annotations.end(),
                         [](const ResourceAnnotation& a) {
                           return a.kind == "Service" && a.name == kIngressGatewayName;
                         });
  if (it == spec.resource_annotations.end()) {
    spec.resource_annotations.push_back(
        ResourceAnnotation{kIngressGatewayName, "Service", std::map<std::string, std::string>{}});
    it = std::prev(spec.resource_annotations.end());
  }
  if (!it->annotations) it->annotations.emplace();
  if (spec.flavour != kFlavourEKS) return;
  // The installer's contract on EKS: an internet-facing network load
  // balancer whose source ranges are open to every address. Operators narrow
  // the ranges by setting the annotation themselves; a present key is kept.
  static const std::pair<const char*, const char*> kEKSAnnotations[] = {
      {"service.beta.kubernetes.io/aws-load-balancer-type", "external"},
      {"service.beta.kubernetes.io/aws-load-balancer-scheme", "internet-facing"},
      {"service.beta.kubernetes.io/aws-load-balancer-nlb-target-type", "ip"},
      {"service.beta.kubernetes.io/aws-load-balancer-target-group-attributes",
       "preserve_client_ip.enabled=true"},
      {"service.beta.kubernetes.io/load-balancer-source-ranges", "0.0.0.0/0"},
  };
  for (const auto& [key, value] : kEKSAnnotations) it->annotations->try_emplace(key, value);
}

void ValidateGlobalParameters(const VeldeControlPlaneSpec& spec) {
  if (!spec.global_parameters) throw ErrSpecMissingGlobalParameters();
  const Parameters& g = *spec.global_parameters;
  for (const char* key : {"portal_domain_name", "internal_backup_folder", "storage_class"})
    if (!g.contains(key)) throw Error(fmt::format("global parameter {} is required", Quote(key)));
  auto kind = g.find("portal_certificate_issuer_kind");
  if (kind == g.end()) return;
  if (kind->second != "ClusterIssuer" && kind->second != "Issuer")
    throw ErrSpecUnknownCertificateIssuer();
  if (!g.contains("portal_certificate_issuer_name")) throw ErrSpecCertificateIssuerMisconfigured();
}

void ValidateConnector(const Json& connector) {
  std::map<std::string, Json> fields;
  try {
    json::DecodeInto(connector, fields);
  } catch (const std::exception&) {
    throw ErrSpecInvalidIDPConnector(std::current_exception());
  }
  auto type = fields.find("type");
  if (type == fields.end() || type->second != "saml") return;
  auto config = fields.find("config");
  if (config == fields.end()) throw ErrSpecMissingIDPConnectorConfig();
  if (!config->second.is_object()) throw ErrSpecInvalidIDPConnectorConfig();
  if (!config->second.contains("caData")) throw ErrSpecMissingIDPConnectorConfigCAData();
}

void ValidatePortal(const VeldeControlPlaneSpec& spec) {
  const auto& auth = spec.wemt.portal.authentication;
  if (!auth) throw ErrSpecMissingAuthentication();
  const bool no_connectors = !auth->idp_connectors || auth->idp_connectors->empty();
  if (no_connectors && auth->static_passwords.empty())
    throw ErrSpecMissingIDPConnectorsStaticPasswords();
  if (auth->idp_connectors)
    for (const Json& connector : *auth->idp_connectors) ValidateConnector(connector);
}

void ValidateSpec(const VeldeControlPlaneSpec& spec) {
  ValidateGlobalParameters(spec);
  if (!spec.source.use_local_kustomizations) throw ErrSpecMissingSource();
  ValidatePortal(spec);
}

class WylDefaulter : public CustomDefaulter {
 public:
  void Default(const Context&, meta::TypedObject& object) override {
    auto* v = object.As<VeldeControlPlane>();
    if (v == nullptr) throw WrongKind(object);
    LogVelde(*v, "defaulting VeldeControlPlane");
    velde::Default(*v);
  }
};

class WylValidator : public CustomValidator {
 public:
  VeldeWarnings ValidateCreate(const Context&, const meta::TypedObject& o) override {
    return velde::ValidateCreate(ExpectVelde(o));
  }
  VeldeWarnings ValidateUpdate(const Context&, const meta::TypedObject&,
                               const meta::TypedObject& new_object) override {
    return velde::ValidateUpdate(ExpectVelde(new_object));
  }
  VeldeWarnings ValidateDelete(const Context&, const meta::TypedObject& o) override {
    return velde::ValidateDelete(ExpectVelde(o));
  }
};

}  // namespace

const std::map<std::string, Parameters>& DefaultComponentsParameters() {
  static const std::map<std::string, Parameters> table = {
      {"kvo-api-yrle-metric",
       {{"log_level", "info"},
        {"tsdb_host", "kvo-thanos-query.kvo-thanos.svc.cluster.local"},
        {"tsdb_port", "9090"}}},
      {"kvo-api-yrle-pd", {{"log_level", "info"}}},
      {"kvo-sentr-ff-base", {{"usage_generator_interval", "24h"}}},
      {"kvo-sentr-usages", {{"usage_generator_interval", "24h"}}},
      {"kvo-prometheus", {{"memory", "4Gi"}}},
      {"kvo-trust-manager", {{"cert_manager_namespace", "cert-manager"}}},
      {"vtl-corvane", {{"enable_pdb", "false"}}},
      {"kvo-thanos",
       {{"memcached_cpu", "500m"},
        {"memcached_memory", "2Gi"},
        {"query_frontend_cpu", "200m"},
        {"query_frontend_memory", "120Mi"}}},
  };
  return table;
}

void Default(VeldeControlPlane& object) {
  LogVelde(object, "default");
  VeldeControlPlaneSpec& spec = object.spec;
  DefaultComponentsParametersInto(spec);
  if (!spec.global_parameters) spec.global_parameters.emplace();
  SetWhenEmpty(*spec.global_parameters, "portal_port", "443");
  SetWhenEmpty(*spec.global_parameters, "session_duration_seconds", "86400");
  AppendUnlisted(spec.disabled_components, "kvo-replicator");
  if (spec.flavour == kFlavourRHOS) AppendUnlisted(spec.disabled_components, "kvo-cert-manager");
  DefaultResourceAnnotations(spec);
  auto& tde = spec.sentrel_agent.transparent_data_encryption_methods;
  if (tde.empty()) tde = {"passphrase", "hashicorp_vault"};
  auto& gateway = spec.components_parameters[kIstioGateway];
  if (!gateway) gateway.emplace();
  SetWhenEmpty(*gateway, "enable_server_session", "true");
}

std::vector<std::string> ValidateCreate(const VeldeControlPlane& object) {
  LogVelde(object, "validate create");
  ValidateSpec(object.spec);
  return {};
}

std::vector<std::string> ValidateUpdate(const VeldeControlPlane& object) {
  LogVelde(object, "validate update");
  ValidateSpec(object.spec);
  return {};
}

std::vector<std::string> ValidateDelete(const VeldeControlPlane& object) {
  LogVelde(object, "validate delete");
  const std::string key = std::string(config::kCloudServiceLabelDomain) + "/deletion-protect";
  auto it = object.metadata.annotations.find(key);
  if (it != object.metadata.annotations.end() && it->second == "enabled")
    throw Error(fmt::format("resource {} is protected from deletion", Quote(object.metadata.name)));
  return {};
}

void SetupWebhookWithManager(const meta::Scheme& scheme, platform::webhook::Server& server) {
  platform::webhook::WebhookBuilder(scheme)
      .For(GroupVersion().WithKind(kKind))
      .WithValidator(std::make_shared<WylValidator>())
      .WithDefaulter(std::make_shared<WylDefaulter>())
      .Complete(server);
}

}  // namespace sentrel::apis::velde
