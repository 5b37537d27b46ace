// The per-architecture view of a cluster definition: `SpecReader`, the
// read-only questions about one operator cluster or MVK group
// definition, and `ArchSpecificAPI`, the same questions plus the
// operations that read the surrounding cluster resource or fill the
// definition in.
//
// A value of either interface is a short-lived view. It refers to the
// definition inside the cluster resource (or the live operator object) it
// was made from and never copies it: enrich operations write into that
// definition, and the reads of the same value see every change made so
// far. Two views made from one resource write into the same definition.
// A view must not outlive the object it refers to.
//
// Reads never fail. Results named copies in the operation's comment are
// deep copies; `ResourceLimits` and `Tolerations` hand out the
// definition's own map and list (a `SpecRef`), so a change made through
// them is seen in the definition. A view whose definition is absent
// (a resource that carries none for its family) never reads or writes one:
// its reads give the zero answers `UnimplementedSpec` gives, and operations
// that report errors fail.
//
// Errors are exceptions derived from sentrel::Error.
//
// Thread-safety: none; a view belongs to the task that made it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/agent/cluster_wrapper.h"
#include "apis/core/resource_list.h"
#include "apis/postgres/backup_configuration.h"
#include "apis/postgres/cluster_spec.h"
#include "apis/postgres/postgres_configuration.h"
#include "base/context.h"
#include "base/json_codec.h"
#include "platform/kube/meta/quantity.h"

namespace sentrel_stream::v1 {
class ManagedByLabel;
class ProvisioningCapability;
}  // namespace sentrel_stream::v1

namespace sentrel::link::capabilities {
struct PGLocationData;
}  // namespace sentrel::link::capabilities

namespace sentrel::config {
struct ExternalBackupConfiguration;
struct PGClusterCertConfiguration;
struct ProvisioningConfiguration;
}  // namespace sentrel::config

namespace sentrel::estate {
class PGResourceStore;
}  // namespace sentrel::estate

namespace sentrel::platform::kube {
class Client;
}  // namespace sentrel::platform::kube

namespace sentrel::archapi::gucs {
class API;
}  // namespace sentrel::archapi::gucs

namespace sentrel::archapi::pgspec {

// The Postgres resources of one cluster wrapper by resource id (an entry may
// be null), and the live state of each (an entry may be missing or null).
using PGResources = std::map<std::string, std::optional<apis::agent::PGResource>>;
using PGStatusStores = std::map<std::string, estate::PGResourceStore*>;

// `ConnectionType` of a view that knows no service.
inline constexpr std::string_view kConnectionUnknown = "unknown";

// The application database's name when a definition names none.
inline constexpr std::string_view kDefaultDatabaseName = "app";
// Suffix of the administrator's password secret after the cluster or group id.
inline constexpr std::string_view kPasswordSecretSuffix = "-pwd";

// Kubernetes tolerations, as the definitions carry them.
using TolerationList = std::vector<json::Json>;

// A value inside a definition, or, when there is no definition to
// refer to, a fresh empty value of its own. Changes through it reach the
// definition in the first case. Move-only, so that the value it owns
// stays where it points.
template <typename T>
class SpecRef {
 public:
  // Refers to `*target`, which must outlive this value.
  explicit SpecRef(T* target) : target_(target) {}
  // Refers to a new empty value of its own.
  SpecRef() : owned_(std::make_unique<T>()), target_(owned_.get()) {}
  SpecRef(SpecRef&&) = default;
  SpecRef& operator=(SpecRef&&) = default;

  T& operator*() const { return *target_; }
  T* operator->() const { return target_; }
  // Whether this refers into a definition.
  bool RefersToSpec() const { return owned_ == nullptr; }

 private:
  std::unique_ptr<T> owned_;
  T* target_;
};

// The 25 read-only questions, in the relative order of their slots in
// ArchSpecificAPI.
class SpecReader {
 public:
  virtual ~SpecReader() = default;

  // Retention policy of the definition's backups.
  virtual std::string BackupRetentionPolicy() const = 0;
  // Name and owner of the application database.
  virtual std::string DatabaseName() const = 0;
  virtual std::string DatabaseOwner() const = 0;
  // Backup id and volume snapshot name that a restore starts from.
  virtual std::string GetRestoreBackupID() const = 0;
  virtual std::string GetVolumeSnapshotRestoreBackupName() const = 0;
  // The Postgres image.
  virtual std::string ImageName() const = 0;
  virtual bool IsConfiguredForDrennBackups() const = 0;
  virtual bool IsConfiguredForObjectStoreBackups() const = 0;
  virtual bool IsConfiguredForVolumeSnapshotBackups() const = 0;
  // The definition carries its own backup schedules.
  virtual bool IsConfiguredWithBackupSchedulers() const = 0;
  // A distributed group with data nodes.
  virtual bool IsDataGroup() const = 0;
  virtual bool IsLDAPBindSearchEnabled() const = 0;
  // An operator cluster.
  virtual bool IsPSR() const = 0;
  // A distributed group of witnesses only.
  virtual bool IsWitnessGroup() const = 0;
  virtual int32_t PGInstanceCount() const = 0;
  // A copy of the Postgres configuration.
  virtual apis::postgres::PostgresConfiguration PostgresConfiguration() const = 0;
  // The cluster this one replicates from.
  virtual std::optional<std::string> ReplicationSource() const = 0;
  // The instances' resource limits, the definition's own map.
  virtual SpecRef<apis::core::ResourceList> ResourceLimits() const = 0;
  // A copy of the data storage.
  virtual apis::postgres::StorageConfiguration StorageConfiguration() const = 0;
  virtual bool TDEEnabled() const = 0;
  // The instances' tolerations, the definition's own list.
  virtual SpecRef<TolerationList> Tolerations() const = 0;
  // Every node of the cluster, witnesses included.
  virtual int32_t TotalNodeCount() const = 0;
  // A copy of the volume snapshot backup settings.
  virtual std::optional<apis::postgres::VolumeSnapshotConfiguration> VolumeSnapshotConfiguration()
      const = 0;
  // A copy of the WAL storage.
  virtual std::optional<apis::postgres::StorageConfiguration> WALStorageConfiguration() const = 0;
  virtual int32_t WitnessInstanceCount() const = 0;
};

// The reads above and the 31 operations that read the surrounding resource
// or build the definition up. Pointer arguments may be null (absent).
// Implementations that embed a reader take its reads (virtual base).
class ArchSpecificAPI : public virtual SpecReader {
 public:
  // Fill the backup section from the resource and its location.
  virtual void EnrichBackupConfiguration(
      const apis::agent::PGResource* pg_resource,
      const link::capabilities::PGLocationData* pg_location_data) = 0;
  // Add the managed administrative role.
  virtual void EnrichClusterManagedRole(bool grant_superuser) = 0;
  // Services, load balancers and certificates.
  virtual void EnrichConnectivityConfiguration(
      const std::string& wrapper_name,
      const sentrel_stream::v1::ProvisioningCapability* provisioning,
      const config::PGClusterCertConfiguration& cert_config, const PGResources& pg_resources,
      const PGStatusStores& pg_status_stores) = 0;
  // The bootstrap of a new database.
  virtual void EnrichDBBootstrap(const apis::agent::PGResource* pg_resource) = 0;
  // How the members of the cluster find each other.
  virtual void EnrichDiscoveryConfiguration(const PGResources& pg_resources,
                                            const PGStatusStores& pg_status_stores) = 0;
  virtual void EnrichImageName(const apis::agent::PGResource* pg_resource) = 0;
  // Image settings taken from the location.
  virtual void EnrichImagesConfiguration(
      const link::capabilities::PGLocationData* pg_location_data) = 0;
  // Labels and annotations the operator passes on to its objects.
  virtual void EnrichInheritedMetadata(const std::string& project_id,
                                       const std::string& cluster_wrapper_id,
                                       const std::string& cluster_arch,
                                       const sentrel_stream::v1::ManagedByLabel* managed_by_label,
                                       const config::ProvisioningConfiguration& provisioning_config,
                                       const apis::agent::ClusterWorkload* msl_data) = 0;
  // Number of instances (and witnesses).
  virtual void EnrichInstanceCount(const apis::agent::PGResource* pg_resource) = 0;
  virtual void EnrichMonitoringConfiguration() = 0;
  virtual void EnrichNodeSelector(const link::capabilities::PGLocationData* pg_location_data,
                                  const apis::agent::PGResource* pg_resource) = 0;
  // Operator plug-ins (backup plug-ins).
  virtual void EnrichPlugins(const apis::agent::PGResource* pg_resource) = 0;
  // Postgres parameters, preload libraries and client authentication. An
  // architecture may add parameters to the resource's unevaluated GUC
  // parameters before they are evaluated.
  virtual void EnrichPostgresConfiguration(
      const Context& ctx, apis::agent::PGResource* pg_resource, gucs::API& gucs_api,
      const link::capabilities::PGLocationData* pg_location_data,
      const link::capabilities::PGLocationData* upgrade_source_data) = 0;
  // Replication from the primary resource.
  virtual void EnrichReplicationConfiguration(
      const PGResources& pg_resources, const PGStatusStores& pg_status_stores,
      const std::string& primary_id, const std::optional<std::string>& previous_primary_id) = 0;
  // CPU and memory requests and limits.
  virtual void EnrichResourceRequirements(const apis::agent::PGResource* pg_resource) = 0;
  // Bootstrap by restore from a backup.
  virtual void EnrichRestoreBootstrap(const Context& ctx, platform::kube::Client& kube_client,
                                      const apis::agent::PGResource* pg_resource,
                                      const config::ExternalBackupConfiguration& backup_config) = 0;
  // SQL statements the operator applies.
  virtual void EnrichSQLMutations() = 0;
  virtual void EnrichShutdownTimeouts(int32_t smart_shutdown_timeout_seconds,
                                      int32_t max_stop_delay) = 0;
  // Data and WAL storage.
  virtual void EnrichStorageConfiguration(const apis::agent::PGResource* pg_resource) = 0;
  virtual void EnrichTolerations(const link::capabilities::PGLocationData* pg_location_data,
                                 const apis::agent::PGResource* pg_resource) = 0;
  virtual void EnrichTopologySpreadConstraints(
      const link::capabilities::PGLocationData* pg_location_data) = 0;
  // Subtype for queries of the GUC catalogue.
  virtual std::string GucSubType() const = 0;
  // Location of the resource.
  virtual std::string LocationID() const = 0;
  // Networking of the resource, a copy.
  virtual apis::agent::NetworkConfiguration NetworkingConfiguration() const = 0;
  // Id of the Postgres cluster or group.
  virtual std::string PGID() const = 0;
  // "read-write", "read-only" or "unknown".
  virtual std::string PGMainServiceConnectionType() const = 0;
  virtual std::string PGMainServiceName() const = 0;
  virtual uint32_t PGMajorVersion() const = 0;
  virtual std::string PGReadOnlyServiceName() const = 0;
  // The secret holding the administrator's password.
  virtual std::optional<std::string> PasswordSecretName() const = 0;
  // Set the size of the data storage.
  virtual void SetPrimaryStorageSize(const platform::kube::meta::Quantity& size) = 0;
};

}  // namespace sentrel::archapi::pgspec
