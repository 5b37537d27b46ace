/*
 * Reads the tables, columns, partitions, constraints and indexes of a PostgreSQL database from its
 * system catalogs and builds one TableSchema record per table. CollectDatabase runs the queries in
 * a single read-only transaction. The column query comes first and is the only one that creates
 * records, keyed by schema and table; rows of the later queries add to an existing record or are
 * dropped. When frov is found, its functions add tiering, storage and sync details and supply the
 * catalogs, whose Hash and Proto both work from the options text prepared during collection.
 * QueriesFor fits the SQL to the server version.
 */
#include "schema/tables/collect.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/error.h"
#include "base/html_safe_json.h"
#include "base/json_parse.h"
#include "log/log.h"
#include "schema/table_schema.h"

namespace sentrel::schema::tables {
namespace {

namespace v1 = ::sentrel_stream::v1;
using schema::TableSchema;

// Pasted as it stands into NOT IN (...), so the list carries its own quotes and commas.
constexpr const char* kSystemSchemas =
    "'pg_catalog', 'information_schema', 'pg_toast', 'pg_internal', 'sys', 'omra', 'trusk', "
    "'frov', 'mnex', 'vtl_internals'";
// The partition listing still shows partitions in the extensions' schemas.
constexpr const char* kPartitionSystemSchemas =
    "'pg_catalog', 'information_schema', 'pg_toast', 'pg_internal', 'sys', 'omra', "
    "'vtl_internals'";
// The backslashes make the underscores literal; a bare underscore in LIKE matches any character.
// The condition uses the alias c, so a query that includes it must give pg_class that name.
constexpr const char* kNotStatementsView =
    R"(NOT (c.relkind = 'v' AND c.relname LIKE 'pg\_stat\_statements%'))";

// One row per live column. A column counts as nullable only if neither the column nor its domain
// forbids nulls. Built-in types are printed with their modifier, and a domain over a built-in type
// is shown as that base type: a domain over varchar(20) gives "character varying(20)". Enums give
// "enum", and other types outside pg_catalog give "user_defined". Scan reads by position, so the
// select list and the Scan arguments in CollectDatabase must change together; the same holds for
// the other queries.
constexpr const char* kColumns = R"sql(
SELECT n.nspname AS schema_name, c.relname AS table_name, c.relkind::text AS table_type,
       am.amname AS table_access_method, a.attname AS column_name,
       CASE WHEN {generated} THEN NULL
            ELSE pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) END AS column_default_value,
       NOT (a.attnotnull OR (t.typtype = 'd' AND t.typnotnull)) AS column_nullable,
       CASE WHEN t.typtype = 'e' THEN 'enum'
            WHEN t.typtype = 'd' AND bn.nspname = 'pg_catalog'
              THEN pg_catalog.format_type(t.typbasetype, t.typtypmod)
            WHEN t.typtype <> 'd' AND tn.nspname = 'pg_catalog'
              THEN pg_catalog.format_type(a.atttypid, a.atttypmod)
            ELSE 'user_defined' END AS column_type,
       pg_catalog.obj_description(c.oid, 'pg_class') AS table_description,
       pg_catalog.col_description(c.oid, a.attnum) AS column_description
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid
LEFT JOIN pg_catalog.pg_am am ON am.oid = c.relam
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
JOIN pg_catalog.pg_namespace tn ON tn.oid = t.typnamespace
LEFT JOIN pg_catalog.pg_type bt ON t.typtype = 'd' AND bt.oid = t.typbasetype
LEFT JOIN pg_catalog.pg_namespace bn ON bn.oid = bt.typnamespace
LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum
WHERE c.relkind IN ('r', 'v', 'f', 'p') AND n.nspname NOT IN ({system}) AND {not_pgss}
  AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY n.nspname, c.relname, a.attname)sql";

// One row per partition that is an ordinary table; a partition that is itself partitioned appears
// only as a parent. WITH ORDINALITY keeps the columns in key order. An expression in the key has
// attribute number 0 and joins to no column, so RANGE (b, lower(a)) lists only b, while
// partition_key still shows the whole key.
constexpr const char* kPartitions = R"sql(
SELECT pn.nspname AS parent_schema, p.relname AS parent_table,
       ARRAY(SELECT a.attname FROM unnest(pt.partattrs::int2[]) WITH ORDINALITY k(attnum, ord)
             JOIN pg_catalog.pg_attribute a ON a.attrelid = p.oid AND a.attnum = k.attnum
             ORDER BY k.ord)::text[] AS partition_columns,
       cn.nspname AS partition_schema, c.relname AS partition_name,
       pg_catalog.pg_get_expr(c.relpartbound, c.oid) AS partition_expression,
       pg_catalog.pg_get_partkeydef(p.oid) AS partition_key
FROM pg_catalog.pg_inherits i
JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid
JOIN pg_catalog.pg_namespace cn ON cn.oid = c.relnamespace
JOIN pg_catalog.pg_class p ON p.oid = i.inhparent
JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace
JOIN pg_catalog.pg_partitioned_table pt ON pt.partrelid = p.oid
WHERE c.relkind = 'r' AND c.relispartition AND cn.nspname NOT IN ({system})
ORDER BY pn.nspname, p.relname, c.relname)sql";

// The left join keeps constraints that name no column, such as CHECK (true); the filter drops the
// null name it produces and COALESCE turns the missing array into an empty one. The doubled braces
// are fmt's escape and reach the server as '{}'. Columns come in table order, not in the order of
// the constraint. Domain constraints belong to no table and fall out at the join with pg_class.
constexpr const char* kConstraints = R"sql(
SELECT con.conname AS constraint_name, con.contype::text AS constraint_type,
       n.nspname AS schema_name, c.relname AS table_name,
       COALESCE(array_agg(a.attname ORDER BY a.attnum) FILTER (WHERE a.attname IS NOT NULL),
                '{{}}')::text[] AS column_names,
       pg_catalog.pg_get_constraintdef(con.oid) AS constraint_definition
FROM pg_catalog.pg_constraint con
JOIN pg_catalog.pg_class c ON c.oid = con.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = ANY (con.conkey)
WHERE n.nspname NOT IN ({system}) AND {not_pgss}
GROUP BY con.oid, con.conname, con.contype, n.nspname, c.relname
ORDER BY n.nspname, c.relname, con.conname)sql";

// Expression entries are stored as attribute number 0 and are missing from column_names; the ddl
// still shows them. The names have no fixed order here, which does not disturb the record's digest
// because Hash sorts them.
constexpr const char* kIndexes = R"sql(
SELECT n.nspname AS schema_name, c.relname AS table_name, ic.relname AS index_name,
       ARRAY(SELECT a.attname FROM pg_catalog.pg_attribute a
             WHERE a.attrelid = c.oid AND a.attnum > 0 AND a.attnum = ANY (x.indkey::int2[])
            )::text[] AS column_names,
       pg_catalog.pg_get_indexdef(ic.oid) AS ddl,
       x.indisunique AS "unique", {nulls_not_distinct} AS nulls_not_distinct,
       x.indisprimary AS "primary", x.indisexclusion AS exclusion, x.indimmediate AS immediate
FROM pg_catalog.pg_index x
JOIN pg_catalog.pg_class ic ON ic.oid = x.indexrelid
JOIN pg_catalog.pg_class c ON c.oid = x.indrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'v', 'f', 'p') AND n.nspname NOT IN ({system}) AND {not_pgss}
ORDER BY n.nspname, c.relname, ic.relname)sql";

constexpr const char* kFROVInstalled = R"sql(
SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_extension WHERE extname = 'frov')
   AND EXISTS (SELECT 1 FROM pg_catalog.pg_proc p
               JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
               WHERE n.nspname = 'frov'
                 AND p.proname IN ('list_tiered_tables', 'list_analytics_tables', 'list_catalogs')))sql";

// The casts to text let the values be scanned into optional strings, with null meaning that a
// setting is absent.
constexpr const char* kTieredTables = R"sql(
SELECT schema_name::text, table_name::text, partition_increment::text, retention::text,
       analytics_offload::text, replication_enabled
FROM frov.list_tiered_tables())sql";

constexpr const char* kAnalyticsTables = R"sql(
SELECT schema_name::text, table_name::text, format::text, replication_status::text,
       storage_location_name::text, storage_location_path::text, catalog_name::text,
       catalog_namespace::text, catalog_table::text
FROM frov.list_analytics_tables())sql";

constexpr const char* kCatalogs =
    "SELECT name, type, options, refreshed_at, status FROM frov.list_catalogs()";

// Maps pg_class.relkind. An unlisted letter, or the '\0' that FirstChar gives for an empty string,
// becomes UNSPECIFIED instead of failing the collection.
TableSchema::TableType TableTypeFor(char relkind) {
  switch (relkind) {
    case 'r':
      return TableSchema::BASE_TABLE;
    case 't':
      return TableSchema::TOAST_TABLE;
    case 'v':
      return TableSchema::VIEW;
    case 'm':
      return TableSchema::MATERIALIZED_VIEW;
    case 'f':
      return TableSchema::FOREIGN_TABLE;
    case 'p':
      return TableSchema::PARTITIONED_TABLE;
    default:
      return TableSchema::UNSPECIFIED;
  }
}

// Maps pg_constraint.contype, with the same fallback for letters it does not list.
v1::Constraint::Type ConstraintTypeFor(char contype) {
  switch (contype) {
    case 'c':
      return v1::Constraint::CHECK;
    case 'f':
      return v1::Constraint::FOREIGN_KEY;
    case 'p':
      return v1::Constraint::PRIMARY;
    case 'u':
      return v1::Constraint::UNIQUE;
    case 't':
      return v1::Constraint::TRIGGER;
    case 'x':
      return v1::Constraint::EXCLUSION;
    default:
      return v1::Constraint::UNSPECIFIED;
  }
}

// A null compares unequal to both names and so ends as UNSPECIFIED, like an unknown format. The
// match is case-sensitive.
v1::FROVMeta::TableFormat FormatFor(const std::optional<std::string>& s) {
  if (s == "delta") return v1::FROVMeta::DELTA;
  if (s == "iceberg") return v1::FROVMeta::ICEBERG;
  return v1::FROVMeta::UNSPECIFIED;
}

// Takes a plain string: the caller skips the call for a null status and leaves the field unset.
v1::TableSyncStatus SyncStatusFor(const std::string& s) {
  if (s == "enabled") return v1::ENABLED;
  if (s == "disabled") return v1::DISABLED;
  if (s == "initial_offload") return v1::INITIAL_OFFLOAD;
  return v1::TABLE_SYNC_UNSPECIFIED;
}

// Unlike SyncStatusFor this accepts a null, which gives CATALOG_SYNC_UNSPECIFIED just as an
// unknown word does.
v1::CatalogSyncStatus CatalogStatusFor(const std::optional<std::string>& s) {
  if (s == "attached") return v1::ATTACHED;
  if (s == "detached") return v1::DETACHED;
  if (s == "refresh_retry") return v1::REFRESH_RETRY;
  if (s == "refresh_failed") return v1::REFRESH_FAIL;
  return v1::CATALOG_SYNC_UNSPECIFIED;
}

// The options object with keys ascending at every level, as the catalog
// hash wants them; empty when it is no JSON or nested deeper than the
// bounded parser allows (the options come from the monitored database).
std::string SortedOptions(const std::string& text) {
  // The bounded parser runs first, only for its checks, so that text it refuses never reaches the
  // second parser below.
  try {
    (void)json::Parse(text);
  } catch (const json::ParseError& e) {
    log::Warn().Err(e).Msg("catalog options are not usable JSON, leaving them out of its hash");
    return "";
  }
  // nlohmann::json keeps object keys in a sorted map, so parsing and dumping is what sorts them:
  // {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. The false argument makes bad
  // input return a discarded value instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? "" : HTMLSafeJSON(parsed.dump());
}

char FirstChar(const std::string& s) { return s.empty() ? '\0' : s[0]; }

using Key = std::pair<std::string, std::string>;  // schema, table

// The record must exist, since at() throws for an unknown key; callers check first. The call also
// creates the frov message if it is absent, and its mere presence changes the table type that
// TableTypeOf reports, so it must not be used just to look.
v1::FROVMeta& FROVOf(std::map<Key, TableSchema>& records, const Key& key) {
  return *records.at(key).mutable_frov();
}

}  // namespace

// attgenerated exists from PostgreSQL 12 and indnullsnotdistinct from 15; naming either on an
// older server would make the query fail, so the constant false stands in. For 140005, version
// 14.5, the column query tests attgenerated and the index query selects false.
CatalogQueries QueriesFor(int server_version_num) {
  CatalogQueries q;
  q.columns = fmt::format(
      fmt::runtime(kColumns),
      fmt::arg("generated", server_version_num >= 120000 ? "a.attgenerated <> ''" : "false"),
      fmt::arg("system", kSystemSchemas), fmt::arg("not_pgss", kNotStatementsView));
  q.partitions =
      fmt::format(fmt::runtime(kPartitions), fmt::arg("system", kPartitionSystemSchemas));
  q.constraints = fmt::format(fmt::runtime(kConstraints), fmt::arg("system", kSystemSchemas),
                              fmt::arg("not_pgss", kNotStatementsView));
  q.indexes =
      fmt::format(fmt::runtime(kIndexes),
                  fmt::arg("nulls_not_distinct",
                           server_version_num >= 150000 ? "x.indnullsnotdistinct" : "false"),
                  fmt::arg("system", kSystemSchemas), fmt::arg("not_pgss", kNotStatementsView));
  return q;
}

// The fields are joined without separators, and their order is part of the result: changing it
// changes every catalog's digest. Returns the raw digest bytes, not hex. The refresh time is not
// included, so a refresh alone leaves the digest as it was.
std::string Catalog::Hash() const {
  const std::string fed = database_name + name + type + options_json + status.value_or("");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. On any other result the buffer must not be used, hence the
  // throw.
  if (EVP_Digest(fed.data(), fed.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("failed to compute a SHA-256 digest");
  }
  return std::string(reinterpret_cast<char*>(digest), len);
}

// Exposes just two of the options, url and warehouse; the type and the remaining options count
// only through Hash. Options that are no JSON object leave both fields unset.
v1::FROVCatalog Catalog::Proto() const {
  v1::FROVCatalog c;
  c.set_name(name);
  c.set_database_name(database_name);
  c.set_sync_status(CatalogStatusFor(status));
  nlohmann::json options = nlohmann::json::parse(options_json, nullptr, false);
  if (options.is_object()) {
    // A string is taken without its JSON quotes, and any other value as its JSON text: "abc" gives
    // abc and 5 gives 5.
    auto text = [](const nlohmann::json& v) {
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    if (options.contains("url")) c.set_url(text(options["url"]));
    if (options.contains("warehouse")) c.set_warehouse(text(options["warehouse"]));
  }
  return c;
}

DatabaseSchema CollectDatabase(const Context& ctx, db::PooledConn& conn,
                               const std::string& database_name, int server_version_num) {
  const CatalogQueries q = QueriesFor(server_version_num);
  auto step = [&](const char* what) { log::Debug().Str("database_name", database_name).Msg(what); };
  // Ordered by schema, then table, which also fixes the order of the tables returned.
  std::map<Key, TableSchema> records;
  DatabaseSchema out;
  db::Tx tx = conn.BeginTx(ctx, {.access_mode = db::AccessMode::kReadOnly});

  step("collecting tables and columns");
  // Date constants in partition bounds and defaults are printed in the session's datestyle. Fixing
  // it keeps the collected text, and so the record's digest, independent of server settings. SET
  // LOCAL ends with the transaction, so the setting does not stay on the pooled connection.
  tx.Exec(ctx, "SET LOCAL datestyle = 'ISO'");
  {
    // Each result set lives in its own block and is destroyed before the next query runs on the
    // same transaction.
    db::Rows r = tx.Query(ctx, q.columns);
    while (r.Next()) {
      std::string schema_name, table_name, relkind, column_name, column_type;
      std::optional<std::string> access_method, default_value, table_description,
          column_description;
      bool nullable = false;
      r.Scan(schema_name, table_name, relkind, access_method, column_name, default_value, nullable,
             column_type, table_description, column_description);
      // A table with five columns arrives as five rows: the first creates the record and fills the
      // table-level fields, the others only add columns. A table without columns yields no row and
      // therefore no record.
      auto [it, created] = records.try_emplace(Key{schema_name, table_name});
      TableSchema& t = it->second;
      if (created) {
        t.set_name(table_name);
        if (table_description) t.set_description(*table_description);
        t.set_type(TableTypeFor(FirstChar(relkind)));
      }
      v1::Column& c = (*t.mutable_columns())[column_name];
      c.set_name(column_name);
      c.set_data_type(column_type);
      c.set_is_nullable(nullable);
      // Stays unset for a null, which is also what the query returns for generated columns.
      if (default_value) c.set_default_value(*default_value);
    }
  }

  step("collecting partitions");
  // Holds a row until the partition loop after the index query, where the child and its parent are
  // both looked up.
  struct PartitionRow {
    std::string parent_schema, parent_table, partition_schema, partition_name, expression, key;
    std::vector<std::string> columns;
  };
  std::vector<PartitionRow> partitions;
  {
    db::Rows r = tx.Query(ctx, q.partitions);
    while (r.Next()) {
      PartitionRow p;
      r.Scan(p.parent_schema, p.parent_table, p.columns, p.partition_schema, p.partition_name,
             p.expression, p.key);
      partitions.push_back(std::move(p));
    }
  }

  step("collecting constraints");
  {
    db::Rows r = tx.Query(ctx, q.constraints);
    while (r.Next()) {
      std::string name, contype, schema_name, table_name, definition;
      std::vector<std::string> columns;
      r.Scan(name, contype, schema_name, table_name, columns, definition);
      auto it = records.find(Key{schema_name, table_name});
      // The constraint query does not filter by relkind, so it can return relations that the
      // column query left out.
      if (it == records.end()) continue;
      v1::Constraint& c = *it->second.add_constraints();
      c.set_name(name);
      c.set_type(ConstraintTypeFor(FirstChar(contype)));
      for (auto& col : columns) c.add_column_names(std::move(col));
      c.set_definition(definition);
    }
  }

  step("collecting indexes");
  {
    db::Rows r = tx.Query(ctx, q.indexes);
    while (r.Next()) {
      std::string schema_name, table_name, name, ddl;
      std::vector<std::string> columns;
      bool unique = false, nulls_not_distinct = false, primary = false, exclusion = false,
           immediate = false;
      r.Scan(schema_name, table_name, name, columns, ddl, unique, nulls_not_distinct, primary,
             exclusion, immediate);
      auto it = records.find(Key{schema_name, table_name});
      // Happens for a table without a record, for example one that has no columns.
      if (it == records.end()) continue;
      v1::Index& i = *it->second.add_indexes();
      i.set_name(name);
      for (auto& col : columns) i.add_column_names(std::move(col));
      i.set_ddl(ddl);
      i.set_unique(unique);
      i.set_nulls_not_distinct(nulls_not_distinct);
      i.set_primary(primary);
      i.set_exclusion(exclusion);
      i.set_immediate(immediate);
    }
  }

  for (const PartitionRow& p : partitions) {
    auto part = records.find(Key{p.partition_schema, p.partition_name});
    // The partition listing filters fewer schemas than the column query, so rows from 'trusk',
    // 'frov' and 'mnex' can arrive here without a record. Such a row is skipped whole and does not
    // update its parent either.
    if (part == records.end()) continue;
    part->second.mutable_parent()->set_table_name(p.parent_table);
    part->second.mutable_parent()->set_partition_constraint(p.expression);
    // Describes the parent's key and is stored on both sides. For orders_1 in orders, keyed LIST
    // (region), orders_1 gets the parent name, its bound and this definition, and orders gets the
    // definition too. Sibling rows carry the same key, so writing it to the parent again changes
    // nothing.
    v1::TableSchema::PartitionDefinition def;
    for (const auto& col : p.columns) def.add_partition_columns(col);
    def.set_partition_key(p.key);
    *part->second.mutable_partition() = def;
    auto parent = records.find(Key{p.parent_schema, p.parent_table});
    if (parent != records.end()) *parent->second.mutable_partition() = def;
  }

  step("checking if required version of frov is installed");
  // Asked of the system catalogs rather than by trying the frov functions, because a failed
  // statement would abort the whole transaction.
  bool frov = false;
  tx.QueryRow(ctx, kFROVInstalled).Scan(frov);
  if (frov) {
    step("frov is installed, collecting frov metadata");
    {
      db::Rows r = tx.Query(ctx, kTieredTables);
      while (r.Next()) {
        std::string schema_name, table_name;
        std::optional<std::string> increment, retention, offload;
        bool replication = false;
        r.Scan(schema_name, table_name, increment, retention, offload, replication);
        Key key{schema_name, table_name};
        // Needed before FROVOf, which throws for a table without a record.
        if (records.count(key) == 0) continue;
        // Creates the tiered message even when every setting is null. That is enough for
        // TableTypeOf to report a partitioned table as TIERED.
        v1::FROVMeta::TieredTableDefinition& tt = *FROVOf(records, key).mutable_tiered_table();
        if (increment) tt.set_partition_increment(*increment);
        if (retention) tt.set_retention(*retention);
        if (offload) tt.set_analytics_offload(*offload);
        tt.set_replication_enabled(replication);
      }
    }
    {
      db::Rows r = tx.Query(ctx, kAnalyticsTables);
      while (r.Next()) {
        std::string schema_name, table_name;
        std::optional<std::string> format, replication, location_name, location_path, catalog_name,
            catalog_namespace, catalog_table;
        r.Scan(schema_name, table_name, format, replication, location_name, location_path,
               catalog_name, catalog_namespace, catalog_table);
        Key key{schema_name, table_name};
        if (records.count(key) == 0) continue;
        v1::FROVMeta& f = FROVOf(records, key);
        // Name and path are stored together or not at all; the catalog attachment below likewise
        // needs all three of its parts.
        if (location_name && location_path) {
          f.mutable_storage_location()->set_name(*location_name);
          f.mutable_storage_location()->set_path(*location_path);
        }
        if (catalog_name && catalog_namespace && catalog_table) {
          f.mutable_catalog_attachment()->set_namespace_(*catalog_namespace);
          f.mutable_catalog_attachment()->set_table_name(*catalog_table);
          f.mutable_catalog_attachment()->set_name(*catalog_name);
        }
        // A null status leaves the field alone, while the format is always written, as UNSPECIFIED
        // when null or unknown.
        if (replication) f.set_sync_status(SyncStatusFor(*replication));
        f.set_format(FormatFor(format));
      }
    }
    {
      db::Rows r = tx.Query(ctx, kCatalogs);
      while (r.Next()) {
        Catalog c;
        std::optional<std::string> name, type, options;
        std::optional<db::Timestamp> refreshed_at;
        r.Scan(name, type, options, refreshed_at, c.status);
        c.database_name = database_name;
        c.name = name.value_or("");
        c.type = type.value_or("");
        // Missing options count as an empty object. The keys must be sorted here because
        // Catalog::Hash feeds this text as it is; otherwise the same options in another key order
        // would give another digest.
        c.options_json = SortedOptions(options.value_or("{}"));
        out.catalogs.push_back(std::move(c));
      }
    }
  }
  tx.Commit(ctx);

  for (auto& [key, record] : records) {
    // The table name comes before the schema name here, the reverse of the key. The record is
    // moved out, so the map must not be read afterwards.
    out.tables.push_back({database_name, key.second, key.first, std::move(record)});
  }
  return out;
}

}  // namespace sentrel::schema::tables
