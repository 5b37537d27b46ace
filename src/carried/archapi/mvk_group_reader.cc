/*
 * Answers questions about one MVK group by reading its definition through a raw pointer that may
 * be null, and derives the names built from the group id. The readers compute each answer on call,
 * so a change written to the definition shows in the next read. A null pointer or an unset
 * optional section leads to an empty, zero or false answer, while RequireGroupSpec throws. Some
 * answers rest on others: the owner falls back to the database name, and the scheduler check first
 * asks whether the group is a witness group.
 */
#include "carried/archapi/mvk_group_reader.h"

#include <fmt/format.h>

#include "apis/agent/cluster_resource.h"
#include "apis/agent/register.h"
#include "base/error.h"
#include "base/text.h"

namespace sentrel::archapi::pgspec {

namespace postgres = ::sentrel::apis::postgres;

std::string VolumeSnapshotLabel() { return apis::agent::AgentKey("volume-snapshot"); }

std::string MvkGroupReader::BackupRetentionPolicy() const {
  if (group_spec_ == nullptr || !group_spec_->backup) return "";
  return group_spec_->backup->configuration.retention_policy;
}

std::string MvkGroupReader::DatabaseName() const {
  if (group_spec_ == nullptr) return "";
  const std::string& name = group_spec_->mvk.database_name;
  // The default applies only when a definition exists; without one the answer is empty, not "app".
  return !name.empty() ? name : std::string(kDefaultDatabaseName);
}

std::string MvkGroupReader::DatabaseOwner() const {
  if (group_spec_ == nullptr) return "";
  if (!group_spec_->mvk.owner_name.empty()) return group_spec_->mvk.owner_name;
  return DatabaseName();
}

std::string MvkGroupReader::GetRestoreBackupID() const {
  if (group_spec_ == nullptr || !group_spec_->restore) return "";
  const auto& target = group_spec_->restore->recovery_target;
  return target ? target->backup_id : "";
}

std::string MvkGroupReader::GetVolumeSnapshotRestoreBackupName() const {
  if (group_spec_ == nullptr || !group_spec_->restore) return "";
  const auto& snapshots = group_spec_->restore->volume_snapshots;
  if (!snapshots) return "";
  // A selector without the label and a label with an empty value both give "", so callers cannot
  // tell them apart.
  auto it = snapshots->selector.match_labels.find(VolumeSnapshotLabel());
  return it != snapshots->selector.match_labels.end() ? it->second : "";
}

std::string MvkGroupReader::ImageName() const {
  return group_spec_ != nullptr ? group_spec_->image_name : "";
}

bool MvkGroupReader::IsConfiguredForObjectStoreBackups() const {
  return group_spec_ != nullptr && group_spec_->backup &&
         group_spec_->backup->configuration.object_store.has_value();
}

bool MvkGroupReader::IsConfiguredForVolumeSnapshotBackups() const {
  return VolumeSnapshotConfiguration().has_value();
}

bool MvkGroupReader::IsConfiguredWithBackupSchedulers() const {
  // A group with 0 instances and 1 witness answers false even if its backup section lists
  // schedulers. With 0 instances and 0 witnesses it is no witness group, so its schedulers count.
  if (group_spec_ == nullptr || IsWitnessGroup()) return false;
  return group_spec_->backup && !group_spec_->backup->schedulers.empty();
}

bool MvkGroupReader::IsDataGroup() const {
  return group_spec_ != nullptr && group_spec_->instances > 0;
}

bool MvkGroupReader::IsLDAPBindSearchEnabled() const {
  if (group_spec_ == nullptr) return false;
  const auto& ldap = group_spec_->tqs.base.postgresql.ldap;
  return ldap && !ldap->server.empty() && ldap->bind_search_auth.has_value();
}

// Not the opposite of IsDataGroup: with 0 instances and 0 witnesses both are false.
bool MvkGroupReader::IsWitnessGroup() const {
  return group_spec_ != nullptr && group_spec_->instances <= 0 &&
         group_spec_->witness_instances > 0;
}

int32_t MvkGroupReader::PGInstanceCount() const {
  return group_spec_ != nullptr ? group_spec_->instances : 0;
}

postgres::PostgresConfiguration MvkGroupReader::PostgresConfiguration() const {
  return group_spec_ != nullptr ? group_spec_->tqs.base.postgresql
                                : postgres::PostgresConfiguration{};
}

SpecRef<apis::core::ResourceList> MvkGroupReader::ResourceLimits() const {
  if (group_spec_ == nullptr) return {};
  return SpecRef<apis::core::ResourceList>(&group_spec_->tqs.base.resources.limits);
}

postgres::StorageConfiguration MvkGroupReader::StorageConfiguration() const {
  return group_spec_ != nullptr ? group_spec_->tqs.base.storage : postgres::StorageConfiguration{};
}

bool MvkGroupReader::TDEEnabled() const {
  if (group_spec_ == nullptr) return false;
  const auto& quon = group_spec_->tqs.base.postgresql.quon;
  return quon && quon->tde && quon->tde->enabled;
}

SpecRef<TolerationList> MvkGroupReader::Tolerations() const {
  if (group_spec_ == nullptr) return {};
  return SpecRef<TolerationList>(&group_spec_->tqs.base.affinity.tolerations);
}

int32_t MvkGroupReader::TotalNodeCount() const {
  // A wrapped sum can be negative: 2147483647 instances and 1 witness give -2147483648.
  if (group_spec_ == nullptr) return 0;
  // In 64 bits and cut back, so that a sum past the range wraps instead of
  // overflowing.
  return static_cast<int32_t>(static_cast<int64_t>(group_spec_->instances) +
                              group_spec_->witness_instances);
}

std::optional<postgres::VolumeSnapshotConfiguration> MvkGroupReader::VolumeSnapshotConfiguration()
    const {
  if (group_spec_ == nullptr || !group_spec_->backup) return std::nullopt;
  return group_spec_->backup->configuration.volume_snapshot;
}

std::optional<postgres::StorageConfiguration> MvkGroupReader::WALStorageConfiguration() const {
  if (group_spec_ == nullptr) return std::nullopt;
  return group_spec_->tqs.base.wal_storage;
}

int32_t MvkGroupReader::WitnessInstanceCount() const {
  return group_spec_ != nullptr ? group_spec_->witness_instances : 0;
}

// The base is initialised before fields_, so it copies the group id while `fields` is still
// intact; only then is the struct moved from.
MvkGroupAPI::MvkGroupAPI(MvkResourceFields fields, apis::mvk::MVKGroupSpec* spec)
    : MvkGroupReader(fields.group_id, spec), fields_(std::move(fields)) {}

// EnrichDBBootstrap dereferences this result without a check, so it must stay non-empty.
std::optional<std::string> MvkGroupAPI::PasswordSecretName() const {
  return fields_.group_id + std::string(kPasswordSecretSuffix);
}

std::string MvkGroupAPI::PGMainServiceName() const { return fields_.group_id + "-proxy"; }

std::string MvkGroupAPI::PGReadOnlyServiceName() const { return fields_.group_id + "-proxy-r"; }

std::string MvkGroupAPI::PGMainServiceConnectionType() const {
  return std::string(apis::agent::kConnectionReadWrite);
}

// The method is const but the reference is mutable and refers to the definition itself, so writes
// through it change what the readers report.
apis::mvk::MVKGroupSpec& MvkGroupAPI::RequireGroupSpec() const {
  if (group_spec() == nullptr) {
    throw Error(
        fmt::format("groupSpec unset for mvk cluster resource {}", Quote(fields_.group_id)));
  }
  return *group_spec();
}

}  // namespace sentrel::archapi::pgspec
