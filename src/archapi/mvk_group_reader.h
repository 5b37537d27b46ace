// The distributed-group family's reads: `MvkGroupReader` answers the 25
// questions of SpecReader (and GucSubType) about one MVK group
// specification; `MvkGroupAPI` adds the accessors of the fields the
// dispatch copied from the cluster resource and the names derived from the
// group id. The builders of the family complete MvkGroupAPI; here it stays
// abstract.
//
// Group kinds, from `instances` and `witnessInstances`: a data group has
// instances above 0; a witness group has none and witnesses above 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apis/agent/cluster_wrapper.h"
#include "apis/mvk/group.h"
#include "archapi/arch_api.h"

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
  // Null when the resource carries no group specification.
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

 protected:
  // The specification for the operations that report errors; throws Error
  // "groupSpec unset for mvk cluster resource <quoted id>" when there is none.
  apis::mvk::MVKGroupSpec& RequireGroupSpec() const;

 private:
  MvkResourceFields fields_;
};

}  // namespace sentrel::archapi::pgspec
