/*
 * Reads facts for a migration assessment from a PostgreSQL server's catalogs and returns them as
 * model messages or plain structs. The methods that return lists or maps share one path: a SQL
 * constant goes to ForEachRow, which runs it and calls a lambda per row, and the lambda scans the
 * columns into locals and fills one result entry. Flavor, Version and WalPosition read a single
 * row and bypass that path. ClassifySlotHealth and ClassifyKeyRisk turn scanned facts into
 * statuses without touching the database. Columns are matched to Scan arguments by position, so a
 * SELECT list and its lambda must change together.
 */
#include "db/inspect/metadata_fetcher.h"

#include <fmt/format.h>

#include <exception>

#include "base/error.h"
#include "db/inspect/version.h"

namespace sentrel::db::inspect {

namespace {

using Results = ::sentr::model::PostgresqlAssessmentDBQueryResults;

// The phrases an operation wraps its failures with; empty: unchanged.
struct Phrases {
  // Used when Query itself throws, before a row has been read.
  const char* query = nullptr;
  // Used when the row callback throws, which covers everything the lambda does and not just its
  // Scan.
  const char* scan = nullptr;
  // Used when fetching the next row throws, for example when the connection is lost halfway
  // through the result.
  const char* iteration = nullptr;
};

// Call this from inside a catch block: the bare throw passes on the exception being handled, and
// with none in flight it would end the process through std::terminate.
[[noreturn]] void Rethrow(const char* phrase) {
  if (phrase == nullptr) throw;
  throw Wrap(phrase);
}

// Runs `sql` and hands every row to `on_row`, telling a failed statement, a
// failed conversion and a failure while streaming apart.
template <typename F>
void ForEachRow(const Context& ctx, db::Querier& q, std::string_view sql, const db::Args& args,
                const Phrases& phrases, F&& on_row) {
  // Declared outside the try block because the loop below goes on reading from it after Query has
  // returned.
  db::Rows rows;
  try {
    rows = q.Query(ctx, sql, args);
  } catch (...) {
    Rethrow(phrases.query);
  }
  // The three steps have separate try blocks so that each failure gets its own phrase. An
  // exception leaves the loop at once, and the rows gathered so far go with the calling method's
  // local result, so callers see a full list or an error.
  for (;;) {
    bool more = false;
    try {
      more = rows.Next();
    } catch (...) {
      Rethrow(phrases.iteration);
    }
    if (!more) return;
    try {
      on_row(rows);
    } catch (...) {
      Rethrow(phrases.scan);
    }
  }
}

// The whole list is bound as one array to $1. An empty list matches no schema, since = ANY of an
// empty array is false, so the result is empty rather than unfiltered.
db::Args SchemaArgs(const std::vector<std::string>& schemas) { return {db::Value(schemas)}; }

// There is no ORDER BY, so the order of the tablespaces is up to the server. The built-in
// pg_default and pg_global are included, with an empty location.
constexpr std::string_view kTablespaces = R"sql(
SELECT t.spcname, r.rolname, pg_catalog.pg_tablespace_location(t.oid)
FROM pg_catalog.pg_tablespace t
JOIN pg_catalog.pg_roles r ON r.oid = t.spcowner)sql";

// pg_get_userbyid yields a placeholder text for an owner that no longer exists, so such a server
// keeps its row, where an inner join to the roles would drop it.
constexpr std::string_view kForeignServers = R"sql(
SELECT s.srvname, pg_catalog.pg_get_userbyid(s.srvowner), w.fdwname
FROM pg_catalog.pg_foreign_server s
JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid = s.srvfdw
ORDER BY s.srvname)sql";

// The casts turn the information_schema domain types into plain text. The view shows the foreign
// tables the current user has access to, so the result depends on the role that connects.
constexpr std::string_view kForeignTables = R"sql(
SELECT foreign_server_name::text, foreign_table_schema::text, foreign_table_name::text
FROM information_schema.foreign_tables
ORDER BY 1, 2, 3)sql";

// Sorted by schema and then table, which gives ForeignTableNames its sorted lists without a sort
// of its own.
constexpr std::string_view kForeignTableNames = R"sql(
SELECT foreign_table_schema::text, foreign_table_name::text
FROM information_schema.foreign_tables
ORDER BY 1, 2)sql";

// lanispl leaves out the built-in internal, C and SQL languages. The COALESCE is there because a
// language without a comment has a null description, and the lambda scans into a plain string.
constexpr std::string_view kProceduralLanguages = R"sql(
SELECT l.lanname, pg_catalog.pg_get_userbyid(l.lanowner), l.lanpltrusted,
       COALESCE(pg_catalog.obj_description(l.oid, 'pg_language'), '')
FROM pg_catalog.pg_language l
WHERE l.lanispl)sql";

// Counts ordinary tables that have neither full replica identity nor a primary key or unique
// constraint; a table with either constraint is left out whatever its identity. A unique index
// created without a constraint has no pg_constraint row, so its table still counts. Schemas with
// no such table yield no row.
constexpr std::string_view kSchemasWithoutFullReplicaIdentity = R"sql(
SELECT n.nspname, pg_catalog.pg_get_userbyid(n.nspowner) AS owner, count(*)
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind = 'r'
  AND n.nspname NOT IN ('pg_catalog', 'information_schema')
  AND c.relreplident <> 'f'
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k
                  WHERE k.conrelid = c.oid AND k.contype IN ('p', 'u'))
GROUP BY n.nspname, owner
ORDER BY n.nspname)sql";

// reltablespace is 0 for a relation in the database's default tablespace, so the inner join drops
// those and the result covers relations placed elsewhere explicitly. The WHERE clause and the CASE
// list the same three kinds; a kind added to the first alone would come out as 'Unknown'.
constexpr std::string_view kTablespaceSchemaUsage = R"sql(
SELECT t.spcname, n.nspname,
       CASE c.relkind WHEN 'r' THEN 'Table' WHEN 'i' THEN 'Index'
                      WHEN 'm' THEN 'Materialized View' ELSE 'Unknown' END AS object_type,
       count(*)
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_tablespace t ON t.oid = c.reltablespace
WHERE c.relkind IN ('r', 'i', 'm')
  AND n.nspname = ANY($1::text[])
  AND t.spcname NOT IN ('pg_default', 'pg_global')
GROUP BY t.spcname, n.nspname, object_type
ORDER BY t.spcname, n.nspname, object_type)sql";

// {0}: the generated-column risk (from 120000 on) or nothing; {1}: the
// generated-column fact.
constexpr std::string_view kUnsupportedTypes = R"sql(
WITH cols AS (
  SELECT n.nspname AS schema_name, c.relname AS table_name, a.attname AS column_name,
         a.attnum, pg_catalog.format_type(a.atttypid, a.atttypmod) AS full_type_name,
         t.typcategory = 'A' AS is_array_type, {1} AS is_generated,
         bt.typname AS base_type, e.extname AS base_extension
  FROM pg_catalog.pg_attribute a
  JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
  JOIN pg_catalog.pg_type bt ON bt.oid = CASE WHEN t.typtype = 'd' THEN t.typbasetype
                                              WHEN t.typcategory = 'A' THEN t.typelem
                                              ELSE t.oid END
  LEFT JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_type'::regclass
                                  AND d.objid = bt.oid
                                  AND d.refclassid = 'pg_catalog.pg_extension'::regclass
  LEFT JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid
  WHERE c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped
    AND n.nspname = ANY($1::text[])
)
SELECT schema_name, table_name, column_name, full_type_name,
       CASE {0}
            WHEN base_type = 'oid' THEN 'Potential Large Object (OID) - Content not replicated'
            WHEN base_type IN ('line', 'lseg', 'box', 'path', 'polygon', 'circle')
              THEN 'Native Geometric Type (Unsupported)'
            WHEN base_type IN ('tsvector', 'tsquery') THEN 'Native Full Text Search (Unsupported)'
            WHEN base_type IN ('txid_snapshot', 'pg_snapshot', 'refcursor', 'aclitem')
              THEN 'System/Transaction ID (Unsupported)'
            WHEN base_extension IS NOT NULL AND base_extension NOT IN
                 ('postgis', 'postgis_topology', 'hstore', 'citext', 'ltree', 'vector')
              THEN 'Extension Type: ' || base_extension || ' (Likely Unsupported)'
            WHEN base_type = 'unknown' THEN 'Unknown/Pseudo Type'
            ELSE 'OK' END AS risk_category,
       is_array_type
FROM cols
WHERE is_generated
   OR base_type IN ('oid', 'line', 'lseg', 'box', 'path', 'polygon', 'circle', 'tsvector',
                    'tsquery', 'txid_snapshot', 'pg_snapshot', 'refcursor', 'aclitem', 'unknown')
   OR (base_extension IS NOT NULL AND base_extension NOT IN
       ('postgis', 'postgis_topology', 'hstore', 'citext', 'ltree', 'vector'))
ORDER BY schema_name, table_name, attnum)sql";

// Partial unique indexes are not counted, since they do not cover every row. A table without a
// TOAST table has reltoastrelid 0 and reports size 0; so does one whose TOAST table is still
// empty. The largest tables come first, measured with their indexes and TOAST data.
constexpr std::string_view kKeyRiskFacts = R"sql(
SELECT n.nspname, c.relname, pg_catalog.pg_total_relation_size(c.oid),
       EXISTS (SELECT 1 FROM pg_catalog.pg_index i
               WHERE i.indrelid = c.oid AND i.indisprimary),
       EXISTS (SELECT 1 FROM pg_catalog.pg_index i
               WHERE i.indrelid = c.oid AND i.indisunique AND NOT i.indisprimary
                 AND i.indpred IS NULL),
       c.relreplident::text,
       CASE WHEN c.reltoastrelid = 0 THEN 0
            ELSE pg_catalog.pg_relation_size(c.reltoastrelid) END
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind = 'r' AND n.nspname = ANY($1::text[])
ORDER BY 3 DESC, n.nspname, c.relname)sql";

// The CASE has no ELSE, so a kind added to the WHERE clause needs a branch too: without it
// object_type would be null, and the lambda scans it into a plain string.
constexpr std::string_view kObjectTypeCounts = R"sql(
SELECT n.nspname,
       CASE c.relkind WHEN 'r' THEN 'BASE TABLE' WHEN 'p' THEN 'PARTITIONED TABLE'
                      WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW'
                      WHEN 'f' THEN 'FOREIGN TABLE' WHEN 'S' THEN 'SEQUENCE' END AS object_type,
       count(*)
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S') AND n.nspname = ANY($1::text[])
GROUP BY n.nspname, object_type
ORDER BY n.nspname, object_type)sql";

// data_type is the standard's coarse name: array columns are counted together as ARRAY, and enums
// and extension types as USER-DEFINED. Columns of views are counted along with those of tables.
constexpr std::string_view kColumnDataTypeCounts = R"sql(
SELECT table_schema::text, data_type::text, count(*)
FROM information_schema.columns
WHERE table_schema::text = ANY($1::text[])
GROUP BY 1, 2
ORDER BY 1, 2)sql";

// The server refuses pg_current_wal_lsn during recovery, so this fails on a standby. Within an
// open transaction now() is the time that transaction began.
constexpr std::string_view kWalPosition = "SELECT pg_catalog.pg_current_wal_lsn()::text, now()";

// Column six is the distance from the current WAL position back to what the consumer confirmed,
// column seven the distance to the oldest WAL the slot holds. Both are bytes, and a missing
// position becomes 0. Physical slots are filtered out.
constexpr std::string_view kReplicationSlots = R"sql(
SELECT slot_name, COALESCE(database, ''), slot_type, active, COALESCE(active_pid, 0),
       COALESCE(pg_catalog.pg_wal_lsn_diff(pg_catalog.pg_current_wal_lsn(),
                                           confirmed_flush_lsn), 0)::int8,
       COALESCE(pg_catalog.pg_wal_lsn_diff(pg_catalog.pg_current_wal_lsn(), restart_lsn),
                0)::int8
FROM pg_catalog.pg_replication_slots
WHERE slot_type = 'logical')sql";

// The width is the sum of the columns' average widths, so columns averaging 4, 8 and 20 bytes give
// 32. It is 0 for a table with no statistics yet. Leaving out the inherited rows keeps a parent
// table's columns from being summed twice.
constexpr std::string_view kTableMutationStats = R"sql(
SELECT s.schemaname, s.relname, s.n_tup_ins, s.n_tup_upd, s.n_tup_del,
       COALESCE((SELECT sum(st.avg_width) FROM pg_catalog.pg_stats st
                 WHERE st.schemaname = s.schemaname AND st.tablename = s.relname
                   AND NOT st.inherited), 0)::int8,
       s.n_live_tup
FROM pg_catalog.pg_stat_user_tables s
WHERE s.schemaname = ANY($1::text[])
ORDER BY s.schemaname, s.relname)sql";

// umuser is 0 for a mapping that applies to everybody, which is reported under the name PUBLIC.
constexpr std::string_view kUserMappings = R"sql(
SELECT CASE WHEN umuser = 0 THEN 'PUBLIC' ELSE usename::text END, srvname
FROM pg_catalog.pg_user_mappings
ORDER BY srvname, 1)sql";

}  // namespace

::sentr::model::PostgresReplicationSlot::ReplicationSlotHealthStatus ClassifySlotHealth(
    bool active, int64_t disk_retention_bytes, int64_t replay_lag_bytes) {
  using Slot = ::sentr::model::PostgresReplicationSlot;
  // The first match wins, so the order of these tests is the order of severity. An inactive slot
  // is critical even with no WAL retained, because nothing is consuming it.
  if (!active) return Slot::CRITICAL_SLOT_INACTIVE;
  // The comparison is strict, so a slot exactly at the limit passes. With both limits exceeded,
  // disk retention is reported and the lag is not.
  if (disk_retention_bytes > kSlotDiskRetentionWarningBytes) {
    return Slot::WARNING_HIGH_DISK_RETENTION;
  }
  if (replay_lag_bytes > kSlotReplayLagWarningBytes) return Slot::WARNING_HIGH_REPLAY_LAG;
  return Slot::OK;
}

std::optional<::sentr::model::PostgresDebeziumKeyRisk> ClassifyKeyRisk(const KeyRiskFacts& f) {
  using Risk = ::sentr::model::PostgresDebeziumKeyRisk;
  const char id = f.replica_identity;
  const bool toasted = f.toast_size_bytes > 0;
  // Full identity without a primary key is listed as well, although its migration status below is
  // OK.
  const bool keyless_identity = (id == 'd' || id == 'f') && !f.has_primary_key;
  // A table goes unreported when it has no TOAST data and either a primary key with default or
  // full identity, or an index identity.
  if (!keyless_identity && id != 'n' && !toasted) return std::nullopt;

  Risk risk;
  risk.set_schema_name(f.schema_name);
  risk.set_table_name(f.table_name);
  risk.set_total_size_bytes(f.total_size_bytes);
  // The primary key takes precedence: a table with both kinds of key is HAS_PK.
  risk.set_key_availability(f.has_primary_key    ? Risk::HAS_PK
                            : f.has_unique_index ? Risk::HAS_UNIQUE_INDEX
                                                 : Risk::NO_KEY);
  switch (id) {
    case 'd':
      risk.set_replica_identity(Risk::REPLICA_IDENTITY_DEFAULT);
      break;
    case 'n':
      risk.set_replica_identity(Risk::REPLICA_IDENTITY_NOTHING);
      break;
    case 'f':
      risk.set_replica_identity(Risk::REPLICA_IDENTITY_FULL);
      break;
    case 'i':
      risk.set_replica_identity(Risk::REPLICA_IDENTITY_INDEX);
      break;
    default:
      // This also takes the '\0' that DebeziumKeyRisks stores when the identity text is empty.
      risk.set_replica_identity(Risk::REPLICA_IDENTITY_UNSPECIFIED);
      break;
  }
  const bool full_or_index = id == 'f' || id == 'i';
  // Full or index identity is enough without a key; default identity needs the primary key. For
  // example, 'd' with a primary key and 8192 bytes of TOAST data is listed because of the TOAST
  // data, and gets MIGRATION_STATUS_OK with TOAST_STATUS_ACTIVE.
  if ((f.has_primary_key && (id == 'd' || full_or_index)) || full_or_index) {
    risk.set_migration_status(Risk::MIGRATION_STATUS_OK);
  } else if (f.has_unique_index && id == 'd') {
    // Default identity uses the primary key, so a unique index alone does not identify the changed
    // rows.
    risk.set_migration_status(Risk::MIGRATION_STATUS_UNIQUE_INDEX_IGNORED);
  } else if (!full_or_index) {
    // Reached by 'd' without either key and by 'n' whatever keys the table has, since identity 'n'
    // records no old row values.
    risk.set_migration_status(Risk::MIGRATION_STATUS_NO_KEY_NO_IDENTITY);
  } else {
    risk.set_migration_status(Risk::MIGRATION_STATUS_REVIEW);
  }
  risk.set_toast_status(toasted ? Risk::TOAST_STATUS_ACTIVE : Risk::TOAST_STATUS_OK);
  return risk;
}

Results::PostgresFlavor MetadataFetcher::Flavor(const Context& ctx) {
  // The qualified name is needed because this method hides the namespace's function of the same
  // name. The queried string is a temporary that ends with this statement, so the view must not
  // point into it.
  std::string_view flavor = db::inspect::Flavor(ExecQuery<std::string>(ctx, "SELECT version()"));
  if (flavor == kFlavorQuon) return Results::QUON;
  if (flavor == kFlavorKorrin) return Results::POSTGRES_KORRIN;
  // A flavor other than the two named ones counts as plain PostgreSQL.
  return Results::POSTGRES;
}

std::string MetadataFetcher::Version(const Context& ctx) {
  std::string setting = ExecQuery<std::string>(ctx, "SHOW server_version");
  // Counts the leading digits, so "16.2" gives "16", "17beta1" gives "17" and "9.6.24" gives "9".
  size_t n = 0;
  while (n < setting.size() && setting[n] >= '0' && setting[n] <= '9') ++n;
  // An empty setting, or one that starts with something other than a digit, ends here.
  if (n == 0) throw Error(fmt::format("could not extract major version from: {}", setting));
  return setting.substr(0, n);
}

std::vector<::sentr::model::PostgresTablespace> MetadataFetcher::Tablespaces(const Context& ctx) {
  std::vector<::sentr::model::PostgresTablespace> out;
  ForEachRow(ctx, db_, kTablespaces, {},
             {"failed to query for tablespaces", "failed to scan tablespace row",
              "error during tablespace row iteration"},
             [&](db::Rows& rows) {
               std::string name, owner;
               // Optional, so that a null location leaves the message field unset while an empty
               // one is still set.
               std::optional<std::string> location;
               rows.Scan(name, owner, location);
               auto& t = out.emplace_back();
               t.set_name(name);
               t.set_owner(owner);
               if (location) t.set_location(*location);
             });
  return out;
}

std::vector<::sentr::model::PostgresForeignServer> MetadataFetcher::ForeignServers(
    const Context& ctx) {
  std::vector<::sentr::model::PostgresForeignServer> out;
  // The first empty braces mean no parameters, the second no phrases, so failures pass through
  // with their original message.
  ForEachRow(ctx, db_, kForeignServers, {}, {}, [&](db::Rows& rows) {
    std::string name, owner, wrapper;
    rows.Scan(name, owner, wrapper);
    auto& s = out.emplace_back();
    s.set_name(name);
    s.set_owner_name(owner);
    s.set_foreign_data_wrapper_name(wrapper);
  });
  return out;
}

std::vector<::sentr::model::PostgresForeignTablesInSchema> MetadataFetcher::ForeignTableCounts(
    const Context& ctx) {
  std::vector<::sentr::model::PostgresForeignTablesInSchema> out;
  // Holds positions rather than pointers, because a growing `out` may move its elements.
  std::map<std::pair<std::string, std::string>, size_t> index;  // key -> position in out
  ForEachRow(ctx, db_, kForeignTables, {}, {}, [&](db::Rows& rows) {
    std::string server, schema, table;
    rows.Scan(server, schema, table);
    // out.size() is the position the new group is about to take; for a known key it is ignored.
    // Rows (s1, a, t1), (s1, a, t2), (s1, b, t3) map to positions 0, 0 and 1, giving two groups
    // with counts 2 and 1.
    auto [it, fresh] = index.try_emplace({server, schema}, out.size());
    if (fresh) {
      auto& group = out.emplace_back();
      group.set_foreign_server_name(server);
      group.set_schema_name(schema);
    }
    auto& group = out[it->second];
    group.add_foreign_table_names(table);
    // Taken from the list after each addition, so the count and the names agree.
    group.set_foreign_tables_count(static_cast<uint32_t>(group.foreign_table_names_size()));
  });
  return out;
}

std::vector<::sentr::model::PostgresProceduralLanguage> MetadataFetcher::PostgresProceduralLanguage(
    const Context& ctx) {
  std::vector<::sentr::model::PostgresProceduralLanguage> out;
  ForEachRow(ctx, db_, kProceduralLanguages, {}, {}, [&](db::Rows& rows) {
    std::string name, owner, description;
    bool trusted = false;
    rows.Scan(name, owner, trusted, description);
    auto& l = out.emplace_back();
    l.set_name(name);
    l.set_owner(owner);
    l.set_description(description);
    l.set_is_trusted(trusted);
  });
  return out;
}

std::vector<::sentr::model::PostgresSchemaWithoutFullReplicaIdentity>
MetadataFetcher::SchemasWithoutFullReplicaIdentity(const Context& ctx) {
  std::vector<::sentr::model::PostgresSchemaWithoutFullReplicaIdentity> out;
  ForEachRow(ctx, db_, kSchemasWithoutFullReplicaIdentity, {}, {}, [&](db::Rows& rows) {
    std::string schema, owner;
    uint64_t count = 0;
    rows.Scan(schema, owner, count);
    auto& s = out.emplace_back();
    s.set_schema_name(schema);
    s.set_schema_owner(owner);
    s.set_tables_count(count);
  });
  return out;
}

std::vector<::sentr::model::PostgresTablespaceSchemaUsageSummary>
MetadataFetcher::TablespaceSchemaUsage(const Context& ctx,
                                       const std::vector<std::string>& schemas) {
  std::vector<::sentr::model::PostgresTablespaceSchemaUsageSummary> out;
  ForEachRow(
      ctx, db_, kTablespaceSchemaUsage, SchemaArgs(schemas),
      {"failed to query tablespace schema usage", "failed to scan tablespace schema usage row",
       "error during tablespace schema usage iteration"},
      [&](db::Rows& rows) {
        std::string tablespace, schema, kind;
        uint32_t count = 0;
        rows.Scan(tablespace, schema, kind, count);
        auto& u = out.emplace_back();
        u.set_tablespace_name(tablespace);
        u.set_schema_name(schema);
        u.set_object_type(kind);
        u.set_objects_count(count);
      });
  return out;
}

std::vector<::sentr::model::PostgresDebeziumUnsupportedType>
MetadataFetcher::DebeziumUnsupportedTypes(const Context& ctx,
                                          const std::vector<std::string>& schemas) {
  // Costs one more query. A failure of this lookup does not get the phrases of the overload below;
  // a caller that already knows the version can use that overload directly.
  return DebeziumUnsupportedTypes(ctx, schemas, FetchServerVersionNum(ctx, db_));
}

std::vector<::sentr::model::PostgresDebeziumUnsupportedType>
MetadataFetcher::DebeziumUnsupportedTypes(const Context& ctx,
                                          const std::vector<std::string>& schemas,
                                          int server_version_num) {
  // pg_attribute has attgenerated from version 12 on; naming it on an older server would make the
  // whole statement fail, so the text is built without it there.
  const bool generated = server_version_num >= 120000;
  // fmt reads braces as fields, so a literal brace added to the SQL must be doubled. The
  // generated-column branch goes first in the CASE, so a generated tsvector column is reported as
  // generated and not as full text search. The type and extension lists appear in both the CASE
  // and the WHERE clause and must be kept in step.
  const std::string sql = fmt::format(
      kUnsupportedTypes,
      generated ? "WHEN is_generated THEN 'Generated Column (Value not replicated)'" : "",
      generated ? "a.attgenerated <> ''" : "false");
  std::vector<::sentr::model::PostgresDebeziumUnsupportedType> out;
  ForEachRow(
      ctx, db_, sql, SchemaArgs(schemas),
      {"failed to query debezium unsupported types", "failed to scan debezium unsupported type row",
       "error during debezium unsupported types iteration"},
      [&](db::Rows& rows) {
        // The category is worked out from the element type of an array, so a polygon[] column is
        // reported as a geometric type with is_array set.
        std::string schema, table, column, type, category;
        bool is_array = false;
        rows.Scan(schema, table, column, type, category, is_array);
        auto& u = out.emplace_back();
        u.set_schema_name(schema);
        u.set_table_name(table);
        u.set_column_name(column);
        u.set_full_type_name(type);
        u.set_risk_category(category);
        u.set_is_array_type(is_array);
      });
  return out;
}

std::vector<::sentr::model::PostgresDebeziumKeyRisk> MetadataFetcher::DebeziumKeyRisks(
    const Context& ctx, const std::vector<std::string>& schemas) {
  std::vector<::sentr::model::PostgresDebeziumKeyRisk> out;
  ForEachRow(ctx, db_, kKeyRiskFacts, SchemaArgs(schemas),
             {"failed to query debezium key risks", "failed to scan debezium key risk row",
              "error during debezium key risks iteration"},
             [&](db::Rows& rows) {
               KeyRiskFacts f;
               std::string identity;
               rows.Scan(f.schema_name, f.table_name, f.total_size_bytes, f.has_primary_key,
                         f.has_unique_index, identity, f.toast_size_bytes);
               // The identity arrives as a one-letter text; the test keeps an empty one from being
               // indexed.
               f.replica_identity = identity.empty() ? '\0' : identity[0];
               // Tables without a risk give nullopt and are dropped, so the result may be shorter
               // than the row set. It keeps the query's order, largest table first.
               if (auto risk = ClassifyKeyRisk(f)) out.push_back(std::move(*risk));
             });
  return out;
}

std::vector<::sentr::model::SchemaObjectTypeCount> MetadataFetcher::ObjectTypeCounts(
    const Context& ctx, const std::vector<std::string>& schemas) {
  std::vector<::sentr::model::SchemaObjectTypeCount> out;
  ForEachRow(ctx, db_, kObjectTypeCounts, SchemaArgs(schemas),
             {"failed to query object type counts", "failed to scan object type count row",
              "error during object type counts iteration"},
             [&](db::Rows& rows) {
               // A schema with no objects of a kind has no row for it, so a missing entry means
               // zero.
               std::string schema, kind;
               uint64_t count = 0;
               rows.Scan(schema, kind, count);
               auto& c = out.emplace_back();
               c.set_schema(schema);
               c.set_object_type(kind);
               c.set_count(count);
             });
  return out;
}

std::vector<::sentr::model::SchemaColumnDataTypeCount> MetadataFetcher::ColumnDataTypeCounts(
    const Context& ctx, const std::vector<std::string>& schemas) {
  std::vector<::sentr::model::SchemaColumnDataTypeCount> out;
  ForEachRow(
      ctx, db_, kColumnDataTypeCounts, SchemaArgs(schemas),
      {"failed to query column data type counts", "failed to scan column data type count row",
       "error during column data type counts iteration"},
      [&](db::Rows& rows) {
        std::string schema, type;
        uint64_t count = 0;
        rows.Scan(schema, type, count);
        auto& c = out.emplace_back();
        c.set_schema(schema);
        c.set_data_type(type);
        c.set_count(count);
      });
  return out;
}

std::pair<std::string, db::Timestamp> MetadataFetcher::WalPosition(const Context& ctx) {
  try {
    std::pair<std::string, db::Timestamp> out;
    // The query and the scan share one try block, so both kinds of failure carry the same phrase.
    db_.QueryRow(ctx, kWalPosition).Scan(out.first, out.second);
    return out;
  } catch (...) {
    throw Wrap("failed to query WAL position");
  }
}

std::vector<::sentr::model::PostgresReplicationSlot> MetadataFetcher::ReplicationSlots(
    const Context& ctx) {
  std::vector<::sentr::model::PostgresReplicationSlot> out;
  ForEachRow(ctx, db_, kReplicationSlots, {},
             {"failed to query replication slots", "failed to scan replication slot row",
              "error during replication slots iteration"},
             [&](db::Rows& rows) {
               std::string name, database, type;
               bool active = false;
               int64_t pid = 0, replay_lag = 0, retention = 0;
               // Lag comes before retention here, as in the SELECT. Both are int64_t, so swapping
               // them would compile and quietly exchange the two figures.
               rows.Scan(name, database, type, active, pid, replay_lag, retention);
               auto& s = out.emplace_back();
               s.set_slot_name(name);
               s.set_database(database);
               s.set_slot_type(type);
               s.set_active(active);
               // 0 when no process is using the slot, from the COALESCE in the query.
               s.set_active_pid(static_cast<uint32_t>(pid));
               s.set_replay_lag_bytes(replay_lag);
               s.set_disk_retention_bytes(retention);
               // The classifier takes retention before lag, the reverse of the scan order above.
               s.set_health_status(ClassifySlotHealth(active, retention, replay_lag));
             });
  return out;
}

std::vector<::sentr::model::PostgresTableMutationMeasurement> MetadataFetcher::TableMutationStats(
    const Context& ctx, const std::vector<std::string>& schemas) {
  std::vector<::sentr::model::PostgresTableMutationMeasurement> out;
  ForEachRow(ctx, db_, kTableMutationStats, SchemaArgs(schemas),
             {"failed to query table mutation stats", "failed to scan table mutation stats row",
              "error during table mutation stats iteration"},
             [&](db::Rows& rows) {
               std::string schema, table;
               // The first three are running totals since the statistics were last reset, so a
               // rate takes two measurements and their difference. The live row count is the
               // server's estimate.
               int64_t ins = 0, upd = 0, del = 0, width = 0, live = 0;
               rows.Scan(schema, table, ins, upd, del, width, live);
               auto& m = out.emplace_back();
               m.set_schema_name(schema);
               m.set_table_name(table);
               m.set_tuples_inserted(ins);
               m.set_tuples_updated(upd);
               m.set_tuples_deleted(del);
               m.set_total_column_avg_width_bytes(width);
               m.set_estimated_live_tuples(live);
             });
  return out;
}

std::map<std::string, std::vector<std::string>> MetadataFetcher::ForeignTableNames(
    const Context& ctx) {
  std::map<std::string, std::vector<std::string>> out;
  ForEachRow(ctx, db_, kForeignTableNames, {},
             {"failed to query foreign tables", "failed to scan foreign table row",
              "error iterating foreign table rows"},
             [&](db::Rows& rows) {
               std::string schema, table;
               rows.Scan(schema, table);
               // The first row of a schema creates its list, so a schema without foreign tables
               // has no key in the map.
               out[schema].push_back(std::move(table));
             });
  return out;
}

std::vector<UserMapping> MetadataFetcher::UserMappings(const Context& ctx) {
  std::vector<UserMapping> out;
  ForEachRow(ctx, db_, kUserMappings, {},
             {"failed to query user mappings", "failed to scan user mapping row",
              "error iterating user mapping rows"},
             [&](db::Rows& rows) {
               // One entry per pair of user and server, so a user mapped on two servers appears
               // twice.
               UserMapping m;
               rows.Scan(m.username, m.server_name);
               out.push_back(std::move(m));
             });
  return out;
}

}  // namespace sentrel::db::inspect
