/*
 * Answers questions about a cluster from its spec and derives the names that belong to its id.
 * TqsReader holds a raw pointer to the spec, and its getters accept null by giving an empty, zero,
 * false or unset result. TqsAPI builds on it with the resource's own fields, and supplies the
 * service names and the checked spec access that the connectivity builders start from. Results
 * that are SpecRefs are made from addresses inside the spec, while the others are returned by
 * value.
 */
#include "carried/archapi/tqs_reader.h"

#include <fmt/format.h>

#include "apis/agent/cluster_resource.h"
#include "base/error.h"
#include "base/text.h"
#include "config/domains.h"

namespace sentrel::archapi::pgspec {

namespace postgres = ::sentrel::apis::postgres;

namespace {

// The first bootstrap method in the order initdb, pg_basebackup, recovery:
// its database and owner.
struct TqsBootstrapMethod {
  // Both pointers are set together or both are null, so testing one of them is enough.
  const std::string* database = nullptr;
  const std::string* owner = nullptr;
};

// The pointers refer to strings inside the argument, so the result must not outlive it. An empty
// optional is passed over, but a present method wins even when its strings are empty.
TqsBootstrapMethod FirstTqsBootstrapMethod(const postgres::BootstrapConfiguration& b) {
  if (b.initdb) return {&b.initdb->database, &b.initdb->owner};
  if (b.pg_basebackup) return {&b.pg_basebackup->database, &b.pg_basebackup->owner};
  if (b.recovery) return {&b.recovery->database, &b.recovery->owner};
  return {};
}

}  // namespace

// An empty string can mean no spec, no backup section or a section without a policy; callers can't
// tell these apart.
std::string TqsReader::BackupRetentionPolicy() const {
  if (cluster_spec_ == nullptr || !cluster_spec_->backup) return "";
  return cluster_spec_->backup->retention_policy;
}

// Null spec and missing bootstrap differ: the first gives an empty string, the second the default
// name. A chosen method's database is returned as it stands, even when empty.
std::string TqsReader::DatabaseName() const {
  if (cluster_spec_ == nullptr) return "";
  if (!cluster_spec_->bootstrap) return std::string(kDefaultDatabaseName);
  TqsBootstrapMethod m = FirstTqsBootstrapMethod(*cluster_spec_->bootstrap);
  return m.database != nullptr ? *m.database : std::string(kDefaultDatabaseName);
}

std::string TqsReader::DatabaseOwner() const {
  if (cluster_spec_ == nullptr) return "";
  if (!cluster_spec_->bootstrap) return std::string(kDefaultDatabaseOwner);
  TqsBootstrapMethod m = FirstTqsBootstrapMethod(*cluster_spec_->bootstrap);
  if (m.owner == nullptr) return std::string(kDefaultDatabaseName);
  // An owner left empty falls back to the database name: database "app" with owner "" gives "app".
  // The database pointer is set whenever the owner pointer is.
  return !m.owner->empty() ? *m.owner : *m.database;
}

// Needs bootstrap, recovery and recovery target all present; a gap anywhere in that chain gives an
// empty string.
std::string TqsReader::GetRestoreBackupID() const {
  if (cluster_spec_ == nullptr || !cluster_spec_->bootstrap) return "";
  const auto& recovery = cluster_spec_->bootstrap->recovery;
  if (!recovery || !recovery->recovery_target) return "";
  return recovery->recovery_target->backup_id;
}

std::string TqsReader::GetVolumeSnapshotRestoreBackupName() const {
  if (cluster_spec_ == nullptr || !cluster_spec_->bootstrap) return "";
  const auto& recovery = cluster_spec_->bootstrap->recovery;
  if (!recovery || !recovery->volume_snapshots) return "";
  return recovery->volume_snapshots->storage.name;
}

std::string TqsReader::ImageName() const {
  return cluster_spec_ != nullptr ? cluster_spec_->image_name : "";
}

bool TqsReader::IsConfiguredForDrennBackups() const {
  if (cluster_spec_ == nullptr) return false;
  for (const postgres::PluginConfiguration& p : cluster_spec_->plugins) {
    // An entry that does not say whether it is enabled counts as enabled. A disabled one does not
    // end the search, so a later enabled entry of the same name still counts.
    if (p.name == config::kBackupPluginGroup && p.enabled.value_or(true)) return true;
  }
  return false;
}

bool TqsReader::IsConfiguredForObjectStoreBackups() const {
  if (cluster_spec_ == nullptr) return false;
  for (const postgres::PluginConfiguration& p : cluster_spec_->plugins) {
    if (p.name == kObjectStorePluginName) return true;
  }
  return false;
}

bool TqsReader::IsConfiguredForVolumeSnapshotBackups() const {
  return cluster_spec_ != nullptr && cluster_spec_->backup &&
         cluster_spec_->backup->volume_snapshot.has_value();
}

// Having an LDAP section is not enough: it must also name a server and contain the bind-search
// settings.
bool TqsReader::IsLDAPBindSearchEnabled() const {
  if (cluster_spec_ == nullptr) return false;
  const auto& ldap = cluster_spec_->postgresql.ldap;
  return ldap && !ldap->server.empty() && ldap->bind_search_auth.has_value();
}

int32_t TqsReader::PGInstanceCount() const {
  return cluster_spec_ != nullptr ? static_cast<int32_t>(cluster_spec_->instances) : 0;
}

postgres::PostgresConfiguration TqsReader::PostgresConfiguration() const {
  return cluster_spec_ != nullptr ? cluster_spec_->postgresql : postgres::PostgresConfiguration{};
}

// Yields the cluster this one replicates from, or nothing if it stands on its own.
// EnrichConnectivityConfiguration relies on that to withhold the read-only service.
std::optional<std::string> TqsReader::ReplicationSource() const {
  if (cluster_spec_ == nullptr || !cluster_spec_->replica) return std::nullopt;
  const postgres::ReplicaClusterConfiguration& r = *cluster_spec_->replica;
  // A replica section that names this cluster, as primary or as source, does not make it a
  // replica. For "pg-1", source "pg-0" gives "pg-0", but source "pg-0" with primary "pg-1" gives
  // nothing.
  if (r.primary == cluster_name_ || r.source == cluster_name_) return std::nullopt;
  // Source takes precedence over primary; with both empty there is nothing to follow.
  if (!r.source.empty()) return r.source;
  if (!r.primary.empty()) return r.primary;
  return std::nullopt;
}

SpecRef<apis::core::ResourceList> TqsReader::ResourceLimits() const {
  if (cluster_spec_ == nullptr) return {};
  // Made from the address of the spec's own field, so it must not be used after the spec is gone.
  return SpecRef<apis::core::ResourceList>(&cluster_spec_->resources.limits);
}

postgres::StorageConfiguration TqsReader::StorageConfiguration() const {
  return cluster_spec_ != nullptr ? cluster_spec_->storage : postgres::StorageConfiguration{};
}

bool TqsReader::TDEEnabled() const {
  if (cluster_spec_ == nullptr) return false;
  const auto& quon = cluster_spec_->postgresql.quon;
  return quon && quon->tde && quon->tde->enabled;
}

SpecRef<TolerationList> TqsReader::Tolerations() const {
  if (cluster_spec_ == nullptr) return {};
  return SpecRef<TolerationList>(&cluster_spec_->affinity.tolerations);
}

// Every instance counts as one node.
int32_t TqsReader::TotalNodeCount() const { return PGInstanceCount(); }

std::optional<postgres::VolumeSnapshotConfiguration> TqsReader::VolumeSnapshotConfiguration()
    const {
  if (cluster_spec_ == nullptr || !cluster_spec_->backup) return std::nullopt;
  return cluster_spec_->backup->volume_snapshot;
}

std::optional<postgres::StorageConfiguration> TqsReader::WALStorageConfiguration() const {
  if (cluster_spec_ == nullptr) return std::nullopt;
  return cluster_spec_->wal_storage;
}

// The base class is initialised before the member, so the id is read from the parameter before its
// contents are moved into fields_.
TqsAPI::TqsAPI(TqsResourceFields fields, postgres::ClusterSpec* spec)
    : TqsReader(fields.cluster_id, spec), fields_(std::move(fields)) {}

std::optional<std::string> TqsAPI::PasswordSecretName() const {
  return fields_.cluster_id + std::string(kPasswordSecretSuffix);
}

std::string TqsAPI::PGMainServiceName() const { return fields_.cluster_id + "-rw-external"; }

std::string TqsAPI::PGReadOnlyServiceName() const { return fields_.cluster_id + "-ro-external"; }

// A cluster that follows another one offers its main service as read-only, since a replica takes
// no writes. In every other case it is read-write.
std::string TqsAPI::PGMainServiceConnectionType() const {
  std::optional<std::string> source = ReplicationSource();
  return std::string(source && *source != cluster_name() ? apis::agent::kConnectionReadOnly
                                                         : apis::agent::kConnectionReadWrite);
}

// Turns a missing spec into an error that names the cluster, where a plain dereference would be
// undefined. The enrichment methods call it first; their helpers then dereference the spec without
// a check of their own.
postgres::ClusterSpec& TqsAPI::RequireClusterSpec() const {
  if (cluster_spec() == nullptr) {
    throw Error(fmt::format("cluster spec not set for cluster: {}", Quote(fields_.cluster_id)));
  }
  return *cluster_spec();
}

}  // namespace sentrel::archapi::pgspec
