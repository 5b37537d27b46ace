// The backup side of an MVK group: the backup section with its single
// schedule, and the restore section of a group started from a backup of
// another cluster.
#include <fmt/format.h>

#include <algorithm>

#include "apis/agent/cluster_resource.h"
#include "apis/agent/register.h"
#include "base/error.h"
#include "carried/archapi/mvk_group_reader.h"
#include "carried/archapi/shared_enrichment.h"
#include "config/configuration.h"
#include "link/capabilities/dispatch_location.h"
#include "platform/kube/client.h"
#include "platform/kube/errors.h"

namespace sentrel::archapi::pgspec {

namespace postgres = apis::postgres;

namespace {

// Applies when the resource names no retention period, or when there is no resource at all.
inline constexpr const char* kMvkDefaultRetentionPolicy = "30d";
inline constexpr const char* kMvkScheduleOwner = "cluster";
// Where the platform stores its cluster resources.
inline constexpr const char* kMvkClusterResourceNamespace = "default";
// The secret of the external object store's endpoint and credentials.
inline constexpr const char* kMvkExternalBackupSecret = "backup-credentials";

// Half the request in whole cores (a started core counts), 1 to 32.
int32_t MvkHalfWholeCPUs(const platform::kube::meta::Quantity& cpu_request) {
  // Value() rounds up before the division: 500m counts as 1, halves to 0 and is raised to 1; 3500m
  // counts as 4 and gives 2; 100 cores give 50, cut to 32.
  return static_cast<int32_t>(std::clamp<int64_t>(cpu_request.Value() / 2, 1, 32));
}

void MvkConfigureObjectStoreBackup(apis::mvk::Backup& backup,
                                   const apis::agent::PGResource& resource,
                                   const apis::core::ResourceRequirements& resources) {
  // Without bucket information, an object store already in the spec stays as it is.
  if (!resource.msl_info) return;
  auto cpu_it = resources.requests.find("cpu");
  // A missing cpu request counts as zero, which still yields one job below.
  const platform::kube::meta::Quantity cpu =
      cpu_it != resources.requests.end() ? cpu_it->second : platform::kube::meta::Quantity();
  // The section is rebuilt from the bucket information on each run, so the overrides that follow
  // start from fresh values and must come after it.
  postgres::ObjectStoreConfiguration& store =
      backup.configuration.object_store.emplace(resource.msl_info->QuillanObjectStoreConfig(cpu));
  if (!resource.quillan) return;
  const apis::agent::QuillanConfig& quillan = *resource.quillan;
  apis::agent::ApplyQuillanReadTimeout(&store, quillan.read_timeout);
  if (!quillan.wal_compression.empty()) {
    // The subsection is created only when there is a value to put in it; an empty compression
    // leaves what the bucket information produced.
    if (!store.wal) store.wal.emplace();
    store.wal->compression = quillan.wal_compression;
  }
  if (!quillan.data_compression.empty()) {
    if (!store.data) store.data.emplace();
    store.data->compression = quillan.data_compression;
    // The job count is set only along with a data compression. A request of 8 cores gives 4 jobs.
    store.data->jobs = MvkHalfWholeCPUs(cpu);
  }
}

void MvkConfigureBackupSchedulers(apis::mvk::Backup& backup, const std::string& schedule,
                                  const std::string& method,
                                  const std::optional<bool>& immediate_checkpoint) {
  // Nothing is written without both values, and schedules already in the spec remain.
  if (schedule.empty() || method.empty()) return;
  apis::mvk::ScheduledBackupSpec s;
  s.schedule = schedule;
  s.backup_owner_reference = kMvkScheduleOwner;
  // The target is taken from the backup section, so its default must be filled in before this
  // call.
  s.target = backup.configuration.target;
  s.method = method;
  s.immediate = true;
  // An explicit false is written out, while an unset value leaves the online configuration absent.
  if (immediate_checkpoint) {
    s.online_configuration.emplace().immediate_checkpoint = *immediate_checkpoint;
  }
  // Assigning the list instead of appending keeps it at one schedule when the build is repeated.
  backup.schedulers = {std::move(s)};
}

void MvkSetRestoreRequestQuillanObjectStore(apis::mvk::Restore& restore,
                                            const apis::agent::RestoreRequest& request) {
  if (!request.source_cluster_id.empty()) {
    // A source id of "c1" gives the server name "c1-1".
    restore.server_names = {request.source_cluster_id + "-1"};
  }
  if (!request.postgres_backup_id.empty()) {
    restore.recovery_target =
        postgres::RecoveryTarget{.backup_id = request.postgres_backup_id, .target_tli = "latest"};
  }
  if (!request.point_in_time.empty()) {
    // A point in time replaces the whole target, so when the request has both, the backup id and
    // its timeline are dropped.
    restore.recovery_target = postgres::RecoveryTarget{.target_time = request.point_in_time};
  }
}

postgres::SecretKeySelector MvkExternalBackupKey(const char* key) {
  return postgres::SecretKeySelector{.local = {kMvkExternalBackupSecret}, .key = key};
}

}  // namespace

// The credentials enter the result only as references to keys of one secret, never as values.
postgres::ObjectStoreConfiguration GetExternalQuillanObjectStoreConfiguration(
    const config::ExternalBackupConfiguration& backup_config) {
  postgres::ObjectStoreConfiguration store;
  store.destination_path = backup_config.destination_path;
  store.endpoint_url = backup_config.endpoint_url;
  store.endpoint_ca = MvkExternalBackupKey("ca.crt");
  postgres::S3Credentials& s3 = store.credentials.aws.emplace();
  s3.access_key_id = MvkExternalBackupKey("access_key");
  s3.secret_access_key = MvkExternalBackupKey("secret_access_key");
  return store;
}

// Fills the backup section from the resource and from what earlier steps left in the group spec. A
// group with no instances, such as a witness, gets no backup section.
void MvkGroupAPI::EnrichBackupConfiguration(
    const apis::agent::PGResource* pg_resource,
    const link::capabilities::PGLocationData* pg_location_data) {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  if (spec == nullptr || spec->instances < 1) return;
  // An empty resource stands in for a null one, so the rest needs no null checks and falls back to
  // its defaults: 30d retention and no schedule.
  apis::agent::PGResource no_resource;
  const apis::agent::PGResource& resource = pg_resource != nullptr ? *pg_resource : no_resource;

  if (!spec->backup) spec->backup.emplace();
  apis::mvk::Backup& backup = *spec->backup;
  // Assigned even when empty, which clears a snapshot section derived by an earlier run; the check
  // below then sees only what the resource itself asks for.
  backup.configuration.volume_snapshot = resource.volume_snapshot;
  backup.configuration.retention_policy = !resource.backup_retention_period.empty()
                                              ? resource.backup_retention_period
                                              : kMvkDefaultRetentionPolicy;
  // A target already in the spec is kept, and the schedule copies it later.
  if (backup.configuration.target.empty()) {
    backup.configuration.target = postgres::kBackupTargetPrimary;
  }

  const apis::mvk::TqsBaseConfiguration& base = spec->tqs.base;
  std::string snapshot_class = GetVolumeSnapshotClassName(
      pg_location_data, base.storage.storage_class.value_or(""),
      base.wal_storage ? base.wal_storage->storage_class.value_or("") : "");
  // The resource's own snapshot configuration wins; one is derived from the storage classes only
  // when it has none and a class was found.
  if (!backup.configuration.volume_snapshot && !snapshot_class.empty()) {
    postgres::VolumeSnapshotConfiguration& v = backup.configuration.volume_snapshot.emplace();
    v.class_name = snapshot_class;
    v.snapshot_owner_reference = postgres::kSnapshotOwnerBackup;
    v.online = true;
    v.online_configuration.wait_for_archive = true;
  }

  // Must run before the method is chosen, because the object store it may add is part of that
  // decision.
  MvkConfigureObjectStoreBackup(backup, resource, base.resources);

  // Only an unset method gets the default; one that is set but empty passes through and yields no
  // schedule.
  std::string method = resource.backup_method.value_or(postgres::kBackupMethodObjectStore);
  const bool uses_object_store = backup.configuration.object_store.has_value() ||
                                 (spec->restore && spec->restore->object_store.has_value());
  // The plugin method is kept only when neither the backup nor the restore section has an object
  // store.
  if (method == postgres::kBackupMethodPlugin && uses_object_store) {
    method = postgres::kBackupMethodObjectStore;
  }
  MvkConfigureBackupSchedulers(backup, resource.backup_schedule, method,
                               resource.immediate_checkpoint);
}

void MvkGroupAPI::EnrichRestoreBootstrap(const Context& ctx, platform::kube::Client& kube_client,
                                         const apis::agent::PGResource* pg_resource,
                                         const config::ExternalBackupConfiguration& backup_config) {
  apis::mvk::MVKGroupSpec& spec = RequireGroupSpec();
  if (pg_resource == nullptr || !pg_resource->restore_request) return;
  const apis::agent::RestoreRequest& request = *pg_resource->restore_request;

  // A restore section already stored for this cluster is adopted first, so later builds keep it
  // without looking up the backup again.
  try {
    auto stored = kube_client.Get<apis::agent::ClusterResource>(
        ctx, platform::kube::ObjectKey{kMvkClusterResourceNamespace, PGID()});
    if (!stored.spec.mvk_group_spec) {
      throw Error(fmt::format("cluster resource {} has no group spec", PGID()));
    }
    // This overwrites the section even when the stored one is empty, in which case it is built
    // anew below. If nothing is stored, a section already in the spec survives and is kept.
    spec.restore = std::move(stored.spec.mvk_group_spec->restore);
  } catch (const platform::kube::NotFoundError&) {
    // A new group: nothing stored to adopt.
  } catch (const Error&) {
    // The missing group spec thrown inside the block is caught here too and gets the same context.
    // The not-found case has its own handler ahead of this one, so it does not end up as an error.
    throw Wrap("failed to get existing cluster resource");
  }
  if (spec.restore) return;

  std::optional<apis::agent::BackupWrapper> backup;
  try {
    backup = BackupWrapperForRestore(ctx, kube_client, &request, pg_resource->pg_major_version);
  } catch (const Error&) {
    throw Wrap("failed to get backup wrapper for restore");
  }
  if (!backup) {
    throw Error(fmt::format("no backup found for restore request {}", request.source_cluster_id));
  }

  // The section is created only after both lookups have succeeded, so a failure there leaves no
  // half-filled restore that the check above would take as finished.
  apis::mvk::Restore& restore = spec.restore.emplace();
  const std::string& method = backup->spec.method;
  if (method == postgres::kBackupMethodVolumeSnapshot) {
    // The snapshots are found by label, with the name of the backup as its value.
    restore.volume_snapshots.emplace().selector.match_labels[VolumeSnapshotLabel()] =
        backup->metadata.name;
  } else if (method == postgres::kBackupMethodObjectStore ||
             method == postgres::kBackupMethodPlugin) {
    MvkSetRestoreRequestQuillanObjectStore(restore, request);
  }
  // Bucket information on the resource takes precedence over the external store, which is used
  // only when enabled. With neither, the section has no object store.
  if (pg_resource->restore_msl_info) {
    restore.object_store =
        pg_resource->restore_msl_info->QuillanObjectStoreConfig(platform::kube::meta::Quantity());
  } else if (backup_config.enabled) {
    restore.object_store = GetExternalQuillanObjectStoreConfiguration(backup_config);
  }
}

}  // namespace sentrel::archapi::pgspec
