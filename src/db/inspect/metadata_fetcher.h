// Read-only catalog and statistics queries that describe one PostgreSQL
// database for a migration assessment, turned into the records of the
// assessment model (sentr.model).
//
// `MetadataFetcher` borrows a pool (or any `Querier`): it owns nothing, keeps
// no state between calls, never writes, logs or retries. Each operation runs
// one statement on one pooled connection; lists keep the statement's row
// order, an empty result is an empty list. A failure ends the operation with
// nothing partial returned: most wrap the cause with a fixed phrase ("failed
// to query ...", "failed to scan ... row", "error during ... iteration"), the
// others (`Flavor`, `ForeignServers`, `ForeignTableCounts`,
// `PostgresProceduralLanguage`, `SchemasWithoutFullReplicaIdentity`) let the
// driver's error through unchanged. A cancelled Context surfaces as the
// driver's error of the running statement.
//
// Operations taking `schemas` filter by that list of schema names, bound as
// one text[] parameter; an empty list gives an empty result.
//
// Replication-slot health and the key-risk statuses are not computed in SQL:
// the statements return the facts and `ClassifySlotHealth` / `ClassifyKeyRisk`
// decide, so that the thresholds live in one place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "db/inspect/server_version.h"
#include "db/pgx.h"
#include "sentr/model/migrations.pb.h"

namespace sentrel::db::inspect {

struct UserMapping {
  std::string username;  // "PUBLIC" for the mapping of all users
  std::string server_name;
  bool operator==(const UserMapping&) const = default;
};

// Slot distances above which a logical slot is reported as a risk.
inline constexpr int64_t kSlotDiskRetentionWarningBytes = 50LL * 1024 * 1024 * 1024;
inline constexpr int64_t kSlotReplayLagWarningBytes = 10LL * 1024 * 1024 * 1024;

// The first that applies: inactive, retention above 50 GiB, replay lag above
// 10 GiB, OK.
::sentr::model::PostgresReplicationSlot::ReplicationSlotHealthStatus ClassifySlotHealth(
    bool active, int64_t disk_retention_bytes, int64_t replay_lag_bytes);

// What the catalog says about one ordinary table's keys and storage.
struct KeyRiskFacts {
  std::string schema_name;
  std::string table_name;
  uint64_t total_size_bytes = 0;  // pg_total_relation_size
  bool has_primary_key = false;
  bool has_unique_index = false;  // unique, not primary, not partial
  char replica_identity = 'd';    // relreplident: d, n, f, i
  uint64_t toast_size_bytes = 0;  // the TOAST table's own size; 0 without one
};

// The risk record of a table, or nullopt when it carries none: reported are
// tables whose identity is nothing, or default or full without a primary key,
// and tables with TOAST data.
std::optional<::sentr::model::PostgresDebeziumKeyRisk> ClassifyKeyRisk(const KeyRiskFacts& facts);

class MetadataFetcher {
 public:
  explicit MetadataFetcher(db::Querier& db) : db_(db) {}

  // The flavour of the server banner; UNSPECIFIED only with a thrown error.
  ::sentr::model::PostgresqlAssessmentDBQueryResults::PostgresFlavor Flavor(const Context& ctx);
  // The major version ("16") from server_version; throws "could not extract
  // major version from: <setting>" when no digits lead.
  std::string Version(const Context& ctx);

  std::vector<::sentr::model::PostgresTablespace> Tablespaces(const Context& ctx);
  std::vector<::sentr::model::PostgresForeignServer> ForeignServers(const Context& ctx);
  // Foreign tables grouped by (server, schema) in order of first occurrence.
  std::vector<::sentr::model::PostgresForeignTablesInSchema> ForeignTableCounts(const Context& ctx);
  std::vector<::sentr::model::PostgresProceduralLanguage> PostgresProceduralLanguage(
      const Context& ctx);
  std::vector<::sentr::model::PostgresSchemaWithoutFullReplicaIdentity>
  SchemasWithoutFullReplicaIdentity(const Context& ctx);

  std::vector<::sentr::model::PostgresTablespaceSchemaUsageSummary> TablespaceSchemaUsage(
      const Context& ctx, const std::vector<std::string>& schemas);
  // Reads the server version first: generated columns are reported only from
  // 120000 on.
  std::vector<::sentr::model::PostgresDebeziumUnsupportedType> DebeziumUnsupportedTypes(
      const Context& ctx, const std::vector<std::string>& schemas);
  // The same with the statement of a server of `server_version_num`.
  std::vector<::sentr::model::PostgresDebeziumUnsupportedType> DebeziumUnsupportedTypes(
      const Context& ctx, const std::vector<std::string>& schemas, int server_version_num);
  // One record per reported table, largest total size first.
  std::vector<::sentr::model::PostgresDebeziumKeyRisk> DebeziumKeyRisks(
      const Context& ctx, const std::vector<std::string>& schemas);
  std::vector<::sentr::model::SchemaObjectTypeCount> ObjectTypeCounts(
      const Context& ctx, const std::vector<std::string>& schemas);
  std::vector<::sentr::model::SchemaColumnDataTypeCount> ColumnDataTypeCounts(
      const Context& ctx, const std::vector<std::string>& schemas);

  // The current WAL position (LSN text) and the server's now().
  std::pair<std::string, db::Timestamp> WalPosition(const Context& ctx);
  std::vector<::sentr::model::PostgresReplicationSlot> ReplicationSlots(const Context& ctx);
  std::vector<::sentr::model::PostgresTableMutationMeasurement> TableMutationStats(
      const Context& ctx, const std::vector<std::string>& schemas);

  // Schema name to its foreign tables, each list in name order.
  std::map<std::string, std::vector<std::string>> ForeignTableNames(const Context& ctx);
  std::vector<UserMapping> UserMappings(const Context& ctx);

  // The one value of a single-row statement (execQuery): T is uint32_t,
  // uint64_t, double or std::string. Failures are thrown unchanged.
  template <typename T>
  T ExecQuery(const Context& ctx, std::string_view sql, const db::Args& args = {}) {
    T value{};
    db_.QueryRow(ctx, sql, args).Scan(value);
    return value;
  }

 private:
  db::Querier& db_;
};

}  // namespace sentrel::db::inspect
