#include "db/oracle/metadata_fetcher.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "base/error.h"
#include "base/text.h"

namespace sentrel::db::oracle {
namespace {

using platform::sql::Binds;
using platform::sql::Row;

constexpr std::string_view kVersionSQL = "SELECT version FROM V$INSTANCE";
constexpr std::string_view kDatabaseNameSQL = "SELECT name FROM v$database";
constexpr std::string_view kContainerNameSQL =
    "SELECT sys_context('USERENV', 'CON_NAME') FROM dual";
// A format wide enough for any size, with "." fixed as the decimal character
// whatever NLS_NUMERIC_CHARACTERS the session has.
constexpr std::string_view kSizeSQL =
    "SELECT to_char(SUM(bytes) / 1024 / 1024 / 1024, 'fm999999999999999990D00', "
    "'NLS_NUMERIC_CHARACTERS=''.,''') FROM dba_data_files";
constexpr std::string_view kCoreCountSQL =
    "SELECT to_char(value) FROM V$PARAMETER WHERE name LIKE 'cpu_count'";
constexpr std::string_view kCountSQLBase =
    "SELECT to_char(COUNT(*)) FROM V$SQL WHERE (UPPER(sql_fulltext) LIKE '%INSERT%' "
    "OR UPPER(sql_fulltext) LIKE '%UPDATE%' OR UPPER(sql_fulltext) LIKE '%DELETE%' "
    "OR UPPER(sql_fulltext) LIKE '%SELECT%')";
constexpr std::string_view kCountAggregateBase =
    "SELECT to_char(COUNT(*)) FROM V$SQL WHERE "
    "(REGEXP_LIKE(sql_fulltext, '([A-Z_]+)\\s*\\(\\s*\\)\\s*OVER\\s*\\(', 'i') "
    "OR REGEXP_LIKE(sql_fulltext, '(AVG|COUNT|MAX|MIN|SUM|CONNECT)\\(', 'i'))";
constexpr std::string_view kFeaturesSQL =
    "SELECT f.name FROM dba_feature_usage_statistics f JOIN V$DATABASE d ON f.dbid = d.dbid "
    "WHERE f.detected_usages > 0 AND f.currently_used = 'TRUE' "
    "AND f.name NOT LIKE '%(system)%' ORDER BY f.name";
constexpr std::string_view kPlsqlTypes =
    "type IN ('PROCEDURE', 'FUNCTION', 'PACKAGE', 'PACKAGE BODY', 'TRIGGER')";

constexpr std::string_view kDependenciesSQL = R"(WITH
input_parts AS (
  SELECT TRIM(REGEXP_SUBSTR(src.txt, '[^,]+', 1, LEVEL)) AS part
  FROM (SELECT '{inputs}' AS txt FROM dual) src
  CONNECT BY REGEXP_SUBSTR(src.txt, '[^,]+', 1, LEVEL) IS NOT NULL),
input_names AS (
  SELECT DISTINCT CASE WHEN part LIKE '"%"' THEN SUBSTR(part, 2, LENGTH(part) - 2)
                       ELSE UPPER(part) END AS name
  FROM input_parts WHERE part IS NOT NULL),
excluded AS (
  SELECT UPPER(TRIM(REGEXP_SUBSTR(src.txt, '[^,]+', 1, LEVEL))) AS name
  FROM (SELECT '{excluded}' AS txt FROM dual) src
  CONNECT BY REGEXP_SUBSTR(src.txt, '[^,]+', 1, LEVEL) IS NOT NULL),
valid_inputs AS (
  SELECT i.name FROM input_names i
  WHERE i.name NOT IN (SELECT e.name FROM excluded e WHERE e.name IS NOT NULL)
    AND EXISTS (SELECT 1 FROM dba_users u WHERE u.username = i.name)),
edges AS (
  SELECT DISTINCT d.owner, d.referenced_owner FROM dba_dependencies d
  WHERE d.referenced_owner IS NOT NULL AND d.referenced_link_name IS NULL),
chain (start_schema, referenced_owner) AS (
  SELECT e.owner, e.referenced_owner FROM edges e JOIN valid_inputs v ON e.owner = v.name
  UNION ALL
  SELECT c.start_schema, e.referenced_owner FROM chain c JOIN edges e ON e.owner = c.referenced_owner)
  CYCLE referenced_owner SET is_cycle TO 'Y' DEFAULT 'N',
reached AS (
  SELECT DISTINCT c.start_schema, c.referenced_owner FROM chain c
  WHERE c.referenced_owner <> c.start_schema
    AND c.referenced_owner NOT IN (SELECT e.name FROM excluded e WHERE e.name IS NOT NULL))
SELECT v.name, r.referenced_owner FROM valid_inputs v
LEFT JOIN reached r ON r.start_schema = v.name
ORDER BY v.name, r.referenced_owner)";

// "?, ?, ?" for `n` binds.
std::string Markers(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

Binds AsBinds(const std::vector<std::string>& names) { return Binds(names.begin(), names.end()); }

void RequireSchemas(const std::vector<std::string>& schemas, std::string_view operation) {
  if (schemas.empty()) throw Error(fmt::format("{}: no schemas given", operation));
}

int64_t ParseInt64(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw Error(fmt::format("parsing {}: invalid integer", Quote(text)));
  }
  return value;
}

double ParseDouble(std::string_view text) {
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw Error(fmt::format("parsing {}: invalid number", Quote(text)));
  }
  return value;
}

// The statement counts' restriction to the schemas: the parsing schema
// among the bound names, or the text naming "SCHEMA." directly.
std::string SchemaRestriction(const std::vector<std::string>& schemas) {
  std::string out = fmt::format(" AND (parsing_schema_name IN ({})", Markers(schemas.size()));
  for (const std::string& s : schemas) {
    out += fmt::format(" OR UPPER(sql_fulltext) LIKE '%{}.%' ESCAPE '\\'",
                       LikeLiteralBody(AsciiUpper(s)));
  }
  return out + ")";
}

}  // namespace

VersionInfo ParseVersionInfo(std::string_view text) {
  VersionInfo info;
  size_t start = 0;
  for (int part = 0; part < 5 && start <= text.size(); ++part) {
    const size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    try {
      info.parts[part] = static_cast<int>(ParseInt64(piece));
    } catch (const Error& e) {
      throw Error(
          fmt::format("error parsing version part #{} ('{}'): {}", part + 1, piece, e.what()));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return info;
}

const std::vector<std::string>& ExcludedSchemas() {
  static const std::vector<std::string> kNames = {"ANONYMOUS",
                                                  "APEX_PUBLIC_USER",
                                                  "APEX_030200",
                                                  "APEX_040000",
                                                  "APEX_040200",
                                                  "APPQOSSYS",
                                                  "AUDSYS",
                                                  "CTXSYS",
                                                  "DMSYS",
                                                  "DBSNMP",
                                                  "DBSFWUSER",
                                                  "DEMO",
                                                  "DIP",
                                                  "DVF",
                                                  "DVSYS",
                                                  "EXFSYS",
                                                  "FLOWS_FILES",
                                                  "FLOWS_020100",
                                                  "GGSYS",
                                                  "GSMADMIN_INTERNAL",
                                                  "GSMCATUSER",
                                                  "GSMROOTUSER",
                                                  "GSMUSER",
                                                  "LBACSYS",
                                                  "MDDATA",
                                                  "MDSYS",
                                                  "MGMT_VIEW",
                                                  "OJVMSYS",
                                                  "OLAPSYS",
                                                  "ORDPLUGINS",
                                                  "ORDSYS",
                                                  "ORDDATA",
                                                  "OUTLN",
                                                  "ORACLE_OCM",
                                                  "OWBSYS",
                                                  "OWBYSS_AUDIT",
                                                  "PDBADMIN",
                                                  "PUBLIC",
                                                  "RMAN",
                                                  "REMOTE_SCHEDULER_AGENT",
                                                  "SI_INFORMTN_SCHEMA",
                                                  "SPATIAL_CSW_ADMIN_USR",
                                                  "SPATIAL_WFS_ADMIN_USR",
                                                  "SQLTXADMIN",
                                                  "SQLTXPLAIN",
                                                  "SYS$UMF",
                                                  "SYS",
                                                  "SYSBACKUP",
                                                  "SYSDG",
                                                  "SYSKM",
                                                  "SYSRAC",
                                                  "SYSTEM",
                                                  "SYSMAN",
                                                  "TSMSYS",
                                                  "WKPROXY",
                                                  "WKSYS",
                                                  "WK_TEST",
                                                  "WMSYS",
                                                  "XDB",
                                                  "XS$NULL"};
  return kNames;
}

std::string ExcludedSchemasText() {
  std::string out;
  for (const std::string& name : ExcludedSchemas()) out += (out.empty() ? "" : ",") + name;
  return out;
}

std::string SqlLiteralBody(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string LikeLiteralBody(std::string_view s) {
  std::string escaped;
  for (char c : s) {
    if (c == '\\' || c == '_' || c == '%') escaped += '\\';
    escaped += c;
  }
  return SqlLiteralBody(escaped);
}

std::string NormalizeFeatureName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return out;
}

std::string MetadataFetcher::SingleValue(const Context& ctx, std::string_view statement,
                                         const Binds& binds) {
  std::optional<Row> first;
  db_.Query(ctx, statement, binds, [&](Row&& row) {
    if (!first) first = std::move(row);
  });
  if (!first) throw Error("no rows in result set");
  if (first->empty() || !first->front()) throw Error("converting NULL to string is unsupported");
  return *std::move(first->front());
}

VersionInfo MetadataFetcher::VersionDetails(const Context& ctx) {
  return ParseVersionInfo(SingleValue(ctx, kVersionSQL));
}

std::string MetadataFetcher::Version(const Context& ctx) {
  return std::to_string(VersionDetails(ctx).major());
}

std::string MetadataFetcher::DatabaseName(const Context& ctx) {
  VersionInfo version;
  try {
    version = VersionDetails(ctx);
  } catch (...) {
    throw Wrap("failed to get Oracle version");
  }
  if (version.major() < 12) return SingleValue(ctx, kDatabaseNameSQL);
  std::string name = SingleValue(ctx, kContainerNameSQL);
  if (name == "CDB$ROOT") return SingleValue(ctx, kDatabaseNameSQL);
  return name;
}

double MetadataFetcher::SizeGB(const Context& ctx) {
  return ParseDouble(SingleValue(ctx, kSizeSQL));
}

float MetadataFetcher::CoreCount(const Context& ctx) {
  return static_cast<float>(ParseDouble(SingleValue(ctx, kCoreCountSQL)));
}

int64_t MetadataFetcher::CountSQL(const Context& ctx, const std::vector<std::string>& schemas) {
  std::string sql(kCountSQLBase);
  if (!schemas.empty()) sql += SchemaRestriction(schemas);
  return ParseInt64(SingleValue(ctx, sql, AsBinds(schemas)));
}

int64_t MetadataFetcher::CountAggregateQueries(const Context& ctx,
                                               const std::vector<std::string>& schemas) {
  std::string sql(kCountAggregateBase);
  if (!schemas.empty()) sql += SchemaRestriction(schemas);
  return ParseInt64(SingleValue(ctx, sql, AsBinds(schemas)));
}

std::vector<std::string> MetadataFetcher::FeaturesUsed(const Context& ctx) {
  std::vector<std::string> out;
  db_.Query(ctx, kFeaturesSQL, {}, [&](Row&& row) {
    if (row.empty() || !row[0]) throw Error("converting NULL to string is unsupported");
    out.push_back(NormalizeFeatureName(*row[0]));
  });
  return out;
}

std::map<std::string, int64_t> MetadataFetcher::PartitionTypesUsed(
    const Context& ctx, const std::vector<std::string>& schemas) {
  std::map<std::string, int64_t> out;
  if (schemas.empty()) return out;
  const std::string sql = fmt::format(
      "SELECT partitioning_type, to_char(COUNT(*)) FROM ALL_PART_TABLES WHERE owner IN ({}) "
      "AND table_name NOT LIKE 'BIN$%' GROUP BY partitioning_type",
      Markers(schemas.size()));
  db_.Query(ctx, sql, AsBinds(schemas), [&](Row&& row) {
    if (row.size() < 2 || !row[0] || !row[1])
      throw Error("converting NULL to string is unsupported");
    out[*row[0]] = ParseInt64(*row[1]);
  });
  return out;
}

std::vector<std::string> MetadataFetcher::PackagesUsed(const Context& ctx,
                                                       const std::vector<std::string>& schemas) {
  RequireSchemas(schemas, "packages used");
  const std::string sql = fmt::format(
      "SELECT REGEXP_REPLACE(LOWER(text), '^\\s+', '') FROM dba_source WHERE owner IN ({}) AND {} "
      "AND REGEXP_LIKE(text, '(^|\\s)(dbms_|utl_|xs_|xdb_|owa_|ctx_|pljson_)\\w*', 'i') "
      "AND LOWER(text) NOT LIKE '%dbms\\_output.%' ESCAPE '\\'",
      Markers(schemas.size()), kPlsqlTypes);
  std::vector<std::string> out;
  db_.Query(ctx, sql, AsBinds(schemas), [&](Row&& row) {
    if (row.empty() || !row[0]) throw Error("converting NULL to string is unsupported");
    out.push_back(*std::move(row[0]));
  });
  return out;
}

int64_t MetadataFetcher::CountLargeObjects(const Context& ctx,
                                           const std::vector<std::string>& schemas) {
  RequireSchemas(schemas, "large objects");
  const std::string sql = fmt::format(
      "SELECT to_char(COUNT(*)) FROM dba_tab_columns WHERE owner IN ({}) "
      "AND data_type IN ('BLOB', 'CLOB', 'NCLOB', 'BFILE') AND table_name NOT IN ('{}', '{}', "
      "'{}')",
      Markers(schemas.size()), kWorkTables[0], kWorkTables[1], kWorkTables[2]);
  return ParseInt64(SingleValue(ctx, sql, AsBinds(schemas)));
}

int64_t MetadataFetcher::CountPLSQL(const Context& ctx, const std::vector<std::string>& schemas) {
  RequireSchemas(schemas, "PL/SQL lines");
  const std::string sql =
      fmt::format("SELECT to_char(COUNT(*)) FROM dba_source WHERE owner IN ({}) AND {}",
                  Markers(schemas.size()), kPlsqlTypes);
  return ParseInt64(SingleValue(ctx, sql, AsBinds(schemas)));
}

void MetadataFetcher::TransitiveDependencies(const Context& ctx,
                                             std::vector<sentr::model::SchemaInfo>& schemas) {
  if (schemas.empty()) return;
  std::string inputs;
  for (auto& s : schemas) {
    s.clear_dependencies();
    inputs += (inputs.empty() ? "" : ",") + s.name();
  }
  std::string sql(kDependenciesSQL);
  // The excluded names first: the inputs may hold the other placeholder.
  sql.replace(sql.find("{excluded}"), 10, SqlLiteralBody(ExcludedSchemasText()));
  sql.replace(sql.find("{inputs}"), 8, SqlLiteralBody(inputs));
  db_.Query(ctx, sql, {}, [&](Row&& row) {
    if (row.empty() || !row[0]) throw Error("converting NULL to string is unsupported");
    if (row.size() < 2 || !row[1]) return;  // a schema without dependencies
    for (auto& s : schemas) {
      if (s.name() == *row[0]) s.add_dependencies(*row[1]);
    }
  });
}

std::vector<sentr::model::SchemaStoredProcedureInfo> MetadataFetcher::NonPLSQLStoredProcedures(
    const Context& ctx, const std::vector<std::string>& schemas) {
  std::vector<sentr::model::SchemaStoredProcedureInfo> out;
  if (schemas.empty()) return out;
  const std::string sql = fmt::format(
      "SELECT DISTINCT owner, name, REGEXP_SUBSTR(text, 'AS\\s+LANGUAGE\\s+(\\S+)', 1, 1, 'i', 1) "
      "FROM dba_source WHERE owner IN ({}) AND REGEXP_LIKE(text, 'AS\\s+LANGUAGE\\s+\\S', 'i') "
      "ORDER BY owner, name",
      Markers(schemas.size()));
  db_.Query(ctx, sql, AsBinds(schemas), [&](Row&& row) {
    if (row.size() < 3 || !row[0] || !row[1] || !row[2]) {
      throw Error("converting NULL to string is unsupported");
    }
    auto& info = out.emplace_back();
    info.set_schema(*row[0]);
    info.set_procedure_name(*row[1]);
    info.set_language(*row[2]);
  });
  return out;
}

}  // namespace sentrel::db::oracle
