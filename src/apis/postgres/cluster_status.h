// The status of a Cluster: what the operator that owns the kind observed and
// decided. This agent carries it whole and reads a few of its fields (phase,
// instance states, image); it never writes a status of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/postgres/cluster_spec.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::postgres {

// Phase texts this agent recognises; the operator may write others.
inline constexpr const char* kPhaseHealthy = "Cluster in healthy state";
// The phase constants are plain C strings. Comparing one with the `phase` member, a std::string,
// compares characters, while == between two `const char*` values compares addresses. A text must
// match whatever lands in `phase` byte for byte, including case, so rewording a constant changes
// which statuses match.
inline constexpr const char* kPhaseUpgrading = "Upgrading cluster";
// Shares only the leading word "Upgrading " with kPhaseUpgrading. Neither text is a prefix of the
// other, so a full comparison separates the two, while a test on that first word would accept
// both.
inline constexpr const char* kPhaseMajorUpgrade = "Upgrading Postgres major version";
inline constexpr const char* kPhaseWaitingForInstancesToBeActive =
    "Waiting for the instances to become active";
inline constexpr const char* kPhaseUnrecoverable =
    "Cluster is unrecoverable and needs manual intervention";
// This text and the next one agree up to "Primary instance is being restarted " and differ only
// after it, so a shortened or prefix match cannot tell the two restart phases apart.
inline constexpr const char* kPhaseInplacePrimaryRestart =
    "Primary instance is being restarted in-place";
inline constexpr const char* kPhaseInplaceDeletePrimary =
    "Primary instance is being restarted without a switchover";

// The `instancesStatus` key of the healthy instances.
inline constexpr const char* kPodHealthy = "healthy";

// Value type of the `instances_reported_state` map in ClusterStatus. The record does not hold its
// own map key, so code that takes a value out of the map has to carry the key along.
struct InstanceReportedState {
  bool is_primary = false;
  // The wire key writes "timeLineID" with a capital L, while the similar ClusterStatus field uses
  // "timelineID". The two spellings belong to different records and must not be unified.
  int64_t time_line_id = 0;
  std::string ip;

  // The defaulted comparison covers every data member in declaration order, so a newly added
  // member takes part without further work. The field table gives no such help: a member missing
  // from kFields still compiles and still affects equality, but has no JSON key.
  bool operator==(const InstanceReportedState&) const = default;
  // The table has to stay below the data members, because a static member's initializer inside the
  // class can only name what is already declared. `isPrimary` is the one row without kOmitEmpty,
  // so a false is not subject to omission, whereas a zero timeline or an empty ip is.
  static constexpr auto kFields = json::Fields{
      json::Field{"isPrimary", &InstanceReportedState::is_primary},
      json::Field{"timeLineID", &InstanceReportedState::time_line_id, json::kOmitEmpty},
      json::Field{"ip", &InstanceReportedState::ip, json::kOmitEmpty},
  };
};

// Must be complete before ManagedRoles, which stores it by value in a map and compares it through
// its defaulted operator.
struct PasswordState {
  int64_t transaction_id = 0;
  std::string resource_version;

  bool operator==(const PasswordState&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"transactionID", &PasswordState::transaction_id, json::kOmitEmpty},
      json::Field{"resourceVersion", &PasswordState::resource_version, json::kOmitEmpty},
  };
};

// A by-value member of ClusterStatus, so it exists even when all three maps are empty. Code tests
// the maps themselves for content, not the presence of the record.
struct ManagedRoles {
  std::map<std::string, std::vector<std::string>> by_status;
  // Has exactly the same type as `by_status`, so the compiler would accept the two being swapped
  // in kFields. Only the key next to each member pointer keeps them apart.
  std::map<std::string, std::vector<std::string>> cannot_reconcile;
  std::map<std::string, PasswordState> password_status;

  bool operator==(const ManagedRoles&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"byStatus", &ManagedRoles::by_status, json::kOmitEmpty},
      json::Field{"cannotReconcile", &ManagedRoles::cannot_reconcile, json::kOmitEmpty},
      json::Field{"passwordStatus", &ManagedRoles::password_status, json::kOmitEmpty},
  };
};

// Element of the `tablespaces_status` vector, which, unlike a map, does not enforce unique names.
// A lookup by name is a scan and has to settle what it does with repeats.
struct TablespaceState {
  std::string name;
  std::string owner;
  std::string state;
  std::string error;

  bool operator==(const TablespaceState&) const = default;
  // `name` and `state` lack kOmitEmpty and the other two carry it, so an empty error is a
  // candidate for omission while an empty state is not.
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &TablespaceState::name},
      json::Field{"owner", &TablespaceState::owner, json::kOmitEmpty},
      json::Field{"state", &TablespaceState::state},
      json::Field{"error", &TablespaceState::error, json::kOmitEmpty},
  };
};

// Node labels of one instance, by label name.
using PodTopologyLabels = std::map<std::string, std::string>;

struct Topology {
  // Two levels of map: the outer key picks an instance and the inner key a node label. Use find at
  // both levels, since operator[] inserts an empty entry for a missing key and would make the
  // record unequal to the one received.
  std::map<std::string, PodTopologyLabels> instances;
  int32_t nodes_used = 0;
  // A bool has no third state, so this member cannot record whether its key was present or was
  // sent as false. `nodes_used` has the same limit with 0.
  bool successfully_extracted = false;

  bool operator==(const Topology&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"instances", &Topology::instances, json::kOmitEmpty},
      json::Field{"nodesUsed", &Topology::nodes_used, json::kOmitEmpty},
      json::Field{"successfullyExtracted", &Topology::successfully_extracted, json::kOmitEmpty},
  };
};

// The versions are kept as text and suit equality tests only. As strings, "10" sorts before "9",
// so an ordering comparison would not follow the numbers.
struct SecretsResourceVersion {
  std::string superuser_secret_version;
  std::string replication_secret_version;
  std::string application_secret_version;
  std::map<std::string, std::string> managed_role_secret_version;
  std::string ca_secret_version;
  std::string client_ca_secret_version;
  std::string server_ca_secret_version;
  std::string server_secret_version;
  // The JSON key for this member does not follow its C++ name, so search kFields by the member
  // pointer. Renaming the member is harmless to the format; changing the key string is not.
  std::string object_store_endpoint_ca;
  std::map<std::string, std::string> external_cluster_secret_version;
  std::map<std::string, std::string> metrics;

  bool operator==(const SecretsResourceVersion&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"superuserSecretVersion", &SecretsResourceVersion::superuser_secret_version,
                  json::kOmitEmpty},
      json::Field{"replicationSecretVersion", &SecretsResourceVersion::replication_secret_version,
                  json::kOmitEmpty},
      json::Field{"applicationSecretVersion", &SecretsResourceVersion::application_secret_version,
                  json::kOmitEmpty},
      json::Field{"managedRoleSecretVersion", &SecretsResourceVersion::managed_role_secret_version,
                  json::kOmitEmpty},
      json::Field{"caSecretVersion", &SecretsResourceVersion::ca_secret_version, json::kOmitEmpty},
      json::Field{"clientCaSecretVersion", &SecretsResourceVersion::client_ca_secret_version,
                  json::kOmitEmpty},
      json::Field{"serverCaSecretVersion", &SecretsResourceVersion::server_ca_secret_version,
                  json::kOmitEmpty},
      json::Field{"serverSecretVersion", &SecretsResourceVersion::server_secret_version,
                  json::kOmitEmpty},
      json::Field{"quillanEndpointCA", &SecretsResourceVersion::object_store_endpoint_ca,
                  json::kOmitEmpty},
      json::Field{"externalClusterSecretVersion",
                  &SecretsResourceVersion::external_cluster_secret_version, json::kOmitEmpty},
      json::Field{"metrics", &SecretsResourceVersion::metrics, json::kOmitEmpty},
  };
};

// Its single key, "metrics", also occurs in SecretsResourceVersion. They do not clash because
// ClusterStatus nests each record under its own key.
struct ConfigMapResourceVersion {
  std::map<std::string, std::string> metrics;

  bool operator==(const ConfigMapResourceVersion&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"metrics", &ConfigMapResourceVersion::metrics, json::kOmitEmpty},
  };
};

struct CertificatesStatus {
  CertificatesConfiguration certificates;
  std::map<std::string, std::string> expirations;

  bool operator==(const CertificatesStatus&) const = default;
  // The first row has an empty key and kInline: the fields of CertificatesConfiguration sit at the
  // same level as "expirations" instead of inside an object of their own. A field added to that
  // configuration therefore must not be named "expirations".
  static constexpr auto kFields = json::Fields{
      json::Field{"", &CertificatesStatus::certificates, json::kInline},
      json::Field{"expirations", &CertificatesStatus::expirations, json::kOmitEmpty},
  };
};

struct PgBouncerIntegrationStatus {
  std::vector<std::string> secrets;

  bool operator==(const PgBouncerIntegrationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"secrets", &PgBouncerIntegrationStatus::secrets, json::kOmitEmpty},
  };
};

// Held as an optional in ClusterStatus, so absent and present but empty are different values:
// std::nullopt does not equal a default PoolerIntegrations.
struct PoolerIntegrations {
  PgBouncerIntegrationStatus pg_bouncer_integration;

  bool operator==(const PoolerIntegrations&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"pgBouncerIntegration", &PoolerIntegrations::pg_bouncer_integration},
  };
};

struct AvailableArchitecture {
  std::string go_arch;
  std::string hash;

  bool operator==(const AvailableArchitecture&) const = default;
  // Neither row carries kOmitEmpty, so both keys stay in each entry even when a string is empty.
  static constexpr auto kFields = json::Fields{
      json::Field{"goArch", &AvailableArchitecture::go_arch},
      json::Field{"hash", &AvailableArchitecture::hash},
  };
};

struct ImageInfo {
  std::string image;
  int64_t major_version = 0;

  bool operator==(const ImageInfo&) const = default;
  // `majorVersion` has no kOmitEmpty, so a 0 keeps its key here, unlike most numbers in this
  // header.
  static constexpr auto kFields = json::Fields{
      json::Field{"image", &ImageInfo::image},
      json::Field{"majorVersion", &ImageInfo::major_version},
  };
};

// Identity capabilities this agent tests for.
inline constexpr const char* kCapabilityInstanceSidecarInjection =
    "TYPE_INSTANCE_SIDECAR_INJECTION";
// Both capability texts end in "SIDECAR_INJECTION" and differ by "JOB_" in the middle. Neither
// contains the other, but a match on the shared ending would take one for the other.
inline constexpr const char* kCapabilityInstanceJobSidecarInjection =
    "TYPE_INSTANCE_JOB_SIDECAR_INJECTION";

struct PluginStatus {
  std::string name;
  std::string version;
  // The five capability lists are separate vectors of the same type. A search in one says nothing
  // about the others, so a caller has to pick the list its constant belongs to.
  std::vector<std::string> capabilities;
  std::vector<std::string> operator_capabilities;
  std::vector<std::string> wal_capabilities;
  std::vector<std::string> backup_capabilities;
  std::vector<std::string> restore_job_hook_capabilities;
  std::string status;

  bool operator==(const PluginStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &PluginStatus::name},
      json::Field{"version", &PluginStatus::version},
      json::Field{"capabilities", &PluginStatus::capabilities, json::kOmitEmpty},
      json::Field{"operatorCapabilities", &PluginStatus::operator_capabilities, json::kOmitEmpty},
      json::Field{"walCapabilities", &PluginStatus::wal_capabilities, json::kOmitEmpty},
      json::Field{"backupCapabilities", &PluginStatus::backup_capabilities, json::kOmitEmpty},
      json::Field{"restoreJobHookCapabilities", &PluginStatus::restore_job_hook_capabilities,
                  json::kOmitEmpty},
      json::Field{"status", &PluginStatus::status, json::kOmitEmpty},
  };
};

// By the flags, a default value comes out as an empty object: the parent row in ClusterStatus has
// no kOmitEmpty, while the inner false does.
struct SwitchReplicaClusterStatus {
  bool in_progress = false;

  bool operator==(const SwitchReplicaClusterStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"inProgress", &SwitchReplicaClusterStatus::in_progress, json::kOmitEmpty},
  };
};

struct ClusterStatus {
  int64_t instances = 0;
  int64_t ready_instances = 0;
  // Maps a status text to a list of strings; kPodHealthy is one key. A status with no entry and
  // one with an empty list are different map contents and compare unequal, so readers should
  // handle both.
  std::map<std::string, std::vector<std::string>> instances_status;
  std::map<std::string, InstanceReportedState> instances_reported_state;
  ManagedRoles managed_roles_status;
  std::vector<TablespaceState> tablespaces_status;
  int64_t timeline_id = 0;
  Topology topology;
  int64_t latest_generated_node = 0;
  std::string current_primary;
  std::string target_primary;
  std::string last_promotion_token;
  // This and `job_count` are 32-bit while the instance counts are 64-bit, so assigning an instance
  // count to either one narrows it.
  int32_t pvc_count = 0;
  int32_t job_count = 0;
  std::vector<std::string> dangling_pvc;
  std::vector<std::string> resizing_pvc;
  std::vector<std::string> initializing_pvc;
  std::vector<std::string> healthy_pvc;
  std::vector<std::string> unusable_pvc;
  std::string write_service;
  std::string read_service;
  std::string phase;
  std::string phase_reason;
  SecretsResourceVersion secrets_resource_version;
  ConfigMapResourceVersion config_map_resource_version;
  CertificatesStatus certificates;
  // Kept as text, while the by-method map below holds Time values. Comparison is therefore by
  // spelling: one instant written with a trailing Z and again with +00:00 counts as a change.
  std::string first_recoverability_point;
  std::map<std::string, platform::kube::meta::Time> first_recoverability_point_by_method;
  std::string last_successful_backup;
  std::map<std::string, platform::kube::meta::Time> last_successful_backup_by_method;
  std::string last_failed_backup;
  std::string commit_hash;
  std::string current_primary_timestamp;
  std::string current_primary_failing_since_timestamp;
  std::string target_primary_timestamp;
  std::optional<PoolerIntegrations> pooler_integrations;
  std::string operator_hash;
  std::vector<AvailableArchitecture> available_architectures;
  std::vector<platform::kube::meta::Condition> conditions;
  std::vector<std::string> instance_names;
  bool online_update_enabled = false;
  std::string image;
  std::optional<ImageInfo> pg_data_image_info;
  std::vector<PluginStatus> plugin_status;
  SwitchReplicaClusterStatus switch_replica_cluster_status;
  std::string demotion_token;
  std::string system_id;

  // Compares the whole tree, nested records included. Vectors are order sensitive, so
  // `instance_names` of {"a","b"} and {"b","a"} differ, while maps sort their keys and ignore
  // insertion order. A changed timestamp or phase reason alone is enough to make two statuses
  // unequal.
  bool operator==(const ClusterStatus&) const = default;
  // Rows follow the member order, which makes a forgotten one easy to spot. The rows without
  // kOmitEmpty are exactly the nested records held by value; scalars, strings, containers and
  // optionals all carry the flag. A new field should follow the same split.
  static constexpr auto kFields = json::Fields{
      json::Field{"instances", &ClusterStatus::instances, json::kOmitEmpty},
      json::Field{"readyInstances", &ClusterStatus::ready_instances, json::kOmitEmpty},
      json::Field{"instancesStatus", &ClusterStatus::instances_status, json::kOmitEmpty},
      json::Field{"instancesReportedState", &ClusterStatus::instances_reported_state,
                  json::kOmitEmpty},
      json::Field{"managedRolesStatus", &ClusterStatus::managed_roles_status},
      json::Field{"tablespacesStatus", &ClusterStatus::tablespaces_status, json::kOmitEmpty},
      json::Field{"timelineID", &ClusterStatus::timeline_id, json::kOmitEmpty},
      json::Field{"topology", &ClusterStatus::topology},
      json::Field{"latestGeneratedNode", &ClusterStatus::latest_generated_node, json::kOmitEmpty},
      json::Field{"currentPrimary", &ClusterStatus::current_primary, json::kOmitEmpty},
      json::Field{"targetPrimary", &ClusterStatus::target_primary, json::kOmitEmpty},
      json::Field{"lastPromotionToken", &ClusterStatus::last_promotion_token, json::kOmitEmpty},
      json::Field{"pvcCount", &ClusterStatus::pvc_count, json::kOmitEmpty},
      json::Field{"jobCount", &ClusterStatus::job_count, json::kOmitEmpty},
      json::Field{"danglingPVC", &ClusterStatus::dangling_pvc, json::kOmitEmpty},
      json::Field{"resizingPVC", &ClusterStatus::resizing_pvc, json::kOmitEmpty},
      json::Field{"initializingPVC", &ClusterStatus::initializing_pvc, json::kOmitEmpty},
      json::Field{"healthyPVC", &ClusterStatus::healthy_pvc, json::kOmitEmpty},
      json::Field{"unusablePVC", &ClusterStatus::unusable_pvc, json::kOmitEmpty},
      json::Field{"writeService", &ClusterStatus::write_service, json::kOmitEmpty},
      json::Field{"readService", &ClusterStatus::read_service, json::kOmitEmpty},
      json::Field{"phase", &ClusterStatus::phase, json::kOmitEmpty},
      json::Field{"phaseReason", &ClusterStatus::phase_reason, json::kOmitEmpty},
      json::Field{"secretsResourceVersion", &ClusterStatus::secrets_resource_version},
      json::Field{"configMapResourceVersion", &ClusterStatus::config_map_resource_version},
      json::Field{"certificates", &ClusterStatus::certificates},
      json::Field{"firstRecoverabilityPoint", &ClusterStatus::first_recoverability_point,
                  json::kOmitEmpty},
      json::Field{"firstRecoverabilityPointByMethod",
                  &ClusterStatus::first_recoverability_point_by_method, json::kOmitEmpty},
      json::Field{"lastSuccessfulBackup", &ClusterStatus::last_successful_backup, json::kOmitEmpty},
      json::Field{"lastSuccessfulBackupByMethod", &ClusterStatus::last_successful_backup_by_method,
                  json::kOmitEmpty},
      json::Field{"lastFailedBackup", &ClusterStatus::last_failed_backup, json::kOmitEmpty},
      json::Field{"tessarineCommitHash", &ClusterStatus::commit_hash, json::kOmitEmpty},
      json::Field{"currentPrimaryTimestamp", &ClusterStatus::current_primary_timestamp,
                  json::kOmitEmpty},
      json::Field{"currentPrimaryFailingSinceTimestamp",
                  &ClusterStatus::current_primary_failing_since_timestamp, json::kOmitEmpty},
      json::Field{"targetPrimaryTimestamp", &ClusterStatus::target_primary_timestamp,
                  json::kOmitEmpty},
      json::Field{"poolerIntegrations", &ClusterStatus::pooler_integrations, json::kOmitEmpty},
      json::Field{"tessarineOperatorHash", &ClusterStatus::operator_hash, json::kOmitEmpty},
      json::Field{"availableArchitectures", &ClusterStatus::available_architectures,
                  json::kOmitEmpty},
      json::Field{"conditions", &ClusterStatus::conditions, json::kOmitEmpty},
      json::Field{"instanceNames", &ClusterStatus::instance_names, json::kOmitEmpty},
      json::Field{"onlineUpdateEnabled", &ClusterStatus::online_update_enabled, json::kOmitEmpty},
      json::Field{"image", &ClusterStatus::image, json::kOmitEmpty},
      json::Field{"pgDataImageInfo", &ClusterStatus::pg_data_image_info, json::kOmitEmpty},
      json::Field{"pluginStatus", &ClusterStatus::plugin_status, json::kOmitEmpty},
      json::Field{"switchReplicaClusterStatus", &ClusterStatus::switch_replica_cluster_status},
      json::Field{"demotionToken", &ClusterStatus::demotion_token, json::kOmitEmpty},
      json::Field{"systemID", &ClusterStatus::system_id, json::kOmitEmpty},
  };
};

// Pairs with the definition in cluster_status_codec.cc, so a program that uses the codec must link
// that unit. It comes after the struct and inside the namespace, where ClusterStatus is complete
// and can be named without qualification.
SENTREL_DECLARE_RECORD_CODEC(ClusterStatus);

}  // namespace sentrel::apis::postgres
