/*
 * Reads and writes the managed storage location rows. The public reads differ only in the
 * FindParameters they fill: each goes through Find, which builds one SELECT from the filters that
 * are set and turns the rows into records. Delete and Save bypass it and run the fixed statements
 * below. GetByID adds the check that exactly one row came back.
 */
#include "db/servicedb/storage_location_repository.h"

#include "base/error.h"
#include "db/select.h"

namespace sentrel::db::servicedb {
namespace {

constexpr const char* kDeleteStorageLocation =
    "DELETE FROM sentrel.managed_storage_locations WHERE id = $1";
// The placeholders follow the order of the argument list in Save, so a column added here must be
// added there at the same position.
constexpr const char* kInsertStorageLocation =
    "INSERT INTO sentrel.managed_storage_locations (project_id, cloud_provider_id, region_id, "
    "prefix, storage_location_id, bucket_name) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id";

}  // namespace

std::vector<ManagedStorageLocation> PgStorageLocationRepository::Find(const Context& ctx,
                                                                      const FindParameters& p) {
  db::SelectBuilder q;
  q.Columns({"id", "created_at", "project_id", "cloud_provider_id", "region_id", "prefix",
             "storage_location_id", "bucket_name"})
      .From("sentrel.managed_storage_locations");
  // An empty list means no restriction, not "match nothing": GetByProjectIDAndRegionIDs with no
  // region ids returns the project's rows of every region, and GetCreatedSinceByProjectID with no
  // project ids those of every project.
  if (!p.project_ids.empty()) q.Where("project_id = ANY(?)", {p.project_ids});
  // Comparing as text lets an id that is malformed for the column's type match no row instead of
  // failing the query on a cast.
  if (!p.ids.empty()) q.Where("id::text = ANY(?)", {p.ids});
  if (!p.region_ids.empty()) q.Where("region_id = ANY(?)", {p.region_ids});
  if (p.created_since != SystemClock::time_point{}) q.Where("created_at > ?", {p.created_since});
  const db::SelectBuilder::Statement s = q.ToSql();
  return db::WithTx(ctx, pool_, [&](db::Tx& tx) {
    return db::CollectRows<ManagedStorageLocation>(tx.Query(ctx, s.sql, s.args));
  });
}

void PgStorageLocationRepository::Delete(const Context& ctx, const std::string& id) {
  db::WithTx(ctx, pool_, [&](db::Tx& tx) { tx.Exec(ctx, kDeleteStorageLocation, {id}); });
}

std::vector<ManagedStorageLocation> PgStorageLocationRepository::Get(const Context& ctx) {
  return Find(ctx, {});
}

void PgStorageLocationRepository::GetByID(const Context& ctx, const std::string& project_id,
                                          const std::string& id, ManagedStorageLocation& out) {
  // Cleared before the query, so that an error thrown by Find leaves it empty too. project_id and
  // id must therefore not refer to fields of `out`.
  out = {};
  // Even an empty string makes a list of one element, so both conditions stay in the query. An id
  // that belongs to another project finds nothing.
  std::vector<ManagedStorageLocation> rows = Find(ctx, {.project_ids = {project_id}, .ids = {id}});
  if (rows.empty()) throw Error("no ManagedStorageLocations found");
  if (rows.size() > 1) throw Error("multiple ManagedStorageLocations found");
  out = std::move(rows.front());
}

std::vector<ManagedStorageLocation> PgStorageLocationRepository::GetByProjectID(
    const Context& ctx, const std::string& project_id) {
  return Find(ctx, {.project_ids = {project_id}});
}

std::vector<ManagedStorageLocation> PgStorageLocationRepository::GetByProjectIDAndRegionIDs(
    const Context& ctx, const std::string& project_id, const std::vector<std::string>& region_ids) {
  return Find(ctx, {.project_ids = {project_id}, .region_ids = region_ids});
}

std::vector<ManagedStorageLocation> PgStorageLocationRepository::GetCreatedSince(
    const Context& ctx, SystemClock::time_point since) {
  return Find(ctx, {.created_since = since});
}

std::vector<ManagedStorageLocation> PgStorageLocationRepository::GetCreatedSinceByProjectID(
    const Context& ctx, const std::vector<std::string>& project_ids,
    SystemClock::time_point since) {
  return Find(ctx, {.project_ids = project_ids, .created_since = since});
}

std::string PgStorageLocationRepository::Save(const Context& ctx,
                                              const ManagedStorageLocation* location) {
  if (location == nullptr) return "";
  const ManagedStorageLocation& l = *location;
  return db::WithTx(ctx, pool_, [&](db::Tx& tx) {
    std::string id;
    tx.QueryRow(ctx, kInsertStorageLocation,
                {l.project_id, l.cloud_provider_id, l.region_id, l.prefix, l.storage_location_id,
                 l.bucket_name})
        .Scan(id);
    return id;
  });
}

}  // namespace sentrel::db::servicedb
