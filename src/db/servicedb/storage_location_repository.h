// The managed storage locations kept in the service's own database
// (`sentrel.managed_storage_locations`), read by the service-database
// provider.
//
// Every read is one query over the table whose conditions are the
// parameters given: project ids, ids, region ids (each `= ANY`, left out
// when empty) and a creation time strictly after `created_since` (left out
// for the zero time). Rows come in the database's order. Each statement runs
// in a transaction of its own; failures are the database layer's errors.
//
// Thread-safety: the repository keeps only its pool; any task may call it.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "db/pgx.h"
#include "db/value.h"

namespace sentrel::db::servicedb {

struct ManagedStorageLocation {
  std::string id;
  db::Timestamp created_at{};
  std::string project_id;
  std::string cloud_provider_id;
  std::string region_id;
  std::string prefix;
  std::string storage_location_id;
  std::string bucket_name;

  bool operator==(const ManagedStorageLocation&) const = default;
  using M = ManagedStorageLocation;
  static constexpr auto kColumns = std::tuple{
      db::Column{"id", &M::id},
      db::Column{"created_at", &M::created_at},
      db::Column{"project_id", &M::project_id},
      db::Column{"cloud_provider_id", &M::cloud_provider_id},
      db::Column{"region_id", &M::region_id},
      db::Column{"prefix", &M::prefix},
      db::Column{"storage_location_id", &M::storage_location_id},
      db::Column{"bucket_name", &M::bucket_name},
  };
};

class StorageLocationRepository {
 public:
  virtual ~StorageLocationRepository() = default;

  // Deletes the row of `id`; a missing row is no error.
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<ManagedStorageLocation> Get(const Context& ctx) = 0;
  // Fills `out` with the one row of the project and id; throws
  // "no ManagedStorageLocations found" or "multiple ManagedStorageLocations
  // found" otherwise. `out` is cleared on every failure.
  virtual void GetByID(const Context& ctx, const std::string& project_id, const std::string& id,
                       ManagedStorageLocation& out) = 0;
  virtual std::vector<ManagedStorageLocation> GetByProjectID(const Context& ctx,
                                                             const std::string& project_id) = 0;
  virtual std::vector<ManagedStorageLocation> GetByProjectIDAndRegionIDs(
      const Context& ctx, const std::string& project_id,
      const std::vector<std::string>& region_ids) = 0;
  // Rows created strictly after `since` (every row for the zero time).
  virtual std::vector<ManagedStorageLocation> GetCreatedSince(const Context& ctx,
                                                              SystemClock::time_point since) = 0;
  virtual std::vector<ManagedStorageLocation> GetCreatedSinceByProjectID(
      const Context& ctx, const std::vector<std::string>& project_ids,
      SystemClock::time_point since) = 0;
  // Inserts the record (its id and creation time come from the database)
  // and returns the new id; an absent record writes nothing and gives "".
  virtual std::string Save(const Context& ctx, const ManagedStorageLocation* location) = 0;
};

class PgStorageLocationRepository : public StorageLocationRepository {
 public:
  // `pool` (the service database) must outlive the repository.
  explicit PgStorageLocationRepository(db::Pgx& pool) : pool_(pool) {}

  // The table, for whoever needs its name.
  static db::Identifier Identifier() { return {"sentrel", "managed_storage_locations"}; }

  void Delete(const Context& ctx, const std::string& id) override;
  std::vector<ManagedStorageLocation> Get(const Context& ctx) override;
  void GetByID(const Context& ctx, const std::string& project_id, const std::string& id,
               ManagedStorageLocation& out) override;
  std::vector<ManagedStorageLocation> GetByProjectID(const Context& ctx,
                                                     const std::string& project_id) override;
  std::vector<ManagedStorageLocation> GetByProjectIDAndRegionIDs(
      const Context& ctx, const std::string& project_id,
      const std::vector<std::string>& region_ids) override;
  std::vector<ManagedStorageLocation> GetCreatedSince(const Context& ctx,
                                                      SystemClock::time_point since) override;
  std::vector<ManagedStorageLocation> GetCreatedSinceByProjectID(
      const Context& ctx, const std::vector<std::string>& project_ids,
      SystemClock::time_point since) override;
  std::string Save(const Context& ctx, const ManagedStorageLocation* location) override;

  struct FindParameters {
    std::vector<std::string> project_ids;
    std::vector<std::string> ids;
    std::vector<std::string> region_ids;
    SystemClock::time_point created_since{};  // the zero time: no bound
  };

 private:
  std::vector<ManagedStorageLocation> Find(const Context& ctx, const FindParameters& p);

  db::Pgx& pool_;
};

}  // namespace sentrel::db::servicedb
