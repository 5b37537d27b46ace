// The view of a cluster resource whose architecture has no builders (and the
// reader of live objects that are neither an operator cluster nor an MVK
// group): it refers to no definition, answers every read with a zero
// value (an empty text, false, 0, "unknown" as the connection type, an
// absent name, empty records, and a new empty map or list for the limits
// and tolerations), ignores the enrich operations that report nothing and
// fails the five that report errors, each with its own message. It holds
// no state, so one value serves every caller and thread.
#pragma once

#include "carried/archapi/arch_api.h"

namespace sentrel::archapi::pgspec {

class UnimplementedSpec final : public ArchSpecificAPI {
 public:
  std::string BackupRetentionPolicy() const override { return ""; }
  std::string DatabaseName() const override { return ""; }
  std::string DatabaseOwner() const override { return ""; }
  std::string GetRestoreBackupID() const override { return ""; }
  std::string GetVolumeSnapshotRestoreBackupName() const override { return ""; }
  std::string ImageName() const override { return ""; }
  bool IsConfiguredForDrennBackups() const override { return false; }
  bool IsConfiguredForObjectStoreBackups() const override { return false; }
  bool IsConfiguredForVolumeSnapshotBackups() const override { return false; }
  bool IsConfiguredWithBackupSchedulers() const override { return false; }
  bool IsDataGroup() const override { return false; }
  bool IsLDAPBindSearchEnabled() const override { return false; }
  bool IsPSR() const override { return false; }
  bool IsWitnessGroup() const override { return false; }
  int32_t PGInstanceCount() const override { return 0; }
  apis::postgres::PostgresConfiguration PostgresConfiguration() const override { return {}; }
  std::optional<std::string> ReplicationSource() const override { return std::nullopt; }
  SpecRef<apis::core::ResourceList> ResourceLimits() const override { return {}; }
  apis::postgres::StorageConfiguration StorageConfiguration() const override { return {}; }
  bool TDEEnabled() const override { return false; }
  SpecRef<TolerationList> Tolerations() const override { return {}; }
  int32_t TotalNodeCount() const override { return 0; }
  std::optional<apis::postgres::VolumeSnapshotConfiguration> VolumeSnapshotConfiguration()
      const override {
    return std::nullopt;
  }
  std::optional<apis::postgres::StorageConfiguration> WALStorageConfiguration() const override {
    return std::nullopt;
  }
  int32_t WitnessInstanceCount() const override { return 0; }

  void EnrichBackupConfiguration(const apis::agent::PGResource*,
                                 const link::capabilities::PGLocationData*) override {}
  void EnrichClusterManagedRole(bool) override {}
  // Throws Error "unimplemented definition cannot enrich connectivity configuration".
  void EnrichConnectivityConfiguration(const std::string&,
                                       const sentrel_stream::v1::ProvisioningCapability*,
                                       const config::PGClusterCertConfiguration&,
                                       const PGResources&, const PGStatusStores&) override;
  void EnrichDBBootstrap(const apis::agent::PGResource*) override {}
  // Throws Error "unimplemented definition cannot enrich discovery configuration".
  void EnrichDiscoveryConfiguration(const PGResources&, const PGStatusStores&) override;
  void EnrichImageName(const apis::agent::PGResource*) override {}
  void EnrichImagesConfiguration(const link::capabilities::PGLocationData*) override {}
  void EnrichInheritedMetadata(const std::string&, const std::string&, const std::string&,
                               const sentrel_stream::v1::ManagedByLabel*,
                               const config::ProvisioningConfiguration&,
                               const apis::agent::ClusterWorkload*) override {}
  void EnrichInstanceCount(const apis::agent::PGResource*) override {}
  void EnrichMonitoringConfiguration() override {}
  void EnrichNodeSelector(const link::capabilities::PGLocationData*,
                          const apis::agent::PGResource*) override {}
  void EnrichPlugins(const apis::agent::PGResource*) override {}
  // Throws Error "unimplemented definition cannot enrich postgres configuration".
  void EnrichPostgresConfiguration(const Context&, apis::agent::PGResource*, gucs::API&,
                                   const link::capabilities::PGLocationData*,
                                   const link::capabilities::PGLocationData*) override;
  // Throws Error "unimplemented definition cannot enrich replication configuration".
  void EnrichReplicationConfiguration(const PGResources&, const PGStatusStores&, const std::string&,
                                      const std::optional<std::string>&) override;
  void EnrichResourceRequirements(const apis::agent::PGResource*) override {}
  // Throws Error "unimplemented definition cannot enrich restore bootstrap".
  void EnrichRestoreBootstrap(const Context&, platform::kube::Client&,
                              const apis::agent::PGResource*,
                              const config::ExternalBackupConfiguration&) override;
  void EnrichSQLMutations() override {}
  void EnrichShutdownTimeouts(int32_t, int32_t) override {}
  void EnrichStorageConfiguration(const apis::agent::PGResource*) override {}
  void EnrichTolerations(const link::capabilities::PGLocationData*,
                         const apis::agent::PGResource*) override {}
  void EnrichTopologySpreadConstraints(const link::capabilities::PGLocationData*) override {}
  std::string GucSubType() const override { return ""; }
  std::string LocationID() const override { return ""; }
  apis::agent::NetworkConfiguration NetworkingConfiguration() const override { return {}; }
  std::string PGID() const override { return ""; }
  std::string PGMainServiceConnectionType() const override {
    return std::string(kConnectionUnknown);
  }
  std::string PGMainServiceName() const override { return ""; }
  uint32_t PGMajorVersion() const override { return 0; }
  std::string PGReadOnlyServiceName() const override { return ""; }
  std::optional<std::string> PasswordSecretName() const override { return std::nullopt; }
  // Changes nothing and does not fail.
  void SetPrimaryStorageSize(const platform::kube::meta::Quantity&) override {}
};

}  // namespace sentrel::archapi::pgspec
