// The steps of completing a definition's Postgres configuration that the
// operator-cluster and MVK families share: the named parameter sets, the
// shared preload libraries (the architecture's list, the evaluated
// parameters' list and the libraries the Postgres image needs preloaded),
// and the common access rule and parameters.
//
// The family builders call, in this order: the evaluated parameters become
// the configuration's parameters; AdditionalPreloadLibraries of them is
// joined with the architecture's list and handed to
// EnrichSharedPreloadLibraries; then CommonEnrichPostgresConfiguration.
// "Merging a set under the parameters" means Merge(set, parameters): what
// the parameters hold already keeps its value.
//
// None of these fails; absent inputs change nothing, as stated per call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/postgres/postgres_configuration.h"
#include "carried/archapi/postgres_config.h"

namespace sentrel::link::capabilities {
struct PGLocationData;
}  // namespace sentrel::link::capabilities

namespace sentrel::archapi::pgspec {

// The named parameter sets, made once and never changed.
const postgresconfig::Data& PGAuditSettings();
const postgresconfig::Data& VTLAuditSettings();
const postgresconfig::Data& PGCronSettings();
const postgresconfig::Data& MVKCronSettings();
const postgresconfig::Data& PGStatStatementsSettings();
const postgresconfig::Data& DefaultSearchPath();
const postgresconfig::Data& MVKVTLJobSchedulerSettings();
const postgresconfig::Data& PSRVTLJobSchedulerSettings();

// The image extensions that must be preloaded when the image provides them,
// in order: "vchord", "vchord_bm25", "pg_tokenizer".
const std::vector<std::string>& ExtensionsRequiringPreload();

// The default preload library, and the one entry (three commas inside) that
// replaces it for images of flavour "quon".
inline constexpr std::string_view kDefaultPreloadLibrary = "pgaudit";
inline constexpr std::string_view kQUONDefaultPreloadLibrary =
    "$libdir/dbms_aq,$libdir/dbms_pipe,$libdir/vtl_gen,vtl_filter_log";

// On a configuration and a location whose image metadata are present:
// pg_hba gets "hostssl vtl_admin streaming_replica all cert" when empty; the
// audit, statement and search-path sets are merged under the parameters as
// the preload libraries (whole entries) and the image's flavour call for,
// with "hot_standby_feedback" = "true"; "vtl_filter_log" turns QUON auditing
// on; the five initdb parameters are removed. Logs at debug level when the
// parameters set "search_path" already.
void CommonEnrichPostgresConfiguration(apis::postgres::PostgresConfiguration* configuration,
                                       const link::capabilities::PGLocationData* location_data);

// Replaces the shared preload libraries with the sorted set of
// `preload_libraries`, the default library of the image's flavour and the
// image's extensions that need preloading, and drops the parameter
// "shared_preload_libraries". During an upgrade (`upgrade_source_data`
// present) an extension that the source image lacks is deferred, with an
// info line.
void EnrichSharedPreloadLibraries(apis::postgres::PostgresConfiguration* configuration,
                                  const link::capabilities::PGLocationData* location_data,
                                  const link::capabilities::PGLocationData* upgrade_source_data,
                                  const std::vector<std::string>& preload_libraries);

// Whether the image of `location_data` has an extension named exactly `name`;
// false without image metadata.
bool ImageHasExtension(const link::capabilities::PGLocationData* location_data,
                       std::string_view name);

// The pieces of "shared_preload_libraries" (exact name) in `settings`,
// trimmed, empty ones dropped, duplicates kept; nullopt without the entry
// (or without settings), an empty list for an empty value.
std::optional<std::vector<std::string>> AdditionalPreloadLibraries(
    const postgresconfig::Data* settings);

}  // namespace sentrel::archapi::pgspec
