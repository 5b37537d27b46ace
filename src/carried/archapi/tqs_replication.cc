// Bootstrap and replication of an operator cluster: the initdb bootstrap of
// a new cluster, the replica section that names the topology's primary
// (with the two-step hand-over of the primary role), and the pg_basebackup
// bootstrap of a replica that cannot be restored from a backup.
#include <fmt/format.h>

#include "base/error.h"
#include "carried/archapi/gucs.h"
#include "carried/archapi/spec_reader_dispatch.h"
#include "carried/archapi/tqs_reader.h"
#include "carried/estate/pg_resource_store.h"

namespace sentrel::archapi::pgspec {

namespace postgres = apis::postgres;

namespace {

// An id without an entry gives null, which the callers take as "nothing known about that cluster
// yet" and not as an error.
estate::PGResourceStore* TqsStoreOf(const PGStatusStores& stores, const std::string& id) {
  auto it = stores.find(id);
  return it != stores.end() ? it->second : nullptr;
}

}  // namespace

// Has to run after the replication and restore builders: it yields to a bootstrap they chose, and
// the section it creates would keep EnrichReplicationConfiguration, which acts only on an absent
// one, from choosing pg_basebackup.
void TqsAPI::EnrichInitDBBootstrap(const apis::agent::PGResource* pg_resource) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  if (!spec->bootstrap) spec->bootstrap.emplace();
  postgres::BootstrapConfiguration& bootstrap = *spec->bootstrap;
  if (bootstrap.recovery || bootstrap.pg_basebackup) return;
  // A replica leaves here with an empty bootstrap section. The answer comes from the replica
  // section, so that must be filled in already.
  if (ReplicationSource()) return;
  // An initdb section already there is replaced whole, so a repeated run starts from the same
  // values.
  postgres::BootstrapInitDB& initdb = bootstrap.initdb.emplace();
  initdb.database = std::string(kDefaultDatabaseOwner);
  initdb.owner = std::string(kDefaultDatabaseOwner);
  initdb.secret = postgres::LocalObjectReference{*PasswordSecretName()};
  gucs::EnrichInitDBParameters(
      initdb, pg_resource != nullptr ? &pg_resource->unevaluated_guc_parameters : nullptr,
      gucs::DefaultInitDBGUCEnrichers());
}

// Builds the section aside and stores it only at the end, so the early return leaves the bootstrap
// absent for EnrichRestoreBootstrap to fill. The caller must have checked that there is a
// definition. Without a store nothing is known of backups, and pg_basebackup is used.
void TqsAPI::EnrichReplicationBootstrap(const apis::agent::PGResource& primary,
                                        estate::PGResourceStore* primary_store) {
  postgres::BootstrapConfiguration bootstrap;
  postgres::BootstrapPgBaseBackup& b = bootstrap.pg_basebackup.emplace();
  b.source = primary.id;
  b.database = std::string(kDefaultDatabaseOwner);
  b.owner = std::string(kDefaultDatabaseOwner);
  b.secret = postgres::LocalObjectReference{*PasswordSecretName()};

  if (primary_store != nullptr) {
    std::vector<postgres::Backup> backups;
    try {
      backups = primary_store->Backups();
    } catch (const Error&) {
      throw Wrap(fmt::format("failed to get backups from primary cluster status store {}",
                             primary_store->PGName()));
    }
    // One backup of the primary's major version is enough, since a physical backup cannot be
    // started by another one. With a primary on 16, backups of 15 and 16 pass, a lone 15 does not.
    bool compatible = false;
    for (const postgres::Backup& backup : backups) {
      if (backup.status.major_version == static_cast<int64_t>(primary.pg_major_version)) {
        compatible = true;
        break;
      }
    }
    std::unique_ptr<SpecReader> reader;
    try {
      // Created even when no backup fits, so a failure here is reported in that case too.
      reader = PGResourceStoreSpecReader(*primary_store);
    } catch (const Error&) {
      throw Wrap(fmt::format("failed to get spec reader from primary cluster status store {}",
                             primary_store->PGName()));
    }
    // A primary that uses volume snapshots counts as restorable only from its own location. In
    // another location the replica streams from it by pg_basebackup, even with a fitting backup.
    if (compatible && (primary_store->LocationID() == LocationID() ||
                       !reader->IsConfiguredForVolumeSnapshotBackups())) {
      // Restored from the primary's backup instead (EnrichRestoreBootstrap).
      return;
    }
  }
  cluster_spec()->bootstrap = std::move(bootstrap);
}

// Works on this cluster alone; a hand-over completes over repeated runs as the statuses of the
// others change. Moving from A to B with C following: A names B first, B and C stay on A, and once
// A's status shows a demotion token B takes the role with it and C follows B.
void TqsAPI::EnrichReplicationConfiguration(const PGResources& pg_resources,
                                            const PGStatusStores& pg_status_stores,
                                            const std::string& primary_id,
                                            const std::optional<std::string>& previous_primary_id) {
  postgres::ClusterSpec& spec = RequireClusterSpec();
  // A topology of one cluster, or one without a primary, needs no replica section, and an old one
  // is removed.
  if (primary_id.empty() || pg_resources.size() < 2) {
    spec.replica.reset();
    return;
  }
  auto primary_it = pg_resources.find(primary_id);
  if (primary_it == pg_resources.end() || !primary_it->second ||
      primary_it->second->id != primary_id) {
    throw Error(fmt::format("configured primary {} not found in resource map", primary_id));
  }
  estate::PGResourceStore* primary_store = TqsStoreOf(pg_status_stores, primary_id);
  // A bootstrap already present is kept, and the primary itself never gets a pg_basebackup of its
  // own.
  if (primary_id != PGID() && !spec.bootstrap) {
    EnrichReplicationBootstrap(*primary_it->second, primary_store);
  }
  if (!spec.replica) spec.replica.emplace();
  postgres::ReplicaClusterConfiguration& replica = *spec.replica;

  // The section still holds the primary named before this run, so a difference means the switch is
  // not yet written here. A new section has an empty primary and differs as well.
  bool hand_over =
      previous_primary_id && !previous_primary_id->empty() && replica.primary != primary_id;
  if (hand_over && (primary_store == nullptr || !primary_store->IsPrimaryPG())) {
    const std::string& previous_id = *previous_primary_id;
    if (pg_resources.find(previous_id) == pg_resources.end()) {
      throw Error(fmt::format("previous primary {} not found in resource map", previous_id));
    }
    // Set before the checks below, so that each early return leaves this cluster on the previous
    // primary with no stale token.
    replica.primary = previous_id;
    replica.source = previous_id;
    replica.promotion_token.clear();
    for (const auto& [id, resource] : pg_resources) {
      if (!resource || resource->id == primary_id) continue;
      estate::PGResourceStore* store = TqsStoreOf(pg_status_stores, id);
      if (store == nullptr) continue;
      std::optional<postgres::ClusterStatus> status = store->TQSStatus();
      // Another cluster still shows a promotion of its own: keep following
      // the previous primary until it is done.
      if (status && !status->last_promotion_token.empty()) return;
    }
    // The previous primary moves first: naming another cluster demotes it, and its demotion token
    // is what the others wait for.
    if (PGID() == previous_id) {
      replica.primary = primary_id;
      replica.source = primary_id;
      return;
    }
    estate::PGResourceStore* previous_store = TqsStoreOf(pg_status_stores, previous_id);
    if (previous_store == nullptr) return;
    std::optional<postgres::ClusterStatus> previous_status = previous_store->TQSStatus();
    if (!previous_status || previous_status->demotion_token.empty()) return;
    replica.primary = primary_id;
    replica.source = primary_id;
    // Only the new primary gets the token; the remaining clusters just change the source they
    // follow.
    if (PGID() == primary_id) replica.promotion_token = previous_status->demotion_token;
    return;
  }
  // Reached without a hand-over, or when the new primary already reports the role. The promotion
  // token stays as it was.
  replica.primary = primary_id;
  replica.source = primary_id;
}

}  // namespace sentrel::archapi::pgspec
