#include "schema/postgres_fetcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/error.h"
#include "db/connect.h"
#include "db/inspect/metadata_fetcher.h"
#include "db/inspect/server_version.h"
#include "log/log.h"

namespace sentrel::schema {
namespace {

namespace ingest = ::sentrel_ingest::v1;
namespace v1 = ::sentr::api::v1;

constexpr const char* kNotInitialized = "database connection is not initialized, call Init() first";

// Names that only serve the warning about explicitly included system schemas.
const std::set<std::string>& ExcludedSchemas() {
  static const std::set<std::string> kSet = {"information_schema", "pg_catalog", "pg_toast"};
  return kSet;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr std::string_view kAllowedSchemas = R"sql(WITH allowed_schemas AS (
  SELECT oid, nspname FROM pg_catalog.pg_namespace
  WHERE nspname NOT IN ('vtl_internals', 'information_schema', 'pg_catalog', 'pg_toast', 'sys')
    AND nspname NOT LIKE 'pg_temp_%' AND nspname NOT LIKE 'pg_toast_temp_%'
    AND has_schema_privilege(current_user, pg_namespace.oid, 'USAGE'){}
  OFFSET 0
), procedure_counts AS (
  SELECT pronamespace, COUNT(*) AS procedure_count FROM pg_catalog.pg_proc GROUP BY pronamespace
), relation_counts AS (
  SELECT relnamespace, COUNT(*) AS object_count,
         COUNT(*) FILTER (WHERE relkind = 'r') AS table_count
  FROM pg_catalog.pg_class GROUP BY relnamespace
)
)sql";

constexpr std::string_view kSummarySelect = R"sql(SELECT s.nspname AS schema_name,
       COALESCE(rc.table_count, 0) AS table_count,
       COALESCE(rc.object_count, 0) + COALESCE(pc.procedure_count, 0) AS object_count
FROM allowed_schemas s
LEFT JOIN relation_counts rc ON s.oid = rc.relnamespace
LEFT JOIN procedure_counts pc ON s.oid = pc.pronamespace)sql";

constexpr std::string_view kDatabases = R"sql(
SELECT d.datname AS name, pg_catalog.pg_encoding_to_char(d.encoding) AS encoding,
       has_database_privilege(d.datname, 'CONNECT') AS access, t.spcname AS tablespace,
       pg_catalog.shobj_description(d.oid, 'pg_database') AS description
FROM pg_catalog.pg_database d
JOIN pg_catalog.pg_tablespace t ON t.oid = d.dattablespace
WHERE d.datname NOT IN ('template0', 'template1')
ORDER BY d.datname)sql";

constexpr std::string_view kInstalledExtensions = R"sql(
SELECT e.extname AS name, e.extversion AS version, n.nspname AS schema_name
FROM pg_catalog.pg_extension e
JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
ORDER BY e.extname)sql";

constexpr std::string_view kDistinctDataTypes = R"sql(
SELECT count(DISTINCT a.atttypid)
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'p')
  AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast'))sql";

struct AvailableExtensionRow {
  std::string name, version;
  bool superuser = false, trusted = false, relocatable = false;
  std::vector<std::string> requires_;
  std::string schema, comment;
  std::optional<std::string> default_version;
};

}  // namespace

SummaryQuery BuildSummaryQuery(PostgresResults::PostgresFlavor flavor, const SchemaFilter& filter) {
  SummaryQuery q;
  const std::string prefix =
      fmt::format(kAllowedSchemas,
                  flavor == PostgresResults::QUON ? "\n    AND pg_namespace.nspparent = 0" : "");
  log::Debug().Msg(fmt::format("allowed schemas CTE {}", prefix));
  q.sql = prefix + std::string(kSummarySelect);
  std::vector<std::string> names = filter.names;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!names.empty()) {
    const bool include = filter.mode == "include";
    if (include) {
      std::vector<std::string> system;
      for (const auto& n : filter.names) {
        if (ExcludedSchemas().count(Lower(n)) != 0) system.push_back(n);
      }
      if (!system.empty()) {
        log::Warn()
            .Strs("schemas", system)
            .Msg(
                "system schemas were explicitly included in the filter, this may result in a large "
                "and slow schema extraction.");
      }
    }
    std::string placeholders;
    for (size_t i = 0; i < names.size(); ++i) {
      placeholders += fmt::format("{}${}", i == 0 ? "" : ", ", i + 1);
      q.args.emplace_back(names[i]);
    }
    q.sql += fmt::format("\nWHERE s.nspname {} ({})", include ? "IN" : "NOT IN", placeholders);
  }
  q.sql += "\nORDER BY s.nspname";
  return q;
}

std::string AvailableExtensionsQuery(int server_version_num) {
  return fmt::format(R"sql(
SELECT aev.name, aev.version, aev.superuser, {} AS trusted, aev.relocatable, aev.requires,
       COALESCE(aev.schema::text, '') AS schema, COALESCE(aev.comment, '') AS comment,
       ae.default_version
FROM pg_catalog.pg_available_extension_versions aev
LEFT JOIN pg_catalog.pg_available_extensions ae ON ae.name = aev.name
ORDER BY aev.name, aev.version)sql",
                     server_version_num < 130000 ? "false" : "aev.trusted");
}

PostgresFetcher::PostgresFetcher(Options options)
    : collect_db_metadata_func(
          static_cast<PostgresResults (*)(PostgresFetcher&, const Context&)>(CollectDBMetadata)),
      update_existing_db_metadata_func(
          static_cast<PostgresResults (*)(PostgresFetcher&, const Context&, PostgresResults)>(
              UpdateExistingDBMetadata)),
      options_(std::move(options)) {}

PostgresFetcher::~PostgresFetcher() { Close(); }

void PostgresFetcher::Init(const Context& parent) {
  const CancelableContext ctx = WithTimeout(parent, options_.connect_deadline);
  try {
    db_ = db::Connect(ctx, options_.dsn, kPostgresFetcherApplicationName);
  } catch (...) {
    throw Wrap("failed to open postgres connection");
  }
  std::optional<db::PooledConn> conn;
  try {
    conn.emplace(db_->Acquire(ctx));
  } catch (...) {
    throw Wrap("failed to acquire postgres connection");
  }
  try {
    conn->Ping(ctx);
  } catch (...) {
    throw Wrap("failed to ping postgres connection");
  }
  conn->Release();
  log::Debug().Msg("successfully connected to PostgreSQL");
}

void PostgresFetcher::Close() {
  if (db_) db_->Close();
}

void PostgresFetcher::RequireDB() const {
  if (!db_) throw Error(kNotInitialized);
}

db::Pgx& PostgresFetcher::db() {
  RequireDB();
  return *db_;
}

SummaryResult PostgresFetcher::CollectSchemaInfoAndGenerateHash(const Context& ctx) {
  log::Debug().Msg("collecting schema info and generating hash for PostgreSQL");
  RequireDB();
  PostgresResults metadata;
  try {
    metadata = collect_db_metadata_func(*this, ctx);
  } catch (...) {
    throw Wrap("failed to identify postgresql flavor");
  }
  const SchemaFilter& filter = options_.schema_filter;
  if (filter.mode == "include" && filter.names.empty()) {
    log::Warn().Msg(
        "postgres schema filter include mode is enabled, but no schema names were provided. "
        "Skipping schema collection.");
    return {};
  }
  SummaryQuery query;
  try {
    query = BuildSummaryQuery(metadata.pg_flavor(), filter);
  } catch (...) {
    throw Wrap("error building SQL query");
  }
  // The statement only; its arguments stay out of the log.
  log::Debug()
      .Str("query", query.sql)
      .Int("args", static_cast<int64_t>(query.args.size()))
      .Msg("executing query to collect schema info");
  db::Rows rows;
  try {
    rows = db_->Query(ctx, query.sql, db::Args(query.args));
  } catch (...) {
    throw Wrap("error executing schema info query");
  }
  SummaryResult result;
  SummaryHasher hasher;
  for (;;) {
    bool more = false;
    try {
      more = rows.Next();
    } catch (...) {
      throw Wrap("error iterating schema info rows");
    }
    if (!more) break;
    SchemaInfoSummary row;
    try {
      rows.Scan(row.name, row.table_count, row.object_count);
    } catch (...) {
      throw Wrap("error scanning schema info row");
    }
    hasher.Add(row.ToBytes());
    result.summaries.push_back(std::move(row));
  }
  result.hash = hasher.Hex();
  cached_schema_names_.clear();
  for (const auto& s : result.summaries) cached_schema_names_.push_back(s.name);
  log::Info()
      .Str("hash", result.hash)
      .Int("summaries_count", static_cast<int64_t>(result.summaries.size()))
      .Msg("Schema info collected for PostgreSQL");
  return result;
}

std::vector<DatabaseRow> Databases(const Context& ctx, db::Pgx& pool) {
  auto rows = db::WithTx(ctx, pool, [&](db::Tx& tx) {
    std::vector<DatabaseRow> out;
    db::Rows r = tx.Query(ctx, kDatabases);
    while (r.Next()) {
      DatabaseRow row;
      r.Scan(row.name, row.encoding, row.access, row.tablespace, row.description);
      out.push_back(std::move(row));
    }
    return out;
  });
  log::Debug().Int("count", static_cast<int64_t>(rows.size())).Msg("discovered databases");
  return rows;
}

ingest::FullSchema PostgresFetcher::Schema(const Context& ctx) {
  RequireDB();
  ingest::FullSchema full;
  full.set_resource_id(options_.resource_id);
  std::vector<DatabaseRow> databases = Databases(ctx, *db_);

  const int version = db::inspect::FetchServerVersionNum(ctx, *db_);
  db::WithTx(ctx, *db_, [&](db::Tx& tx) {
    db::Rows r = tx.Query(ctx, AvailableExtensionsQuery(version));
    while (r.Next()) {
      AvailableExtensionRow row;
      r.Scan(row.name, row.version, row.superuser, row.trusted, row.relocatable, row.requires_,
             row.schema, row.comment, row.default_version);
      ingest::Extension& e = *full.add_available_extensions();
      e.set_name(row.name);
      e.set_default_version(row.default_version.value_or(""));
      e.set_requires_superuser(row.superuser);
      e.set_trusted(row.trusted);
      e.set_relocatable(row.relocatable);
      e.set_schema(row.schema);
      for (auto& req : row.requires_) e.add_requirements(std::move(req));
      e.set_description(row.comment);
    }
  });

  const db::ConnConfig base = db_->Config();
  db::SharedReads::Pass pass;
  if (options_.shared) pass = options_.shared->BeginPass();
  for (const auto& d : databases) {
    log::Debug().Str("database", d.name).Msg("fetching local database");
    ingest::Database db_msg;
    db_msg.set_name(d.name);
    db_msg.set_encoding(d.encoding);
    db_msg.set_tablespace(d.tablespace);
    db_msg.set_description(d.description.value_or(""));
    if (d.access) {
      using Extensions = std::vector<ingest::InstalledExtension>;
      bool connected = false;  // of this fetcher's own read, when it makes one
      std::function<Extensions()> read = [&] {
        connected = false;
        db::PooledConn conn = db::OpenConn(ctx, base.WithDatabase(d.name));
        connected = true;
        db::Tx tx = conn.Begin(ctx);
        db::Rows r = tx.Query(ctx, kInstalledExtensions);
        Extensions found;
        while (r.Next()) {
          ingest::InstalledExtension& e = found.emplace_back();
          std::string name, ext_version, schema;
          r.Scan(name, ext_version, schema);
          e.set_name(name);
          e.set_version(ext_version);
          e.set_schema_name(schema);
        }
        r.Close();
        tx.Commit(ctx);
        return found;
      };
      try {
        std::shared_ptr<const Extensions> found =
            options_.shared ? options_.shared->Read(ctx, pass, base, "extensions " + d.name, read)
                            : std::make_shared<const Extensions>(read());
        for (const auto& e : *found) *db_msg.add_extensions() = e;
      } catch (const std::exception& e) {
        if (connected) {
          log::Warn()
              .Str("database", d.name)
              .Err(e)
              .Msg("skipping database - failed to fetch extensions");
        } else {
          log::Warn().Str("database", d.name).Err(e).Msg("skipping database - cannot connect");
        }
      }
    }
    (*full.mutable_databases())[d.name] = std::move(db_msg);
  }
  return full;
}

void PostgresFetcher::CollectAndUploadMetrics(const Context& ctx) {
  if (!db_) throw Error("database connection not initialized, call Init() first");
  auto warn = [&](const std::exception& e, const char* msg) {
    log::Warn()
        .Str(log::kResourceID, options_.resource_id)
        .Str(log::kProjectID, options_.project_id)
        .Err(e)
        .Msg(msg);
  };
  db::inspect::MetadataFetcher meta(*db_);
  std::string lsn;
  db::Timestamp at{};
  try {
    std::tie(lsn, at) = meta.WalPosition(ctx);
  } catch (const std::exception& e) {
    warn(e, "failed to collect WAL position, continuing without it");
  }
  std::vector<::sentr::model::PostgresReplicationSlot> slots;
  try {
    slots = meta.ReplicationSlots(ctx);
  } catch (const std::exception& e) {
    warn(e, "failed to collect replication slots, continuing without them");
  }
  std::vector<::sentr::model::PostgresTableMutationMeasurement> mutations;
  if (!cached_schema_names_.empty()) {
    try {
      mutations = meta.TableMutationStats(ctx, cached_schema_names_);
    } catch (const std::exception& e) {
      warn(e, "failed to collect table mutation stats, continuing without them");
    }
  }
  if (lsn.empty() && slots.empty() && mutations.empty()) {
    log::Debug()
        .Str(log::kResourceID, options_.resource_id)
        .Str(log::kProjectID, options_.project_id)
        .Msg("no metrics collected, skipping upload");
    return;
  }
  v1::StoreGenericAssessmentDBMetricsRequest request;
  request.set_project_id(options_.project_id);
  request.set_resource_id(options_.resource_id);
  ::sentr::model::PostgresMetrics& metrics =
      *request.mutable_metrics()->mutable_postgresql_metrics();
  std::string measured;
  if (!lsn.empty()) {
    auto& wal = *metrics.mutable_wal_measurement();
    wal.set_current_lsn(lsn);
    const int64_t us = at.time_since_epoch().count();
    const int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    wal.mutable_measurement_time()->set_seconds(secs);
    wal.mutable_measurement_time()->set_nanos(static_cast<int32_t>((us - secs * 1000000) * 1000));
    measured = std::to_string(secs);
  }
  for (auto& s : slots) *metrics.add_replication_slots() = std::move(s);
  for (auto& m : mutations) *metrics.add_table_mutations() = std::move(m);
  try {
    if (options_.migrations_client == nullptr) throw Error("no migration service client");
    options_.migrations_client->StoreGenericAssessmentDBMetrics(ctx, request);
  } catch (const std::exception& e) {
    warn(e, "failed to upload metrics");
    throw;
  }
  log::Debug()
      .Str(log::kResourceID, options_.resource_id)
      .Str(log::kProjectID, options_.project_id)
      .Str("lsn", lsn)
      .Str("measurement_time", measured)
      .Int("replication_slots_count", metrics.replication_slots_size())
      .Int("table_mutations_count", metrics.table_mutations_size())
      .Msg("uploaded metrics for rate calculation");
}

v1::TriggerAutomaticCorvaneProjectsCreationResponse PostgresFetcher::TriggerCVProjectCreation(
    const Context& ctx) {
  if (options_.migrations_client == nullptr) throw Error("no migration service client");
  v1::TriggerAutomaticCorvaneProjectsCreationRequest request;
  request.set_project_id(options_.project_id);
  request.set_resource_id(options_.resource_id);
  return options_.migrations_client->TriggerAutomaticCorvaneProjectsCreation(ctx, request);
}

PostgresResults CollectDBMetadata(PostgresFetcher& f, const Context& ctx) {
  return CollectDBMetadata(f.db(), ctx);
}

PostgresResults CollectDBMetadata(db::Pgx& pool, const Context& ctx) {
  db::inspect::MetadataFetcher meta(pool);
  PostgresResults r;
  auto& info = *r.mutable_common_info();
  info.set_name(meta.ExecQuery<std::string>(ctx, "SELECT current_database()"));
  info.set_version(meta.Version(ctx));
  info.set_size_gb(meta.ExecQuery<double>(
      ctx, "SELECT pg_database_size(current_database())::numeric / 1024 / 1024 / 1024"));
  for (auto& s : meta.ForeignServers(ctx)) *r.add_foreign_servers() = std::move(s);
  for (auto& c : meta.ForeignTableCounts(ctx)) *r.add_foreign_table_counts() = std::move(c);
  r.set_pg_flavor(meta.Flavor(ctx));
  for (auto& t : meta.Tablespaces(ctx)) *r.add_tablespaces() = std::move(t);
  for (auto& l : meta.PostgresProceduralLanguage(ctx)) *r.add_procedural_languages() = std::move(l);
  auto& without = *r.mutable_schemas_without_full_replica_identity();
  for (auto& s : meta.SchemasWithoutFullReplicaIdentity(ctx)) *without.add_data() = std::move(s);
  r.mutable_large_objects_count()->set_large_objects_count(meta.ExecQuery<uint64_t>(
      ctx, "SELECT count(*) AS large_objects_count FROM pg_largeobject_metadata"));
  r.mutable_distinct_data_types_count()->set_distinct_data_types_count(
      meta.ExecQuery<uint32_t>(ctx, kDistinctDataTypes));
  return r;
}

PostgresResults UpdateExistingDBMetadata(PostgresFetcher& f, const Context& ctx,
                                         PostgresResults r) {
  return UpdateExistingDBMetadata(f.db(), ctx, std::move(r));
}

PostgresResults UpdateExistingDBMetadata(db::Pgx& pool, const Context& ctx, PostgresResults r) {
  db::inspect::MetadataFetcher meta(pool);
  std::vector<std::string> schemas;
  for (const auto& s : r.schema_info()) {
    if (!s.name().empty()) schemas.push_back(s.name());
  }
  auto& usage = *r.mutable_tablespace_schema_usage();
  for (auto& u : meta.TablespaceSchemaUsage(ctx, schemas)) *usage.add_data() = std::move(u);
  auto& types = *r.mutable_dbz_unsupported_types();
  for (auto& t : meta.DebeziumUnsupportedTypes(ctx, schemas)) *types.add_data() = std::move(t);
  auto& risks = *r.mutable_dbz_key_risks();
  for (auto& k : meta.DebeziumKeyRisks(ctx, schemas)) *risks.add_data() = std::move(k);
  auto& objects = *r.mutable_object_type_counts();
  for (auto& o : meta.ObjectTypeCounts(ctx, schemas)) *objects.add_data() = std::move(o);
  auto& columns = *r.mutable_column_data_type_counts();
  for (auto& c : meta.ColumnDataTypeCounts(ctx, schemas)) *columns.add_data() = std::move(c);
  return r;
}

}  // namespace sentrel::schema
