// The Backup kind of the Postgres operator's API group: one backup of a
// Cluster, with the status the operator and the instance write while it runs.
// The agent streams Backup objects (metadata and status) to the server and
// decodes server-sent ones into these records, so the keys below are a
// protocol; keys a record does not list are dropped.
//
// The operations are plain computations on the records: status setters that
// overwrite the phase unconditionally (no transition is guarded), the
// admission rule of a backup among the backups of its cluster, and the
// volume-snapshot settings that apply to a backup. The read of the pod that
// runs a backup goes through the API server, so it lives above this layer:
// pgoperator::GetAssignedInstance.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/postgres/backup_configuration.h"
#include "apis/postgres/keys.h"
#include "apis/postgres/references.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/json_codec.h"
#include "platform/kube/meta/bytes.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::postgres {

struct Cluster;

// `BackupPhase` texts.
inline constexpr const char* kBackupPhasePending = "pending";
inline constexpr const char* kBackupPhaseStarted = "started";
inline constexpr const char* kBackupPhaseRunning = "running";
inline constexpr const char* kBackupPhaseFinalizing = "finalizing";
inline constexpr const char* kBackupPhaseCompleted = "completed";
inline constexpr const char* kBackupPhaseFailed = "failed";

// The deadline of a volume-snapshot backup when its annotation gives none.
inline constexpr Duration kDefaultVolumeSnapshotDeadline = std::chrono::minutes(10);

// "plugin" and "quillanObjectStore" are run by the instance,
// "volumeSnapshot" by the operator; any other method by neither.
bool IsManagedByInstance(std::string_view method);
bool IsManagedByOperator(std::string_view method);

struct BackupPluginConfiguration {
  std::string name;
  std::map<std::string, std::string> parameters;

  bool operator==(const BackupPluginConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &BackupPluginConfiguration::name},
      json::Field{"parameters", &BackupPluginConfiguration::parameters, json::kOmitEmpty},
  };
};

// True when there is no plugin configuration or it names no plugin.
bool IsEmpty(const std::optional<BackupPluginConfiguration>& configuration);

struct BackupSpec {
  LocalObjectReference cluster;
  std::string target;
  std::string method;
  std::optional<BackupPluginConfiguration> plugin_configuration;
  std::optional<bool> online;
  std::optional<OnlineConfiguration> online_configuration;

  bool operator==(const BackupSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cluster", &BackupSpec::cluster},
      json::Field{"target", &BackupSpec::target, json::kOmitEmpty},
      json::Field{"method", &BackupSpec::method, json::kOmitEmpty},
      json::Field{"pluginConfiguration", &BackupSpec::plugin_configuration, json::kOmitEmpty},
      json::Field{"online", &BackupSpec::online, json::kOmitEmpty},
      json::Field{"onlineConfiguration", &BackupSpec::online_configuration, json::kOmitEmpty},
  };
};

// The instance that runs a backup. The container id's key starts with a
// capital C on the wire.
struct InstanceID {
  std::string pod_name;
  std::string container_id;
  std::string session_id;

  bool operator==(const InstanceID&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"podName", &InstanceID::pod_name, json::kOmitEmpty},
      json::Field{"ContainerID", &InstanceID::container_id, json::kOmitEmpty},
      json::Field{"sessionID", &InstanceID::session_id, json::kOmitEmpty},
  };
};

struct BackupSnapshotElementStatus {
  std::string name;
  std::string type;
  std::string tablespace_name;

  bool operator==(const BackupSnapshotElementStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &BackupSnapshotElementStatus::name},
      json::Field{"type", &BackupSnapshotElementStatus::type},
      json::Field{"tablespaceName", &BackupSnapshotElementStatus::tablespace_name,
                  json::kOmitEmpty},
  };
};

struct BackupSnapshotStatus {
  std::vector<BackupSnapshotElementStatus> elements;

  // Replaces the elements with one per snapshot, in order: its name, its
  // `pvcRole` annotation and its `tablespaceName` label (operator domain),
  // each empty when missing.
  void SetSnapshotElements(const std::vector<platform::kube::meta::ObjectMeta>& snapshots);

  bool operator==(const BackupSnapshotStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"elements", &BackupSnapshotStatus::elements, json::kOmitEmpty},
  };
};

struct BackupStatus {
  ObjectStoreCredentials credentials;
  int64_t major_version = 0;
  std::optional<SecretKeySelector> endpoint_ca;
  std::string endpoint_url;
  std::string destination_path;
  std::string server_name;
  std::string encryption;
  std::string backup_id;
  std::string backup_name;
  std::string phase;
  std::optional<platform::kube::meta::Time> started_at;
  std::optional<platform::kube::meta::Time> stopped_at;
  std::optional<platform::kube::meta::Time> reconciliation_started_at;
  std::optional<platform::kube::meta::Time> reconciliation_terminated_at;
  std::string begin_wal;
  std::string end_wal;
  std::string begin_lsn;
  std::string end_lsn;
  std::string error;
  std::string command_output;
  std::string command_error;
  platform::kube::meta::Bytes backup_label_file;
  platform::kube::meta::Bytes tablespace_map_file;
  std::optional<InstanceID> instance_id;
  BackupSnapshotStatus snapshot_backup_status;
  std::string method;
  std::optional<bool> online;
  std::map<std::string, std::string> plugin_metadata;

  // Status setters: each overwrites the phase whatever it was.
  void SetAsPending();
  void SetAsStarted(std::string pod_name, std::string container_id, std::string session_id,
                    std::string backup_method, SystemClock::time_point now = SystemClock::now());
  void SetAsFinalizing();
  void SetAsCompleted(SystemClock::time_point now = SystemClock::now());
  // `failure` empty clears `error`.
  void SetAsFailed(std::string_view failure, SystemClock::time_point now = SystemClock::now());

  // "completed" or "failed".
  bool IsDone() const;
  // "pending", "started" or "running".
  bool IsInProgress() const;
  bool GetOnline() const { return online.value_or(false); }

  bool operator==(const BackupStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &BackupStatus::credentials, json::kInline},
      json::Field{"majorVersion", &BackupStatus::major_version, json::kOmitEmpty},
      json::Field{"endpointCA", &BackupStatus::endpoint_ca, json::kOmitEmpty},
      json::Field{"endpointURL", &BackupStatus::endpoint_url, json::kOmitEmpty},
      json::Field{"destinationPath", &BackupStatus::destination_path, json::kOmitEmpty},
      json::Field{"serverName", &BackupStatus::server_name, json::kOmitEmpty},
      json::Field{"encryption", &BackupStatus::encryption, json::kOmitEmpty},
      json::Field{"backupId", &BackupStatus::backup_id, json::kOmitEmpty},
      json::Field{"backupName", &BackupStatus::backup_name, json::kOmitEmpty},
      json::Field{"phase", &BackupStatus::phase, json::kOmitEmpty},
      json::Field{"startedAt", &BackupStatus::started_at, json::kOmitEmpty},
      json::Field{"stoppedAt", &BackupStatus::stopped_at, json::kOmitEmpty},
      json::Field{"reconciliationStartedAt", &BackupStatus::reconciliation_started_at,
                  json::kOmitEmpty},
      json::Field{"reconciliationTerminatedAt", &BackupStatus::reconciliation_terminated_at,
                  json::kOmitEmpty},
      json::Field{"beginWal", &BackupStatus::begin_wal, json::kOmitEmpty},
      json::Field{"endWal", &BackupStatus::end_wal, json::kOmitEmpty},
      json::Field{"beginLSN", &BackupStatus::begin_lsn, json::kOmitEmpty},
      json::Field{"endLSN", &BackupStatus::end_lsn, json::kOmitEmpty},
      json::Field{"error", &BackupStatus::error, json::kOmitEmpty},
      json::Field{"commandOutput", &BackupStatus::command_output, json::kOmitEmpty},
      json::Field{"commandError", &BackupStatus::command_error, json::kOmitEmpty},
      json::Field{"backupLabelFile", &BackupStatus::backup_label_file, json::kOmitEmpty},
      json::Field{"tablespaceMapFile", &BackupStatus::tablespace_map_file, json::kOmitEmpty},
      json::Field{"instanceID", &BackupStatus::instance_id, json::kOmitEmpty},
      json::Field{"snapshotBackupStatus", &BackupStatus::snapshot_backup_status},
      json::Field{"method", &BackupStatus::method, json::kOmitEmpty},
      json::Field{"online", &BackupStatus::online, json::kOmitEmpty},
      json::Field{"pluginMetadata", &BackupStatus::plugin_metadata, json::kOmitEmpty},
  };
};

struct Backup {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  BackupSpec spec;
  BackupStatus status;

  BackupStatus& GetStatus() { return status; }
  platform::kube::meta::ObjectMeta& GetMetadata() { return metadata; }
  const std::string& GetName() const { return metadata.name; }
  const std::string& GetNamespace() const { return metadata.namespace_; }

  // The `volumeSnapshotDeadline` annotation (operator domain) read as a
  // signed decimal number of minutes; 10 minutes when it is absent, empty or
  // not such a number.
  Duration GetVolumeSnapshotDeadline() const;

  // Whether the backup is taken online: always for methods other than
  // "volumeSnapshot"; otherwise the backup's own `online`, else the merged
  // volume-snapshot configuration's, else true.
  bool GetOnlineOrDefault(const Cluster& cluster) const;

  // The cluster's volume-snapshot configuration with the backup's `online`
  // and `onlineConfiguration` (as a whole) put over it.
  VolumeSnapshotConfiguration GetVolumeSnapshotConfiguration(
      VolumeSnapshotConfiguration cluster_configuration) const;

  // Sets `apiVersion` and `kind` to those of this kind.
  void EnsureGVKIsPresent();

  bool operator==(const Backup&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Backup::type_meta, json::kInline},
      json::Field{"metadata", &Backup::metadata},
      json::Field{"spec", &Backup::spec},
      json::Field{"status", &Backup::status},
  };
};

// A present backup of method "volumeSnapshot" in phase "completed".
bool IsCompletedVolumeSnapshot(const Backup* backup);

struct BackupList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Written as null when absent.
  std::optional<std::vector<Backup>> items;

  // Names of the items neither done nor in progress, in list order.
  std::vector<std::string> GetPendingBackupNames() const;
  // Whether the backup `name` may start now: the first in-progress item by
  // name decides; with none in progress, the first pending name. Leaves the
  // items sorted by name.
  bool CanExecuteBackup(std::string_view name);
  // Byte-wise ascending by name.
  void SortByName();
  // Newest creation time first.
  void SortByReverseCreationTime();

  bool operator==(const BackupList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &BackupList::type_meta, json::kInline},
      json::Field{"metadata", &BackupList::metadata},
      json::Field{"items", &BackupList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Backup);
SENTREL_DECLARE_KIND_CODEC(BackupList);

}  // namespace sentrel::apis::postgres
