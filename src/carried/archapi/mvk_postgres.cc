// What runs inside an MVK group's Postgres: the server parameters and
// preload libraries, the database made at bootstrap with its
// post-initialisation SQL and initdb options, the managed administrator
// role, and the idempotent SQL mutations the distributed operator applies.
#include <algorithm>

#include "carried/archapi/analytics.h"
#include "carried/archapi/common_postgres_configuration.h"
#include "carried/archapi/gucs.h"
#include "carried/archapi/mvk_group_reader.h"
#include "carried/archapi/psr_api.h"
#include "carried/archapi/shared_enrichment.h"
#include "link/capabilities/dispatch_location.h"

namespace sentrel::archapi::pgspec {

namespace postgres = apis::postgres;

namespace {

// EnrichDBBootstrap stores this name in the definition, after which DatabaseName() returns it
// instead of the default.
inline constexpr const char* kMvkDatabaseName = "omradb";
inline constexpr const char* kMvkWaitStatesLibrary = "vtl_wait_states";

const std::vector<std::string>& MvkClusterManagedRoles() {
  static const std::vector<std::string> roles = {"pg_monitor", "pg_signal_backend",
                                                 "omra_superuser", "omra_application"};
  return roles;
}

bool MvkHasLibrary(const std::vector<std::string>& libraries, std::string_view name) {
  return std::find(libraries.begin(), libraries.end(), name) != libraries.end();
}

// Every "vtl_wait_states" moved to one at the end; the others keep their
// order.
void MvkEnsureVTLWaitStatesLast(std::vector<std::string>& libraries) {
  // Without this return the library would be added to lists that never asked for it. With it,
  // {"vtl_wait_states", "omra", "vtl_wait_states"} becomes {"omra", "vtl_wait_states"}, and
  // {"omra"} stays as it is.
  if (!MvkHasLibrary(libraries, kMvkWaitStatesLibrary)) return;
  std::erase(libraries, kMvkWaitStatesLibrary);
  libraries.emplace_back(kMvkWaitStatesLibrary);
}

apis::mvk::SQLMutation MvkMutation(std::string is_applied, std::vector<std::string> exec,
                                   std::string_view type) {
  return apis::mvk::SQLMutation{.is_applied = std::vector<std::string>{std::move(is_applied)},
                                .exec = std::move(exec),
                                .type = std::string(type)};
}

void MvkAppendMissing(apis::mvk::SQLMutations& mutations,
                      const apis::mvk::SQLMutations& candidates) {
  for (const apis::mvk::SQLMutation& m : candidates) {
    // The search covers entries appended earlier in this loop too, so running an enricher again on
    // the same definition adds nothing.
    if (std::find(mutations.begin(), mutations.end(), m) == mutations.end()) {
      mutations.push_back(m);
    }
  }
}

}  // namespace

const std::vector<std::string>& MVKSharedPreloadLibraries() {
  static const std::vector<std::string> libraries = {"pg_stat_statements", "halvern", "omra",
                                                     "vtl_stat_monitor",   "frov",    "mnex",
                                                     "vtl_wait_states"};
  return libraries;
}

// The order matters: vtl_reader and vtl_writer must exist before vtl_sentrel is created as their
// member, and streaming_replica and the schema before the grants that name them. The role
// vtl_admin is used but not created here, so it has to exist when these statements run. CREATE
// USER implies LOGIN, which is why the two group roles say NOLOGIN.
const std::vector<std::string>& MVKPostInitSQL() {
  static const std::vector<std::string> sql = {
      "REVOKE CREATE, TEMPORARY ON DATABASE postgres FROM PUBLIC",
      "CREATE USER streaming_replica REPLICATION",
      "CREATE USER vtl_reader WITH NOLOGIN IN ROLE pg_read_all_data,pg_monitor",
      "CREATE USER vtl_writer WITH NOLOGIN IN ROLE pg_write_all_data,pg_read_all_data,pg_monitor",
      "GRANT ALL ON DATABASE postgres TO streaming_replica",
      "GRANT SET ON PARAMETER session_replication_role TO vtl_admin",
      "CREATE SCHEMA IF NOT EXISTS vtl_internals",
      "GRANT USAGE ON SCHEMA vtl_internals TO vtl_admin",
      "CREATE ROLE vtl_sentrel LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD NULL "
      "IN ROLE vtl_reader, vtl_writer, vtl_admin",
      "CREATE ROLE vtl_external LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD NULL",
  };
  return sql;
}

// A schema belongs to a single database, so the one made by MVKPostInitSQL does not appear here
// and is created again. Roles are shared by the whole server and need no second creation.
const std::vector<std::string>& MVKPostInitTemplateSQL() {
  static const std::vector<std::string> sql = {
      "CREATE SCHEMA IF NOT EXISTS vtl_internals",
      "GRANT USAGE ON SCHEMA vtl_internals TO vtl_admin",
      "GRANT USAGE ON SCHEMA vtl_internals TO pg_monitor",
  };
  return sql;
}

// CREATE EXTENSION does not create the schema named by WITH SCHEMA, so vtl_internals must already
// be in the database these run in. The three extensions are also in MVKSharedPreloadLibraries.
const std::vector<std::string>& MVKPostInitApplicationSQL() {
  static const std::vector<std::string> sql = {
      "CREATE EXTENSION IF NOT EXISTS vtl_wait_states WITH SCHEMA vtl_internals",
      "CREATE EXTENSION IF NOT EXISTS vtl_stat_monitor WITH SCHEMA vtl_internals",
      "CREATE EXTENSION IF NOT EXISTS halvern WITH SCHEMA vtl_internals",
  };
  return sql;
}

const apis::mvk::SQLMutations& MVKDataGroupMutations() {
  // The mnex entry must stay last, because MVKWitnessGroupMutations takes it with back(). Within
  // that entry the order of statements counts as well: the role is switched first so that
  // vtl_admin creates the extension, and mnex.omra_setup() can be called only once the extension
  // exists.
  static const apis::mvk::SQLMutations mutations = {
      MvkMutation(
          "SELECT EXISTS (\n\t\t\t\t\tSELECT 1 FROM pg_catalog.pg_auth_members m\n\t\t\t\t\t"
          "JOIN pg_catalog.pg_roles member ON m.member = member.oid\n\t\t\t\t\t"
          "JOIN pg_catalog.pg_roles role ON m.roleid = role.oid\n\t\t\t\t\t"
          "WHERE member.rolname = 'tqs_metrics_exporter'\n\t\t\t\t\t"
          "AND role.rolname = 'omra_monitor')",
          {"GRANT omra_monitor TO tqs_metrics_exporter"}, apis::mvk::kSQLMutationWriteLeader),
      MvkMutation("SELECT EXISTS (\n\t\t\t\t\tSELECT 1 FROM information_schema.routine_privileges"
                  "\n\t\t\t\t\tWHERE routine_schema = 'omra'\n\t\t\t\t\t"
                  "AND routine_name = 'streaming_mode_name'\n\t\t\t\t\t"
                  "AND privilege_type = 'EXECUTE'\n\t\t\t\t\tAND grantee = 'omra_monitor')",
                  {"GRANT EXECUTE ON FUNCTION omra.streaming_mode_name(\"char\") TO omra_monitor"},
                  apis::mvk::kSQLMutationWriteLeader),
      MvkMutation("SELECT EXISTS (\n\t\t\t\t\tSELECT grantee, privilege_type\n\t\t\t\t\t"
                  "FROM information_schema.role_table_grants\n\t\t\t\t\t"
                  "WHERE table_name='node_config' AND privilege_type='SELECT' AND\n\t\t\t\t\t"
                  "grantee='omra_monitor')",
                  {"GRANT SELECT ON omra.node_config TO omra_monitor"},
                  apis::mvk::kSQLMutationWriteLeader),
      MvkMutation("SELECT EXISTS (select 1 from pg_extension where extname='frov')",
                  {"CREATE EXTENSION IF NOT EXISTS frov CASCADE"},
                  apis::mvk::kSQLMutationWriteLeader),
      MvkMutation("SELECT EXISTS (select 1 from pg_extension where extname='mnex')",
                  {"SET ROLE vtl_admin", "CREATE EXTENSION IF NOT EXISTS mnex CASCADE",
                   "SELECT mnex.omra_setup()"},
                  apis::mvk::kSQLMutationWriteLeader),
  };
  return mutations;
}

const apis::mvk::SQLMutations& MVKWitnessGroupMutations() {
  static const apis::mvk::SQLMutations mutations = [] {
    // Works on a copy, so the data groups' entry keeps its "writeLeader" type while the witness
    // one becomes "always".
    apis::mvk::SQLMutation m = MVKDataGroupMutations().back();
    m.type = std::string(apis::mvk::kSQLMutationAlways);
    return apis::mvk::SQLMutations{std::move(m)};
  }();
  return mutations;
}

const apis::mvk::SQLMutation& OXUCommitScopeMutation() {
  // The query asks only whether "world" has some default commit scope, not which one, so a group
  // with a different scope already set counts as applied.
  static const apis::mvk::SQLMutation mutation = MvkMutation(
      "SELECT EXISTS (\n\t\t\t\tSELECT * FROM omra.node_group_summary\n\t\t\t\t"
      "WHERE node_group_name='world' AND\n\t\t\t\t\tdefault_commit_scope IS NOT NULL)",
      {"SELECT omra.alter_node_group_option('world', 'default_commit_scope', 'majority protect')"},
      apis::mvk::kSQLMutationWriteLeader);
  return mutation;
}

void MvkGroupAPI::EnrichPostgresConfiguration(
    const Context& ctx, apis::agent::PGResource* pg_resource, gucs::API& gucs_api,
    const link::capabilities::PGLocationData* location_data,
    const link::capabilities::PGLocationData* upgrade_source_data) {
  // Comes before the image check, so a missing definition throws even when there is no image
  // metadata.
  apis::mvk::MVKGroupSpec& spec = RequireGroupSpec();
  // The catalogue is asked by flavor and major version, both taken from the image metadata.
  // Without it the definition and the resource are left untouched.
  if (location_data == nullptr || !location_data->pg_image_metadata) return;
  const sentrel_stream::v1::ImageMetadata& image = *location_data->pg_image_metadata;
  apis::agent::PGResource no_resource;
  // With a null resource the parameter writes below land in a local object and are dropped;
  // otherwise they change the caller's resource.
  apis::agent::PGResource& resource = pg_resource != nullptr ? *pg_resource : no_resource;

  // Filled only to learn the memory limit; the group's own resource requirements are not written
  // here. If the hardware yields no memory entry, a default Quantity is passed on.
  apis::core::ResourceRequirements scratch;
  EnrichResourceRequirementsFromHardware(resource.hardware ? &*resource.hardware : nullptr,
                                         &scratch);
  auto memory = scratch.limits.find("memory");
  analytics::AnalyticsConfiguration engine = analytics::GetMVKAnalyticsConfiguration(
      memory != scratch.limits.end() ? memory->second : platform::kube::meta::Quantity());
  // Must precede the evaluation, which takes this map as input. A parameter of the same name
  // already in the resource is overwritten.
  for (const auto& [name, value] : engine.frov_env) {
    resource.unevaluated_guc_parameters[name] = value;
  }

  // The always-on variant shares the catalogue's MVK entries.
  const gucs::Metadata metadata{.pg_flavor_id = image.flavor(),
                                .pg_major_version = image.major_version(),
                                .sub_type = std::string(kMVKGucSubType)};
  // Reads the storage as it stands in the definition, so the storage has to be filled in before
  // this method runs.
  const gucs::MachineSettings machine(resource.hardware, spec.tqs.base.storage);
  // Nothing has been written to the definition yet, so an exception from the catalogue leaves it
  // unchanged.
  gucs::Parameters evaluated =
      gucs_api.EvaluatedGUCParameters(ctx, metadata, machine, resource.unevaluated_guc_parameters);

  postgres::PostgresConfiguration& pg = spec.tqs.base.postgresql;
  std::vector<std::string> preload = MVKSharedPreloadLibraries();
  // An empty result keeps the parameters already in the definition and starts from the MVK
  // libraries alone. Otherwise the parameters are replaced as a whole, and the list is rebuilt
  // with the additional libraries in front: {"pg_cron"} gives "pg_cron", "pg_stat_statements" and
  // so on to "vtl_wait_states".
  if (!evaluated.empty()) {
    pg.parameters = std::move(evaluated);
    preload = AdditionalPreloadLibraries(&pg.parameters).value_or(std::vector<std::string>{});
    preload.insert(preload.end(), MVKSharedPreloadLibraries().begin(),
                   MVKSharedPreloadLibraries().end());
  }
  EnrichSharedPreloadLibraries(&pg, location_data, upgrade_source_data, preload);
  // Has to follow the call that fills the list in the definition, since it reorders that list and
  // not `preload`.
  MvkEnsureVTLWaitStatesLast(pg.shared_preload_libraries);
  CommonEnrichPostgresConfiguration(&pg, location_data);
  // Tested on the list in the definition rather than on `preload`, so the settings follow the
  // libraries the group will really load.
  if (MvkHasLibrary(pg.shared_preload_libraries, "pg_cron")) {
    pg.parameters = postgresconfig::Merge(MVKCronSettings(), pg.parameters);
  }
  // Both conditions are needed: with major version 15 the settings are left out even if the
  // library is loaded.
  if (image.major_version() >= 16 &&
      MvkHasLibrary(pg.shared_preload_libraries, "vtl_job_scheduler")) {
    pg.parameters = postgresconfig::Merge(MVKVTLJobSchedulerSettings(), pg.parameters);
  }
  pg.ldap = resource.ldap;
  // The section is created only when the resource has TDE settings. An existing section has its
  // value overwritten even by an unset one, so settings dropped from the resource do not linger
  // for TDEEnabled() to read.
  if (resource.tde || pg.quon) {
    if (!pg.quon) pg.quon.emplace();
    pg.quon->tde = resource.tde;
  }
}

void MvkGroupAPI::EnrichDBBootstrap(const apis::agent::PGResource* pg_resource) {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  if (spec == nullptr) return;
  apis::mvk::TqsConfiguration& tqs = spec->tqs;
  tqs.base.post_init_sql = MVKPostInitSQL();
  tqs.base.post_init_template_sql = MVKPostInitTemplateSQL();
  tqs.base.post_init_application_sql = MVKPostInitApplicationSQL();
  tqs.join_method = std::string(apis::mvk::kJoinMethodPhysical);
  spec->mvk.database_name = kMvkDatabaseName;
  // The same role name that EnrichClusterManagedRole declares, so the database owner and the
  // managed administrator are one role.
  spec->mvk.owner_name = std::string(kManagedAdminRole);
  spec->mvk.owner_credentials_secret = postgres::LocalObjectReference{*PasswordSecretName()};
  // Discards options from an earlier call, so a repeated run starts from empty ones.
  apis::mvk::InitDBOptions& options = tqs.base.init_db_options.emplace();
  // This is the map to which EnrichPostgresConfiguration adds the analytics settings, so the
  // enrichers see those too if that method ran first on the same resource.
  gucs::EnrichInitDBParameters(
      options, pg_resource != nullptr ? &pg_resource->unevaluated_guc_parameters : nullptr,
      gucs::DefaultInitDBGUCEnrichers());
}

void MvkGroupAPI::EnrichClusterManagedRole(bool grant_superuser) {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  if (spec == nullptr) return;
  apis::mvk::TqsBaseConfiguration& base = spec->tqs.base;
  if (!base.managed) base.managed.emplace();
  postgres::RoleConfiguration role;
  role.name = std::string(kManagedAdminRole);
  role.ensure = "present";
  // In Postgres -1 means no limit on connections.
  role.connection_limit = -1;
  role.createdb = true;
  role.createrole = true;
  role.login = true;
  role.superuser = grant_superuser;
  role.in_roles = MvkClusterManagedRoles();
  // Lets the role use the privileges of the roles in in_roles without SET ROLE.
  role.inherit = true;
  // Replaces the whole list, so repeated calls leave one role and any other managed role is
  // dropped; the rest of an existing managed section is kept.
  base.managed->roles = {std::move(role)};
  // Entries read map name, system user, database user. They name the two login roles that
  // MVKPostInitSQL creates with a null password, which cannot log in by password.
  base.postgresql.pg_ident = {"local postgres vtl_sentrel", "local / vtl_sentrel",
                              "local postgres +vtl_external", "local / +vtl_external"};
}

void MvkGroupAPI::EnrichSQLMutations() {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  if (spec == nullptr) return;
  // The kind follows from the counts at this moment, so they must be set first. Entries are never
  // removed: a group that changes kind between two calls keeps the mutations of the former kind.
  MvkAppendMissing(spec->mvk.mutations,
                   BuildsDataGroup() ? MVKDataGroupMutations() : MVKWitnessGroupMutations());
}

void OxuGroupAPI::EnrichSQLMutations() {
  // Returns quietly when there is no definition, hence the second null check below. Running it
  // first places the commit-scope mutation after those it adds, and witness groups receive that
  // mutation as well.
  MvkGroupAPI::EnrichSQLMutations();
  apis::mvk::MVKGroupSpec* spec = group_spec();
  if (spec == nullptr) return;
  MvkAppendMissing(spec->mvk.mutations, {OXUCommitScopeMutation()});
}

}  // namespace sentrel::archapi::pgspec
