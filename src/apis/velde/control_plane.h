// The platform's control-plane resource: one installation of the control
// plane in a Kubernetes cluster (flavour, version and registry to install
// from, disabled components, global and per-component parameters, the
// portal's authentication, the settings of the sentrel server and agent it
// deploys) and a status with one entry per installed component.
//
// The agent only carries the kind: it is registered in the shared scheme so
// that objects decode typed. The component bookkeeping below is for the
// installer that owns the object; `SetComponentStatus` is the only writer of
// the status's component list. Entries that arrive as JSON null are kept as
// absent entries: they are neither deleted nor failed and match no name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::velde {

using json::Json;

inline constexpr char kVersion[] = "v1alpha1";
inline constexpr char kKind[] = "VeldeControlPlane";

// The flavour texts that defaults and templates compare with.
inline constexpr std::string_view kFlavourEKS = "eks";
inline constexpr std::string_view kFlavourRHOS = "rhos";

// Component states with a meaning here.
inline constexpr std::string_view kComponentDeleted = "deleted";
inline constexpr std::string_view kComponentFailed = "failed";
// The component that counts as removed whatever its state.
inline constexpr std::string_view kPreInstallResources = "pre-install-resources";

// Parameters of the whole control plane or of one component.
using Parameters = std::map<std::string, std::string>;

struct SecretReference {
  std::string name;
  std::string namespace_;
  bool operator==(const SecretReference&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &SecretReference::name, json::kOmitEmpty},
      json::Field{"namespace", &SecretReference::namespace_, json::kOmitEmpty},
  };
};

struct StaticPassword {
  std::string email;
  std::string hash;
  std::string username;
  std::string user_id;
  bool operator==(const StaticPassword&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"email", &StaticPassword::email, json::kOmitEmpty},
      json::Field{"hash", &StaticPassword::hash, json::kOmitEmpty},
      json::Field{"username", &StaticPassword::username, json::kOmitEmpty},
      json::Field{"userID", &StaticPassword::user_id, json::kOmitEmpty},
  };
};

struct Authentication {
  // Never logged or put into an error text.
  std::string client_secret;
  std::vector<StaticPassword> static_passwords;
  // Connector definitions passed to the identity provider as they are; a
  // JSON null entry stays null.
  std::optional<std::vector<Json>> idp_connectors;
  bool operator==(const Authentication&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"clientSecret", &Authentication::client_secret, json::kOmitEmpty},
      json::Field{"staticPasswords", &Authentication::static_passwords, json::kOmitEmpty},
      json::Field{"idpConnectors", &Authentication::idp_connectors},
  };
};

struct Portal {
  std::optional<Authentication> authentication;
  bool operator==(const Portal&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"authentication", &Portal::authentication, json::kOmitEmpty},
  };
};

struct WEMTConfigurations {
  Portal portal;
  bool operator==(const WEMTConfigurations&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"portal", &WEMTConfigurations::portal, json::kOmitEmpty},
  };
};

struct SentrelServerConfigurations {
  std::string log_level;
  std::vector<std::string> additional_trust_domains;
  bool operator==(const SentrelServerConfigurations&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"logLevel", &SentrelServerConfigurations::log_level, json::kOmitEmpty},
      json::Field{"additionalTrustDomains", &SentrelServerConfigurations::additional_trust_domains,
                  json::kOmitEmpty},
  };
};

// Not the Kubernetes core record: the pod selector is a label selector text.
struct TopologySpreadConstraint {
  int32_t max_skew = 0;
  std::string topology_key;
  std::string when_unsatisfiable;
  std::string pod_selector;
  bool operator==(const TopologySpreadConstraint&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"maxSkew", &TopologySpreadConstraint::max_skew, json::kOmitEmpty},
      json::Field{"topologyKey", &TopologySpreadConstraint::topology_key, json::kOmitEmpty},
      json::Field{"whenUnsatisfiable", &TopologySpreadConstraint::when_unsatisfiable,
                  json::kOmitEmpty},
      json::Field{"podSelector", &TopologySpreadConstraint::pod_selector, json::kOmitEmpty},
  };
};

struct SentrelAgentProvisioningConfigurations {
  using P = SentrelAgentProvisioningConfigurations;
  std::string provider;
  bool openshift = false;
  bool load_balancers_enabled = false;
  std::string node_port_domain;
  std::string imageset_discovery_authentication_type;
  bool imageset_discovery_allow_insecure_registry = false;
  bool image_discovery = false;
  std::string imageset_discovery_container_registry_url;
  std::vector<TopologySpreadConstraint> topology_spread_constraints;
  std::map<std::string, std::string> node_selector;
  bool operator==(const SentrelAgentProvisioningConfigurations&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"provider", &P::provider, json::kOmitEmpty},
      json::Field{"openshift", &P::openshift, json::kOmitEmpty},
      json::Field{"loadBalancersEnabled", &P::load_balancers_enabled, json::kOmitEmpty},
      json::Field{"nodePortDomain", &P::node_port_domain, json::kOmitEmpty},
      json::Field{"imagesetDiscoveryAuthenticationType", &P::imageset_discovery_authentication_type,
                  json::kOmitEmpty},
      json::Field{"imagesetDiscoveryAllowInsecureRegistry",
                  &P::imageset_discovery_allow_insecure_registry, json::kOmitEmpty},
      json::Field{"imageDiscovery", &P::image_discovery, json::kOmitEmpty},
      json::Field{"imagesetDiscoveryContainerRegistryURL",
                  &P::imageset_discovery_container_registry_url, json::kOmitEmpty},
      json::Field{"topologySpreadConstraints", &P::topology_spread_constraints, json::kOmitEmpty},
      json::Field{"nodeSelector", &P::node_selector, json::kOmitEmpty},
  };
};

struct SentrelAgentConfigurations {
  using A = SentrelAgentConfigurations;
  bool appliance_provider_enabled = false;
  bool plaintext = false;
  std::string sentrel_server_address;
  std::string location;
  std::string log_level;
  bool sentrel_db_connected = false;
  bool in_cluster = false;
  SentrelAgentProvisioningConfigurations provisioning;
  std::vector<std::string> providers;
  bool tls_insecure = false;
  // Never logged; rendered only into a Secret.
  std::string access_key;
  std::vector<std::string> transparent_data_encryption_methods;
  bool operator==(const SentrelAgentConfigurations&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"applianceProviderEnabled", &A::appliance_provider_enabled, json::kOmitEmpty},
      json::Field{"plaintext", &A::plaintext, json::kOmitEmpty},
      json::Field{"sentrelServerAddress", &A::sentrel_server_address, json::kOmitEmpty},
      json::Field{"location", &A::location, json::kOmitEmpty},
      json::Field{"logLevel", &A::log_level, json::kOmitEmpty},
      json::Field{"sentrelDBConnected", &A::sentrel_db_connected, json::kOmitEmpty},
      json::Field{"inCluster", &A::in_cluster, json::kOmitEmpty},
      json::Field{"provisioning", &A::provisioning},
      json::Field{"providers", &A::providers, json::kOmitEmpty},
      json::Field{"tlsInsecure", &A::tls_insecure, json::kOmitEmpty},
      json::Field{"accessKey", &A::access_key, json::kOmitEmpty},
      json::Field{"transparentDataEncryptionMethods", &A::transparent_data_encryption_methods,
                  json::kOmitEmpty},
  };
};

struct Source {
  bool use_local_kustomizations = false;
  bool operator==(const Source&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"useLocalKustomizations", &Source::use_local_kustomizations, json::kOmitEmpty},
  };
};

struct ResourceAnnotation {
  std::string name;
  std::string kind;
  std::optional<std::map<std::string, std::string>> annotations;
  bool operator==(const ResourceAnnotation&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ResourceAnnotation::name},
      json::Field{"kind", &ResourceAnnotation::kind},
      json::Field{"annotations", &ResourceAnnotation::annotations},
  };
};

struct VeldeControlPlaneSpec {
  using S = VeldeControlPlaneSpec;
  std::string flavour;
  std::string version;
  std::string image_registry;
  std::vector<std::optional<SecretReference>> image_pull_secrets;
  std::vector<std::string> disabled_components;
  // Absent and empty differ: validation requires the map, not its entries.
  std::optional<Parameters> global_parameters;
  // A component mapped to null stays null.
  std::map<std::string, std::optional<Parameters>> components_parameters;
  WEMTConfigurations wemt;
  SentrelServerConfigurations sentrel_server;
  SentrelAgentConfigurations sentrel_agent;
  std::vector<std::string> scenarios;
  Source source;
  bool dry_run = false;
  std::vector<ResourceAnnotation> resource_annotations;
  bool operator==(const VeldeControlPlaneSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"flavour", &S::flavour},
      json::Field{"version", &S::version, json::kOmitEmpty},
      json::Field{"imageRegistry", &S::image_registry},
      json::Field{"imagePullSecrets", &S::image_pull_secrets, json::kOmitEmpty},
      json::Field{"disabledComponents", &S::disabled_components, json::kOmitEmpty},
      json::Field{"globalParameters", &S::global_parameters, json::kOmitEmpty},
      json::Field{"componentsParameters", &S::components_parameters, json::kOmitEmpty},
      json::Field{"wemt", &S::wemt, json::kOmitEmpty},
      json::Field{"sentrelServer", &S::sentrel_server, json::kOmitEmpty},
      json::Field{"sentrelAgent", &S::sentrel_agent, json::kOmitEmpty},
      json::Field{"scenarios", &S::scenarios, json::kOmitEmpty},
      json::Field{"source", &S::source, json::kOmitEmpty},
      json::Field{"dryRun", &S::dry_run, json::kOmitEmpty},
      json::Field{"resourceAnnotations", &S::resource_annotations, json::kOmitEmpty},
  };
};

struct ComponentStatus {
  std::string name;
  std::string state;
  std::optional<platform::kube::meta::Time> timestamp;
  std::string hash;
  std::string message;
  bool keep = false;
  bool suspended = false;
  std::string version;
  bool operator==(const ComponentStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ComponentStatus::name, json::kOmitEmpty},
      json::Field{"state", &ComponentStatus::state, json::kOmitEmpty},
      json::Field{"timestamp", &ComponentStatus::timestamp, json::kOmitEmpty},
      json::Field{"hash", &ComponentStatus::hash, json::kOmitEmpty},
      json::Field{"message", &ComponentStatus::message, json::kOmitEmpty},
      json::Field{"keep", &ComponentStatus::keep, json::kOmitEmpty},
      json::Field{"suspended", &ComponentStatus::suspended, json::kOmitEmpty},
      json::Field{"version", &ComponentStatus::version, json::kOmitEmpty},
  };
};

struct VeldeControlPlaneStatus {
  std::string spec_hash;
  std::string commit_hash;
  std::string phase;
  std::vector<std::optional<ComponentStatus>> components;
  bool operator==(const VeldeControlPlaneStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"specHash", &VeldeControlPlaneStatus::spec_hash, json::kOmitEmpty},
      json::Field{"commitHash", &VeldeControlPlaneStatus::commit_hash, json::kOmitEmpty},
      json::Field{"phase", &VeldeControlPlaneStatus::phase, json::kOmitEmpty},
      json::Field{"components", &VeldeControlPlaneStatus::components, json::kOmitEmpty},
  };
};

struct VeldeControlPlane {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  VeldeControlPlaneSpec spec;
  VeldeControlPlaneStatus status;

  // The hash of the whole spec (apis/postgres ComputeHash): equal
  // for equal specs, however their maps were filled.
  std::string SpecHash() const;
  // Whether every component is removed: deleted, kept, or the pre-install
  // resources. True without components; an absent entry is not removed.
  bool ComponentsDeleted() const;
  // Whether any component is in state "failed" (exact text).
  bool HasFailures() const;
  // Stores `component` under its name: appended when no entry has the name,
  // left alone (false) when the first such entry has the same hash and
  // state, else replacing that entry in place. True when the status changed.
  bool SetComponentStatus(ComponentStatus component);
  // The position of the first entry named `name`, -1 when there is none.
  int IndexComponentStatus(std::string_view name) const;

  bool operator==(const VeldeControlPlane&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &VeldeControlPlane::type_meta, json::kInline},
      json::Field{"metadata", &VeldeControlPlane::metadata, json::kOmitEmpty},
      json::Field{"spec", &VeldeControlPlane::spec, json::kOmitEmpty},
      json::Field{"status", &VeldeControlPlane::status, json::kOmitEmpty},
  };
};

struct VeldeControlPlaneList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<VeldeControlPlane>> items;
  bool operator==(const VeldeControlPlaneList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &VeldeControlPlaneList::type_meta, json::kInline},
      json::Field{"metadata", &VeldeControlPlaneList::metadata, json::kOmitEmpty},
      json::Field{"items", &VeldeControlPlaneList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(VeldeControlPlane);
SENTREL_DECLARE_KIND_CODEC(VeldeControlPlaneList);

// The control-plane group at v1alpha1.
platform::kube::meta::GroupVersion GroupVersion();
// Registers VeldeControlPlane and its list kind.
void AddToScheme(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis::velde
