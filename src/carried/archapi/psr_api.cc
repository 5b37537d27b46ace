/*
 * Writes the parts of a Postgres cluster definition that differ between the psr and analytics
 * architectures into the spec a view was made over. For the configuration, the image's metadata
 * and the resource's settings go through the GUC evaluation; its result replaces the spec's
 * parameters and adds preload libraries, and steps of each architecture adjust that. These steps
 * read what earlier ones left in the spec: storage, and for psr also the instance count, the
 * plug-ins and the replication source, so those have to be filled in first. Plug-ins and the HBA
 * line are looked up before they are appended, so a repeated build does not double them.
 */
#include "carried/archapi/psr_api.h"

#include <algorithm>

#include "base/error.h"
#include "carried/archapi/analytics.h"
#include "carried/archapi/common_postgres_configuration.h"
#include "carried/archapi/gucs.h"
#include "carried/archapi/shared_enrichment.h"
#include "config/domains.h"
#include "link/capabilities/dispatch_location.h"

namespace sentrel::archapi::pgspec {

namespace postgres = apis::postgres;

namespace {

inline constexpr const char* kPsrDrennPluginConfigRef = "drenn-plugin-config";
// Compared as a whole string with the lines in pg_hba: after a change of spacing here, a stored
// line would no longer match and a second one would join it.
inline constexpr const char* kPsrDrennReplicationHba = "local replication all peer";

const std::vector<std::string>& PsrManagedRoleMemberships() {
  static const std::vector<std::string> roles = {"pg_monitor", "pg_signal_backend"};
  return roles;
}

// Exact, case-sensitive match on the spec's own list, so ask only after PsrApplyEvaluation has
// dealt with the preload libraries.
bool PsrHasLibrary(const postgres::PostgresConfiguration& pg, std::string_view name) {
  return std::find(pg.shared_preload_libraries.begin(), pg.shared_preload_libraries.end(), name) !=
         pg.shared_preload_libraries.end();
}

// The steps both architectures take before their own: nullopt when the
// location has no image metadata (nothing is done then).
struct PsrEvaluation {
  gucs::Metadata metadata;
  gucs::Parameters evaluated;
};

// Takes the spec as const and uses only its storage, so a throw from the evaluation leaves the
// definition untouched. The callers rely on this and write nothing to the spec before it returns.
PsrEvaluation PsrEvaluateGUCs(const Context& ctx, const apis::agent::PGResource& resource,
                              gucs::API& gucs_api, const postgres::ClusterSpec& spec,
                              const sentrel_stream::v1::ImageMetadata& image,
                              const std::string& sub_type) {
  PsrEvaluation e;
  e.metadata = {.pg_flavor_id = image.flavor(),
                .pg_major_version = image.major_version(),
                .sub_type = sub_type};
  gucs::MachineSettings machine(resource.hardware, spec.storage);
  e.evaluated = gucs_api.EvaluatedGUCParameters(ctx, e.metadata, machine,
                                                resource.unevaluated_guc_parameters);
  return e;
}

// Steps 5 and 6 of both: the evaluated parameters (when any) with the
// libraries they name, then the preload libraries.
void PsrApplyEvaluation(postgres::PostgresConfiguration& pg, const gucs::Parameters& evaluated,
                        const std::vector<std::string>& table,
                        const link::capabilities::PGLocationData* location_data,
                        const link::capabilities::PGLocationData* upgrade_source_data) {
  std::vector<std::string> preload = table;
  // A non-empty result replaces the whole parameter map, so anything set there earlier is lost and
  // later steps must add theirs after this. An empty result keeps the old map and hands on the
  // table alone. Libraries the parameters call for come before the table's; nothing here removes a
  // name found in both.
  if (!evaluated.empty()) {
    pg.parameters = evaluated;
    preload = AdditionalPreloadLibraries(&evaluated).value_or(std::vector<std::string>{});
    preload.insert(preload.end(), table.begin(), table.end());
  }
  EnrichSharedPreloadLibraries(&pg, location_data, upgrade_source_data, preload);
}

void PsrApplyLDAPAndTDE(postgres::PostgresConfiguration& pg,
                        const apis::agent::PGResource& resource) {
  // Assigned even when the resource has no LDAP settings, which is how a setting dropped from the
  // resource disappears from the spec.
  pg.ldap = resource.ldap;
  // An absent `quon` is created only when there is a `tde` to put in it. One that is present
  // stays, but takes over the resource's `tde`, set or not.
  if (resource.tde || pg.quon) {
    if (!pg.quon) pg.quon.emplace();
    pg.quon->tde = resource.tde;
  }
}

}  // namespace

const std::vector<std::string>& PsrPostInitSQL() {
  // Order matters: vtl_reader and vtl_writer must exist before vtl_sentrel is created IN ROLE of
  // both. vtl_admin is not created here, so it has to exist before the list runs. With NOINHERIT,
  // vtl_sentrel must SET ROLE to use what those roles may do, and with PASSWORD NULL password
  // authentication fails for both LOGIN roles.
  static const std::vector<std::string> sql = {
      "REVOKE CREATE, TEMPORARY ON DATABASE postgres FROM PUBLIC",
      "CREATE USER vtl_reader WITH NOLOGIN IN ROLE pg_read_all_data,pg_monitor",
      "CREATE USER vtl_writer WITH NOLOGIN IN ROLE pg_write_all_data,pg_read_all_data,pg_monitor",
      "GRANT SET ON PARAMETER session_replication_role TO vtl_admin",
      "CREATE ROLE vtl_sentrel LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD NULL "
      "IN ROLE vtl_reader, vtl_writer, vtl_admin",
      "CREATE ROLE vtl_external LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD NULL",
  };
  return sql;
}

const std::vector<std::string>& PsrPostInitTemplateSQL() {
  // The schema comes first because both grants and the extension name it.
  static const std::vector<std::string> sql = {
      "CREATE SCHEMA IF NOT EXISTS vtl_internals",
      "GRANT USAGE ON SCHEMA vtl_internals TO vtl_admin",
      "GRANT USAGE ON SCHEMA vtl_internals TO pg_monitor",
      "CREATE EXTENSION IF NOT EXISTS halvern WITH SCHEMA vtl_internals",
  };
  return sql;
}

const std::vector<std::string>& PsrPostInitApplicationSQL() {
  // Both extensions go into vtl_internals, which this list does not create: the database must
  // already have it, as PsrPostInitTemplateSQL provides.
  static const std::vector<std::string> sql = {
      "CREATE EXTENSION IF NOT EXISTS vtl_wait_states WITH SCHEMA vtl_internals",
      "CREATE EXTENSION IF NOT EXISTS vtl_stat_monitor WITH SCHEMA vtl_internals",
  };
  return sql;
}

const std::vector<std::string>& AnalyticsPostInitSQL() {
  // Unlike the psr list, this one creates streaming_replica itself, ahead of the grant that names
  // it. It too expects vtl_admin to exist.
  static const std::vector<std::string> sql = {
      "REVOKE CREATE, TEMPORARY ON DATABASE postgres FROM PUBLIC",
      "CREATE USER streaming_replica REPLICATION",
      "GRANT ALL ON DATABASE postgres TO streaming_replica",
      "CREATE USER vtl_reader WITH NOLOGIN IN ROLE pg_read_all_data,pg_monitor",
      "CREATE USER vtl_writer WITH NOLOGIN IN ROLE pg_write_all_data,pg_read_all_data,pg_monitor",
      "CREATE ROLE vtl_sentrel LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD NULL "
      "IN ROLE vtl_reader, vtl_writer, vtl_admin",
      "CREATE ROLE vtl_external LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD NULL",
  };
  return sql;
}

const std::vector<std::string>& AnalyticsPostInitTemplateSQL() {
  // The extensions have no IF NOT EXISTS, so a second run against the same database fails. The
  // frov grants come last: they need the schema, and ALL FUNCTIONS covers just the functions
  // present at that moment. ALTER DEFAULT PRIVILEGES works the other way and reaches only objects
  // that postgres creates later.
  static const std::vector<std::string> sql = {
      "CREATE EXTENSION trallis",
      "CREATE EXTENSION frov",
      "ALTER DEFAULT PRIVILEGES FOR USER postgres GRANT SELECT ON TABLES TO vtl_admin WITH GRANT "
      "OPTION",
      "ALTER DEFAULT PRIVILEGES FOR USER postgres GRANT USAGE ON SCHEMAS TO vtl_admin WITH GRANT "
      "OPTION",
      "GRANT USAGE ON SCHEMA frov TO vtl_admin",
      "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA frov TO vtl_admin",
  };
  return sql;
}

const std::vector<std::string>& PsrSharedPreloadLibraries() {
  static const std::vector<std::string> libraries = {
      "pg_stat_statements", "vtl_wait_states", "halvern",         "frov", "mnex",
      "wrenlock",           "ashmoret",        "vtl_stat_monitor"};
  return libraries;
}

const std::vector<std::string>& AnalyticsSharedPreloadLibraries() {
  // The psr list without wrenlock and ashmoret.
  static const std::vector<std::string> libraries = {
      "pg_stat_statements", "vtl_wait_states", "halvern", "frov", "mnex", "vtl_stat_monitor"};
  return libraries;
}

void TqsClusterArchAPI::EnrichPlugins(const apis::agent::PGResource* pg_resource) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  std::vector<postgres::PluginConfiguration> wanted;
  wanted.push_back({.name = std::string(kObjectStorePluginName),
                    .enabled = true,
                    .is_wal_archiver = true,
                    .parameters = {{"quillanObjectName", PGID() + "-backup"}}});
  if (pg_resource != nullptr && pg_resource->drenn_server_config) {
    wanted.push_back({.name = std::string(config::kBackupPluginGroup),
                      .enabled = true,
                      .parameters = {{"pluginConfigurationRef", kPsrDrennPluginConfigRef}}});
  }
  // Only the name decides: a present entry keeps its parameters and its enabled flag, even when
  // disabled, and no entry is removed when the resource loses its drenn configuration. For a
  // PGID() of "pg-a" the new object-store entry points at "pg-a-backup".
  for (postgres::PluginConfiguration& plugin : wanted) {
    bool present =
        std::any_of(spec->plugins.begin(), spec->plugins.end(),
                    [&](const postgres::PluginConfiguration& p) { return p.name == plugin.name; });
    if (!present) spec->plugins.push_back(std::move(plugin));
  }
}

// Needs a spec, an engaged `managed` and a password secret name, all dereferenced unchecked; both
// callers see to the first two.
void TqsClusterArchAPI::SetClusterManagedRole(bool grant_superuser) {
  postgres::ClusterSpec& spec = *cluster_spec();
  postgres::RoleConfiguration role;
  role.name = std::string(kManagedAdminRole);
  role.ensure = "present";
  role.password_secret = postgres::LocalObjectReference{*PasswordSecretName()};
  // In Postgres -1 means no limit on connections.
  role.connection_limit = -1;
  role.in_roles = PsrManagedRoleMemberships();
  role.inherit = true;
  role.superuser = grant_superuser;
  role.createdb = true;
  role.createrole = true;
  role.login = true;
  // Replaces the whole list, so roles that were managed before drop out of the definition.
  spec.managed->roles = {std::move(role)};
  // Replaces the identity map too. The names must match the login roles that the
  // post-initialisation SQL creates.
  spec.postgresql.pg_ident = {"local postgres vtl_sentrel", "local / vtl_sentrel",
                              "local postgres +vtl_external", "local / +vtl_external"};
}

PsrAPI::PsrAPI(std::string cluster_id, std::string location_id, postgres::ClusterSpec* spec,
               apis::agent::NetworkConfiguration networking, uint32_t pg_major_version)
    : TqsClusterArchAPI(TqsResourceFields{.cluster_id = std::move(cluster_id),
                                          .location_id = std::move(location_id),
                                          .networking = std::move(networking),
                                          .pg_major_version = pg_major_version},
                        spec) {}

void PsrAPI::EnrichPostgresConfiguration(
    const Context& ctx, apis::agent::PGResource* pg_resource, gucs::API& gucs_api,
    const link::capabilities::PGLocationData* location_data,
    const link::capabilities::PGLocationData* upgrade_source_data) {
  postgres::ClusterSpec& spec = RequireClusterSpec();
  if (location_data == nullptr || !location_data->pg_image_metadata) return;
  const sentrel_stream::v1::ImageMetadata& image = *location_data->pg_image_metadata;
  // An empty resource stands in for a null one, so the steps below need no null checks; its
  // missing LDAP settings clear those of the spec.
  apis::agent::PGResource no_resource;
  const apis::agent::PGResource& resource = pg_resource != nullptr ? *pg_resource : no_resource;

  PsrEvaluation e;
  // Only the evaluation is wrapped: an Error from a later step passes without this prefix, and by
  // then the spec may be partly written.
  try {
    e = PsrEvaluateGUCs(ctx, resource, gucs_api, spec, image, GucSubType());
  } catch (const Error&) {
    throw Wrap("could not evaluate GUCs");
  }
  postgres::PostgresConfiguration& pg = spec.postgresql;
  PsrApplyEvaluation(pg, e.evaluated, PsrSharedPreloadLibraries(), location_data,
                     upgrade_source_data);
  CommonEnrichPostgresConfiguration(&pg, location_data);
  // The settings are the base and the spec's parameters the patch, so a value already evaluated
  // wins over the default. Swapping the arguments would overwrite what the resource asked for.
  if (PsrHasLibrary(pg, "pg_cron"))
    pg.parameters = postgresconfig::Merge(PGCronSettings(), pg.parameters);
  // Merged after the pg_cron settings, so where both sets name a parameter, the pg_cron value
  // stays.
  if (image.major_version() >= 16 && PsrHasLibrary(pg, "vtl_job_scheduler")) {
    pg.parameters = postgresconfig::Merge(PSRVTLJobSchedulerSettings(), pg.parameters);
  }
  // Looks at the spec and not at the resource, so EnrichPlugins has to run first for a new plug-in
  // to get its HBA line.
  bool drenn = std::any_of(
      spec.plugins.begin(), spec.plugins.end(),
      [](const postgres::PluginConfiguration& p) { return p.name == config::kBackupPluginGroup; });
  if (drenn &&
      std::find(pg.pg_hba.begin(), pg.pg_hba.end(), kPsrDrennReplicationHba) == pg.pg_hba.end()) {
    pg.pg_hba.push_back(kPsrDrennReplicationHba);
  }
  // With 3 instances any one standby has to confirm a commit. A single instance has no standby to
  // do so, and a setting left from a larger cluster is removed.
  if (spec.instances > 1) {
    pg.synchronous = postgres::SynchronousReplicaConfiguration{.method = "any", .number = 1};
  } else {
    pg.synchronous.reset();
  }
  PsrApplyLDAPAndTDE(pg, resource);
}

void PsrAPI::EnrichDBBootstrap(const apis::agent::PGResource* pg_resource) {
  EnrichInitDBBootstrap(pg_resource);
  postgres::ClusterSpec* spec = cluster_spec();
  // A bootstrap without initdb, such as a restore, creates no new database cluster, so it gets no
  // SQL.
  if (spec == nullptr || !spec->bootstrap || !spec->bootstrap->initdb) return;
  postgres::BootstrapInitDB& initdb = *spec->bootstrap->initdb;
  initdb.post_init_sql = PsrPostInitSQL();
  initdb.post_init_template_sql = PsrPostInitTemplateSQL();
  initdb.post_init_application_sql = PsrPostInitApplicationSQL();
}

void PsrAPI::EnrichClusterManagedRole(bool grant_superuser) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  // Created only when absent, because emplace would discard the other settings held there.
  if (!spec->managed) spec->managed.emplace();
  // Returns before SetClusterManagedRole, so a replica loses its roles but keeps its own identity
  // map.
  if (ReplicationSource()) {
    spec->managed->roles.clear();
    return;
  }
  SetClusterManagedRole(grant_superuser);
}

AnalyticsAPI::AnalyticsAPI(std::string cluster_id, std::string location_id,
                           postgres::ClusterSpec* spec,
                           apis::agent::NetworkConfiguration networking, uint32_t pg_major_version)
    : TqsClusterArchAPI(
          TqsResourceFields{.cluster_id = std::move(cluster_id),
                            .location_id = std::move(location_id),
                            .networking = std::move(networking),
                            .pg_major_version = pg_major_version,
                            .cluster_arch = std::string(apis::agent::kArchitectureAnalytics)},
          spec) {}

void AnalyticsAPI::EnrichPostgresConfiguration(
    const Context& ctx, apis::agent::PGResource* pg_resource, gucs::API& gucs_api,
    const link::capabilities::PGLocationData* location_data,
    const link::capabilities::PGLocationData* upgrade_source_data) {
  postgres::ClusterSpec& spec = RequireClusterSpec();
  if (location_data == nullptr || !location_data->pg_image_metadata) return;
  const sentrel_stream::v1::ImageMetadata& image = *location_data->pg_image_metadata;
  apis::agent::PGResource no_resource;
  // Not const, as the engine settings are written into it. For a null resource they land in the
  // local one: the evaluation sees them, and they are gone on return.
  apis::agent::PGResource& resource = pg_resource != nullptr ? *pg_resource : no_resource;

  // A throwaway target: the hardware is turned into limits just to read the memory figure, and the
  // spec's own requirements stay as they are. Without a memory limit the engine is sized from a
  // default Quantity.
  apis::core::ResourceRequirements scratch;
  EnrichResourceRequirementsFromHardware(resource.hardware ? &*resource.hardware : nullptr,
                                         &scratch);
  auto memory = scratch.limits.find("memory");
  analytics::AnalyticsConfiguration engine = analytics::GetLakehouseAnalyticsConfiguration(
      memory != scratch.limits.end() ? memory->second : platform::kube::meta::Quantity());
  // Overwrites values of the same name in the resource, and must come before the evaluation, which
  // reads this map.
  for (const auto& [name, value] : engine.frov_env) {
    resource.unevaluated_guc_parameters[name] = value;
  }

  PsrEvaluation e = PsrEvaluateGUCs(ctx, resource, gucs_api, spec, image, GucSubType());
  postgres::PostgresConfiguration& pg = spec.postgresql;
  PsrApplyEvaluation(pg, e.evaluated, AnalyticsSharedPreloadLibraries(), location_data,
                     upgrade_source_data);
  // Must follow PsrApplyEvaluation: erased earlier, these names would come back with the evaluated
  // map.
  for (const std::string& name : gucs::ManagedInitDBGUCParameters()) pg.parameters.erase(name);
  PsrApplyLDAPAndTDE(pg, resource);
}

void AnalyticsAPI::EnrichDBBootstrap(const apis::agent::PGResource* pg_resource) {
  EnrichInitDBBootstrap(pg_resource);
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr || !spec->bootstrap || !spec->bootstrap->initdb) return;
  postgres::BootstrapInitDB& initdb = *spec->bootstrap->initdb;
  // Set after EnrichInitDBBootstrap so that this value holds whatever that step chose.
  initdb.data_checksums = false;
  initdb.post_init_sql = AnalyticsPostInitSQL();
  initdb.post_init_template_sql = AnalyticsPostInitTemplateSQL();
}

void AnalyticsAPI::EnrichClusterManagedRole(bool grant_superuser) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  if (!spec->managed) spec->managed.emplace();
  // No check of ReplicationSource() here, unlike psr: an analytics cluster gets the role and the
  // identity map even when its spec names a source.
  SetClusterManagedRole(grant_superuser);
}

}  // namespace sentrel::archapi::pgspec
