// The schema fetcher of one PostgreSQL database: the per-schema summary and
// its hash (the on-premises provider's change signal), the full-schema
// message (databases with their installed extensions, available extensions),
// the rate-metrics upload, the migration-project request and the DDL
// extraction of the migration assessment (postgres_ddl_extract.cc); the
// upload of extracted files is `ExtractedSchemaUploader`.
//
// Made usable by `Init` (one pool, application name
// "sentrel-postgres-fetcher", connected, acquired and pinged within
// `connect_deadline`, or the DSN's `connect_timeout` when shorter, so that a
// database that never answers fails it); every operation before it fails with
// "database connection is not initialized, call Init() first". Used by one
// provider task at a time; no lock. `cached_schema_names` (the last
// summary's names, read by the metrics upload) is the only state that
// changes between calls. Per-database connections of `Schema` are opened
// with the pool's settings for that database and closed at once; with
// `Options::shared`, a database's installed extensions read by another
// fetcher of the server during this `Schema` call are taken instead
// (db/shared_reads.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pgx.h"
#include "db/shared_reads.h"
#include "schema/ddl/migration_client.h"
#include "schema/fetcher.h"
#include "sentr/model/migrations.pb.h"

namespace sentrel::schema {

using PostgresResults = ::sentr::model::PostgresqlAssessmentDBQueryResults;

// The summary statement for a server of `flavor` under `filter`, with its
// arguments: the filter's names sorted and de-duplicated, bound as one list.
struct SummaryQuery {
  std::string sql;
  std::vector<db::Value> args;
};
SummaryQuery BuildSummaryQuery(PostgresResults::PostgresFlavor flavor, const SchemaFilter& filter);

// The available-extension statement: "false AS trusted" below 130000.
std::string AvailableExtensionsQuery(int server_version_num);

// Rows of the full-schema queries.
struct DatabaseRow {
  std::string name;
  std::string encoding;
  bool access = false;  // CONNECT privilege of the current user
  std::string tablespace;
  std::optional<std::string> description;
};

inline constexpr Duration kConnectDeadline = std::chrono::seconds(10);
// The name the fetcher's connections log in with.
inline constexpr std::string_view kPostgresFetcherApplicationName = "sentrel-postgres-fetcher";

class PostgresFetcher final : public InitFetcher,
                              public DDLExtractingFetcher,
                              public MetricsFetcher {
 public:
  struct Options {
    std::string resource_id;
    std::string project_id;
    std::string dsn;
    std::string pg_bin_path;
    SchemaFilter schema_filter;
    // Absent in the sidecar; needed by the metrics upload and the project request.
    const ddl::SentrelMigrationPublicClient* migrations_client = nullptr;
    int64_t max_schema_size = 0;
    // Bounds `Init`.
    Duration connect_deadline = kConnectDeadline;
    // The reads of each database's installed extensions, shared with the
    // fetchers of the server's other databases; null: read by this one.
    std::shared_ptr<db::SharedReads> shared;
  };
  using CollectDBMetadataFunc = std::function<PostgresResults(PostgresFetcher&, const Context&)>;
  using UpdateExistingDBMetadataFunc =
      std::function<PostgresResults(PostgresFetcher&, const Context&, PostgresResults)>;

  explicit PostgresFetcher(Options options);
  ~PostgresFetcher() override;

  void Init(const Context& ctx) override;
  void Close();

  SummaryResult CollectSchemaInfoAndGenerateHash(const Context& ctx) override;
  ::sentrel_ingest::v1::FullSchema Schema(const Context& ctx) override;
  void CollectAndUploadMetrics(const Context& ctx) override;
  ::sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationResponse TriggerCVProjectCreation(
      const Context& ctx) override;
  // The migration-assessment run over the latest summaries: metadata
  // stored, "__globals__" (at level full), "__extensions__" and one DDL file
  // per schema uploaded, then the metadata stored again with the sizes. A
  // schema named "__globals__" or "__extensions__" fails it before any call;
  // the first failing schema ends it (see ddl/postgres_extraction.h for the files).
  void DDLExtract(const Context& ctx, const std::vector<SchemaInfoSummary>& summaries) override;

  // The metadata operations; the defaults are CollectDBMetadata and
  // UpdateExistingDBMetadata.
  CollectDBMetadataFunc collect_db_metadata_func;
  UpdateExistingDBMetadataFunc update_existing_db_metadata_func;

  const Options& options() const { return options_; }
  const std::vector<std::string>& cached_schema_names() const { return cached_schema_names_; }
  db::Pgx& db();  // throws before Init

 private:
  void RequireDB() const;

  Options options_;
  std::unique_ptr<db::Pgx> db_;
  std::vector<std::string> cached_schema_names_;
};

// The assessment metadata of the fetcher's database: common information,
// foreign data, flavour, tablespaces, languages, replica identity, large
// objects and distinct column types, in that order.
PostgresResults CollectDBMetadata(PostgresFetcher& f, const Context& ctx);
// The same on any pool of that database.
PostgresResults CollectDBMetadata(db::Pgx& pool, const Context& ctx);
// Completes `results` with the schema-filtered facts for the names of its
// `schema_info`.
PostgresResults UpdateExistingDBMetadata(PostgresFetcher& f, const Context& ctx,
                                         PostgresResults results);
PostgresResults UpdateExistingDBMetadata(db::Pgx& pool, const Context& ctx,
                                         PostgresResults results);

// Every database but the templates, with the current user's CONNECT right.
std::vector<DatabaseRow> Databases(const Context& ctx, db::Pgx& pool);

}  // namespace sentrel::schema
