// The BackupWrapper and ScheduledBackupWrapper kinds of the agent domain
// group: one backup of a cluster resource (with the operator's backup status
// and, for volume-snapshot backups, what restoring from the snapshots needs)
// and a backup schedule with the same settings. BackupWrapper objects carry
// the label `clusterresource-name` under the agent domain.
//
// Keys: several are written even when empty, and `projectID`, `locationID`
// and `lastCorrelationID` end in a capital ID. A scheduled wrapper's
// `spec` inlines the backup wrapper's `spec` but owns `softDeleted`
// itself: the embedded record's flag is never written nor read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/postgres/backup.h"
#include "apis/postgres/scheduled_backup.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::agent {

// A default value still writes its seven string keys as "", softDeleted as false and
// pluginConfiguration as null; only pgMajorVersion, imageRef and immediateCheckpoint are left out
// when empty. ScheduledBackupWrapperSpec inlines this record, so a key added here also appears in
// scheduled wrappers and must not clash with theirs.
struct BackupWrapperSpec {
  std::string project_id;
  std::string cluster_wrapper_name;
  std::string cluster_resource_name;
  std::string cluster_name;
  std::string location_id;
  std::string name;
  std::string method;
  // Zero stands for "not recorded" and drops the key, so readers must not treat it as a version.
  uint32_t pg_major_version = 0;
  std::string image_ref;
  // Optional to keep an unstated choice apart from an explicit false.
  std::optional<bool> immediate_checkpoint;
  // Written even when false. When this record is inlined in a scheduled wrapper, the outer flag
  // takes its place in the JSON.
  bool soft_deleted = false;
  // Without kOmitEmpty, the key is present even when no plugin is configured, unlike the other
  // optional of this record.
  std::optional<postgres::BackupPluginConfiguration> plugin_configuration;

  bool operator==(const BackupWrapperSpec&) const = default;
  using S = BackupWrapperSpec;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectID", &S::project_id},
      json::Field{"clusterWrapperName", &S::cluster_wrapper_name},
      json::Field{"clusterResourceName", &S::cluster_resource_name},
      json::Field{"clusterName", &S::cluster_name},
      json::Field{"locationID", &S::location_id},
      json::Field{"name", &S::name},
      json::Field{"method", &S::method},
      json::Field{"pgMajorVersion", &S::pg_major_version, json::kOmitEmpty},
      json::Field{"imageRef", &S::image_ref, json::kOmitEmpty},
      json::Field{"immediateCheckpoint", &S::immediate_checkpoint, json::kOmitEmpty},
      json::Field{"softDeleted", &S::soft_deleted},
      json::Field{"pluginConfiguration", &S::plugin_configuration},
  };
};

// Labels and annotations disappear from the JSON when empty; the other four keys are always
// written, so an empty name or class shows up as "".
struct VolumeSnapshotMetadata {
  // A std::map keeps its entries sorted by key, so equality does not depend on the order in which
  // labels were added.
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::string volume_snapshot_content_id;
  std::string volume_snapshot_class_name;
  // Defaults to false, so a record in which this was not filled in reads as not ready.
  bool ready_to_use = false;
  std::string volume_snapshot_name;

  bool operator==(const VolumeSnapshotMetadata&) const = default;
  using S = VolumeSnapshotMetadata;
  static constexpr auto kFields = json::Fields{
      json::Field{"labels", &S::labels, json::kOmitEmpty},
      json::Field{"annotations", &S::annotations, json::kOmitEmpty},
      json::Field{"volumeSnapshotContentID", &S::volume_snapshot_content_id},
      json::Field{"volumeSnapshotClassName", &S::volume_snapshot_class_name},
      json::Field{"readyToUse", &S::ready_to_use},
      json::Field{"volumeSnapshotName", &S::volume_snapshot_name},
  };
};

// Both keys are written even when empty; that no content is known at all is expressed by leaving
// the optional in StorageInformation unset.
struct VolumeSnapshotContentMetadata {
  std::string snapshot_handle;
  std::string driver;

  bool operator==(const VolumeSnapshotContentMetadata&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"snapshotHandle", &VolumeSnapshotContentMetadata::snapshot_handle},
      json::Field{"driver", &VolumeSnapshotContentMetadata::driver},
  };
};

// The two parts are optional independently of each other: a snapshot may be recorded without its
// content, so code that needs both must test both.
struct StorageInformation {
  std::optional<VolumeSnapshotMetadata> volume_snapshot_metadata;
  std::optional<VolumeSnapshotContentMetadata> volume_snapshot_content_metadata;

  bool operator==(const StorageInformation&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"volumeSnapshotMetadata", &StorageInformation::volume_snapshot_metadata,
                  json::kOmitEmpty},
      json::Field{"volumeSnapshotContentMetadata",
                  &StorageInformation::volume_snapshot_content_metadata, json::kOmitEmpty},
  };
};

// Security-context values recorded with a backup.
struct SCCInformation {
  // Each of the three values is dropped on its own when empty, so a record can be decoded with
  // only some of them. Having an SCCInformation is therefore not enough; ask IsNil before using
  // the values together.
  std::string uid_range;
  std::string supplemental_groups;
  std::string mcs;

  bool operator==(const SCCInformation&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"uidRange", &SCCInformation::uid_range, json::kOmitEmpty},
      json::Field{"supplementalGroups", &SCCInformation::supplemental_groups, json::kOmitEmpty},
      json::Field{"mcs", &SCCInformation::mcs, json::kOmitEmpty},
  };
};

// True for an absent record and for one that lacks any of its three values.
bool IsNil(const SCCInformation* information);

struct BackupWrapperStatus {
  // Written even when empty, and so is backupStatus below. An untouched status therefore does not
  // encode as {}, as it does for the application and package kinds.
  std::string last_correlation_id;
  postgres::BackupStatus backup_status;
  // Independent of soft_deleted in the spec: nothing in these records keeps the flag and the time
  // in step, so code that changes one must see to the other.
  std::optional<platform::kube::meta::Time> soft_deletion_timestamp;
  // Storage details for the primary volume and for the WAL volume are held apart, and either may
  // be unset.
  std::optional<StorageInformation> primary_storage_information;
  std::optional<StorageInformation> wal_storage_information;
  std::optional<SCCInformation> scc_information;

  bool operator==(const BackupWrapperStatus&) const = default;
  using S = BackupWrapperStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"lastCorrelationID", &S::last_correlation_id},
      json::Field{"backupStatus", &S::backup_status},
      json::Field{"softDeletionTimestamp", &S::soft_deletion_timestamp, json::kOmitEmpty},
      json::Field{"primaryStorageInformation", &S::primary_storage_information, json::kOmitEmpty},
      json::Field{"walStorageInformation", &S::wal_storage_information, json::kOmitEmpty},
      json::Field{"sccInformation", &S::scc_information, json::kOmitEmpty},
  };
};

// The spec and status are plain members, so they can be read without a test; absence is expressed
// further down, by the optionals and empty strings inside them.
struct BackupWrapper {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  BackupWrapperSpec spec;
  BackupWrapperStatus status;

  bool operator==(const BackupWrapper&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &BackupWrapper::type_meta, json::kInline},
      json::Field{"metadata", &BackupWrapper::metadata, json::kOmitEmpty},
      json::Field{"spec", &BackupWrapper::spec, json::kOmitEmpty},
      json::Field{"status", &BackupWrapper::status, json::kOmitEmpty},
  };
};

struct BackupWrapperList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Left unset, this is written as null rather than omitted; an empty vector is a different value
  // and compares unequal to it.
  std::optional<std::vector<BackupWrapper>> items;

  bool operator==(const BackupWrapperList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &BackupWrapperList::type_meta, json::kInline},
      json::Field{"metadata", &BackupWrapperList::metadata, json::kOmitEmpty},
      json::Field{"items", &BackupWrapperList::items},
  };
};

struct ScheduledBackupWrapperSpec {
  // Inline; its `softDeleted` is shadowed by this record's own.
  BackupWrapperSpec backup;
  // Sits at the same JSON level as the inlined backup keys, and is written even when empty.
  std::string schedule;
  // Unset and false are separate values: the first leaves the key out and so states no choice.
  std::optional<bool> suspend;
  // The flag to read and set for a schedule. With backup.soft_deleted true and this one false, the
  // JSON says "softDeleted":false; decoding "softDeleted":true sets this one and leaves
  // backup.soft_deleted at false.
  bool soft_deleted = false;

  // Compares backup.soft_deleted as well, although that flag does not reach the JSON. A record
  // with the inner flag set is therefore not equal to its own copy after encoding and decoding;
  // leave the inner flag false.
  bool operator==(const ScheduledBackupWrapperSpec&) const = default;
  using S = ScheduledBackupWrapperSpec;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &S::backup, json::kInline},
      json::Field{"schedule", &S::schedule},
      json::Field{"suspend", &S::suspend, json::kOmitEmpty},
      json::Field{"softDeleted", &S::soft_deleted},
  };
};

struct ScheduledBackupWrapperStatus {
  // Omitted when empty, whereas BackupWrapperStatus writes the same key as "". Code that compares
  // encoded text must not expect the two kinds to agree.
  std::string last_correlation_id;
  postgres::ScheduledBackupStatus scheduled_backup_status;
  // As in BackupWrapperStatus, kept apart from the spec's softDeleted flag and not derived from
  // it.
  std::optional<platform::kube::meta::Time> soft_deletion_timestamp;

  bool operator==(const ScheduledBackupWrapperStatus&) const = default;
  using S = ScheduledBackupWrapperStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"lastCorrelationID", &S::last_correlation_id, json::kOmitEmpty},
      json::Field{"scheduledBackupStatus", &S::scheduled_backup_status, json::kOmitEmpty},
      json::Field{"softDeletionTimestamp", &S::soft_deletion_timestamp, json::kOmitEmpty},
  };
};

// Encodes like BackupWrapper, but its spec mixes the schedule's own keys with those of the backup
// settings. In C++ the settings are reached through spec.backup, for example
// spec.backup.cluster_name, while the JSON has clusterName directly under spec.
struct ScheduledBackupWrapper {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ScheduledBackupWrapperSpec spec;
  ScheduledBackupWrapperStatus status;

  bool operator==(const ScheduledBackupWrapper&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ScheduledBackupWrapper::type_meta, json::kInline},
      json::Field{"metadata", &ScheduledBackupWrapper::metadata, json::kOmitEmpty},
      json::Field{"spec", &ScheduledBackupWrapper::spec, json::kOmitEmpty},
      json::Field{"status", &ScheduledBackupWrapper::status, json::kOmitEmpty},
  };
};

struct ScheduledBackupWrapperList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Follows the other list kinds: null when unset, so test it before iterating.
  std::optional<std::vector<ScheduledBackupWrapper>> items;

  bool operator==(const ScheduledBackupWrapperList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ScheduledBackupWrapperList::type_meta, json::kInline},
      json::Field{"metadata", &ScheduledBackupWrapperList::metadata, json::kOmitEmpty},
      json::Field{"items", &ScheduledBackupWrapperList::items},
  };
};

// Backups and schedules are separate kinds, each with its own list. The records they are built
// from, such as StorageInformation, have no kind and are reached only through the wrappers'
// fields.
SENTREL_DECLARE_KIND_CODEC(BackupWrapper);
SENTREL_DECLARE_KIND_CODEC(BackupWrapperList);
SENTREL_DECLARE_KIND_CODEC(ScheduledBackupWrapper);
SENTREL_DECLARE_KIND_CODEC(ScheduledBackupWrapperList);

}  // namespace sentrel::apis::agent
