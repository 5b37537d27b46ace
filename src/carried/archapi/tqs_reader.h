// The operator-cluster family's reads: `TqsReader` answers the 25 questions
// of SpecReader about one cluster definition of the Postgres operator;
// `TqsAPI` adds the accessors of the fields the dispatch copied from the
// cluster resource (id, location, major version, networking) and the names
// derived from the id, and the builders both operator-cluster architectures
// share (tqs_builders.cc, tqs_restore.cc, tqs_replication.cc,
// tqs_connectivity.cc). The architecture's own operations (GUC subtype,
// plug-ins, Postgres configuration, database bootstrap, managed role) are
// left to PsrAPI and AnalyticsAPI (psr_api.h).
//
// A cluster is a replica cluster when ReplicationSource names the cluster
// it follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/agent/cluster_wrapper.h"
#include "apis/postgres/cluster_spec.h"
#include "carried/archapi/arch_api.h"

namespace sentrel::config {
struct TopologySpreadConstraint;
}  // namespace sentrel::config

namespace sentrel::archapi::pgspec {

// Database owner when the definition has no bootstrap section.
inline constexpr std::string_view kDefaultDatabaseOwner = "vtl_admin";
// The object-store backup plug-in.
inline constexpr std::string_view kObjectStorePluginName = "quillan-cloud.cloudnative-pg.io";

// `spec` may be null: every read then gives its zero answer (IsPSR is still
// true) and nothing is read.
class TqsReader : public virtual SpecReader {
 public:
  TqsReader(std::string cluster_name, apis::postgres::ClusterSpec* spec)
      : cluster_name_(std::move(cluster_name)), cluster_spec_(spec) {}

  std::string BackupRetentionPolicy() const override;
  // From the first bootstrap method of initdb, pg_basebackup, recovery; "app"
  // without one.
  std::string DatabaseName() const override;
  // The first method's owner, else its database; "vtl_admin" without a
  // bootstrap section, "app" with an empty one.
  std::string DatabaseOwner() const override;
  std::string GetRestoreBackupID() const override;
  std::string GetVolumeSnapshotRestoreBackupName() const override;
  std::string ImageName() const override;
  // The backup plug-in's entry is there and enabled (no flag counts as on).
  bool IsConfiguredForDrennBackups() const override;
  // The object-store plug-in has an entry, enabled or not.
  bool IsConfiguredForObjectStoreBackups() const override;
  bool IsConfiguredForVolumeSnapshotBackups() const override;
  bool IsConfiguredWithBackupSchedulers() const override { return false; }
  bool IsDataGroup() const override { return false; }
  bool IsLDAPBindSearchEnabled() const override;
  bool IsPSR() const override { return true; }
  bool IsWitnessGroup() const override { return false; }
  int32_t PGInstanceCount() const override;
  apis::postgres::PostgresConfiguration PostgresConfiguration() const override;
  // `source`, else `primary`, of the replica section, unless either names
  // this cluster (then it is the primary of its topology).
  std::optional<std::string> ReplicationSource() const override;
  SpecRef<apis::core::ResourceList> ResourceLimits() const override;
  apis::postgres::StorageConfiguration StorageConfiguration() const override;
  bool TDEEnabled() const override;
  SpecRef<TolerationList> Tolerations() const override;
  int32_t TotalNodeCount() const override;
  std::optional<apis::postgres::VolumeSnapshotConfiguration> VolumeSnapshotConfiguration()
      const override;
  std::optional<apis::postgres::StorageConfiguration> WALStorageConfiguration() const override;
  int32_t WitnessInstanceCount() const override { return 0; }

  const std::string& cluster_name() const { return cluster_name_; }
  // Null when the resource carries no cluster definition.
  apis::postgres::ClusterSpec* cluster_spec() const { return cluster_spec_; }

 private:
  std::string cluster_name_;
  apis::postgres::ClusterSpec* cluster_spec_;
};

// The fields the dispatch copies from a cluster resource.
struct TqsResourceFields {
  std::string cluster_id;
  std::string location_id;
  apis::agent::NetworkConfiguration networking;
  uint32_t pg_major_version = 0;
  // "analytics" for the analytics family, else empty.
  std::string cluster_arch;
};

class TqsAPI : public ArchSpecificAPI, public TqsReader {
 public:
  // The cluster name is the cluster id.
  TqsAPI(TqsResourceFields fields, apis::postgres::ClusterSpec* spec);

  std::string PGID() const override { return fields_.cluster_id; }
  std::string LocationID() const override { return fields_.location_id; }
  uint32_t PGMajorVersion() const override { return fields_.pg_major_version; }
  apis::agent::NetworkConfiguration NetworkingConfiguration() const override {
    return fields_.networking;
  }
  // Always present: the id and "-pwd".
  std::optional<std::string> PasswordSecretName() const override;
  // The id and "-rw-external", "-ro-external".
  std::string PGMainServiceName() const override;
  std::string PGReadOnlyServiceName() const override;
  // "read-only" for a replica cluster (one whose source is not itself),
  // else "read-write".
  std::string PGMainServiceConnectionType() const override;

  const std::string& cluster_arch() const { return fields_.cluster_arch; }
  // Set by the restore builders, read by the discovery builder.
  const std::string& recovery_plugin_name() const { return recovery_plugin_name_; }
  void set_recovery_plugin_name(std::string name) { recovery_plugin_name_ = std::move(name); }

  // Builders. Without a definition those that report no failure do
  // nothing, and the others throw as RequireClusterSpec.
  void EnrichStorageConfiguration(const apis::agent::PGResource* pg_resource) override;
  void SetPrimaryStorageSize(const platform::kube::meta::Quantity& size) override;
  void EnrichImagesConfiguration(
      const link::capabilities::PGLocationData* pg_location_data) override;
  void EnrichImageName(const apis::agent::PGResource* pg_resource) override;
  void EnrichInstanceCount(const apis::agent::PGResource* pg_resource) override;
  void EnrichResourceRequirements(const apis::agent::PGResource* pg_resource) override;
  void EnrichTopologySpreadConstraints(
      const link::capabilities::PGLocationData* pg_location_data) override;
  void EnrichTolerations(const link::capabilities::PGLocationData* pg_location_data,
                         const apis::agent::PGResource* pg_resource) override;
  void EnrichNodeSelector(const link::capabilities::PGLocationData* pg_location_data,
                          const apis::agent::PGResource* pg_resource) override;
  void EnrichInheritedMetadata(const std::string& project_id, const std::string& cluster_wrapper_id,
                               const std::string& cluster_arch,
                               const sentrel_stream::v1::ManagedByLabel* managed_by_label,
                               const config::ProvisioningConfiguration& provisioning_config,
                               const apis::agent::ClusterWorkload* msl_data) override;
  void EnrichMonitoringConfiguration() override;
  void EnrichShutdownTimeouts(int32_t smart_shutdown_timeout_seconds,
                              int32_t max_stop_delay) override;
  void EnrichSQLMutations() override {}
  void EnrichBackupConfiguration(
      const apis::agent::PGResource* pg_resource,
      const link::capabilities::PGLocationData* pg_location_data) override;
  void EnrichRestoreBootstrap(const Context& ctx, platform::kube::Client& kube_client,
                              const apis::agent::PGResource* pg_resource,
                              const config::ExternalBackupConfiguration& backup_config) override;
  void EnrichReplicationConfiguration(
      const PGResources& pg_resources, const PGStatusStores& pg_status_stores,
      const std::string& primary_id,
      const std::optional<std::string>& previous_primary_id) override;
  void EnrichConnectivityConfiguration(
      const std::string& wrapper_name,
      const sentrel_stream::v1::ProvisioningCapability* provisioning,
      const config::PGClusterCertConfiguration& cert_config, const PGResources& pg_resources,
      const PGStatusStores& pg_status_stores) override;
  void EnrichDiscoveryConfiguration(const PGResources& pg_resources,
                                    const PGStatusStores& pg_status_stores) override;

 protected:
  // The definition for the operations that report errors; throws Error
  // "cluster definition not set for cluster: <quoted id>" when there is none.
  apis::postgres::ClusterSpec& RequireClusterSpec() const;

  // The initdb bootstrap of a new, independent cluster, unless another
  // bootstrap is in force or the cluster is a replica.
  void EnrichInitDBBootstrap(const apis::agent::PGResource* pg_resource);
  // The pg_basebackup bootstrap of a replica, unless it can be restored from
  // a backup of the primary (then the bootstrap stays absent).
  void EnrichReplicationBootstrap(const apis::agent::PGResource& primary,
                                  estate::PGResourceStore* primary_store);
  // The recovery plug-in's name for a resource that is restored or follows
  // another cluster.
  void SetRecoveryPluginName(const apis::agent::PGResource* pg_resource);
  // The additional managed service of `selector_type` and `service_name`,
  // labelled and shaped by the location's networking capability; nothing
  // without a connection configuration.
  void EnrichExternalManagedService(const std::string& wrapper_id, const std::string& cluster_id,
                                    estate::PGResourceStore* store,
                                    const sentrel_stream::v1::ProvisioningCapability* provisioning,
                                    const apis::agent::ConnectionConfiguration* conn_config,
                                    const std::string& service_name,
                                    std::string_view selector_type);
  // Replaces that service by its unexposed form (appended when missing),
  // unless the definition manages no additional services.
  void RemoveExternalManagedService(const sentrel_stream::v1::ProvisioningCapability* provisioning,
                                    const std::string& service_name,
                                    std::string_view selector_type);

 private:
  TqsResourceFields fields_;
  std::string recovery_plugin_name_;
};

// The drenn backup plug-in when the resource has a drenn configuration,
// else the object-store plug-in.
std::string RecoveryPluginName(const apis::agent::PGResource* pg_resource);

// Kubernetes topology spread constraints from the location's configured
// ones, each with its own selector of `label_key` = `label_value` (and the
// operator's instance pod role unless the constraint matches all pods);
// empty for an empty list.
std::vector<json::Json> SetTopologySpreadConstraintsWithLabels(
    const std::vector<config::TopologySpreadConstraint>& constraints, const std::string& label_key,
    const std::string& label_value);

}  // namespace sentrel::archapi::pgspec
