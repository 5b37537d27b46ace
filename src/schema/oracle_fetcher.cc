#include "schema/oracle_fetcher.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "db/oracle/metadata_fetcher.h"
#include "db/oracle/safe_driver.h"
#include "log/log.h"
#include "schema/ddl/extracted_upload.h"
#include "schema/ddl/sqlplus.h"

namespace sentrel::schema {
namespace {

namespace ingest = ::sentrel_ingest::v1;
namespace v1 = ::sentr::api::v1;

constexpr const char* kOracleNotInitialized =
    "database connection is not initialized, call Init() first";

// One row: the database's name, its product banner and its character set.
// Of the banner lines only one begins with "Oracle"; MIN picks it without a
// row-limiting clause, which not every release has in subqueries.
constexpr std::string_view kOracleDatabaseSQL =
    "SELECT d.name, "
    "(SELECT MIN(v.banner) FROM v$version v WHERE v.banner LIKE 'Oracle%'), "
    "(SELECT p.value FROM v$nls_parameters p WHERE p.parameter = 'NLS_CHARACTERSET') "
    "FROM v$database d";

// A summary batch failed because of the statement, not of a row.
class OracleRowError : public Error {
 public:
  using Error::Error;
};

const std::set<std::string>& OracleExcludedSet() {
  static const std::set<std::string> kSet(db::oracle::ExcludedSchemas().begin(),
                                          db::oracle::ExcludedSchemas().end());
  return kSet;
}

std::vector<std::string> SortedUnique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string OracleLiteralList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += "'" + db::oracle::SqlLiteralBody(n) + "'";
  }
  return out;
}

int64_t ParseOracleCount(const std::optional<std::string>& text) {
  if (!text) throw OracleRowError("converting NULL to int64 is unsupported");
  int64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc() || ptr != end) {
    throw OracleRowError(fmt::format("parsing {}: invalid integer", Quote(*text)));
  }
  return value;
}

std::string FilterText(const SchemaFilter& filter) {
  std::string names;
  for (const std::string& n : filter.names) names += (names.empty() ? "" : " ") + n;
  return fmt::format("{{Mode:{} Names:[{}]}}", filter.mode, names);
}

std::string HexDigest(const std::array<uint8_t, 16>& hash) {
  return HexBytes(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

}  // namespace

std::optional<std::string> OracleSchemaFilterClause(const SchemaFilter& filter) {
  if (filter.mode == "include") {
    if (filter.names.empty()) {
      log::Warn().Msg(
          "Oracle schema filter include mode is enabled, but no schema names were provided. "
          "Skipping schema collection.");
      return std::nullopt;
    }
    const std::vector<std::string> names = SortedUnique(filter.names);
    std::vector<std::string> system;
    for (const std::string& n : names) {
      if (OracleExcludedSet().count(n) != 0) system.push_back(n);
    }
    if (!system.empty()) {
      log::Warn()
          .Strs("schemas", system)
          .Msg(
              "System schemas were explicitly included in the filter. This may result in a large "
              "and slow schema extraction.");
    }
    return fmt::format("o.owner IN ({})", OracleLiteralList(names));
  }
  std::vector<std::string> names = db::oracle::ExcludedSchemas();
  names.insert(names.end(), filter.names.begin(), filter.names.end());
  return fmt::format("o.owner NOT IN ({})", OracleLiteralList(SortedUnique(std::move(names))));
}

std::string OracleSummaryQuery(const std::string& objects, const std::string& lobs,
                               const std::string& clause, int64_t offset, int64_t batch_size) {
  const std::string work_tables =
      fmt::format("'{}', '{}', '{}'", db::oracle::kWorkTables[0], db::oracle::kWorkTables[1],
                  db::oracle::kWorkTables[2]);
  return fmt::format(
      "SELECT o.owner AS schema_name, "
      "COUNT(CASE WHEN o.object_type = 'TABLE' THEN 1 END) AS table_count, "
      "COUNT(*) AS object_count "
      "FROM {objects} o "
      "WHERE {clause} "
      "AND o.object_name NOT IN ({work}) "
      "AND NOT EXISTS (SELECT 1 FROM {lobs} l WHERE l.owner = o.owner "
      "AND l.table_name IN ({work}) "
      "AND (l.segment_name = o.object_name OR l.index_name = o.object_name)) "
      "GROUP BY o.owner ORDER BY o.owner "
      "OFFSET {offset} ROWS FETCH NEXT {batch} ROWS ONLY",
      fmt::arg("objects", objects), fmt::arg("lobs", lobs), fmt::arg("clause", clause),
      fmt::arg("work", work_tables), fmt::arg("offset", offset), fmt::arg("batch", batch_size));
}

OracleFetcher::OracleFetcher(Options options)
    : collect_db_metadata_func(CollectOracleDBMetadata),
      update_existing_db_metadata_func(UpdateExistingOracleDBMetadata),
      options_(std::move(options)) {
  if (options_.schema_monitoring_batch_size < 1) {
    throw Error(fmt::format("schema_monitoring_batch_size must be at least 1, got {}",
                            options_.schema_monitoring_batch_size));
  }
  if (!options_.open_handle) {
    options_.open_handle = [driver = options_.odbc_driver](const std::string& dsn) {
      return std::shared_ptr<platform::sql::SqlHandle>(
          db::oracle::SafeOracleDriverInstance().InitializeConnection(dsn, driver));
    };
  }
  if (!options_.extract_schema_from_dsn) {
    options_.extract_schema_from_dsn = ddl::ExtractOracleSchemaFromDSN;
  }
}

void OracleFetcher::Init(const Context&) {
  db_.reset();
  db_ = options_.open_handle(options_.dsn);
}

platform::sql::SqlHandle& OracleFetcher::db() {
  if (!db_) throw Error(kOracleNotInitialized);
  return *db_;
}

SummaryResult OracleFetcher::CollectSchemaInfoAndGenerateHash(const Context& ctx) {
  log::Debug().Msg("collect schema info and generate hash for change detection");
  const SchemaFilter& filter = options_.schema_filter;
  if (filter.mode == "include" || !filter.names.empty()) {
    log::Debug().Msgf("CollectSchemaInfoAndGenerateHash() called with filter: {}",
                      FilterText(filter));
  }
  const std::optional<std::string> clause = OracleSchemaFilterClause(filter);
  if (!clause) return {};
  platform::sql::SqlHandle& handle = db();

  const int64_t batch = options_.schema_monitoring_batch_size;
  bool dba_views = true;
  bool dba_succeeded = false;
  int64_t offset = 0;
  SummaryResult result;
  SummaryHasher hasher;
  for (;;) {
    const std::string sql =
        OracleSummaryQuery(dba_views ? "dba_objects" : "all_objects",
                           dba_views ? "dba_lobs" : "all_lobs", *clause, offset, batch);
    std::vector<SchemaInfoSummary> rows;
    try {
      handle.Query(ctx, sql, {}, [&](platform::sql::Row&& row) {
        if (row.size() < 3) throw OracleRowError("expected 3 columns");
        SchemaInfoSummary s;
        if (!row[0]) throw OracleRowError("converting NULL to string is unsupported");
        s.name = *std::move(row[0]);
        s.table_count = ParseOracleCount(row[1]);
        s.object_count = ParseOracleCount(row[2]);
        rows.push_back(std::move(s));
      });
    } catch (const OracleRowError& e) {
      log::Error().Msgf("Error scanning row: {}", e.what());
      throw;
    } catch (const std::exception& e) {
      if (dba_views && !dba_succeeded &&
          std::string_view(e.what()).find("ORA-00942") != std::string_view::npos) {
        log::Debug().Msg("dba_objects not accessible, falling back to all_objects");
        dba_views = false;
        continue;  // the same batch again
      }
      log::Error().Msgf("Error executing schema query batch: {} (Query: {})", e.what(), sql);
      throw;
    }
    if (dba_views && !dba_succeeded) {
      dba_succeeded = true;
      log::Debug().Msg("using dba_objects for schema info collection");
    }
    for (auto& s : rows) {
      hasher.Add(s.ToBytes());
      result.summaries.push_back(std::move(s));
    }
    if (static_cast<int64_t>(rows.size()) < batch) break;
    offset += batch;
  }
  result.hash = hasher.Hex();
  log::Info().Msgf("Schema info collected. Hash: {}, Number of Schemas: {}", result.hash,
                   result.summaries.size());
  return result;
}

ingest::FullSchema OracleFetcher::Schema(const Context& ctx) {
  platform::sql::SqlHandle& handle = db();
  std::optional<platform::sql::Row> first;
  handle.Query(ctx, kOracleDatabaseSQL, {}, [&](platform::sql::Row&& row) {
    if (!first) first = std::move(row);
  });
  if (!first) throw Error("no rows in result set");
  if (first->size() < 3 || !(*first)[0] || !(*first)[1] || !(*first)[2]) {
    throw Error("converting NULL to string is unsupported");
  }
  const std::string& name = *(*first)[0];
  log::Debug().Str("database", name).Msg("fetching local oracle database schema");
  ingest::FullSchema full;
  full.set_resource_id(options_.resource_id);
  ingest::Database database;
  database.set_name(name);
  database.set_description(*(*first)[1]);
  database.set_encoding(*(*first)[2]);
  (*full.mutable_databases())[name] = std::move(database);
  return full;
}

v1::TriggerAutomaticCorvaneProjectsCreationResponse OracleFetcher::TriggerCVProjectCreation(
    const Context& ctx) {
  if (options_.migrations_client == nullptr) throw Error("no migration service client");
  v1::TriggerAutomaticCorvaneProjectsCreationRequest request;
  request.set_project_id(options_.project_id);
  request.set_resource_id(options_.resource_id);
  return options_.migrations_client->TriggerAutomaticCorvaneProjectsCreation(ctx, request);
}

OracleResults CollectOracleDBMetadata(OracleFetcher& f, const Context& ctx,
                                      const std::vector<std::string>& schemas) {
  db::oracle::MetadataFetcher meta(f.db());
  OracleResults r;
  ::sentr::model::DatabaseCommonInfo& info = *r.mutable_common_info();
  info.set_name(meta.DatabaseName(ctx));
  r.set_sql_statement_count(static_cast<uint64_t>(meta.CountSQL(ctx, schemas)));
  r.set_aggregate_sql_count(static_cast<uint64_t>(meta.CountAggregateQueries(ctx, schemas)));
  info.set_version(meta.Version(ctx));
  info.set_size_gb(meta.SizeGB(ctx));
  r.set_number_of_cpus(meta.CoreCount(ctx));
  for (auto& feature : meta.FeaturesUsed(ctx)) r.add_db_features(std::move(feature));
  for (const auto& [type, count] : meta.PartitionTypesUsed(ctx, schemas)) {
    ::sentr::model::PartitionType& p = *r.add_partition_types();
    p.set_description(type);
    p.set_count(count);
  }
  return r;
}

OracleResults UpdateExistingOracleDBMetadata(OracleFetcher& f, const Context& ctx,
                                             OracleResults results,
                                             const std::vector<std::string>& schemas) {
  db::oracle::MetadataFetcher meta(f.db());
  results.set_lines_of_plsql(static_cast<uint64_t>(meta.CountPLSQL(ctx, schemas)));
  results.set_large_object_count(static_cast<uint64_t>(meta.CountLargeObjects(ctx, schemas)));
  results.clear_oracle_packages();
  for (auto& line : meta.PackagesUsed(ctx, schemas)) results.add_oracle_packages(std::move(line));
  std::vector<::sentr::model::SchemaInfo> infos(results.schema_info().begin(),
                                                results.schema_info().end());
  meta.TransitiveDependencies(ctx, infos);
  results.clear_schema_info();
  for (auto& i : infos) *results.add_schema_info() = std::move(i);
  ::sentr::model::SchemaStoredProcedureInfoWrapper& wrapper =
      *results.mutable_non_plsql_stored_procedures();
  wrapper.clear_data();
  for (auto& p : meta.NonPLSQLStoredProcedures(ctx, schemas)) *wrapper.add_data() = std::move(p);
  return results;
}

int64_t OracleFetcher::ExtractAndUpload(const Context& ctx, const std::string& schema) {
  std::string path;
  try {
    path = options_.extract_schema_from_dsn(ctx, options_.dsn, schema);
  } catch (...) {
    log::Debug().Msgf("Extracting DDL to file: {}, Schema: {}", "", schema);
    throw;
  }
  // Removes the extracted file on every way out.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::Error().Str("filepath", path).Err(std::strerror(errno)).Msg("failed to remove file");
      }
    }
  } cleanup{path};
  log::Debug().Msgf("Extracting DDL to file: {}, Schema: {}", path, schema);
  const ddl::ExtractedSchemaUploader uploader(*options_.migrations_client, options_.project_id,
                                              options_.resource_id, options_.max_schema_size, "");
  const int64_t size = uploader.ValidateFileSize(path);
  const auto hash = ddl::ExtractedSchemaUploader::CalculateFileHash(path);
  log::Debug().Str("fileHash", HexDigest(hash)).Msg("Generated hash for schema file");
  uploader.StreamDDLToServer(ctx, path, size, hash, schema);
  return size;
}

void OracleFetcher::DDLExtract(const Context& ctx,
                               const std::vector<SchemaInfoSummary>& summaries) {
  if (!db_) throw Error(kOracleNotInitialized);
  if (options_.migrations_client == nullptr) throw Error("no migration service client");
  const auto& client = *options_.migrations_client;
  const std::string& pid = options_.project_id;
  const std::string& rid = options_.resource_id;
  auto ids = [&](log::Event&& e) -> log::Event& {
    return e.Str(log::kProjectID, pid).Str(log::kResourceID, rid);
  };

  std::vector<std::string> names;
  for (const auto& s : summaries) names.push_back(s.name);

  OracleResults metadata;
  try {
    metadata = collect_db_metadata_func(*this, ctx, names);
  } catch (const std::exception& e) {
    ids(log::Warn()).Err(e).Msg("error collecting oracle metadata");
    throw;
  }
  metadata.clear_schema_info();
  for (const auto& s : summaries) *metadata.add_schema_info() = s.ToProto();
  if (!names.empty()) {
    try {
      metadata = update_existing_db_metadata_func(*this, ctx, std::move(metadata), names);
    } catch (const std::exception& e) {
      ids(log::Warn()).Err(e).Msg("error updating oracle metadata");
      throw;
    }
  }
  {
    // Package lines are stored source text, which may hold literals such as
    // keys: the log carries their number only.
    OracleResults shown = metadata;
    shown.clear_oracle_packages();
    ids(log::Debug())
        .Str("metadata", shown.ShortDebugString())
        .Int("oracle_packages_count", metadata.oracle_packages_size())
        .Msg("fetched metadata for resource");
  }

  auto store = [&](const char* log_msg, const char* wrap) {
    v1::StoreGenericAssessmentDBQueryResultsRequest request;
    request.set_project_id(pid);
    request.set_resource_id(rid);
    *request.mutable_query_results()->mutable_oracle_results() = metadata;
    try {
      return client.StoreGenericAssessmentDBQueryResults(ctx, request);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg(log_msg);
      throw Wrap(wrap);
    }
  };
  const auto stored = store("Failed to store Oracle metadata", "failed to store Oracle metadata");
  ids(log::Info())
      .Str("query_results_id", stored.query_results_id())
      .Msg("success storing assessment db query results");

  std::map<std::string, int64_t> sizes;
  for (const auto& s : summaries) {
    try {
      sizes[s.name] = ExtractAndUpload(ctx, s.name);
    } catch (const std::exception& e) {
      ids(log::Error()).Str("schema_name", s.name).Err(e).Msg("error extracting schema");
      throw;
    }
  }
  for (auto& info : *metadata.mutable_schema_info()) {
    if (auto it = sizes.find(info.name()); it != sizes.end()) info.set_schema_size(it->second);
  }
  store("Failed to update Oracle metadata with schema sizes",
        "failed to update Oracle metadata with schema sizes");
}

}  // namespace sentrel::schema
