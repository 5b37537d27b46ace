// The ClusterWrapper kind of the agent domain group: one Postgres cluster of
// the platform as the server describes it, with its Postgres resources
// (`PGResource`), each realised as an operator cluster ("psr", "analytics")
// or an MVK group ("mvk", "oxu") at a location. The server sends wrappers
// for applying; their keys are protocol with it.
//
// Null entries: `pgResources` may hold a key whose value is null; the entry
// is kept as an absent optional and written back as null, and every
// operation below skips it (estate ingestion, reading wrappers, skips it
// the same way).
//
// Also the object-store operations of a resource (object_store.cc): the
// backup tool's object-store record for a workload, the plugin's ObjectStore
// `spec` for the resource's backups and its restore, and the backup
// tool's read time-out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/agent/local_object_reference.h"
#include "apis/agent/object_store.h"
#include "apis/postgres/backup_configuration.h"
#include "apis/postgres/cluster_spec.h"
#include "apis/postgres/postgres_configuration.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/quantity.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::agent {

// `ClusterArchitecture` texts.
inline constexpr std::string_view kArchitecturePSR = "psr";
inline constexpr std::string_view kArchitectureAnalytics = "analytics";
inline constexpr std::string_view kArchitectureMVK = "mvk";
inline constexpr std::string_view kArchitectureOXU = "oxu";
// What `ClusterWrapper::Architecture` gives for resources of several kinds.
inline constexpr std::string_view kArchitectureUnknown = "unknown";

// `RestoreType` texts.
inline constexpr std::string_view kRestoreTypeFull = "full";
inline constexpr std::string_view kRestoreTypeTargeted = "targeted";
inline constexpr std::string_view kRestoreTypePITR = "point-in-time";

// The storage service of a workload: the number of the storage-location
// schema's `StorageProvider` enumerator, which the records hold and write
// as a number.
using StorageProvider = int32_t;
inline constexpr StorageProvider kStorageProviderUnspecified = 0;
inline constexpr StorageProvider kStorageProviderS3 = 1;
inline constexpr StorageProvider kStorageProviderAzureBlob = 2;
inline constexpr StorageProvider kStorageProviderGCS = 3;

// `GucSubType`, `DefaultPrimaryStorageSize` and `DefaultWalStorageSize` of a
// `ClusterArchitecture`.
std::string GucSubType(std::string_view architecture);
std::string DefaultPrimaryStorageSize(std::string_view architecture);
std::string DefaultWalStorageSize(std::string_view architecture);

struct AllowedIPRange {
  std::string cidr_block;
  std::string description;

  bool operator==(const AllowedIPRange&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cidrBlock", &AllowedIPRange::cidr_block, json::kOmitEmpty},
      json::Field{"description", &AllowedIPRange::description, json::kOmitEmpty},
  };
};

struct ConnectionConfiguration {
  std::vector<std::optional<AllowedIPRange>> allowed_ips;
  std::string network_access;
  std::map<std::string, std::string> load_balancer_svc_annotations;

  bool operator==(const ConnectionConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"allowedIPs", &ConnectionConfiguration::allowed_ips, json::kOmitEmpty},
      json::Field{"networkAccess", &ConnectionConfiguration::network_access, json::kOmitEmpty},
      json::Field{"loadBalancerSvcAnnotations",
                  &ConnectionConfiguration::load_balancer_svc_annotations, json::kOmitEmpty},
  };
};

struct NetworkConfiguration {
  ConnectionConfiguration connection_configuration;
  std::optional<ConnectionConfiguration> read_only_connection;

  bool operator==(const NetworkConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"connectionConfiguration", &NetworkConfiguration::connection_configuration,
                  json::kOmitEmpty},
      json::Field{"readOnlyConnection", &NetworkConfiguration::read_only_connection,
                  json::kOmitEmpty},
  };
};

struct HardwareRequirements {
  std::string cpu;
  std::string memory;

  bool operator==(const HardwareRequirements&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cpu", &HardwareRequirements::cpu, json::kOmitEmpty},
      json::Field{"memory", &HardwareRequirements::memory, json::kOmitEmpty},
  };
};

struct RestoreRequest {
  std::string source_cluster_id;
  std::string postgres_backup_id;
  std::string point_in_time;

  // "targeted" with a backup id, else "point-in-time" with a time, else "full".
  std::string_view RestoreType() const;

  bool operator==(const RestoreRequest&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"source-cluster-id", &RestoreRequest::source_cluster_id, json::kOmitEmpty},
      json::Field{"postgres-backup-id", &RestoreRequest::postgres_backup_id, json::kOmitEmpty},
      json::Field{"point-in-time", &RestoreRequest::point_in_time, json::kOmitEmpty},
  };
};

struct QuillanConfig {
  std::string retention_policy;
  std::string data_compression;
  std::string wal_compression;
  std::optional<int64_t> read_timeout;

  bool operator==(const QuillanConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"retentionPolicy", &QuillanConfig::retention_policy, json::kOmitEmpty},
      json::Field{"dataCompression", &QuillanConfig::data_compression, json::kOmitEmpty},
      json::Field{"walCompression", &QuillanConfig::wal_compression, json::kOmitEmpty},
      json::Field{"readTimeout", &QuillanConfig::read_timeout, json::kOmitEmpty},
  };
};

struct DrennServerConfig {
  std::string image;

  bool operator==(const DrennServerConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"image", &DrennServerConfig::image, json::kOmitEmpty},
  };
};

// Object storage of a resource's backups.
struct ClusterWorkload {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  // For Azure Blob storage "<storage account>/<container>".
  std::string bucket_name;
  std::string prefix;
  StorageProvider storage_provider = kStorageProviderUnspecified;

  // The backup tool's object-store record for this storage (never fails):
  // the destination and the credentials of the pod's cloud identity, and,
  // with a non-zero CPU request, the WAL parallelism of half the whole
  // CPUs, 1 to 32. A bucket, account, container or prefix that would move
  // the destination elsewhere gives an empty record (logged).
  postgres::ObjectStoreConfiguration QuillanObjectStoreConfig(
      const platform::kube::meta::Quantity& cpu_request) const;

  bool operator==(const ClusterWorkload&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"labels", &ClusterWorkload::labels, json::kOmitEmpty},
      json::Field{"annotations", &ClusterWorkload::annotations, json::kOmitEmpty},
      json::Field{"bucketName", &ClusterWorkload::bucket_name, json::kOmitEmpty},
      json::Field{"prefix", &ClusterWorkload::prefix, json::kOmitEmpty},
      json::Field{"provider", &ClusterWorkload::storage_provider, json::kOmitEmpty},
  };
};

// The backup tool's read time-out when a resource names none, in seconds.
inline constexpr int64_t kDefaultQuillanReadTimeout = 600;

// The plugin's instance-sidecar defaults: retention checks every 1800 s,
// log level "info".
InstanceSidecarConfiguration DefaultInstanceSidecarConfiguration();

// Adds "--read-timeout=<n>" once to the data backup's additional arguments
// and to the WAL archive and restore arguments (creating `data` and `wal`
// when absent); nothing without a record or a time-out.
void ApplyQuillanReadTimeout(postgres::ObjectStoreConfiguration* config,
                             const std::optional<int64_t>& read_timeout);

// The CPU text of a resource could not be read.
class CPUParseError : public Error {
 public:
  using Error::Error;
};

struct PGResource {
  std::string id;
  std::string architecture;
  std::string location_id;
  std::optional<platform::kube::meta::Time> created_at;
  std::optional<platform::kube::meta::Time> updated_at;
  std::optional<platform::kube::meta::Time> deleted_at;
  std::vector<std::optional<AllowedIPRange>> allowed_ips;
  std::string network_access;
  NetworkConfiguration networking;
  std::optional<HardwareRequirements> hardware;
  std::string pg_type;
  uint32_t pg_major_version = 0;
  std::string backup_schedule;
  std::optional<std::string> backup_method;
  std::string pg_image_name;
  // 0 marks an MVK witness group.
  uint32_t instances = 0;
  std::optional<postgres::StorageConfiguration> primary_storage;
  std::optional<postgres::StorageConfiguration> wal_storage;
  std::optional<postgres::VolumeSnapshotConfiguration> volume_snapshot;
  // A decimal count and the unit d, w or m.
  std::string backup_retention_period;
  std::optional<postgres::LDAPConfig> ldap;
  std::optional<postgres::TDEConfiguration> tde;
  std::string display_name;
  std::optional<ClusterWorkload> msl_info;
  std::optional<ClusterWorkload> restore_msl_info;
  std::optional<RestoreRequest> restore_request;
  std::map<std::string, std::string> unevaluated_guc_parameters;
  std::optional<std::string> customer_key_id;
  std::optional<QuillanConfig> quillan;
  std::optional<DrennServerConfig> drenn_server_config;
  std::optional<bool> immediate_checkpoint;
  std::map<std::string, std::string> node_selectors;
  // Kubernetes tolerations, kept as sent.
  std::vector<json::Json> tolerations;

  // Empty without a restore request, else SourceWrapperIDFromClusterID of its
  // source cluster and this resource's architecture.
  std::string RestoreSourceWrapperID() const;
  bool IsMVKGroup() const;
  bool IsWitnessGroup() const;
  bool IsDataGroup() const;
  bool IsTQS() const;
  bool TDEEnabled() const;
  // Zero for an empty retention text, else parseRetentionPolicy of it.
  Duration RetentionPolicyDuration() const;

  // The plugin's ObjectStore `spec` for the resource's backups;
  // nullopt without `mslInfo`. Throws CPUParseError (the Quantity error as
  // its cause) when the hardware's CPU text is not a quantity.
  std::optional<ObjectStoreSpec> ObjectStore() const;
  // The ObjectStore `spec` to restore from; nullopt without `restoreMslInfo`.
  std::optional<ObjectStoreSpec> RestoreObjectStore() const;
  // Gives every resource but a witness group a backup-tool read time-out,
  // 600 when none is set.
  void EnsureQuillanReadTimeoutDefault();

  bool operator==(const PGResource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"id", &PGResource::id, json::kOmitEmpty},
      json::Field{"architecture", &PGResource::architecture, json::kOmitEmpty},
      json::Field{"locationId", &PGResource::location_id, json::kOmitEmpty},
      json::Field{"createdAt", &PGResource::created_at, json::kOmitEmpty},
      json::Field{"updatedAt", &PGResource::updated_at, json::kOmitEmpty},
      json::Field{"deletedAt", &PGResource::deleted_at, json::kOmitEmpty},
      json::Field{"allowedIPs", &PGResource::allowed_ips, json::kOmitEmpty},
      json::Field{"networkAccess", &PGResource::network_access, json::kOmitEmpty},
      json::Field{"networking", &PGResource::networking, json::kOmitEmpty},
      json::Field{"hardware", &PGResource::hardware, json::kOmitEmpty},
      json::Field{"pgType", &PGResource::pg_type, json::kOmitEmpty},
      json::Field{"pgMajorVersion", &PGResource::pg_major_version, json::kOmitEmpty},
      json::Field{"backupSchedule", &PGResource::backup_schedule, json::kOmitEmpty},
      json::Field{"backupMethod", &PGResource::backup_method, json::kOmitEmpty},
      json::Field{"imageName", &PGResource::pg_image_name, json::kOmitEmpty},
      json::Field{"instances", &PGResource::instances, json::kOmitEmpty},
      json::Field{"primaryStorage", &PGResource::primary_storage, json::kOmitEmpty},
      json::Field{"walStorage", &PGResource::wal_storage, json::kOmitEmpty},
      json::Field{"volumeSnapshot", &PGResource::volume_snapshot, json::kOmitEmpty},
      json::Field{"backupRetentionPeriod", &PGResource::backup_retention_period, json::kOmitEmpty},
      json::Field{"ldapConfig", &PGResource::ldap, json::kOmitEmpty},
      json::Field{"tde", &PGResource::tde, json::kOmitEmpty},
      json::Field{"displayName", &PGResource::display_name, json::kOmitEmpty},
      json::Field{"mslInfo", &PGResource::msl_info, json::kOmitEmpty},
      json::Field{"restoreMslInfo", &PGResource::restore_msl_info, json::kOmitEmpty},
      json::Field{"restoreRequest", &PGResource::restore_request, json::kOmitEmpty},
      json::Field{"unevaluatedGUCParameters", &PGResource::unevaluated_guc_parameters,
                  json::kOmitEmpty},
      json::Field{"customerKeyId", &PGResource::customer_key_id, json::kOmitEmpty},
      json::Field{"quillan", &PGResource::quillan, json::kOmitEmpty},
      json::Field{"drennServerConfig", &PGResource::drenn_server_config, json::kOmitEmpty},
      json::Field{"immediateCheckpoint", &PGResource::immediate_checkpoint, json::kOmitEmpty},
      json::Field{"nodeSelectors", &PGResource::node_selectors, json::kOmitEmpty},
      json::Field{"tolerations", &PGResource::tolerations, json::kOmitEmpty},
  };
};

struct ClusterWrapperSpec {
  std::string cluster_id;
  std::string project_id;
  std::string cluster_name;
  // By resource id; a null entry is kept absent.
  std::map<std::string, std::optional<PGResource>> pg_resources;
  bool soft_deleted = false;
  std::optional<LocalObjectReference> cluster_password_ref;
  bool grant_super_user = false;
  std::optional<std::string> template_id;
  std::optional<std::string> primary_resource;
  std::optional<std::string> previous_primary;

  bool operator==(const ClusterWrapperSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"clusterId", &ClusterWrapperSpec::cluster_id, json::kOmitEmpty},
      json::Field{"projectId", &ClusterWrapperSpec::project_id, json::kOmitEmpty},
      json::Field{"clusterName", &ClusterWrapperSpec::cluster_name, json::kOmitEmpty},
      json::Field{"pgResources", &ClusterWrapperSpec::pg_resources, json::kOmitEmpty},
      json::Field{"softDeleted", &ClusterWrapperSpec::soft_deleted, json::kOmitEmpty},
      json::Field{"clusterPasswordRef", &ClusterWrapperSpec::cluster_password_ref,
                  json::kOmitEmpty},
      json::Field{"grantSuperUser", &ClusterWrapperSpec::grant_super_user, json::kOmitEmpty},
      json::Field{"templateID", &ClusterWrapperSpec::template_id, json::kOmitEmpty},
      json::Field{"primaryResource", &ClusterWrapperSpec::primary_resource, json::kOmitEmpty},
      json::Field{"previousPrimary", &ClusterWrapperSpec::previous_primary, json::kOmitEmpty},
  };
};

struct ClusterWrapperStatus {
  std::string state;
  std::optional<platform::kube::meta::Time> soft_deletion_timestamp;
  std::string last_pg_resource_id;
  std::vector<platform::kube::meta::Condition> conditions;
  bool post_deploy_completed = false;

  bool operator==(const ClusterWrapperStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"state", &ClusterWrapperStatus::state, json::kOmitEmpty},
      json::Field{"softDeletionTimestamp", &ClusterWrapperStatus::soft_deletion_timestamp,
                  json::kOmitEmpty},
      json::Field{"lastPGResourceID", &ClusterWrapperStatus::last_pg_resource_id, json::kOmitEmpty},
      json::Field{"conditions", &ClusterWrapperStatus::conditions, json::kOmitEmpty},
      json::Field{"postDeployCompleted", &ClusterWrapperStatus::post_deploy_completed,
                  json::kOmitEmpty},
  };
};

struct ClusterWrapper {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ClusterWrapperSpec spec;
  ClusterWrapperStatus status;

  // The one architecture of all resources (null entries skipped): empty
  // without resources, "unknown" when two differ.
  std::string Architecture() const;
  // The greatest, bytewise, of the resource keys and the status's
  // `lastPGResourceID` ("Lastest" is the name peers call it by).
  std::string LastestPGResourceID() const;
  std::string PrimaryResourceID() const;
  std::string PreviousPrimaryID() const;
  // The longest retention period of the resources; texts that do not parse
  // are skipped. Never negative.
  Duration MaxBackupRetention() const;

  bool operator==(const ClusterWrapper&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterWrapper::type_meta, json::kInline},
      json::Field{"metadata", &ClusterWrapper::metadata, json::kOmitEmpty},
      json::Field{"spec", &ClusterWrapper::spec, json::kOmitEmpty},
      json::Field{"status", &ClusterWrapper::status, json::kOmitEmpty},
  };
};

struct ClusterWrapperList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<ClusterWrapper>> items;

  bool operator==(const ClusterWrapperList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterWrapperList::type_meta, json::kInline},
      json::Field{"metadata", &ClusterWrapperList::metadata, json::kOmitEmpty},
      json::Field{"items", &ClusterWrapperList::items},
  };
};

// The wrapper id of a restore source: the cluster id without its last "-"
// part when it has more than two, unchanged for "analytics" or fewer parts.
std::string SourceWrapperIDFromClusterID(std::string_view source_cluster_id,
                                         std::string_view architecture);

// A retention text: a decimal count (optionally signed) and the unit d
// (days), w (weeks) or m (30 days). Throws Error: "invalid retention policy
// format", "unsupported time unit: <c>", the count's parse error, or
// "retention period out of range" when the period does not fit.
Duration ParseRetentionPolicy(std::string_view text);

SENTREL_DECLARE_KIND_CODEC(ClusterWrapper);
SENTREL_DECLARE_KIND_CODEC(ClusterWrapperList);

}  // namespace sentrel::apis::agent
