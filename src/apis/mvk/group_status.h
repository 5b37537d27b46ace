// The observed state of an MVK group: the `status` of the MVKGroup kind,
// written by the distributed operator and only carried by the agent. Its
// keys are irregular and kept exactly: `MVK` and `TQS` upper case,
// `VolumeSnapshots` with a capital letter, the node rows in snake case.
// Where the operator tells "not reported" from "reported empty or false"
// (`globalWriteLeadLastDetected`, `isLive`, `isReady`,
// `drennClientCertIsReady`, the inner maps of
// `firstRecoverabilityPointsByMethod`), the member is an optional.
//
// Deep copies: every record is a plain value, so copying is the deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/mvk/group_settings.h"
#include "apis/postgres/cluster_status.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::mvk {

// One node group as the replication layer reports it: its name and id, two
// flags, then the node-group settings' keys at the same level.
struct MVKNodeGroupEntry {
  // Name and id are both left out when empty, so an entry that was not reported decodes to empty
  // texts and not to an error. Check for an empty name before using the entry as a real group.
  std::string name;
  std::string uuid;
  // Plain flags: a missing key and an explicit false both decode to false, and neither is written
  // back.
  bool enable_routing = false;
  bool enable_raft = false;
  // Inlining adds no level of nesting: {"name":"g1","routeWriterMaxLag":100} fills `name` here and
  // `settings.route_writer_max_lag` with 100.
  MVKNodeGroupSettings settings;

  bool operator==(const MVKNodeGroupEntry&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &MVKNodeGroupEntry::name, json::kOmitEmpty},
      json::Field{"uuid", &MVKNodeGroupEntry::uuid, json::kOmitEmpty},
      json::Field{"enableRouting", &MVKNodeGroupEntry::enable_routing, json::kOmitEmpty},
      json::Field{"enableRaft", &MVKNodeGroupEntry::enable_raft, json::kOmitEmpty},
      json::Field{"", &MVKNodeGroupEntry::settings, json::kInline},
  };
};

// Both node group entries lack the omit flag, so a status with nothing reported is still written
// as {"nodeGroup":{},"globalNodeGroup":{}}.
struct MVKStatus {
  // `MVKRaftStatus` and `MVKRoutingStatus` texts, free as reported.
  std::string raft_consensus_last_changed_status;
  std::string raft_consensus_last_changed_message;
  // A text, not a time record.
  std::string raft_consensus_last_changed_timestamp;
  // The group's own entry and the global one are the same record type and differ just by key, so
  // swapping them compiles without complaint.
  MVKNodeGroupEntry node_group;
  MVKNodeGroupEntry global_node_group;
  // Three cases are kept apart: no value when the key is missing, an empty text when it was
  // reported empty, and otherwise the reported text. The plain member below folds the first two
  // into one.
  std::optional<std::string> global_write_lead_last_detected;
  std::string write_lead_last_detected;
  std::string routing_status;
  std::string extension_version;

  bool operator==(const MVKStatus&) const = default;
  using S = MVKStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"raftConsensusLastChangedStatus", &S::raft_consensus_last_changed_status,
                  json::kOmitEmpty},
      json::Field{"raftConsensusLastChangedMessage", &S::raft_consensus_last_changed_message,
                  json::kOmitEmpty},
      json::Field{"raftConsensusLastChangedTimestamp", &S::raft_consensus_last_changed_timestamp,
                  json::kOmitEmpty},
      json::Field{"nodeGroup", &S::node_group},
      json::Field{"globalNodeGroup", &S::global_node_group},
      json::Field{"globalWriteLeadLastDetected", &S::global_write_lead_last_detected,
                  json::kOmitEmpty},
      json::Field{"writeLeadLastDetected", &S::write_lead_last_detected, json::kOmitEmpty},
      json::Field{"routingStatus", &S::routing_status, json::kOmitEmpty},
      json::Field{"extensionVersion", &S::extension_version, json::kOmitEmpty},
  };
};

// `NodeKindName` texts the node filters know.
inline constexpr std::string_view kNodeKindData = "data";
// Rows may carry other kinds than these two, since the kind is free text in NodeSummary; code that
// branches on it needs a path for the rest.
inline constexpr std::string_view kNodeKindWitness = "witness";

// One row of the replication extension's node summary.
struct NodeSummary {
  // These keys are in snake case, unlike the rest of the status. Renaming them to match their
  // neighbours would leave the members empty after decoding.
  std::string node_name;
  std::string node_group_name;
  // The state and the target state are separate texts, and nothing here compares them. A row may
  // hold one without the other, as an empty text is left out.
  std::string peer_state_name;
  std::string peer_target_state_name;
  std::string node_kind_name;

  bool operator==(const NodeSummary&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"node_name", &NodeSummary::node_name, json::kOmitEmpty},
      json::Field{"node_group_name", &NodeSummary::node_group_name, json::kOmitEmpty},
      json::Field{"peer_state_name", &NodeSummary::peer_state_name, json::kOmitEmpty},
      json::Field{"peer_target_state_name", &NodeSummary::peer_target_state_name, json::kOmitEmpty},
      json::Field{"node_kind_name", &NodeSummary::node_kind_name, json::kOmitEmpty},
  };
};

// An entry of `scheduledBackups` in BackupStatus. The method is part of each entry, so entries of
// the list can differ in method while belonging to the same status.
struct ScheduledBackupStatus {
  // The `BackupMethod` text.
  std::string method;
  std::string name;
  std::string hash;

  bool operator==(const ScheduledBackupStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"method", &ScheduledBackupStatus::method, json::kOmitEmpty},
      json::Field{"name", &ScheduledBackupStatus::name, json::kOmitEmpty},
      json::Field{"hash", &ScheduledBackupStatus::hash, json::kOmitEmpty},
  };
};

// Carries a single scheduled backup's name and hash as well as a list of them. Nothing here keeps
// the two forms in step, so a reader has to decide which one to consult and must expect either to
// be empty.
struct BackupStatus {
  std::string cluster_name;
  std::string scheduled_backup_name;
  std::string scheduled_backup_hash;
  std::vector<ScheduledBackupStatus> scheduled_backups;

  bool operator==(const BackupStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"clusterName", &BackupStatus::cluster_name, json::kOmitEmpty},
      json::Field{"scheduledBackupName", &BackupStatus::scheduled_backup_name, json::kOmitEmpty},
      json::Field{"scheduledBackupHash", &BackupStatus::scheduled_backup_hash, json::kOmitEmpty},
      json::Field{"scheduledBackups", &BackupStatus::scheduled_backups, json::kOmitEmpty},
  };
};

// The role is free text and the tablespace name is left out when empty, so an empty tablespace
// name means that none was reported for this snapshot.
struct VolumeSnapshotRestoreStatus {
  std::string snapshot_name;
  // The `PVCRole` text.
  std::string pvc_role;
  std::string tablespace_name;

  bool operator==(const VolumeSnapshotRestoreStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"snapshotName", &VolumeSnapshotRestoreStatus::snapshot_name, json::kOmitEmpty},
      json::Field{"pvcRole", &VolumeSnapshotRestoreStatus::pvc_role, json::kOmitEmpty},
      json::Field{"tablespaceName", &VolumeSnapshotRestoreStatus::tablespace_name,
                  json::kOmitEmpty},
  };
};

// With neither a server name nor snapshots this is written as {}, and not left out, because the
// row for `restore` in MVKGroupStatus has no omit flag.
struct RestoreStatus {
  std::string server_name;
  // This key is the one in the record that starts with a capital letter; the text has to stay as
  // it is for the list to be carried.
  std::vector<VolumeSnapshotRestoreStatus> volume_snapshots;

  bool operator==(const RestoreStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serverName", &RestoreStatus::server_name, json::kOmitEmpty},
      json::Field{"VolumeSnapshots", &RestoreStatus::volume_snapshots, json::kOmitEmpty},
  };
};

// The two flags are independent, so a manager can be reported live with its readiness still
// unknown.
struct ConnMgrStatus {
  std::string node_name;
  // Testing the optional itself asks whether a value was reported, not whether it is true: a
  // reported false passes `if (is_live)`. Use `is_live.value_or(false)` when "unknown" should
  // count as not live.
  std::optional<bool> is_live;
  std::optional<bool> is_ready;

  bool operator==(const ConnMgrStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"nodeName", &ConnMgrStatus::node_name, json::kOmitEmpty},
      json::Field{"isLive", &ConnMgrStatus::is_live, json::kOmitEmpty},
      json::Field{"isReady", &ConnMgrStatus::is_ready, json::kOmitEmpty},
  };
};

// One operator cluster of the group (not the operator's cluster status).
struct ClusterStatus {
  // Entries sit in a vector in TQSStatus, not in a map, so a lookup by name has to scan and
  // nothing here rules out two entries with the same name.
  std::string name;
  std::string phase;
  // No value means that the operator has not reported on the certificate, which differs from a
  // reported false; a check for readiness has to read the contained value.
  std::optional<bool> drenn_client_cert_is_ready;

  bool operator==(const ClusterStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ClusterStatus::name, json::kOmitEmpty},
      json::Field{"phase", &ClusterStatus::phase, json::kOmitEmpty},
      json::Field{"drennClientCertIsReady", &ClusterStatus::drenn_client_cert_is_ready,
                  json::kOmitEmpty},
  };
};

// `BackupMethod` text to the first recoverability point of that method.
using RecoverabilityPointsByMethod = std::map<std::string, platform::kube::meta::Time>;

// Default counts, lists and flags are left out, so an unreported status is written as {}. Zero
// instances and "count not reported" therefore look the same to a reader.
struct TQSStatus {
  int32_t data_instances = 0;
  int32_t witness_instances = 0;
  std::vector<ClusterStatus> cluster_status;
  // Per operator cluster; an inner map may be absent (null) under its key.
  std::map<std::string, std::optional<RecoverabilityPointsByMethod>>
      first_recoverability_points_by_method;
  // A separate, flatter form: one text per key, where the map above holds time records split by
  // method. These texts are carried as given and are not parsed here.
  std::map<std::string, std::string> first_recoverability_points;
  // False covers both "reported missing" and "not reported" for these three flags, since a plain
  // bool has no third state.
  bool super_user_secret_is_present = false;
  bool application_user_secret_is_present = false;
  bool pod_disruption_budget_is_present = false;

  bool operator==(const TQSStatus&) const = default;
  using S = TQSStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"dataInstances", &S::data_instances, json::kOmitEmpty},
      json::Field{"witnessInstances", &S::witness_instances, json::kOmitEmpty},
      json::Field{"clusterStatus", &S::cluster_status, json::kOmitEmpty},
      json::Field{"firstRecoverabilityPointsByMethod", &S::first_recoverability_points_by_method,
                  json::kOmitEmpty},
      json::Field{"firstRecoverabilityPoints", &S::first_recoverability_points, json::kOmitEmpty},
      json::Field{"superUserSecretIsPresent", &S::super_user_secret_is_present, json::kOmitEmpty},
      json::Field{"applicationUserSecretIsPresent", &S::application_user_secret_is_present,
                  json::kOmitEmpty},
      json::Field{"podDisruptionBudgetIsPresent", &S::pod_disruption_budget_is_present,
                  json::kOmitEmpty},
  };
};

// Serves twice in ConnectivityStatus: on its own for the replication certificate, and inlined in
// each node's entry. A key added here therefore also appears beside `nodeName`.
struct ReplicationCertificateStatus {
  std::string name;
  std::string hash;
  // The key is `isReady` although the member is `ready`; find it by the table, not by the member's
  // name.
  bool ready = false;
  bool pre_provisioned = false;

  bool operator==(const ReplicationCertificateStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ReplicationCertificateStatus::name, json::kOmitEmpty},
      json::Field{"hash", &ReplicationCertificateStatus::hash, json::kOmitEmpty},
      json::Field{"isReady", &ReplicationCertificateStatus::ready, json::kOmitEmpty},
      json::Field{"preProvisioned", &ReplicationCertificateStatus::pre_provisioned,
                  json::kOmitEmpty},
  };
};

// The certificate's keys sit next to the node's name, as in
// {"name":"c1","isReady":true,"nodeName":"n1"}. Here `name` is the certificate and `nodeName` the
// node.
struct NodeCertificateStatus {
  ReplicationCertificateStatus certificate;
  // Written even when empty, unlike the certificate's fields: a default entry becomes
  // {"nodeName":""}.
  std::string node_name;

  bool operator==(const NodeCertificateStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &NodeCertificateStatus::certificate, json::kInline},
      json::Field{"nodeName", &NodeCertificateStatus::node_name},
  };
};

// Without any certificate or node reported this is written as {"replicationTLSCertificate":{}};
// the lists and the hash are left out.
struct ConnectivityStatus {
  ReplicationCertificateStatus replication_tls_certificate;
  std::vector<NodeCertificateStatus> node_tls_certificates;
  // These three lists are plain names, held apart from the certificate records above. Nothing here
  // removes duplicates or checks that a name in one list is missing from another, so a change to
  // one does not update the rest.
  std::vector<std::string> unused_certificates;
  std::vector<std::string> nodes_without_certificates;
  std::vector<std::string> nodes_needing_service_reconciliation;
  // Carried as opaque text; this record neither computes it nor checks it against the
  // configuration.
  std::string configuration_hash;

  bool operator==(const ConnectivityStatus&) const = default;
  using S = ConnectivityStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"replicationTLSCertificate", &S::replication_tls_certificate},
      json::Field{"nodeTLSCertificates", &S::node_tls_certificates, json::kOmitEmpty},
      json::Field{"unusedCertificates", &S::unused_certificates, json::kOmitEmpty},
      json::Field{"nodesWithoutCertificates", &S::nodes_without_certificates, json::kOmitEmpty},
      json::Field{"nodesNeedingServiceReconciliation", &S::nodes_needing_service_reconciliation,
                  json::kOmitEmpty},
      json::Field{"configurationHash", &S::configuration_hash, json::kOmitEmpty},
  };
};

// The times are held by value: a zero time is written as null.
struct PauseStatus {
  // False and a count of 0 disappear from the JSON while the unset times stay as null, so a
  // default record still has four keys, the four times.
  bool active = false;
  int32_t instances = 0;
  platform::kube::meta::Time last_started_time;
  platform::kube::meta::Time last_completed_time;
  platform::kube::meta::Time last_resume_started_time;
  platform::kube::meta::Time last_resume_completed_time;

  bool operator==(const PauseStatus&) const = default;
  using S = PauseStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"active", &S::active, json::kOmitEmpty},
      json::Field{"instances", &S::instances, json::kOmitEmpty},
      json::Field{"lastStartedTime", &S::last_started_time, json::kOmitEmpty},
      json::Field{"lastCompletedTime", &S::last_completed_time, json::kOmitEmpty},
      json::Field{"lastResumeStartedTime", &S::last_resume_started_time, json::kOmitEmpty},
      json::Field{"lastResumeCompletedTime", &S::last_resume_completed_time, json::kOmitEmpty},
  };
};

// An empty text counts as unset and is left out, so a group without an override is written with
// "image":{}.
struct ImageStatus {
  // When set, it takes precedence over the group's `imageName`.
  std::string mvk;

  bool operator==(const ImageStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"mvk", &ImageStatus::mvk, json::kOmitEmpty},
  };
};

// Pairs an object store's name with a hash of text form; an entry is equal to another when both
// texts match exactly.
struct ObjectStoreStatus {
  std::string name;
  std::string hash;

  bool operator==(const ObjectStoreStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ObjectStoreStatus::name, json::kOmitEmpty},
      json::Field{"hash", &ObjectStoreStatus::hash, json::kOmitEmpty},
  };
};

// The flag and the list are independent: a disabled plugin may still carry object stores, so check
// the flag before acting on the list.
struct QuillanCloudPluginStatus {
  bool plugin_enabled = false;
  std::vector<ObjectStoreStatus> object_store;

  bool operator==(const QuillanCloudPluginStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"pluginEnabled", &QuillanCloudPluginStatus::plugin_enabled, json::kOmitEmpty},
      json::Field{"objectStore", &QuillanCloudPluginStatus::object_store, json::kOmitEmpty},
  };
};

// Each entry names its cluster, because the plugin's certificates for several clusters share one
// flat list; a search by name alone may not be enough.
struct DrennCertStatus {
  std::string name;
  std::string cluster;
  bool is_ready = false;

  bool operator==(const DrennCertStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &DrennCertStatus::name, json::kOmitEmpty},
      json::Field{"cluster", &DrennCertStatus::cluster, json::kOmitEmpty},
      json::Field{"isReady", &DrennCertStatus::is_ready, json::kOmitEmpty},
  };
};

// The same name and cluster pair as in the certificate entries, but without a readiness flag: an
// entry says nothing about whether the configuration is in use.
struct DrennConfigurationStatus {
  std::string name;
  std::string cluster;

  bool operator==(const DrennConfigurationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &DrennConfigurationStatus::name, json::kOmitEmpty},
      json::Field{"cluster", &DrennConfigurationStatus::cluster, json::kOmitEmpty},
  };
};

// The backup plugin's state.
struct DrennPluginStatus {
  bool server_tls_secret_is_present = false;
  // The JSON key is `certificates`, without the "client" of the member, and the hash below
  // likewise uses `certificateHash`. Deriving keys from these member names would lose both values.
  std::vector<DrennCertStatus> client_certificates;
  std::string client_certificate_hash;
  // Order is significant for equality: the same configurations in another order make the plugin
  // status, and with it the whole group status, compare unequal.
  std::vector<DrennConfigurationStatus> plugin_configurations;
  std::string plugin_configuration_hash;

  bool operator==(const DrennPluginStatus&) const = default;
  using S = DrennPluginStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"serverTLSSecretIsPresent", &S::server_tls_secret_is_present, json::kOmitEmpty},
      json::Field{"certificates", &S::client_certificates, json::kOmitEmpty},
      json::Field{"certificateHash", &S::client_certificate_hash, json::kOmitEmpty},
      json::Field{"pluginConfigurations", &S::plugin_configurations, json::kOmitEmpty},
      json::Field{"pluginConfigurationHash", &S::plugin_configuration_hash, json::kOmitEmpty},
  };
};

// Key `plugins`.
struct PluginStatus {
  // Both plugins are written even when unused, so an empty record becomes
  // {"quillanCloud":{},"drenn":{}}. A present key therefore does not show that a plugin is
  // enabled.
  QuillanCloudPluginStatus quillan_cloud;
  DrennPluginStatus drenn;

  bool operator==(const PluginStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"quillanCloud", &PluginStatus::quillan_cloud},
      json::Field{"drenn", &PluginStatus::drenn},
  };
};

// Gathers the records above under the group's `status`. Rows with a nested record have no omit
// flag, so those objects appear even for a group without any observed state, while default scalars
// and empty lists are dropped.
struct MVKGroupStatus {
  // Zero is left out when written, so 0 also stands for "no node number reported yet".
  int32_t latest_generated_node = 0;
  // `OperatorPhase` and `PhaseType` texts.
  std::string phase;
  // The details, the hints and the type are separate texts beside the phase; any of them may be
  // empty while the phase is set, so a reader should not rely on them coming together.
  std::string phase_details;
  std::string phase_troubleshoot_hints;
  std::string phase_type;
  // A vector, so finding a condition by its type means scanning the entries.
  std::vector<platform::kube::meta::Condition> conditions;
  std::vector<NodeSummary> nodes;
  BackupStatus backup;
  RestoreStatus restore;
  MVKStatus mvk;
  std::vector<ConnMgrStatus> conn_mgr;
  TQSStatus tqs;
  ConnectivityStatus connectivity;
  PauseStatus pause;
  ImageStatus image;
  PluginStatus plugins;
  // The one member whose record comes from the Postgres kinds. It is written even when empty, as
  // its row has no omit flag.
  postgres::ManagedRoles managed_roles_status;

  // Compares member by member down through every nested record, and lists by position. Two
  // statuses with the same node rows in a different order are unequal, which matters to code that
  // uses equality to detect a change.
  bool operator==(const MVKGroupStatus&) const = default;
  using S = MVKGroupStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"latestGeneratedNode", &S::latest_generated_node, json::kOmitEmpty},
      json::Field{"phase", &S::phase, json::kOmitEmpty},
      json::Field{"phaseDetails", &S::phase_details, json::kOmitEmpty},
      json::Field{"phaseTroubleshootHints", &S::phase_troubleshoot_hints, json::kOmitEmpty},
      json::Field{"phaseType", &S::phase_type, json::kOmitEmpty},
      json::Field{"conditions", &S::conditions, json::kOmitEmpty},
      json::Field{"nodes", &S::nodes, json::kOmitEmpty},
      json::Field{"backup", &S::backup},
      json::Field{"restore", &S::restore},
      json::Field{"MVK", &S::mvk},
      json::Field{"connMgr", &S::conn_mgr, json::kOmitEmpty},
      json::Field{"TQS", &S::tqs},
      json::Field{"connectivity", &S::connectivity},
      json::Field{"pause", &S::pause},
      json::Field{"image", &S::image},
      json::Field{"plugins", &S::plugins},
      json::Field{"managedRolesStatus", &S::managed_roles_status},
  };
};

// Declared as a record, not a kind, because the status has no type or object metadata of its own.
// Its definition is in group_codecs.cc next to that of MVKGroupSpec, and the two lines have to be
// kept together.
SENTREL_DECLARE_RECORD_CODEC(MVKGroupStatus);

}  // namespace sentrel::apis::mvk
