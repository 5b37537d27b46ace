/*
 * Fills in the Postgres settings that architectures share: preload libraries, default parameters
 * and a client authentication rule. EnrichSharedPreloadLibraries decides the library list, and
 * CommonEnrichPostgresConfiguration reads that list to choose which parameter sets to add, so the
 * list has to be final before the latter runs. Defaults are merged beneath existing parameters.
 * The remaining functions supply fixed parameter sets and small lookups for this work.
 */
#include "carried/archapi/common_postgres_configuration.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "carried/archapi/gucs.h"
#include "link/capabilities/dispatch_location.h"
#include "log/log.h"

namespace sentrel::archapi::pgspec {

namespace postgres = ::sentrel::apis::postgres;

namespace {

inline constexpr std::string_view kFlavorPostgreSQL = "postgresql";
inline constexpr std::string_view kFlavorQUON = "quon";

bool HasPreloadEntry(const postgres::PostgresConfiguration& c, std::string_view name) {
  return std::find(c.shared_preload_libraries.begin(), c.shared_preload_libraries.end(), name) !=
         c.shared_preload_libraries.end();
}

// Merges `set` under the configuration's parameters.
void MergeUnderParameters(postgres::PostgresConfiguration& c, const postgresconfig::Data& set) {
  // The order of arguments matters: the configuration's own parameters go second so that they win
  // over `set`.
  c.parameters = postgresconfig::Merge(set, c.parameters);
}

}  // namespace

// Like the other sets below, built on the first call and kept until the program ends, so the
// returned reference stays valid.
const postgresconfig::Data& PGAuditSettings() {
  static const postgresconfig::Data kSet = {{"pgaudit.log", "role, ddl"},
                                            {"pgaudit.log_relation", "on"}};
  return kSet;
}

const postgresconfig::Data& VTLAuditSettings() {
  static const postgresconfig::Data kSet = {{"vtl_audit_statement", "ddl, error"},
                                            {"vtl_filter_log.redact_password_commands", "true"}};
  return kSet;
}

// CommonEnrichPostgresConfiguration does not merge this set, nor the other cron set or the job
// scheduler sets, whose database differs by architecture.
const postgresconfig::Data& PGCronSettings() {
  static const postgresconfig::Data kSet = {{"cron.database_name", "vtl_admin"},
                                            {"cron.use_background_workers", "on"}};
  return kSet;
}

const postgresconfig::Data& MVKCronSettings() {
  static const postgresconfig::Data kSet = {{"cron.database_name", "omradb"},
                                            {"cron.use_background_workers", "on"}};
  return kSet;
}

const postgresconfig::Data& PGStatStatementsSettings() {
  static const postgresconfig::Data kSet = {{"pg_stat_statements.max", "10000"},
                                            {"pg_stat_statements.track", "all"}};
  return kSet;
}

const postgresconfig::Data& DefaultSearchPath() {
  // The inner quotes belong to the value: Postgres expects "$user" as a quoted name in this list.
  static const postgresconfig::Data kSet = {{"search_path", "\"$user\", public, vtl_internals"}};
  return kSet;
}

const postgresconfig::Data& MVKVTLJobSchedulerSettings() {
  static const postgresconfig::Data kSet = {{"vtl_job_scheduler.database_list", "omradb"}};
  return kSet;
}

const postgresconfig::Data& PSRVTLJobSchedulerSettings() {
  static const postgresconfig::Data kSet = {{"vtl_job_scheduler.database_list", "vtl_admin"}};
  return kSet;
}

// Each name serves both as the extension looked up in the image and as the library to preload, so
// an entry fits here only if the two are spelled the same.
const std::vector<std::string>& ExtensionsRequiringPreload() {
  static const std::vector<std::string> kNames = {"vchord", "vchord_bm25", "pg_tokenizer"};
  return kNames;
}

void CommonEnrichPostgresConfiguration(postgres::PostgresConfiguration* configuration,
                                       const link::capabilities::PGLocationData* location_data) {
  // Without image metadata nothing is changed, not even the defaults that do not depend on the
  // image.
  if (configuration == nullptr || location_data == nullptr || !location_data->pg_image_metadata) {
    return;
  }
  postgres::PostgresConfiguration& c = *configuration;
  // The default rule admits streaming_replica to vtl_admin over TLS with a client certificate,
  // from any address. It is added only to an empty list; existing rules are left as they are.
  if (c.pg_hba.empty()) {
    c.pg_hba = {fmt::format("hostssl {} {} all cert", "vtl_admin", "streaming_replica")};
  }
  if (location_data->pg_image_metadata->flavor() == kFlavorPostgreSQL &&
      HasPreloadEntry(c, "pgaudit")) {
    MergeUnderParameters(c, PGAuditSettings());
  }
  if (HasPreloadEntry(c, "vtl_filter_log")) {
    MergeUnderParameters(c, VTLAuditSettings());
    // An existing section keeps its other settings; only the audit flag is changed.
    if (!c.quon) c.quon.emplace();
    c.quon->audit = true;
  }
  if (HasPreloadEntry(c, "pg_stat_statements")) MergeUnderParameters(c, PGStatStatementsSettings());
  MergeUnderParameters(c, {{"hot_standby_feedback", "true"}});
  if (auto it = c.parameters.find("search_path"); it != c.parameters.end()) {
    log::Debug()
        .Str("search_path", it->second)
        .Msg("search_path already exists in postgres configuration");
  } else {
    MergeUnderParameters(c, DefaultSearchPath());
  }
  // Runs last so that it also drops such names when a merge above or the definition itself brought
  // them in.
  for (const std::string& name : gucs::ManagedInitDBGUCParameters()) c.parameters.erase(name);
}

// Replaces the library list with the given names, one default library and the extensions the image
// offers. The set removes duplicates and leaves the result sorted by name, so equal input gives an
// equal list. Entries already in the configuration are lost unless the caller passes them in.
void EnrichSharedPreloadLibraries(postgres::PostgresConfiguration* configuration,
                                  const link::capabilities::PGLocationData* location_data,
                                  const link::capabilities::PGLocationData* upgrade_source_data,
                                  const std::vector<std::string>& preload_libraries) {
  if (configuration == nullptr) return;
  std::set<std::string> names(preload_libraries.begin(), preload_libraries.end());
  // Unknown image metadata counts as not QUON and gets the ordinary default library.
  bool quon = location_data != nullptr && location_data->pg_image_metadata &&
              location_data->pg_image_metadata->flavor() == kFlavorQUON;
  names.emplace(quon ? kQUONDefaultPreloadLibrary : kDefaultPreloadLibrary);
  for (const std::string& extension : ExtensionsRequiringPreload()) {
    if (!ImageHasExtension(location_data, extension)) continue;
    // Postgres does not start when a preloaded library is missing, so during an image change both
    // images must have the extension. If the target has "vchord" and the source does not, it is
    // skipped for now. A source without metadata defers it too; a null source means no check. A
    // name passed in by the caller is not held back.
    if (upgrade_source_data != nullptr && !ImageHasExtension(upgrade_source_data, extension)) {
      log::Info()
          .Str("extension", extension)
          .Msg(
              "deferring image-gated preload library until the Postgres image transition "
              "completes");
      continue;
    }
    names.insert(extension);
  }
  configuration->shared_preload_libraries.assign(names.begin(), names.end());
  // The list is now the single source of these names. Anything wanted from the parameter has to be
  // read before this call.
  configuration->parameters.erase(std::string(postgresconfig::kSharedPreloadLibraries));
}

bool ImageHasExtension(const link::capabilities::PGLocationData* location_data,
                       std::string_view name) {
  if (location_data == nullptr || !location_data->pg_image_metadata) return false;
  for (const auto& extension : location_data->pg_image_metadata->pg_extensions()) {
    if (extension.name() == name) return true;
  }
  return false;
}

// Nullopt means that the setting is absent; a setting that is present but blank gives an empty
// list. "a, ,b" gives "a" and "b".
std::optional<std::vector<std::string>> AdditionalPreloadLibraries(
    const postgresconfig::Data* settings) {
  if (settings == nullptr) return std::nullopt;
  auto it = settings->find(std::string(postgresconfig::kSharedPreloadLibraries));
  if (it == settings->end()) return std::nullopt;
  std::vector<std::string> out;
  std::string_view list = it->second;
  size_t start = 0;
  // A trailing comma leaves `start` equal to the size, which is still a valid substr position and
  // yields an empty piece that is dropped. After the last piece `start` is size + 1 and the loop
  // ends.
  while (!list.empty() && start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = TrimSpace(list.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

}  // namespace sentrel::archapi::pgspec
