// The desired state (`spec`) of a Cluster and the records that hang from it, but for
// the bootstrap, Postgres configuration and backup records, which have their
// own headers. Plain values that encode and decode through the field-table
// codec with the operator's exact keys; keys a record does not list are
// dropped on decoding. Kubernetes records that this agent never looks into
// (tolerations, affinities, security contexts, volume sources, claim
// templates) are held as the JSON the server sent, so none of their keys is
// lost on the way through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/core/pod.h"
#include "apis/core/service.h"
#include "apis/postgres/backup_configuration.h"
#include "apis/postgres/bootstrap.h"
#include "apis/postgres/postgres_configuration.h"
#include "apis/postgres/references.h"
#include "base/json_codec.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/quantity.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::postgres {

// `ServiceSelectorType` texts.
inline constexpr const char* kServiceSelectorRW = "rw";
inline constexpr const char* kServiceSelectorR = "r";
inline constexpr const char* kServiceSelectorRO = "ro";

// `ServiceUpdateStrategy` texts.
inline constexpr const char* kServiceUpdateStrategyPatch = "patch";
inline constexpr const char* kServiceUpdateStrategyReplace = "replace";

// Meaning of an empty `primaryUpdateStrategy` / `primaryUpdateMethod`.
inline constexpr const char* kPrimaryUpdateStrategyUnsupervised = "unsupervised";
// The records keep the empty text and do not fill this in. Code that needs the effective value has
// to substitute it on reading; storing it in the spec would add a key that the server's object did
// not have.
inline constexpr const char* kPrimaryUpdateMethodRestart = "restart";

// Default pod anti-affinity type.
inline constexpr const char* kPodAntiAffinityTypePreferred = "preferred";

// Labels and annotations without a name, in contrast to Metadata further down, which has one.
struct EmbeddedObjectMetadata {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;

  bool operator==(const EmbeddedObjectMetadata&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"labels", &EmbeddedObjectMetadata::labels, json::kOmitEmpty},
      json::Field{"annotations", &EmbeddedObjectMetadata::annotations, json::kOmitEmpty},
  };
};

// An image catalog and the Postgres major version whose image it supplies.
struct ImageCatalogRef {
  // Inlined, so the keys of the reference stand next to `major` in the same object.
  TypedLocalObjectReference catalog;
  // Written even when it is 0, because the table gives it no omit flag.
  int64_t major = 0;

  bool operator==(const ImageCatalogRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ImageCatalogRef::catalog, json::kInline},
      json::Field{"major", &ImageCatalogRef::major},
  };
};

// Settings for the replication slots that serve high availability. An absent `enabled` stays
// distinct from false, while `synchronize_logical_decoding` has no such third state.
struct ReplicationSlotsHAConfiguration {
  std::optional<bool> enabled;
  // An empty prefix means that none was given. Nothing is substituted here.
  std::string slot_prefix;
  bool synchronize_logical_decoding = false;

  bool operator==(const ReplicationSlotsHAConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &ReplicationSlotsHAConfiguration::enabled, json::kOmitEmpty},
      json::Field{"slotPrefix", &ReplicationSlotsHAConfiguration::slot_prefix, json::kOmitEmpty},
      json::Field{"synchronizeLogicalDecoding",
                  &ReplicationSlotsHAConfiguration::synchronize_logical_decoding, json::kOmitEmpty},
  };
};

struct SynchronizeReplicasConfiguration {
  // Written as null when absent; absent means true.
  std::optional<bool> enabled;
  // An empty list and an absent one are the same here, and neither writes the key.
  std::vector<std::string> exclude_patterns;

  bool operator==(const SynchronizeReplicasConfiguration&) const = default;
  // Leaving the omit flag off `enabled` is what yields the null. With the flag, an absent value
  // would drop the key and the output would no longer match the operator's form.
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &SynchronizeReplicasConfiguration::enabled},
      json::Field{"excludePatterns", &SynchronizeReplicasConfiguration::exclude_patterns,
                  json::kOmitEmpty},
  };
};

// Groups the two independent slot features and the interval they are updated at. Each feature is
// optional, so a missing record can be told from one present with default values.
struct ReplicationSlotsConfiguration {
  std::optional<ReplicationSlotsHAConfiguration> high_availability;
  // Zero stands for no interval given and is omitted, so a reader must not take it as a request to
  // update without pause.
  int64_t update_interval = 0;
  std::optional<SynchronizeReplicasConfiguration> synchronize_replicas;

  bool operator==(const ReplicationSlotsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"highAvailability", &ReplicationSlotsConfiguration::high_availability,
                  json::kOmitEmpty},
      json::Field{"updateInterval", &ReplicationSlotsConfiguration::update_interval,
                  json::kOmitEmpty},
      json::Field{"synchronizeReplicas", &ReplicationSlotsConfiguration::synchronize_replicas,
                  json::kOmitEmpty},
  };
};

// Describes a cluster's part in a replica topology. `self`, `primary` and `source` are plain
// names, and nothing here checks that they match a defined cluster. Only `source` is written when
// empty.
struct ReplicaClusterConfiguration {
  std::string self;
  std::string primary;
  std::string source;
  // Three states: true, false and not stated. A reader that treats absent as false loses the last
  // one.
  std::optional<bool> enabled;
  // Carried as opaque text; this record neither parses nor checks it.
  std::string promotion_token;
  // Optional, so that an explicit delay of zero differs from no delay being configured.
  std::optional<platform::kube::meta::Duration> min_apply_delay;

  bool operator==(const ReplicaClusterConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"self", &ReplicaClusterConfiguration::self, json::kOmitEmpty},
      json::Field{"primary", &ReplicaClusterConfiguration::primary, json::kOmitEmpty},
      json::Field{"source", &ReplicaClusterConfiguration::source},
      json::Field{"enabled", &ReplicaClusterConfiguration::enabled, json::kOmitEmpty},
      json::Field{"promotionToken", &ReplicaClusterConfiguration::promotion_token,
                  json::kOmitEmpty},
      json::Field{"minApplyDelay", &ReplicaClusterConfiguration::min_apply_delay, json::kOmitEmpty},
  };
};

// Holds names of Secrets, not certificates or keys. An empty name means that no Secret was given
// for that purpose, and its key is omitted.
struct CertificatesConfiguration {
  std::string server_ca_secret;
  std::string server_tls_secret;
  std::string replication_tls_secret;
  std::string client_ca_secret;
  // Extra DNS names for the server certificate. The order counts in equality, so the same names in
  // another order make two configurations differ.
  std::vector<std::string> server_alt_dns_names;

  bool operator==(const CertificatesConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serverCASecret", &CertificatesConfiguration::server_ca_secret, json::kOmitEmpty},
      json::Field{"serverTLSSecret", &CertificatesConfiguration::server_tls_secret,
                  json::kOmitEmpty},
      json::Field{"replicationTLSSecret", &CertificatesConfiguration::replication_tls_secret,
                  json::kOmitEmpty},
      json::Field{"clientCASecret", &CertificatesConfiguration::client_ca_secret, json::kOmitEmpty},
      json::Field{"serverAltDNSNames", &CertificatesConfiguration::server_alt_dns_names,
                  json::kOmitEmpty},
  };
};

// Shared by the main storage, the WAL storage and each tablespace, so a change to its keys or
// defaults affects all three places.
struct StorageConfiguration {
  // In Kubernetes an empty class name asks for a volume without a class, while an absent one
  // selects the default class. The optional keeps these two meanings apart.
  std::optional<std::string> storage_class;
  // Kept as the text received and not parsed as a quantity. "1Gi" and "1024Mi" are the same size
  // but compare as different here.
  std::string size;
  // Absent is distinct from false, so a reader can apply its own default only when nothing was
  // stated.
  std::optional<bool> resize_in_use_volumes;
  // The Kubernetes PersistentVolumeClaimSpec; null when absent.
  json::Json pvc_template;

  bool operator==(const StorageConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"storageClass", &StorageConfiguration::storage_class, json::kOmitEmpty},
      json::Field{"size", &StorageConfiguration::size, json::kOmitEmpty},
      json::Field{"resizeInUseVolumes", &StorageConfiguration::resize_in_use_volumes,
                  json::kOmitEmpty},
      json::Field{"pvcTemplate", &StorageConfiguration::pvc_template, json::kOmitEmpty},
  };
};

// The small part of Kubernetes object metadata that templates may set. It is a fixed set of three
// keys, so anything else in a template's metadata is dropped on decoding.
struct Metadata {
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;

  bool operator==(const Metadata&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Metadata::name, json::kOmitEmpty},
      json::Field{"labels", &Metadata::labels, json::kOmitEmpty},
      json::Field{"annotations", &Metadata::annotations, json::kOmitEmpty},
  };
};

// A wrapper that gives the metadata its own level of nesting. The `metadata` key is written even
// when nothing in it is set, and then holds an empty object.
struct ServiceAccountTemplate {
  Metadata metadata;

  bool operator==(const ServiceAccountTemplate&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"metadata", &ServiceAccountTemplate::metadata},
  };
};

// Mixes settings the agent can read as typed members with Kubernetes rules held as raw JSON. The
// raw parts keep keys that are unknown here, but give no typed access and are not checked.
struct AffinityConfiguration {
  std::optional<bool> enable_pod_anti_affinity;
  // An empty key means none was given; the record supplies no default topology.
  std::string topology_key;
  std::map<std::string, std::string> node_selector;
  // Kubernetes NodeAffinity, Toleration, PodAntiAffinity and PodAffinity.
  json::Json node_affinity;
  // Each element is one toleration as received. The order of the list is kept and counts in
  // equality.
  std::vector<json::Json> tolerations;
  // Empty stands for kPodAntiAffinityTypePreferred, which the reader has to apply itself.
  std::string pod_anti_affinity_type;
  // Held apart from `enable_pod_anti_affinity` and its type, so these rules can be present
  // whatever that switch says.
  json::Json additional_pod_anti_affinity;
  json::Json additional_pod_affinity;

  bool operator==(const AffinityConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enablePodAntiAffinity", &AffinityConfiguration::enable_pod_anti_affinity,
                  json::kOmitEmpty},
      json::Field{"topologyKey", &AffinityConfiguration::topology_key, json::kOmitEmpty},
      json::Field{"nodeSelector", &AffinityConfiguration::node_selector, json::kOmitEmpty},
      json::Field{"nodeAffinity", &AffinityConfiguration::node_affinity, json::kOmitEmpty},
      json::Field{"tolerations", &AffinityConfiguration::tolerations, json::kOmitEmpty},
      json::Field{"podAntiAffinityType", &AffinityConfiguration::pod_anti_affinity_type,
                  json::kOmitEmpty},
      json::Field{"additionalPodAntiAffinity", &AffinityConfiguration::additional_pod_anti_affinity,
                  json::kOmitEmpty},
      json::Field{"additionalPodAffinity", &AffinityConfiguration::additional_pod_affinity,
                  json::kOmitEmpty},
  };
};

// Size limits for two kinds of ephemeral volume. Each is optional, which keeps "no limit given"
// apart from a limit of zero.
struct EphemeralVolumesSizeLimitConfiguration {
  std::optional<platform::kube::meta::Quantity> shm;
  std::optional<platform::kube::meta::Quantity> temporary_data;

  bool operator==(const EphemeralVolumesSizeLimitConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"shm", &EphemeralVolumesSizeLimitConfiguration::shm, json::kOmitEmpty},
      json::Field{"temporaryData", &EphemeralVolumesSizeLimitConfiguration::temporary_data,
                  json::kOmitEmpty},
  };
};

// The two flags differ on purpose of type: an absent `reuse_pvc` can be told from false, whereas
// `in_progress` reads as false whether it was false or missing.
struct NodeMaintenanceWindow {
  std::optional<bool> reuse_pvc;
  bool in_progress = false;

  bool operator==(const NodeMaintenanceWindow&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"reusePVC", &NodeMaintenanceWindow::reuse_pvc, json::kOmitEmpty},
      json::Field{"inProgress", &NodeMaintenanceWindow::in_progress, json::kOmitEmpty},
  };
};

// With the flag off, the record has no keys to write. Whether `tls` is present in
// MonitoringConfiguration and whether TLS is enabled are therefore two separate questions.
struct ClusterMonitoringTLSConfiguration {
  bool enabled = false;

  bool operator==(const ClusterMonitoringTLSConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &ClusterMonitoringTLSConfiguration::enabled, json::kOmitEmpty},
  };
};

// The monitoring operator's relabel configuration.
struct RelabelConfig {
  std::vector<std::string> source_labels;
  // Prometheus joins the source labels with ";" when no separator is given, while an empty
  // separator joins them with nothing. The optional preserves that difference.
  std::optional<std::string> separator;
  std::string target_label;
  std::string regex;
  // Used by the hashing actions of Prometheus, for which zero is not a usable divisor; zero can
  // therefore stand for "not given" and be omitted.
  uint64_t modulus = 0;
  // Optional for the same reason as the separator: Prometheus uses "$1" when this is absent, but
  // an empty text is a real replacement that leaves the target label empty.
  std::optional<std::string> replacement;
  // Prometheus takes an empty action as "replace"; the record keeps it empty.
  std::string action;

  bool operator==(const RelabelConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"sourceLabels", &RelabelConfig::source_labels, json::kOmitEmpty},
      json::Field{"separator", &RelabelConfig::separator, json::kOmitEmpty},
      json::Field{"targetLabel", &RelabelConfig::target_label, json::kOmitEmpty},
      json::Field{"regex", &RelabelConfig::regex, json::kOmitEmpty},
      json::Field{"modulus", &RelabelConfig::modulus, json::kOmitEmpty},
      json::Field{"replacement", &RelabelConfig::replacement, json::kOmitEmpty},
      json::Field{"action", &RelabelConfig::action, json::kOmitEmpty},
  };
};

// Covers both the metrics queries, defaults and custom ones, and the pod monitor. These settings
// are independent: custom queries can be listed while the default ones are disabled.
struct MonitoringConfiguration {
  // A negative switch, so true turns the default queries off. Absent is kept distinct from false.
  std::optional<bool> disable_default_queries;
  // Each entry names a key inside a ConfigMap, not the query text. The next list does the same for
  // Secrets.
  std::vector<ConfigMapKeySelector> custom_queries_config_map;
  std::vector<SecretKeySelector> custom_queries_secret;
  bool enable_pod_monitor = false;
  std::optional<ClusterMonitoringTLSConfiguration> tls;
  // In Prometheus these rules act on samples after a scrape, whereas those in
  // `pod_monitor_relabelings` act on targets before it. The two lists have the same element type,
  // so swapping them would compile.
  std::vector<RelabelConfig> pod_monitor_metric_relabelings;
  std::vector<RelabelConfig> pod_monitor_relabelings;
  // Optional, so that an explicit zero is not mistaken for a missing setting.
  std::optional<platform::kube::meta::Duration> metrics_queries_ttl;

  bool operator==(const MonitoringConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disableDefaultQueries", &MonitoringConfiguration::disable_default_queries,
                  json::kOmitEmpty},
      json::Field{"customQueriesConfigMap", &MonitoringConfiguration::custom_queries_config_map,
                  json::kOmitEmpty},
      json::Field{"customQueriesSecret", &MonitoringConfiguration::custom_queries_secret,
                  json::kOmitEmpty},
      json::Field{"enablePodMonitor", &MonitoringConfiguration::enable_pod_monitor,
                  json::kOmitEmpty},
      json::Field{"tls", &MonitoringConfiguration::tls, json::kOmitEmpty},
      json::Field{"podMonitorMetricRelabelings",
                  &MonitoringConfiguration::pod_monitor_metric_relabelings, json::kOmitEmpty},
      json::Field{"podMonitorRelabelings", &MonitoringConfiguration::pod_monitor_relabelings,
                  json::kOmitEmpty},
      json::Field{"metricsQueriesTTL", &MonitoringConfiguration::metrics_queries_ttl,
                  json::kOmitEmpty},
  };
};

// One Postgres role to be managed, with attributes that follow CREATE ROLE. Only `name` is written
// in every case; attributes at their default leave no key.
struct RoleConfiguration {
  std::string name;
  std::string comment;
  std::string ensure;
  // Names the Secret and does not hold the password. Together with `disable_password` it lets a
  // reader tell "no password given" from "password turned off".
  std::optional<LocalObjectReference> password_secret;
  // The default of 0 is omitted, so a 0 cannot be told from an absent limit after decoding.
  // PostgreSQL's value for no limit is -1, which is not empty and is therefore written.
  int64_t connection_limit = 0;
  std::optional<platform::kube::meta::Time> valid_until;
  std::vector<std::string> in_roles;
  // PostgreSQL roles inherit by default, so absent must not be read as false. The plain flags
  // below can use false for absent, because CREATE ROLE has those attributes off by default.
  std::optional<bool> inherit;
  bool disable_password = false;
  bool superuser = false;
  bool createdb = false;
  bool createrole = false;
  bool login = false;
  bool replication = false;
  bool bypassrls = false;

  bool operator==(const RoleConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &RoleConfiguration::name},
      json::Field{"comment", &RoleConfiguration::comment, json::kOmitEmpty},
      json::Field{"ensure", &RoleConfiguration::ensure, json::kOmitEmpty},
      json::Field{"passwordSecret", &RoleConfiguration::password_secret, json::kOmitEmpty},
      json::Field{"connectionLimit", &RoleConfiguration::connection_limit, json::kOmitEmpty},
      json::Field{"validUntil", &RoleConfiguration::valid_until, json::kOmitEmpty},
      json::Field{"inRoles", &RoleConfiguration::in_roles, json::kOmitEmpty},
      json::Field{"inherit", &RoleConfiguration::inherit, json::kOmitEmpty},
      json::Field{"disablePassword", &RoleConfiguration::disable_password, json::kOmitEmpty},
      json::Field{"superuser", &RoleConfiguration::superuser, json::kOmitEmpty},
      json::Field{"createdb", &RoleConfiguration::createdb, json::kOmitEmpty},
      json::Field{"createrole", &RoleConfiguration::createrole, json::kOmitEmpty},
      json::Field{"login", &RoleConfiguration::login, json::kOmitEmpty},
      json::Field{"replication", &RoleConfiguration::replication, json::kOmitEmpty},
      json::Field{"bypassrls", &RoleConfiguration::bypassrls, json::kOmitEmpty},
  };
};

// Both keys are written even when empty. The spec is a typed record and not raw JSON, so service
// keys that core::ServiceSpec does not list are dropped on decoding.
struct ServiceTemplateSpec {
  Metadata metadata;
  core::ServiceSpec spec;

  bool operator==(const ServiceTemplateSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"metadata", &ServiceTemplateSpec::metadata},
      json::Field{"spec", &ServiceTemplateSpec::spec},
  };
};

// An additional service for the operator to maintain. The selector type and the template are
// written in every case; an empty update strategy is omitted.
struct ManagedService {
  // Expected to hold one of the kServiceSelector texts. It is a plain string, so an unknown value
  // also decodes and has to be handled by the reader.
  std::string selector_type;
  std::string update_strategy;
  ServiceTemplateSpec service_template;

  bool operator==(const ManagedService&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"selectorType", &ManagedService::selector_type},
      json::Field{"updateStrategy", &ManagedService::update_strategy, json::kOmitEmpty},
      json::Field{"serviceTemplate", &ManagedService::service_template},
  };
};

// Two separate lists: default services to leave out and further ones to create. When both are
// empty the record writes no keys.
struct ManagedServices {
  std::vector<std::string> disabled_default_services;
  std::vector<ManagedService> additional;

  bool operator==(const ManagedServices&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disabledDefaultServices", &ManagedServices::disabled_default_services,
                  json::kOmitEmpty},
      json::Field{"additional", &ManagedServices::additional, json::kOmitEmpty},
  };
};

// An empty role list is the same as an absent one, but `services` is optional and keeps a present,
// empty record apart from none.
struct ManagedConfiguration {
  std::vector<RoleConfiguration> roles;
  std::optional<ManagedServices> services;

  bool operator==(const ManagedConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"roles", &ManagedConfiguration::roles, json::kOmitEmpty},
      json::Field{"services", &ManagedConfiguration::services, json::kOmitEmpty},
  };
};

// A reference to a role by name. With an empty name it has no keys and encodes as an empty object.
struct DatabaseRoleRef {
  std::string name;

  bool operator==(const DatabaseRoleRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &DatabaseRoleRef::name, json::kOmitEmpty},
  };
};

// Both `storage` and `owner` are written even when nothing in them is set, so a tablespace with
// only a name of "fast" encodes as {"name":"fast","storage":{},"owner":{}}.
struct TablespaceConfiguration {
  std::string name;
  StorageConfiguration storage;
  DatabaseRoleRef owner;
  // False is omitted, so a permanent tablespace is one without this key.
  bool temporary = false;

  bool operator==(const TablespaceConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &TablespaceConfiguration::name},
      json::Field{"storage", &TablespaceConfiguration::storage},
      json::Field{"owner", &TablespaceConfiguration::owner},
      json::Field{"temporary", &TablespaceConfiguration::temporary, json::kOmitEmpty},
  };
};

// The settings shared by every probe; inline in the probe records.
struct Probe {
  // Zero in this and the next four members means "not given": the key is omitted, and Kubernetes
  // then applies its own default. An explicit zero from the server is not kept apart.
  int32_t initial_delay_seconds = 0;
  int32_t timeout_seconds = 0;
  int32_t period_seconds = 0;
  int32_t success_threshold = 0;
  int32_t failure_threshold = 0;
  // Optional, unlike the counters above, so absent and zero remain different.
  std::optional<int64_t> termination_grace_period_seconds;

  bool operator==(const Probe&) const = default;
  // These keys are inlined into other records and share one object with the keys there. A key
  // added here must not repeat one such as `type`, `maximumLag` or `isolationCheck`.
  static constexpr auto kFields = json::Fields{
      json::Field{"initialDelaySeconds", &Probe::initial_delay_seconds, json::kOmitEmpty},
      json::Field{"timeoutSeconds", &Probe::timeout_seconds, json::kOmitEmpty},
      json::Field{"periodSeconds", &Probe::period_seconds, json::kOmitEmpty},
      json::Field{"successThreshold", &Probe::success_threshold, json::kOmitEmpty},
      json::Field{"failureThreshold", &Probe::failure_threshold, json::kOmitEmpty},
      json::Field{"terminationGracePeriodSeconds", &Probe::termination_grace_period_seconds,
                  json::kOmitEmpty},
  };
};

// The type of the startup and readiness probes: the common settings plus a strategy. The common
// keys are inlined, so `periodSeconds` stands beside `type` and not in a nested object.
struct ProbeWithStrategy {
  Probe probe;
  std::string type;
  // A parsed quantity, so it takes sizes with a suffix such as "16Mi". Absent means that no bound
  // was given, which is not the same as a lag of zero.
  std::optional<platform::kube::meta::Quantity> maximum_lag;

  bool operator==(const ProbeWithStrategy&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ProbeWithStrategy::probe, json::kInline},
      json::Field{"type", &ProbeWithStrategy::type, json::kOmitEmpty},
      json::Field{"maximumLag", &ProbeWithStrategy::maximum_lag, json::kOmitEmpty},
  };
};

// The two timeouts use zero for "not given" and are then omitted, while `enabled` keeps absent
// apart from false.
struct IsolationCheckConfiguration {
  std::optional<bool> enabled;
  int64_t request_timeout = 0;
  int64_t connection_timeout = 0;

  bool operator==(const IsolationCheckConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &IsolationCheckConfiguration::enabled, json::kOmitEmpty},
      json::Field{"requestTimeout", &IsolationCheckConfiguration::request_timeout,
                  json::kOmitEmpty},
      json::Field{"connectionTimeout", &IsolationCheckConfiguration::connection_timeout,
                  json::kOmitEmpty},
  };
};

// Carries the common settings but no strategy or lag; the isolation check is the only addition.
struct LivenessProbe {
  Probe probe;
  std::optional<IsolationCheckConfiguration> isolation_check;

  bool operator==(const LivenessProbe&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &LivenessProbe::probe, json::kInline},
      json::Field{"isolationCheck", &LivenessProbe::isolation_check, json::kOmitEmpty},
  };
};

// Each probe is optional on its own. Startup and readiness share a record type, so a key added for
// one of them is accepted for the other too.
struct ProbesConfiguration {
  std::optional<ProbeWithStrategy> startup;
  std::optional<LivenessProbe> liveness;
  std::optional<ProbeWithStrategy> readiness;

  bool operator==(const ProbesConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"startup", &ProbesConfiguration::startup, json::kOmitEmpty},
      json::Field{"liveness", &ProbesConfiguration::liveness, json::kOmitEmpty},
      json::Field{"readiness", &ProbesConfiguration::readiness, json::kOmitEmpty},
  };
};

// The root of the desired state. `instances`, `postgresql`, `storage`, `affinity` and `resources`
// are written even at their defaults; the remaining keys are omitted when empty. The record only
// carries values: defaults and conflicts between members are left to its readers.
struct ClusterSpec {
  std::string description;
  std::optional<EmbeddedObjectMetadata> inherited_metadata;
  // The image can be named directly here or come from `image_catalog_ref`. The type allows both to
  // be present at once.
  std::string image_name;
  std::optional<ImageCatalogRef> image_catalog_ref;
  std::string image_pull_policy;
  std::string scheduler_name;
  // Zero means that no ID was given, for the group below as well, and the key is omitted.
  int64_t postgres_uid = 0;
  int64_t postgres_gid = 0;
  // Written even when it is 0, unlike the synchronous replica bounds that follow, for which zero
  // and absent are the same.
  int64_t instances = 0;
  int64_t min_sync_replicas = 0;
  int64_t max_sync_replicas = 0;
  PostgresConfiguration postgresql;
  std::optional<ReplicationSlotsConfiguration> replication_slots;
  // Only the three ways of creating the first instance live under this member; when it is absent,
  // none of them was stated.
  std::optional<BootstrapConfiguration> bootstrap;
  std::optional<ReplicaClusterConfiguration> replica;
  std::optional<LocalObjectReference> superuser_secret;
  // Absent is distinct from false, and the switch is independent of whether `superuser_secret`
  // names a Secret.
  std::optional<bool> enable_superuser_access;
  std::optional<CertificatesConfiguration> certificates;
  std::vector<LocalObjectReference> image_pull_secrets;
  StorageConfiguration storage;
  std::optional<ServiceAccountTemplate> service_account_template;
  // Optional, whereas `storage` is a plain member: absent means that the WAL was given no storage
  // settings of its own, not that they are empty.
  std::optional<StorageConfiguration> wal_storage;
  // Kubernetes EphemeralVolumeSource; null when absent.
  json::Json ephemeral_volume_source;
  // This delay and the other plain ones treat zero as "not given" and omit it.
  int32_t start_delay = 0;
  int32_t stop_delay = 0;
  // This and `smart_shutdown_timeout` are optional, so an explicit zero survives a round trip.
  // They are two separate keys, and neither is copied into the other here.
  std::optional<int32_t> smart_stop_delay;
  std::optional<int32_t> smart_shutdown_timeout;
  int32_t switchover_delay = 0;
  int32_t failover_delay = 0;
  std::optional<int32_t> liveness_probe_timeout;
  AffinityConfiguration affinity;
  // Kubernetes TopologySpreadConstraint records.
  std::vector<json::Json> topology_spread_constraints;
  // A typed record, unlike the raw scheduling and security members, so resource keys that it does
  // not list are lost on decoding.
  core::ResourceRequirements resources;
  std::optional<EphemeralVolumesSizeLimitConfiguration> ephemeral_volumes_size_limit;
  std::string priority_class_name;
  // Empty means kPrimaryUpdateStrategyUnsupervised, and for the method below
  // kPrimaryUpdateMethodRestart.
  std::string primary_update_strategy;
  std::string primary_update_method;
  // Supplies cluster-wide defaults to individual backups. For a volume snapshot backup without its
  // own `online` setting, Backup::GetOnlineOrDefault takes the value from here, and uses true if
  // this member is absent.
  std::optional<BackupConfiguration> backup;
  std::optional<NodeMaintenanceWindow> node_maintenance_window;
  std::optional<MonitoringConfiguration> monitoring;
  // Other parts of the spec, such as ImportSource, refer to an external cluster by name, so
  // renaming an entry requires changing those references too.
  std::vector<ExternalCluster> external_clusters;
  std::string log_level;
  // Kubernetes ProjectedVolumeSource; null when absent.
  json::Json projected_volume_template;
  // Typed entries, in contrast to `env_from`, whose records stay raw. List order is kept, which
  // matters because Kubernetes lets a later variable refer to earlier ones.
  std::vector<core::EnvVar> env;
  // Kubernetes EnvFromSource records.
  std::vector<json::Json> env_from;
  std::optional<ManagedConfiguration> managed;
  // Kubernetes SeccompProfile, PodSecurityContext and SecurityContext; null
  // when absent.
  json::Json seccomp_profile;
  // Applies to the pod as a whole, while `security_context` has the shape for a single container.
  // Both are raw JSON, so the compiler cannot catch a mix-up.
  json::Json pod_security_context;
  json::Json security_context;
  std::vector<TablespaceConfiguration> tablespaces;
  // Optional, so that a reader can tell a disruption budget that was turned off from one that was
  // never mentioned.
  std::optional<bool> enable_pdb;
  std::vector<PluginConfiguration> plugins;
  std::optional<ProbesConfiguration> probes;

  bool operator==(const ClusterSpec&) const = default;
  // A new member of the spec needs an entry here with the operator's exact key. The omit flag has
  // to match the operator's presence rule as well, or an object that was merely read and written
  // back would gain or lose keys.
  static constexpr auto kFields = json::Fields{
      json::Field{"description", &ClusterSpec::description, json::kOmitEmpty},
      json::Field{"inheritedMetadata", &ClusterSpec::inherited_metadata, json::kOmitEmpty},
      json::Field{"imageName", &ClusterSpec::image_name, json::kOmitEmpty},
      json::Field{"imageCatalogRef", &ClusterSpec::image_catalog_ref, json::kOmitEmpty},
      json::Field{"imagePullPolicy", &ClusterSpec::image_pull_policy, json::kOmitEmpty},
      json::Field{"schedulerName", &ClusterSpec::scheduler_name, json::kOmitEmpty},
      json::Field{"postgresUID", &ClusterSpec::postgres_uid, json::kOmitEmpty},
      json::Field{"postgresGID", &ClusterSpec::postgres_gid, json::kOmitEmpty},
      json::Field{"instances", &ClusterSpec::instances},
      json::Field{"minSyncReplicas", &ClusterSpec::min_sync_replicas, json::kOmitEmpty},
      json::Field{"maxSyncReplicas", &ClusterSpec::max_sync_replicas, json::kOmitEmpty},
      json::Field{"postgresql", &ClusterSpec::postgresql},
      json::Field{"replicationSlots", &ClusterSpec::replication_slots, json::kOmitEmpty},
      json::Field{"bootstrap", &ClusterSpec::bootstrap, json::kOmitEmpty},
      json::Field{"replica", &ClusterSpec::replica, json::kOmitEmpty},
      json::Field{"superuserSecret", &ClusterSpec::superuser_secret, json::kOmitEmpty},
      json::Field{"enableSuperuserAccess", &ClusterSpec::enable_superuser_access, json::kOmitEmpty},
      json::Field{"certificates", &ClusterSpec::certificates, json::kOmitEmpty},
      json::Field{"imagePullSecrets", &ClusterSpec::image_pull_secrets, json::kOmitEmpty},
      json::Field{"storage", &ClusterSpec::storage},
      json::Field{"serviceAccountTemplate", &ClusterSpec::service_account_template,
                  json::kOmitEmpty},
      json::Field{"walStorage", &ClusterSpec::wal_storage, json::kOmitEmpty},
      json::Field{"ephemeralVolumeSource", &ClusterSpec::ephemeral_volume_source, json::kOmitEmpty},
      json::Field{"startDelay", &ClusterSpec::start_delay, json::kOmitEmpty},
      json::Field{"stopDelay", &ClusterSpec::stop_delay, json::kOmitEmpty},
      json::Field{"smartStopDelay", &ClusterSpec::smart_stop_delay, json::kOmitEmpty},
      json::Field{"smartShutdownTimeout", &ClusterSpec::smart_shutdown_timeout, json::kOmitEmpty},
      json::Field{"switchoverDelay", &ClusterSpec::switchover_delay, json::kOmitEmpty},
      json::Field{"failoverDelay", &ClusterSpec::failover_delay, json::kOmitEmpty},
      json::Field{"livenessProbeTimeout", &ClusterSpec::liveness_probe_timeout, json::kOmitEmpty},
      json::Field{"affinity", &ClusterSpec::affinity},
      json::Field{"topologySpreadConstraints", &ClusterSpec::topology_spread_constraints,
                  json::kOmitEmpty},
      json::Field{"resources", &ClusterSpec::resources},
      json::Field{"ephemeralVolumesSizeLimit", &ClusterSpec::ephemeral_volumes_size_limit,
                  json::kOmitEmpty},
      json::Field{"priorityClassName", &ClusterSpec::priority_class_name, json::kOmitEmpty},
      json::Field{"primaryUpdateStrategy", &ClusterSpec::primary_update_strategy, json::kOmitEmpty},
      json::Field{"primaryUpdateMethod", &ClusterSpec::primary_update_method, json::kOmitEmpty},
      json::Field{"backup", &ClusterSpec::backup, json::kOmitEmpty},
      json::Field{"nodeMaintenanceWindow", &ClusterSpec::node_maintenance_window, json::kOmitEmpty},
      json::Field{"monitoring", &ClusterSpec::monitoring, json::kOmitEmpty},
      json::Field{"externalClusters", &ClusterSpec::external_clusters, json::kOmitEmpty},
      json::Field{"logLevel", &ClusterSpec::log_level, json::kOmitEmpty},
      json::Field{"projectedVolumeTemplate", &ClusterSpec::projected_volume_template,
                  json::kOmitEmpty},
      json::Field{"env", &ClusterSpec::env, json::kOmitEmpty},
      json::Field{"envFrom", &ClusterSpec::env_from, json::kOmitEmpty},
      json::Field{"managed", &ClusterSpec::managed, json::kOmitEmpty},
      json::Field{"seccompProfile", &ClusterSpec::seccomp_profile, json::kOmitEmpty},
      json::Field{"podSecurityContext", &ClusterSpec::pod_security_context, json::kOmitEmpty},
      json::Field{"securityContext", &ClusterSpec::security_context, json::kOmitEmpty},
      json::Field{"tablespaces", &ClusterSpec::tablespaces, json::kOmitEmpty},
      json::Field{"enablePDB", &ClusterSpec::enable_pdb, json::kOmitEmpty},
      json::Field{"plugins", &ClusterSpec::plugins, json::kOmitEmpty},
      json::Field{"probes", &ClusterSpec::probes, json::kOmitEmpty},
  };
};

// The matching definition is in cluster.cc, so code that encodes or decodes a ClusterSpec has to
// link with it.
SENTREL_DECLARE_RECORD_CODEC(ClusterSpec);

}  // namespace sentrel::apis::postgres
