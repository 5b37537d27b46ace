// The managed-service clusters of the platform's application database (the
// provisioning schema), read for the service-database provider.
//
// One query serves both operations: the clusters whose current state took
// effect within the last 60 days and that are not deleted or were deleted
// within the last 32 days, changed (updated, or a new current state) at or
// after `last_update` unless that is the zero time, of the given projects
// unless the list is empty. Clusters without a current state are never
// returned. Every statement runs in a transaction of its own; a failure is
// the database layer's error, with no partial list.
//
// The stored port is text: one that is not a decimal number (empty, missing,
// "x") reads as 0, and its row is returned like the others.
//
// Thread-safety: the repository keeps only its pool; any task may call it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "db/pgx.h"

namespace sentrel::db::servicedb {

struct Cluster {
  std::string org_id;  // never selected
  std::string cluster_id;
  std::string cluster_name;
  std::string project_id;
  std::string region;
  std::string provider;
  std::string instance_id;
  int64_t instance_ram = 0;
  int64_t instance_cpu = 0;
  std::string instance_type;
  std::string pg_version;
  std::string pg_flavor;
  std::string volume_type_id;
  std::string volume_properties_id;
  std::string storage_class;
  std::string storage_size;
  int64_t num_backups = 0;
  bool private_networking = false;
  std::string schedule_backup;
  std::string source_pg_id;
  int64_t replicas = 0;
  std::string db_name;
  int64_t db_port = 0;
  std::string db_service_name;
  std::string db_username;
  std::string backup_retention_period;
  std::string storage_iops;
  std::string storage_throughput;
  int64_t nodes = 0;
  std::string replica_source_pg_id;
  std::string cluster_type;
  std::string image_size;
  std::string mvk_group_id;
  std::string mvk_id;
  std::string mvk_name;
  int64_t status_id = 0;
  std::string status;
  std::string arch_id;

  bool operator==(const Cluster&) const = default;
  using C = Cluster;
  static constexpr auto kColumns = std::tuple{
      db::Column{"org_id", &C::org_id},
      db::Column{"pg_cluster_id", &C::cluster_id},
      db::Column{"pg_cluster_name", &C::cluster_name},
      db::Column{"project_id", &C::project_id},
      db::Column{"region", &C::region},
      db::Column{"provider", &C::provider},
      db::Column{"instance_id", &C::instance_id},
      db::Column{"instance_ram", &C::instance_ram},
      db::Column{"instance_cpu", &C::instance_cpu},
      db::Column{"instance_type", &C::instance_type},
      db::Column{"pg_version", &C::pg_version},
      db::Column{"pg_flavor", &C::pg_flavor},
      db::Column{"volume_type_id", &C::volume_type_id},
      db::Column{"volume_properties_id", &C::volume_properties_id},
      db::Column{"storage_class", &C::storage_class},
      db::Column{"storage_size", &C::storage_size},
      db::Column{"num_backups", &C::num_backups},
      db::Column{"private_networking", &C::private_networking},
      db::Column{"schedule_backup", &C::schedule_backup},
      db::Column{"source_pg_id", &C::source_pg_id},
      db::Column{"replicas", &C::replicas},
      db::Column{"db_name", &C::db_name},
      db::Column{"db_port", &C::db_port},
      db::Column{"db_svc_name", &C::db_service_name},
      db::Column{"db_username", &C::db_username},
      db::Column{"backup_retention_period", &C::backup_retention_period},
      db::Column{"storage_iops", &C::storage_iops},
      db::Column{"storage_throughput", &C::storage_throughput},
      db::Column{"nodes", &C::nodes},
      db::Column{"replica_source_pg_id", &C::replica_source_pg_id},
      db::Column{"cluster_type", &C::cluster_type},
      db::Column{"image_size", &C::image_size},
      db::Column{"mvk_group_id", &C::mvk_group_id},
      db::Column{"mvk_id", &C::mvk_id},
      db::Column{"mvk_name", &C::mvk_name},
      db::Column{"status_id", &C::status_id},
      db::Column{"status", &C::status},
      db::Column{"arch_id", &C::arch_id},
  };
};

class ClustersRepository {
 public:
  virtual ~ClustersRepository() = default;
  // `last_update` of the zero time applies only the lookback windows.
  virtual std::vector<Cluster> FindActiveClusters(const Context& ctx,
                                                  SystemClock::time_point last_update) = 0;
  // The same, restricted to `project_ids` (an empty list restricts nothing).
  virtual std::vector<Cluster> FindActiveClustersByProjectID(
      const Context& ctx, const std::vector<std::string>& project_ids,
      SystemClock::time_point last_update) = 0;
  // No bulk writes: the table belongs to the application.
  std::vector<std::string> WriteColumns() const { return {}; }
};

class PgClustersRepository : public ClustersRepository {
 public:
  // Lookback windows of the state and of deletion.
  static constexpr Duration kStatusLookback = std::chrono::hours(24 * 60);
  static constexpr Duration kDeletedLookback = std::chrono::hours(24 * 32);

  // `pool` (the application database) must outlive the repository.
  explicit PgClustersRepository(db::Pgx& pool, Clock& clock = RealClock())
      : pool_(pool), clock_(clock) {}

  std::vector<Cluster> FindActiveClusters(const Context& ctx,
                                          SystemClock::time_point last_update) override;
  std::vector<Cluster> FindActiveClustersByProjectID(const Context& ctx,
                                                     const std::vector<std::string>& project_ids,
                                                     SystemClock::time_point last_update) override;

 private:
  db::Pgx& pool_;
  Clock& clock_;
};

}  // namespace sentrel::db::servicedb
