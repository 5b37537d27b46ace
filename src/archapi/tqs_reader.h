// The operator-cluster family's reads: `TqsReader` answers the 25 questions
// of SpecReader about one cluster specification of the Postgres operator;
// `TqsAPI` adds the accessors of the fields the dispatch copied from the
// cluster resource (id, location, major version, networking) and the names
// derived from the id. The builders of the family complete TqsAPI; here it
// stays abstract.
//
// A cluster is a replica cluster when ReplicationSource names the cluster
// it follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apis/agent/cluster_wrapper.h"
#include "apis/postgres/cluster_spec.h"
#include "archapi/arch_api.h"

namespace sentrel::archapi::pgspec {

// Database owner when the specification has no bootstrap section.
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
  // Null when the resource carries no cluster specification.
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

 protected:
  // The specification for the operations that report errors; throws Error
  // "cluster spec not set for cluster: <quoted id>" when there is none.
  apis::postgres::ClusterSpec& RequireClusterSpec() const;

 private:
  TqsResourceFields fields_;
  std::string recovery_plugin_name_;
};

}  // namespace sentrel::archapi::pgspec
