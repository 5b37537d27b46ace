// The backup side of an operator cluster: the backup section, and the
// restore bootstrap that starts a new cluster from a backup.
#include <fmt/format.h>

#include "apis/agent/cluster_resource.h"
#include "apis/agent/register.h"
#include "base/error.h"
#include "carried/archapi/shared_enrichment.h"
#include "carried/archapi/tqs_reader.h"
#include "config/domains.h"
#include "link/capabilities/dispatch_location.h"
#include "platform/kube/client.h"
#include "platform/kube/errors.h"

namespace sentrel::archapi::pgspec {

namespace postgres = apis::postgres;

namespace {

inline constexpr const char* kTqsDefaultRetentionPolicy = "30d";
inline constexpr const char* kTqsVolumeSnapshotGroup = "snapshot.storage.k8s.io";
inline constexpr const char* kTqsVolumeSnapshotKind = "VolumeSnapshot";
// Where the platform stores its cluster resources.
inline constexpr const char* kTqsClusterResourceNamespace = "default";

postgres::TypedLocalObjectReference TqsVolumeSnapshotRef(const std::string& name) {
  return {.api_group = kTqsVolumeSnapshotGroup, .kind = kTqsVolumeSnapshotKind, .name = name};
}

// The second assignment replaces the whole target, so a time wins over a backup id and drops the
// "latest" timeline with it. With neither there is no target.
void SetRestoreRequestQuillanObjectStore(postgres::BootstrapRecovery& recovery,
                                         const apis::agent::RestoreRequest& request) {
  if (!request.postgres_backup_id.empty()) {
    recovery.recovery_target =
        postgres::RecoveryTarget{.backup_id = request.postgres_backup_id, .target_tli = "latest"};
  }
  if (!request.point_in_time.empty()) {
    recovery.recovery_target = postgres::RecoveryTarget{.target_time = request.point_in_time};
  }
}

// The wrapper's own name serves as the name of the data snapshot. The request's backup id is not
// used here, as the snapshot already fixes the starting point; only a time sets a target.
void SetRestoreRequestVolumeSnapshot(postgres::BootstrapRecovery& recovery,
                                     const apis::agent::BackupWrapper& backup,
                                     const apis::agent::RestoreRequest& request) {
  // A WAL snapshot has no data snapshot to go with when the wrapper has no
  // name: both are left out then.
  if (!backup.metadata.name.empty()) {
    postgres::DataSource& source = recovery.volume_snapshots.emplace();
    source.storage = TqsVolumeSnapshotRef(backup.metadata.name);
    const auto& wal = backup.status.wal_storage_information;
    if (wal && wal->volume_snapshot_metadata &&
        !wal->volume_snapshot_metadata->volume_snapshot_name.empty()) {
      source.wal_storage =
          TqsVolumeSnapshotRef(wal->volume_snapshot_metadata->volume_snapshot_name);
    }
  }
  if (!request.point_in_time.empty()) {
    recovery.recovery_target = postgres::RecoveryTarget{.target_time = request.point_in_time};
  }
}

}  // namespace

// The presence of the drenn configuration decides, even if its fields are empty. A null resource
// gives the object-store plug-in.
std::string RecoveryPluginName(const apis::agent::PGResource* pg_resource) {
  if (pg_resource != nullptr && pg_resource->drenn_server_config) {
    return std::string(config::kBackupPluginGroup);
  }
  return std::string(kObjectStorePluginName);
}

// For a cluster that neither restores nor follows another, the name is left as it was, not
// cleared.
void TqsAPI::SetRecoveryPluginName(const apis::agent::PGResource* pg_resource) {
  bool restoring = pg_resource != nullptr && pg_resource->restore_request.has_value();
  if (restoring || ReplicationSource()) set_recovery_plugin_name(RecoveryPluginName(pg_resource));
}

// Reads the storage classes from the definition, so the storage sections must be filled in before
// this runs.
void TqsAPI::EnrichBackupConfiguration(const apis::agent::PGResource* pg_resource,
                                       const link::capabilities::PGLocationData* pg_location_data) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  if (!spec->backup) spec->backup.emplace();
  postgres::BackupConfiguration& backup = *spec->backup;
  // Overwritten on each run, so a snapshot section from an earlier run does not survive; the
  // default below is then worked out afresh for the current storage classes.
  backup.volume_snapshot = pg_resource != nullptr ? pg_resource->volume_snapshot : std::nullopt;
  backup.retention_policy = pg_resource != nullptr ? pg_resource->backup_retention_period : "";
  if (backup.retention_policy.empty()) backup.retention_policy = kTqsDefaultRetentionPolicy;
  // Unlike the two settings above, a target already in the definition is kept.
  if (backup.target.empty()) backup.target = postgres::kBackupTargetPrimary;

  std::string storage_class = spec->storage.storage_class.value_or("");
  std::string wal_storage_class =
      spec->wal_storage ? spec->wal_storage->storage_class.value_or("") : "";
  std::string snapshot_class =
      GetVolumeSnapshotClassName(pg_location_data, storage_class, wal_storage_class);
  // The default applies only when the resource brings no snapshot settings and the location has a
  // class for this storage.
  if (!backup.volume_snapshot && !snapshot_class.empty()) {
    postgres::VolumeSnapshotConfiguration& v = backup.volume_snapshot.emplace();
    v.labels[apis::agent::AgentKey("backup-cluster-id")] = PGID();
    v.class_name = snapshot_class;
    // The snapshot belongs to its backup object, so Kubernetes removes it along with that object.
    v.snapshot_owner_reference = postgres::kSnapshotOwnerBackup;
    v.online = true;
    v.online_configuration.wait_for_archive = true;
  }
}

// Needs the replica section in place, since a replica without a request is restored from a backup
// of its source. Leaves an empty bootstrap when there is nothing to restore, which
// EnrichInitDBBootstrap can then fill.
void TqsAPI::EnrichRestoreBootstrap(const Context& ctx, platform::kube::Client& kube_client,
                                    const apis::agent::PGResource* pg_resource,
                                    const config::ExternalBackupConfiguration&) {
  postgres::ClusterSpec& spec = RequireClusterSpec();
  try {
    // The stored bootstrap replaces the one in the definition, even when the stored one is absent,
    // because a bootstrap describes how the cluster was created and should not change afterwards.
    auto stored = kube_client.Get<apis::agent::ClusterResource>(
        ctx, platform::kube::ObjectKey{kTqsClusterResourceNamespace, PGID()});
    // Thrown inside the try, so it reaches the caller with the "failed to get existing cluster
    // resource" prefix.
    if (!stored.spec.tqs_cluster_spec) {
      throw Error(fmt::format("cluster resource {} has no cluster spec", PGID()));
    }
    spec.bootstrap = std::move(stored.spec.tqs_cluster_spec->bootstrap);
  } catch (const platform::kube::NotFoundError&) {
    // A new cluster: nothing stored to adopt.
  } catch (const Error&) {
    throw Wrap("failed to get existing cluster resource");
  }
  if (!spec.bootstrap) spec.bootstrap.emplace();
  postgres::BootstrapConfiguration& bootstrap = *spec.bootstrap;
  if (bootstrap.initdb || bootstrap.pg_basebackup) return;
  // A source marks a finished recovery section. One without a source, as left by a replica that
  // found no backup, is built again below. The plug-in name is held by this object and not by the
  // bootstrap, so it must be set on every run.
  if (bootstrap.recovery && !bootstrap.recovery->source.empty()) {
    SetRecoveryPluginName(pg_resource);
    return;
  }

  std::optional<std::string> replication_source = ReplicationSource();
  apis::agent::RestoreRequest request;
  // An explicit request wins over the replica's source. A replica of "pg-old" without one gets a
  // request with just that source, no id and no time.
  if (pg_resource != nullptr && pg_resource->restore_request) {
    request = *pg_resource->restore_request;
  } else if (replication_source) {
    request.source_cluster_id = *replication_source;
  } else {
    return;
  }

  // Filled before the lookup, so it stays behind without a source when no backup is found.
  postgres::BootstrapRecovery& recovery = bootstrap.recovery.emplace();
  recovery.database = std::string(kDefaultDatabaseOwner);
  recovery.owner = std::string(kDefaultDatabaseOwner);
  recovery.secret = postgres::LocalObjectReference{*PasswordSecretName()};

  std::optional<apis::agent::BackupWrapper> backup;
  try {
    // The lookup gets the local copy of the request, so the resource's own request cannot be
    // altered through the pointer.
    backup = BackupWrapperForRestore(ctx, kube_client, &request,
                                     pg_resource != nullptr ? pg_resource->pg_major_version : 0);
  } catch (const Error&) {
    throw Wrap("failed to get backup wrapper for restore");
  }
  if (!backup) {
    // A replica may wait for the first backup of its source, even if it also has a request; any
    // other cluster cannot start without one.
    if (replication_source) return;
    throw Error(fmt::format("no backup found for restore request {}", request.source_cluster_id));
  }
  // Set only once a backup is found, since a later run takes a recovery with a source as settled.
  recovery.source = request.source_cluster_id;
  const std::string& method = backup->spec.method;
  if (method == postgres::kBackupMethodVolumeSnapshot) {
    SetRestoreRequestVolumeSnapshot(recovery, *backup, request);
  } else if (method == postgres::kBackupMethodObjectStore ||
             method == postgres::kBackupMethodPlugin) {
    SetRestoreRequestQuillanObjectStore(recovery, request);
    // Volume snapshots leave the name unset; only restores through the object store or a plug-in
    // set it here.
    set_recovery_plugin_name(RecoveryPluginName(pg_resource));
  }
}

}  // namespace sentrel::archapi::pgspec
