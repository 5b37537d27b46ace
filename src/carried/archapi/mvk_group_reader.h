// The distributed-group family: `MvkGroupReader` answers the 25 questions
// of SpecReader (and GucSubType) about one MVK group definition;
// `MvkGroupAPI` adds the accessors of the fields the dispatch copied from
// the cluster resource, the names derived from the group id, and the
// builders (mvk_builders.cc: placement and metadata; mvk_backup.cc: backups
// and restore; mvk_postgres.cc: Postgres configuration, bootstrap, role and
// SQL mutations; mvk_connectivity.cc: services, TLS and discovery).
// `OxuGroupAPI` is the always-on variant: a group that creates its parent
// group itself and commits by majority (mvk_postgres.cc, mvk_connectivity.cc).
//
// Group kinds, from `instances` and `witnessInstances`: a data group has
// instances above 0; a witness group has none and witnesses above 0. The
// builders that only set witness groups apart treat every other group as a
// data group.
//
// Without a group definition the builders that report nothing do
// nothing, and the others throw as RequireGroupSpec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/agent/cluster_wrapper.h"
#include "apis/mvk/group.h"
#include "apis/mvk/group_settings.h"
#include "carried/archapi/arch_api.h"

namespace sentrel::archapi::pgspec {

// The GUC catalogue's subtype of MVK groups.
inline constexpr std::string_view kMVKGucSubType = "MVK";

// "<agent domain>/volume-snapshot": the label of the volume snapshot a group
// restores from.
std::string VolumeSnapshotLabel();

// `spec` may be null: every read then gives its zero answer and nothing is
// read.
class MvkGroupReader : public virtual SpecReader {
 public:
  MvkGroupReader(std::string group_name, apis::mvk::MVKGroupSpec* spec)
      : group_name_(std::move(group_name)), group_spec_(spec) {}

  // backup.configuration.retentionPolicy.
  std::string BackupRetentionPolicy() const override;
  // mvk.databaseName, "app" when empty.
  std::string DatabaseName() const override;
  // mvk.ownerName, else mvk.databaseName, else "app".
  std::string DatabaseOwner() const override;
  std::string GetRestoreBackupID() const override;
  // The volume-snapshot label of the restore's snapshot selector.
  std::string GetVolumeSnapshotRestoreBackupName() const override;
  std::string ImageName() const override;
  bool IsConfiguredForDrennBackups() const override { return false; }
  bool IsConfiguredForObjectStoreBackups() const override;
  bool IsConfiguredForVolumeSnapshotBackups() const override;
  // Never for a witness group; else a backup section with schedulers.
  bool IsConfiguredWithBackupSchedulers() const override;
  bool IsDataGroup() const override;
  bool IsLDAPBindSearchEnabled() const override;
  bool IsPSR() const override { return false; }
  bool IsWitnessGroup() const override;
  int32_t PGInstanceCount() const override;
  apis::postgres::PostgresConfiguration PostgresConfiguration() const override;
  std::optional<std::string> ReplicationSource() const override { return std::nullopt; }
  SpecRef<apis::core::ResourceList> ResourceLimits() const override;
  apis::postgres::StorageConfiguration StorageConfiguration() const override;
  bool TDEEnabled() const override;
  SpecRef<TolerationList> Tolerations() const override;
  // Instances plus witnesses.
  int32_t TotalNodeCount() const override;
  std::optional<apis::postgres::VolumeSnapshotConfiguration> VolumeSnapshotConfiguration()
      const override;
  std::optional<apis::postgres::StorageConfiguration> WALStorageConfiguration() const override;
  int32_t WitnessInstanceCount() const override;

  // "MVK".
  std::string GroupGucSubType() const { return std::string(kMVKGucSubType); }

  const std::string& group_name() const { return group_name_; }
  // Null when the resource carries no group definition.
  apis::mvk::MVKGroupSpec* group_spec() const { return group_spec_; }

 private:
  std::string group_name_;
  apis::mvk::MVKGroupSpec* group_spec_;
};

// The fields the dispatch copies from a cluster resource.
struct MvkResourceFields {
  std::string group_id;
  std::string location_id;
  apis::agent::NetworkConfiguration networking;
  uint32_t pg_major_version = 0;
};

class MvkGroupAPI : public ArchSpecificAPI, public MvkGroupReader {
 public:
  // The group name is the group id.
  MvkGroupAPI(MvkResourceFields fields, apis::mvk::MVKGroupSpec* spec);

  std::string GucSubType() const override { return GroupGucSubType(); }
  std::string PGID() const override { return fields_.group_id; }
  std::string LocationID() const override { return fields_.location_id; }
  uint32_t PGMajorVersion() const override { return fields_.pg_major_version; }
  apis::agent::NetworkConfiguration NetworkingConfiguration() const override {
    return fields_.networking;
  }
  // Always present: the id and "-pwd".
  std::optional<std::string> PasswordSecretName() const override;
  // The id and "-proxy", "-proxy-r".
  std::string PGMainServiceName() const override;
  std::string PGReadOnlyServiceName() const override;
  // Always "read-write".
  std::string PGMainServiceConnectionType() const override;

  // Placement, images, counts and metadata (mvk_builders.cc).
  void EnrichStorageConfiguration(const apis::agent::PGResource* pg_resource) override;
  void SetPrimaryStorageSize(const platform::kube::meta::Quantity& size) override;
  void EnrichImagesConfiguration(
      const link::capabilities::PGLocationData* pg_location_data) override;
  void EnrichImageName(const apis::agent::PGResource* pg_resource) override;
  // The resource's instances; one witness for an even count (0 included).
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
  // No effect for MVK groups; never fails.
  void EnrichReplicationConfiguration(const PGResources&, const PGStatusStores&, const std::string&,
                                      const std::optional<std::string>&) override {}
  void EnrichPlugins(const apis::agent::PGResource*) override {}

  // Backups and restore (mvk_backup.cc).
  void EnrichBackupConfiguration(
      const apis::agent::PGResource* pg_resource,
      const link::capabilities::PGLocationData* pg_location_data) override;
  // Throws Error "failed to get existing cluster resource: <cause>",
  // "failed to get backup wrapper for restore: <cause>" or "no backup found
  // for restore request <source cluster id>".
  void EnrichRestoreBootstrap(const Context& ctx, platform::kube::Client& kube_client,
                              const apis::agent::PGResource* pg_resource,
                              const config::ExternalBackupConfiguration& backup_config) override;

  // What runs inside the group's Postgres (mvk_postgres.cc).
  // The GUC catalogue's error is thrown unchanged; the resource's
  // unevaluated GUC parameters hold the analytics settings by then.
  void EnrichPostgresConfiguration(
      const Context& ctx, apis::agent::PGResource* pg_resource, gucs::API& gucs_api,
      const link::capabilities::PGLocationData* pg_location_data,
      const link::capabilities::PGLocationData* upgrade_source_data) override;
  void EnrichDBBootstrap(const apis::agent::PGResource* pg_resource) override;
  void EnrichClusterManagedRole(bool grant_superuser) override;
  // Appends each of the group kind's mutations unless an equal one is there.
  void EnrichSQLMutations() override;

  // Services, TLS and discovery (mvk_connectivity.cc).
  void EnrichConnectivityConfiguration(
      const std::string& wrapper_name,
      const sentrel_stream::v1::ProvisioningCapability* provisioning,
      const config::PGClusterCertConfiguration& cert_config, const PGResources& pg_resources,
      const PGStatusStores& pg_status_stores) override;
  // Throws Error "unexpected architecture <arch>" (nothing written) for a
  // resource of another family.
  void EnrichDiscoveryConfiguration(const PGResources& pg_resources,
                                    const PGStatusStores& pg_status_stores) override;

  // Whether the builders treat the group as a data group: not a witness
  // group.
  bool BuildsDataGroup() const;

 protected:
  // The definition for the operations that report errors; throws Error
  // "groupSpec unset for mvk cluster resource <quoted id>" when there is none.
  apis::mvk::MVKGroupSpec& RequireGroupSpec() const;

 private:
  MvkResourceFields fields_;
};

// The MVK groups' SQL mutations for a data group (five, "writeLeader") or
// a witness group (one, "always").
const apis::mvk::SQLMutations& MVKDataGroupMutations();
const apis::mvk::SQLMutations& MVKWitnessGroupMutations();
// The always-on groups' commit-scope mutation.
const apis::mvk::SQLMutation& OXUCommitScopeMutation();

// The post-initialisation SQL of an MVK group, in order.
const std::vector<std::string>& MVKPostInitSQL();
const std::vector<std::string>& MVKPostInitTemplateSQL();
const std::vector<std::string>& MVKPostInitApplicationSQL();
// The backup tool's record of the external object store: its destination
// and endpoint, and the CA and S3 keys of the secret "backup-credentials".
apis::postgres::ObjectStoreConfiguration GetExternalQuillanObjectStoreConfiguration(
    const config::ExternalBackupConfiguration& backup_config);

// The preload libraries an MVK group starts from.
const std::vector<std::string>& MVKSharedPreloadLibraries();

// The always-on variant ("oxu"): an MvkGroupAPI but for its GUC subtype,
// its discovery and its SQL mutations. Its Postgres configuration still
// asks the catalogue with subtype "MVK".
class OxuGroupAPI final : public MvkGroupAPI {
 public:
  using MvkGroupAPI::MvkGroupAPI;

  std::string GucSubType() const override { return "OXU"; }
  // Parent group "world", created by this group; nothing else changes,
  // and the maps are not read.
  void EnrichDiscoveryConfiguration(const PGResources& pg_resources,
                                    const PGStatusStores& pg_status_stores) override;
  // The MVK mutations, then the commit-scope one, each unless present.
  void EnrichSQLMutations() override;
};

}  // namespace sentrel::archapi::pgspec
