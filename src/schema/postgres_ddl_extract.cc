// The migration-assessment run of the Postgres fetcher: metadata stored,
// the global objects (at level full), the extensions script and one DDL file
// per schema uploaded, then the metadata stored again with the file sizes.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/error.h"
#include "base/text.h"
#include "db/inspect/metadata_fetcher.h"
#include "log/log.h"
#include "schema/ddl/extracted_upload.h"
#include "schema/ddl/postgres_extraction.h"
#include "schema/postgres_fetcher.h"

namespace sentrel::schema {
namespace {

namespace v1 = ::sentr::api::v1;
using ddl::ExtractionLevel;

constexpr const char* kGlobals = "__globals__";
constexpr const char* kExtensions = "__extensions__";

std::string Hex(const std::array<uint8_t, 16>& hash) {
  std::string out;
  for (uint8_t b : hash) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

void PostgresFetcher::DDLExtract(const Context& ctx,
                                 const std::vector<SchemaInfoSummary>& summaries) {
  RequireDB();
  for (const auto& s : summaries) {
    if (s.name == kGlobals || s.name == kExtensions) {
      throw Error(
          fmt::format("schema {} is reserved by kvo-sentrel; rename the schema before migrating",
                      Quote(s.name)));
    }
  }
  if (options_.migrations_client == nullptr) throw Error("no migration service client");
  const auto& client = *options_.migrations_client;
  const std::string& pid = options_.project_id;
  const std::string& rid = options_.resource_id;
  auto ids = [&](log::Event&& e) -> log::Event& {
    return e.Str(log::kProjectID, pid).Str(log::kResourceID, rid);
  };

  PostgresResults metadata;
  try {
    metadata = collect_db_metadata_func(*this, ctx);
  } catch (...) {
    throw Wrap("failed to collect PostgreSQL metadata");
  }
  metadata.clear_schema_info();
  for (const auto& s : summaries) *metadata.add_schema_info() = s.ToProto();
  try {
    metadata = update_existing_db_metadata_func(*this, ctx, std::move(metadata));
  } catch (const std::exception& e) {
    ids(log::Warn()).Err(e).Msg("error updating postgres metadata");
    throw;
  }
  auto store = [&](const char* log_msg, const char* wrap) {
    v1::StoreGenericAssessmentDBQueryResultsRequest request;
    request.set_project_id(pid);
    request.set_resource_id(rid);
    *request.mutable_query_results()->mutable_postgresql_results() = metadata;
    try {
      return client.StoreGenericAssessmentDBQueryResults(ctx, request);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg(log_msg);
      throw Wrap(wrap);
    }
  };
  const auto stored =
      store("Failed to store PostgreSQL metadata", "failed to store PostgreSQL metadata");
  ids(log::Info())
      .Str("query_results_id", stored.query_results_id())
      .Msg("success storing PostgreSQL assessment db query results");

  const ddl::ExtractedSchemaUploader uploader(client, pid, rid, options_.max_schema_size);
  // Uploads a produced file under `name`; returns its size.
  auto upload = [&](ddl::ExtractedFile& file, const std::string& name) {
    const int64_t size = uploader.ValidateFileSize(file.path());
    const auto hash = ddl::ExtractedSchemaUploader::CalculateFileHash(file.path());
    log::Debug().Str("fileHash", Hex(hash)).Msg("Generated hash for PostgreSQL schema file");
    uploader.StreamDDLToServer(ctx, file.path(), size, hash, name);
    return size;
  };
  // The global objects and the extensions script go the same way.
  auto special = [&](const char* what, const char* name, auto produce) {
    ddl::ExtractedFile file;
    try {
      file = produce();
    } catch (...) {
      throw Wrap(fmt::format("failed to extract {}", what));
    }
    ids(log::Debug()).Str("output_file", file.path()).Msgf("extracted {} to file", what);
    int64_t size = 0;
    try {
      size = uploader.ValidateFileSize(file.path());
    } catch (...) {
      throw Wrap(fmt::format("failed to validate {} file size", what));
    }
    std::array<uint8_t, 16> hash{};
    try {
      hash = ddl::ExtractedSchemaUploader::CalculateFileHash(file.path());
    } catch (...) {
      throw Wrap(fmt::format("failed to calculate {} file hash", what));
    }
    ids(log::Debug()).Str("fileHash", Hex(hash)).Msgf("generated hash for {} file", what);
    try {
      uploader.StreamDDLToServer(ctx, file.path(), size, hash, name);
    } catch (...) {
      throw Wrap(fmt::format("failed to stream {} to server", what));
    }
    ids(log::Info()).Int("file_size", size).Msgf("successfully stored {}", what);
  };

  // The level, and the global objects when it is full.
  std::optional<ddl::ExtractionPrerequisites> prerequisites;
  ExtractionLevel level = ExtractionLevel::kMinimum;
  try {
    prerequisites = ddl::CheckExtractionPrerequisites(ctx, *db_, options_.pg_bin_path);
  } catch (const std::exception& e) {
    ids(log::Warn())
        .Err(e)
        .Msg("failed to check extraction prerequisites, falling back to schema-only extraction");
  }
  if (prerequisites && prerequisites->extraction_level == ExtractionLevel::kFull) {
    try {
      special("global objects", kGlobals, [&] {
        return ddl::ExtractGlobalObjectsFromDSN(ctx, *db_, options_.dsn, rid, options_.pg_bin_path);
      });
      log::Debug().Msg("global objects extraction succeeded, schema DDL will include ownership");
      level = ExtractionLevel::kFull;
    } catch (const std::exception& e) {
      ids(log::Warn())
          .Err(e)
          .Msg("global objects extraction failed, schema DDL will not include ownership");
      level = ExtractionLevel::kMinimum;
    }
  } else if (prerequisites) {
    level = prerequisites->extraction_level;
    log::Debug()
        .Str("prereq_level", ddl::ExtractionLevelName(level))
        .Msg("prerequisites indicate schema-only extraction, skipping global objects");
  }

  special("extensions", kExtensions, [&] { return ddl::ExtractExtensionsFromDB(ctx, *db_, rid); });

  db::inspect::MetadataFetcher meta(*db_);
  std::map<std::string, std::vector<std::string>> foreign_tables;
  try {
    foreign_tables = meta.ForeignTableNames(ctx);
  } catch (...) {
    throw Wrap("failed to enumerate foreign tables for FDW skip filter");
  }

  // What the dumps leave out: the foreign data of the extracted schemas.
  {
    std::vector<std::string> qualified;
    for (const auto& s : summaries) {
      auto it = foreign_tables.find(s.name);
      if (it == foreign_tables.end()) continue;
      for (const auto& t : it->second) qualified.push_back(s.name + "." + t);
    }
    std::sort(qualified.begin(), qualified.end());
    if (!qualified.empty() || metadata.foreign_servers_size() > 0) {
      int64_t mappings = 0;
      try {
        mappings = static_cast<int64_t>(meta.UserMappings(ctx).size());
      } catch (const std::exception& e) {
        log::Warn().Err(e).Msg(
            "FDW skip report: failed to enumerate user mappings, count will be reported as 0");
      }
      std::vector<std::string> servers;
      for (const auto& s : metadata.foreign_servers()) servers.push_back(s.name());
      log::Event entry = log::Warn();
      entry.Str(log::kProjectID, pid)
          .Str(log::kResourceID, rid)
          .Int("foreign_servers", metadata.foreign_servers_size())
          .Int("user_mappings", mappings)
          .Int("foreign_tables", static_cast<int64_t>(qualified.size()))
          .Strs("server_names", servers)
          .Strs("foreign_tables_qualified", qualified);
      if (!prerequisites || !prerequisites->permissions.is_superuser) {
        entry.Bool("user_mapping_count_may_undercount", true)
            .Str("user_mapping_undercount_reason",
                 "connected as non-superuser; pg_user_mappings hides rows the current role does "
                 "not own");
      }
      entry.Msg(
          "FDW objects excluded from DDL extraction: CREATE SERVER, CREATE USER MAPPING, and "
          "CREATE "
          "FOREIGN TABLE statements are omitted because they are not portable across migration "
          "targets (the destination has no network path or credentials to the source's foreign "
          "databases)");
    }
  }

  std::map<std::string, int64_t> sizes;
  for (const auto& s : summaries) {
    try {
      static const std::vector<std::string> kNone;
      auto it = foreign_tables.find(s.name);
      ddl::ExtractedFile file =
          ddl::ExtractSchemaFromDSN(ctx, *db_, options_.dsn, s.name, level, options_.pg_bin_path,
                                    it == foreign_tables.end() ? kNone : it->second);
      log::Debug().Msgf("Extracting PostgreSQL DDL to file: {}, Schema: {}", file.path(), s.name);
      sizes[s.name] = upload(file, s.name);
    } catch (const std::exception& e) {
      ids(log::Error()).Str("schema_name", s.name).Err(e).Msg("error extracting PostgreSQL schema");
      throw;
    }
  }
  for (auto& info : *metadata.mutable_schema_info()) {
    if (auto it = sizes.find(info.name()); it != sizes.end()) info.set_schema_size(it->second);
  }
  store("Failed to re-store PostgreSQL metadata with schema sizes",
        "failed to re-store PostgreSQL metadata with schema sizes");
}

}  // namespace sentrel::schema
