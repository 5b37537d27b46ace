/*
 * Reads and writes the estate table, which holds a history: saving appends rows, and a resource's
 * current state is its latest row. SaveAll copies a batch in through one transaction; the reads
 * run fixed statements with bound arguments and collect their rows before the transaction ends.
 * Most resource reads share LatestPerResource, and the rows it is told to keep decide which one
 * counts as latest. Only PatchMigrationStatus changes an existing row.
 */
#include "carried/db/estate/repository.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/errors.h"
#include "kvo-api-sentrel/kvo_api_sentrel.pb.h"
#include "log/log.h"
#include "metrics/default_registry.h"
#include "platform/prom/gauge.h"

namespace sentrel::db::estate {

namespace {

constexpr const char* kEstateColumns =
    "id, ingestion_id, project_id, created_at, type, resource_id, tags, active, metadata";

// The latest row per resource among the rows the WHERE clause keeps, ordered
// by resource and newest first.
std::string LatestPerResource(std::string_view where) {
  // DISTINCT ON keeps the first row of each resource_id, so the ORDER BY must begin with that
  // column and then put the newest first. The WHERE clause runs before the choice: with rows at
  // 10:00 and 11:00 and an end of 10:30, the 10:00 row is the latest. The clause is pasted into
  // the statement, so it must be fixed SQL with parameters for the values.
  return fmt::format(
      "SELECT DISTINCT ON (resource_id) {} FROM sentrel.estate WHERE {} "
      "ORDER BY resource_id, created_at DESC",
      kEstateColumns, where);
}

// The active test stands outside the subquery, so a resource whose latest row is inactive is left
// out instead of falling back to an older active row. Tags must equal the stored array as a whole,
// order included. An empty tag or type list, or a NULL start time, lifts that condition.
const std::string kGetCurrentSQL = fmt::format(
    "SELECT * FROM ({}) latest WHERE active",
    LatestPerResource("(@all_projects::bool OR project_id = ANY(@project_id::text[])) "
                      "AND (cardinality(@tags::text[]) = 0 OR tags = @tags::text[]) "
                      "AND (cardinality(@types::text[]) = 0 OR type = ANY(@types::text[])) "
                      "AND (@start_time::timestamptz IS NULL OR created_at >= @start_time)"));

// Here one shared tag is enough (&&), unlike the exact match in kGetCurrentSQL. Both ends of the
// time window are included.
const std::string kGetSQL = fmt::format(
    "SELECT * FROM ({}) latest WHERE active",
    LatestPerResource("project_id = ANY(@project_id::text[]) "
                      "AND created_at BETWEEN @start_time::timestamptz AND @end_time::timestamptz "
                      "AND (cardinality(@tags::text[]) = 0 OR tags && @tags::text[])"));

const std::string kGetClusterResourcesSQL = LatestPerResource(
    "active AND project_id = $1 "
    "AND metadata->'onPremPostgresqlMetadata'->>'clusterId' = $2 "
    "AND created_at >= $3::timestamptz");

// Does not test active, so the latest row of a component is returned even when it is inactive.
const std::string kGetMVKGroupComponentsSQL = LatestPerResource(
    "project_id = $1 AND type = 'k8s/mvkgroup' "
    "AND metadata->'applianceClusterMetadata'->>'clusterId' = $2 "
    "AND created_at >= $3::timestamptz");

// Latest means the highest id here, not created_at, and neither age nor the active flag is tested.
const std::string kGetEstateSQL = fmt::format(
    "SELECT {} FROM sentrel.estate WHERE project_id = $1 AND resource_id = $2 "
    "ORDER BY id DESC LIMIT 1",
    kEstateColumns);

// Ranks the rows inside the half-open window first and applies the page token outside, so paging
// does not change which row stands for an estate. Token 0 starts at the beginning; page size 0
// becomes LIMIT NULL, which is no limit.
constexpr const char* kGetUsagesSQL =
    "SELECT project_id, estate_id, estate_name, estate_type, csp, architecture, region_id, "
    "cores, nodes, id FROM ("
    "SELECT *, row_number() OVER (PARTITION BY estate_id ORDER BY created_at DESC) AS rn "
    "FROM sentrel.estates_with_cores "
    "WHERE created_at >= $1::timestamptz AND created_at < $2::timestamptz) numbered "
    "WHERE rn = 1 AND ($3::int8 = 0 OR id > $3::int8) ORDER BY id LIMIT NULLIF($4::int8, 0)";

constexpr const char* kIdentifyDatabaseTypeSQL =
    "SELECT type FROM sentrel.estate WHERE project_id = $1 AND resource_id = $2 "
    "ORDER BY id DESC LIMIT 1";

// jsonb_set leaves the document unchanged when the key's object is missing.
constexpr const char* kPatchMigrationStatusSQL =
    "UPDATE sentrel.estate SET metadata = jsonb_set(metadata::jsonb, "
    "ARRAY[$4::text, 'migrationStatus'], to_jsonb($5::text)) "
    "WHERE id = (SELECT max(id) FROM sentrel.estate "
    "WHERE project_id = $1 AND resource_id = $2 AND type = $3)";

// Registered when the program starts; nothing sets it yet, so it reads 0.
const std::shared_ptr<platform::prom::Gauge> kEstateSaveAllTimeGauge = [] {
  auto gauge = std::make_shared<platform::prom::Gauge>(platform::prom::Opts{
      .ns = metrics::kNamespace,
      .subsystem = "ingestion",
      .name = "estate_repo_save_all_time_per_cycle_nanoseconds",
      .help = "time taken to save a batch of estate resources, in nanoseconds",
  });
  metrics::DefaultRegistry().MustRegister({gauge});
  return gauge;
}();

// Cut to microseconds, the resolution of timestamptz.
Timestamp EstateNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Timestamp EstateSince(Timestamp end, Duration tolerance) {
  return end - std::chrono::duration_cast<std::chrono::microseconds>(tolerance);
}

// Gives the names only, which keeps the argument values out of the debug log.
std::string DescribeArgs(const NamedArgs& args) {
  std::vector<std::string> names;
  for (const auto& [name, value] : args) names.push_back(name);
  return fmt::format("{}", fmt::join(names, ","));
}

}  // namespace

// The values must stay in the order of WriteColumns, because COPY matches them by position. id and
// created_at are in neither list and are left to the database.
std::vector<Value> Resource::ToRow() const {
  return {Value(ingestion_id), Value(project_id), Value(type),           Value(resource_id),
          Value(tags),         Value(active),     Value(metadata.Json())};
}

std::vector<std::string> Repository::WriteColumns() {
  return {"ingestion_id", "project_id", "type", "resource_id", "tags", "active", "metadata"};
}

std::vector<Resource> Repository::ReadAll(const Context& ctx, const std::string& sql,
                                          const Args& args) {
  return WithTx(ctx, pool_,
                [&](Tx& tx) { return CollectRows<Resource>(tx.Query(ctx, sql, args)); });
}

std::vector<Resource> Repository::Get(const Context& ctx,
                                      const std::vector<std::string>& project_ids,
                                      const std::vector<std::string>& tags,
                                      std::optional<Timestamp> at,
                                      std::optional<Duration> tolerance) {
  // For an end of 12:00 and a tolerance of five minutes the window is 11:55 to 12:00. Without a
  // tolerance it starts at the clock's epoch.
  Timestamp end = at ? *at : EstateNow();
  Timestamp start = tolerance ? EstateSince(end, *tolerance) : Timestamp{};
  NamedArgs args{
      {"project_id", project_ids}, {"tags", tags}, {"start_time", start}, {"end_time", end}};
  log::Debug().Str("query", kGetSQL).Str("args", DescribeArgs(args)).Msg("get estate query");
  return ReadAll(ctx, kGetSQL, args);
}

std::vector<Resource> Repository::GetClusterResources(const Context& ctx,
                                                      const std::string& project_id,
                                                      const std::string& cluster_id,
                                                      Duration tolerance) {
  return ReadAll(ctx, kGetClusterResourcesSQL,
                 {project_id, cluster_id, EstateSince(EstateNow(), tolerance)});
}

std::vector<Resource> Repository::GetCurrent(const Context& ctx, const ProjectScope& projects,
                                             const std::vector<std::string>& tags,
                                             const std::vector<std::string>& types,
                                             std::optional<Duration> tolerance) {
  // A missing tolerance is bound as NULL, which the statement takes as no lower bound. When
  // projects.all is set, the id list has no effect.
  NamedArgs args{{"all_projects", projects.all},
                 {"project_id", projects.ids},
                 {"tags", tags},
                 {"types", types},
                 {"start_time", tolerance ? Value(EstateSince(EstateNow(), *tolerance)) : Value()}};
  log::Debug()
      .Str("query", kGetCurrentSQL)
      .Str("args", DescribeArgs(args))
      .Msg("get current estate query");
  return ReadAll(ctx, kGetCurrentSQL, args);
}

Resource Repository::GetEstate(const Context& ctx, const std::string& project_id,
                               const std::string& resource_id) {
  log::Debug().Str("query", kGetEstateSQL).Msg("GetEstate query");
  return WithTx(ctx, pool_, [&](Tx& tx) {
    return tx.QueryRow(ctx, kGetEstateSQL, {project_id, resource_id}).ScanRecord<Resource>();
  });
}

std::vector<Resource> Repository::GetMVKGroupComponents(const Context& ctx,
                                                        const std::string& project_id,
                                                        const std::string& cluster_id,
                                                        Duration tolerance) {
  return ReadAll(ctx, kGetMVKGroupComponentsSQL,
                 {project_id, cluster_id, EstateSince(EstateNow(), tolerance)});
}

UsagePage Repository::GetUsages(const Context& ctx, Timestamp start, Timestamp end,
                                int64_t page_size, int64_t page_token) {
  log::Debug().Str("query", kGetUsagesSQL).Msg("get estate usages query");
  return WithTx(ctx, pool_, [&](Tx& tx) {
    UsagePage page;
    Rows rows = tx.Query(ctx, kGetUsagesSQL, {start, end, page_token, page_size});
    while (rows.Next()) {
      // These columns may be NULL and are scanned as optionals, then stored as empty text or 0.
      // The id is scanned directly, so it must not be NULL.
      std::optional<std::string> project_id, estate_id, estate_name, estate_type, csp, architecture,
          region_id;
      std::optional<int32_t> cores, nodes;
      int64_t id = 0;
      rows.Scan(project_id, estate_id, estate_name, estate_type, csp, architecture, region_id,
                cores, nodes, id);
      auto& usage = page.usages.emplace_back();
      usage.set_project_id(project_id.value_or(""));
      usage.set_estate_id(estate_id.value_or(""));
      usage.set_estate_name(estate_name.value_or(""));
      usage.set_estate_type(estate_type.value_or(""));
      usage.set_csp(csp.value_or(""));
      usage.set_architecture(architecture.value_or(""));
      usage.set_region_id(region_id.value_or(""));
      usage.set_cores(cores.value_or(0));
      usage.set_nodes(nodes.value_or(0));
      // Overwritten by each row; as rows come in id order, it ends as the highest id of the page.
      // With ids 41, 45 and 50 and a page size of 2, the token is 45 and the next call starts at
      // 50.
      page.next_page_token = id;
    }
    return page;
  });
}

DatabaseType Repository::IdentifyDatabaseType(const Context& ctx, const std::string& project_id,
                                              const std::string& resource_id) {
  std::string type = WithTx(ctx, pool_, [&](Tx& tx) {
    std::string t;
    tx.QueryRow(ctx, kIdentifyDatabaseTypeSQL, {project_id, resource_id}).Scan(t);
    return t;
  });
  // Looks for a part of the type: onprem/oracle gives Oracle and onprem/postgres-db gives
  // Postgres, while k8s/cluster contains neither word and throws.
  if (type.find("oracle") != std::string::npos) return kDatabaseTypeOracle;
  if (type.find("postgres") != std::string::npos) return kDatabaseTypePostgres;
  throw Error(fmt::format("unknown database type: {}", type));
}

void Repository::PatchMigrationStatus(const Context& ctx, const std::string& project_id,
                                      const std::string& resource_id, const std::string& status,
                                      const DatabaseType& database_type) {
  // Any type other than Oracle is handled as Postgres. The key and the row type must be chosen
  // together, since the key names the metadata object that receives the status in rows of that
  // type.
  bool oracle = database_type == kDatabaseTypeOracle;
  const char* key = oracle ? "onPremOracleMetadata" : "onPremPostgresqlMetadata";
  const char* type = oracle ? "onprem/oracle" : "onprem/postgres-db";
  pool_.Exec(ctx, kPatchMigrationStatusSQL, {project_id, resource_id, type, key, status});
}

void Repository::Save(const Context& ctx, const Resource* resource) {
  if (resource == nullptr) return;
  SaveAll(ctx, {*resource});
}

void Repository::SaveAll(const Context& ctx, const std::vector<Resource>& resources) {
  if (resources.empty()) return;
  // The id list is built only when debug logging is on, which spares large batches the work.
  if (auto event = log::Debug(); event.enabled()) {
    std::vector<std::string> ids;
    for (const auto& r : resources) ids.push_back(r.project_id + "/" + r.resource_id);
    event.Msgf("saving resources: {}", fmt::join(ids, ","));
  }
  const std::vector<std::string> columns = WriteColumns();
  // The whole batch is one COPY in one transaction, so a failure part way, such as metadata that
  // cannot be encoded, saves none of it.
  WithTx(ctx, pool_, [&](Tx& tx) {
    // The position lives inside the transaction body, so each run of the body starts at the first
    // resource.
    size_t next = 0;
    CopyFromFunc source([&](std::vector<Value>& row) {
      // Rows are made one at a time as the copy asks for them; returning false ends it.
      if (next == resources.size()) return false;
      row = resources[next++].ToRow();
      return true;
    });
    tx.CopyFrom(ctx, TableIdentifier(), columns, source);
  });
}

}  // namespace sentrel::db::estate
