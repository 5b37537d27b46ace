// The schema fetcher of one Oracle database: the per-owner summary and its
// hash (the on-premises provider's change signal), a minimal full schema
// (the database's name, banner and character set), the migration-project
// request, and the migration-assessment run: the assessment metadata
// stored, every summarised schema extracted with SQL*Plus and uploaded
// (`ExtractedSchemaUploader`), then the metadata stored again with the file
// sizes.
//
// The summary reads owners in batches of `schema_monitoring_batch_size`
// rows from `dba_objects`; a login that may not read it (ORA-00942 before
// any batch succeeded) reads `all_objects` from then on. The hash runs on
// across batches, so it equals the hash of the same rows read at once.
// Schema names from the filter reach the statement as string literals with
// every quote doubled.
//
// Made usable by `Init` (one handle, opened through `open_handle`); every
// operation before it fails with "database connection is not initialized,
// call Init() first". Used by one provider task at a time; no lock. The
// fetcher keeps no state between calls but the handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/sql_handle.h"
#include "schema/ddl/migration_client.h"
#include "schema/fetcher.h"
#include "sentr/model/migrations.pb.h"

namespace sentrel::schema {

using OracleResults = ::sentr::model::OracleAssessmentDBQueryResults;

// Opens the Oracle handle of a DSN; throws on failure.
using OracleHandleOpener =
    std::function<std::shared_ptr<platform::sql::SqlHandle>(const std::string& dsn)>;
// Extracts one schema's DDL into a new file and returns its path; throws on
// failure, leaving no file behind.
using OracleSchemaExtractor = std::function<std::string(const Context& ctx, const std::string& dsn,
                                                        const std::string& schema)>;

// The owner restriction of the summary under `filter`, as a condition on
// `o.owner`; nullopt when the filter includes nothing (include mode without
// names), in which case the summary reads nothing.
std::optional<std::string> OracleSchemaFilterClause(const SchemaFilter& filter);

// One batch of the summary from `objects` ("dba_objects" or "all_objects")
// and the matching LOB view, restricted by `clause`.
std::string OracleSummaryQuery(const std::string& objects, const std::string& lobs,
                               const std::string& clause, int64_t offset, int64_t batch_size);

class OracleFetcher final : public InitFetcher, public DDLExtractingFetcher {
 public:
  struct Options {
    std::string project_id;
    std::string resource_id;
    std::string dsn;
    const ddl::SentrelMigrationPublicClient* migrations_client = nullptr;
    int64_t max_schema_size = 300000000;
    int32_t schema_monitoring_batch_size = 300;  // at least 1
    SchemaFilter schema_filter;
    // Default: SafeOracleDriverInstance with `odbc_driver`.
    OracleHandleOpener open_handle;
    std::string odbc_driver;
    // Default: ddl::ExtractOracleSchemaFromDSN (SQL*Plus).
    OracleSchemaExtractor extract_schema_from_dsn;
  };
  using CollectDBMetadataFunc = std::function<OracleResults(
      OracleFetcher&, const Context&, const std::vector<std::string>& schemas)>;
  using UpdateExistingDBMetadataFunc = std::function<OracleResults(
      OracleFetcher&, const Context&, OracleResults, const std::vector<std::string>& schemas)>;

  // Throws sentrel::Error for a batch size below 1.
  explicit OracleFetcher(Options options);

  void Init(const Context& ctx) override;

  SummaryResult CollectSchemaInfoAndGenerateHash(const Context& ctx) override;
  // One database (name, banner, character set), no extensions.
  ::sentrel_ingest::v1::FullSchema Schema(const Context& ctx) override;
  ::sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationResponse TriggerCVProjectCreation(
      const Context& ctx) override;
  // The metadata stored, one upload per summary (the first failing schema
  // ends the run, later ones are not extracted and the metadata is not
  // stored again), then the metadata stored again with the sizes.
  void DDLExtract(const Context& ctx, const std::vector<SchemaInfoSummary>& summaries) override;

  // The metadata operations; the defaults are CollectOracleDBMetadata and
  // UpdateExistingOracleDBMetadata.
  CollectDBMetadataFunc collect_db_metadata_func;
  UpdateExistingDBMetadataFunc update_existing_db_metadata_func;

  const Options& options() const { return options_; }
  platform::sql::SqlHandle& db();  // throws before Init

 private:
  // Extracts and uploads one schema; returns the file's size.
  int64_t ExtractAndUpload(const Context& ctx, const std::string& schema);

  Options options_;
  std::shared_ptr<platform::sql::SqlHandle> db_;
};

// Common information, statement counts, version, size, CPUs, features and
// partition types of the given schemas.
OracleResults CollectOracleDBMetadata(OracleFetcher& f, const Context& ctx,
                                      const std::vector<std::string>& schemas);
// PL/SQL lines, large objects, packages, the dependencies of `schema_info`
// and the procedures in other languages.
OracleResults UpdateExistingOracleDBMetadata(OracleFetcher& f, const Context& ctx,
                                             OracleResults results,
                                             const std::vector<std::string>& schemas);

}  // namespace sentrel::schema
