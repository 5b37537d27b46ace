/*
 * Works out which set-up statements a database still needs before a pipeline can be applied, and
 * throws them together as one error. validateMNEXExtensionPrerequisites first asks whether the
 * server offers the extension at all; a checker then probes in stages: preload list, extension and
 * roles, next the destination schema, last the minimum version. A later stage runs only when the
 * earlier one found nothing missing, because its queries rely on what that stage established. The
 * statements are texts for an operator and are not executed here.
 */
#include "ai/pipeline/setup_checker.h"

#include <fmt/format.h>

#include <optional>

#include "ai/dbconn.h"
#include "ai/pipeline/errors.h"
#include "ai/pipeline/kb_table.h"
#include "ai/pipeline/steps.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/inspect/server_version.h"
#include "db/inspect/version.h"
#include "db/quote.h"
#include "db/select.h"

namespace sentrel::ai::pipeline {

namespace pb = sentr::model;

namespace {

constexpr const char* kMNEXUsers = "mnex_users";
constexpr const char* kSentrelRunner = "vtl_sentrel";
constexpr const char* kPublicSchema = "public";
// An exclusive bound: 7.3.1 is below it and counts as legacy, 7.3.2 does not.
constexpr const char* kLegacyMVKBelow = "7.3.2";
// Written as schema.function, since getFunctionOwner splits the text at the dot and throws when
// there is none.
constexpr const char* kTriggerHandlers[] = {"mnex.pipeline_background_trigger_handler",
                                            "mnex.pipeline_live_trigger_handler"};
constexpr const char* kRegistrySequenceSchema = "mnex";
constexpr const char* kRegistrySequence = "knowledge_base_registry_id_seq";
constexpr const char* kReplicatedTables[] = {"mnex.knowledge_base_registry",
                                             "mnex.knowledge_base_pipeline"};

// Statements without a table; their values are bound.
constexpr const char* kSharedPreloadLibraries =
    "SELECT current_setting('shared_preload_libraries')";
// The casts pick one overload: has_schema_privilege accepts names as well as OIDs, and untyped
// parameters would leave the choice open.
constexpr const char* kSchemaPrivilege =
    "SELECT has_schema_privilege($1::name, $2::text, $3::text)";
constexpr const char* kTableSelectPrivilege =
    "SELECT has_table_privilege($1::name, format('%I.%I', $2::text, $3::text), $4::text)";

// A qualified name for an operator's statement: each part quoted as needed.
std::string QuotedQualifiedName(std::string_view qualified) {
  // Splits at the first dot only: "a.b.c" would give the parts "a" and "b.c".
  size_t dot = qualified.find('.');
  if (dot == std::string_view::npos) return db::QuoteIdent(qualified);
  return db::QuoteIdent(qualified.substr(0, dot)) + "." + db::QuoteIdent(qualified.substr(dot + 1));
}

// "schema.table" as the catalogue texts are shown in error texts.
std::string DottedName(const std::string& schema, const std::string& table) {
  return schema + "." + table;
}

// True when the version is set and lower than the threshold.
bool versionLessThan(const std::string& version, const std::string& threshold) {
  // An empty version means the extension is not installed. That is not "older", so a database
  // without it never takes the legacy route.
  if (version.empty()) return false;
  db::inspect::ExtensionVersion v = db::inspect::NewVersion(version);
  db::inspect::ExtensionVersion t = db::inspect::NewVersion(threshold);
  // A positive result is read as the argument being the newer version; checkMinimumVersion relies
  // on the same sign.
  return v.Compare(&t) > 0;
}

// The state of one validation.
class mnexSetupChecker {
 public:
  mnexSetupChecker(db::Querier& conn, const pb::MNEXPipelineConfiguration& config,
                   const SetupCheckOptions& options)
      : conn_(conn), pipelineConfig_(config), options_(options) {}

  // Returns what is missing in the order the operator should work through it. A server without the
  // preload entry, the extension and the role gets those steps in one answer instead of one per
  // attempt.
  std::vector<SetupStep> collectMissingSteps(const Context& ctx) {
    std::vector<SetupStep> steps;
    if (!mnexInSharedPreloadLibraries(ctx)) {
      steps.push_back({StepAddToSharedPreloadLibraries,
                       "add 'mnex' to shared_preload_libraries in postgresql.conf and restart "
                       "PostgreSQL"});
    }
    Append(steps, collectExtensionSteps(ctx));
    // Stops before the schema checks, which call a function of the extension and ask for the
    // privileges of a role; PostgreSQL raises an error when that role does not exist.
    if (!steps.empty()) return steps;
    steps = collectDestinationSchemaSteps(ctx);
    if (!steps.empty()) return steps;
    // Throws an error of its own instead of returning a step.
    checkMinimumVersion(ctx);
    return {};
  }

 private:
  static void Append(std::vector<SetupStep>& to, std::vector<SetupStep> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }

  // A missing extension does not end the collection, so the role steps can be listed behind CREATE
  // EXTENSION. A missing role does end it.
  std::vector<SetupStep> collectExtensionSteps(const Context& ctx) {
    std::vector<SetupStep> steps;
    if (mnexVersion(ctx).empty()) {
      steps.push_back({StepCreateExtension, "CREATE EXTENSION mnex CASCADE"});
      if (mvkCluster(ctx)) steps.push_back({StepOMRASetup, "SELECT mnex.omra_setup()"});
    }
    if (!visualPipelineUserRoleExists(ctx)) {
      steps.push_back({StepCreateVPURole, fmt::format("CREATE ROLE {}", kVisualPipelineUser)});
      // Without the role there are no memberships or privileges to look up; those steps appear
      // once the role exists and the check runs again.
      return steps;
    }
    Append(steps, collectRoleSteps(ctx));
    return steps;
  }

  // Covers the login attribute, the two memberships and access to the source table. The
  // memberships run in opposite directions: the pipeline role joins mnex_users, and the runner's
  // role joins the pipeline role.
  std::vector<SetupStep> collectRoleSteps(const Context& ctx) {
    std::vector<SetupStep> steps;
    if (auto login = checkRoleLoginRequired(ctx)) steps.push_back(std::move(*login));
    if (!roleHasGrant(ctx, kMNEXUsers, kVisualPipelineUser)) {
      steps.push_back({StepGrantMNEXUsersToVPU,
                       fmt::format("GRANT {} TO {}", kMNEXUsers, kVisualPipelineUser)});
    }
    if (!roleHasGrant(ctx, kVisualPipelineUser, kSentrelRunner)) {
      steps.push_back({StepGrantVPUToSentrelRunner,
                       fmt::format("GRANT {} TO {}", kVisualPipelineUser, kSentrelRunner)});
    }
    Append(steps, collectSourceTableOwnerSteps(ctx));
    return steps;
  }

  std::optional<SetupStep> checkRoleLoginRequired(const Context& ctx) {
    // From 17 on the role needs no LOGIN here, so its attribute is not even queried.
    if (!postgresVersionLessThan17(ctx)) return std::nullopt;
    if (visualPipelineUserRoleCanLogin(ctx)) return std::nullopt;
    return SetupStep{StepAlterVPULogin,
                     fmt::format("ALTER ROLE {} WITH LOGIN", kVisualPipelineUser)};
  }

  // A volume source, or a table source without a name, has no table to check and skips the
  // ownership steps.
  bool tableSource() const {
    return pipelineConfig_.has_table() && !pipelineConfig_.table().source_table_name().empty();
  }

  bool processingDisabled() const {
    // The field has to be set explicitly; a configuration that leaves it out is treated as
    // processing enabled.
    return pipelineConfig_.has_processing_type() &&
           pipelineConfig_.processing_type() == pb::MNEX_PIPELINE_PROCESSING_TYPE_DISABLED;
  }

  std::vector<SetupStep> collectSourceTableOwnerSteps(const Context& ctx) {
    if (!tableSource()) return {};
    const pb::MNEXTableSource& source = pipelineConfig_.table();
    const std::string schema =
        source.source_schema().empty() ? kPublicSchema : source.source_schema();
    const std::string& table = source.source_table_name();
    // Legacy needs both the omra extension and an installed mnex below 7.3.2. The cluster test
    // comes first, so other servers skip the comparison.
    bool legacy = mvkCluster(ctx) && versionLessThan(mnexVersion(ctx), kLegacyMVKBelow);
    std::vector<SetupStep> steps = collectSourceTableAccessSteps(ctx, schema, table, legacy);
    // Depends on the legacy state alone, so these steps are collected for a pipeline with
    // processing disabled too.
    if (legacy) Append(steps, collectMissingOMRAReplicationSteps(ctx));
    return steps;
  }

  std::vector<SetupStep> collectSourceTableAccessSteps(const Context& ctx,
                                                       const std::string& schema,
                                                       const std::string& table, bool legacy) {
    // Tested before legacy: with processing disabled the role only has to read the table, so
    // SELECT is enough and no ownership changes hands.
    if (processingDisabled()) return collectSourceTableSelectStep(ctx, schema, table);
    if (legacy) return collectMVKOwnerTransferSteps(ctx, schema, table);
    auto [granted, owner] = sourceTableOwnerIsGranted(ctx, schema, table);
    if (granted) return {};
    // Names the owner found in the catalogue, quoted because it can be any identifier. An owner
    // app on an ordinary server gives GRANT app TO visual_pipeline_user.
    return {{StepGrantSourceOwnerToVPU,
             fmt::format("GRANT {} TO {}", db::QuoteIdent(owner), kVisualPipelineUser)}};
  }

  std::pair<bool, std::string> sourceTableOwnerIsGranted(const Context& ctx,
                                                         const std::string& schema,
                                                         const std::string& table) {
    std::string owner = getRelationOwner(ctx, schema, table);
    // No owner means the relation was not found; there is then no role to name in a GRANT, so no
    // step results. A table the pipeline role owns itself needs no membership.
    if (owner.empty() || owner == kVisualPipelineUser) return {true, owner};
    return {roleHasGrant(ctx, owner, kVisualPipelineUser), owner};
  }

  std::vector<SetupStep> collectSourceTableSelectStep(const Context& ctx, const std::string& schema,
                                                      const std::string& table) {
    // Has to come before the privilege probes: has_table_privilege raises an error for a relation
    // that does not exist.
    if (getRelationOwner(ctx, schema, table).empty()) return {};
    std::vector<SetupStep> steps;
    // PostgreSQL grants USAGE on public to everyone by default, so that schema is not probed.
    if (schema != kPublicSchema && !roleHasSchemaPrivilege(ctx, schema, "USAGE")) {
      steps.push_back(SchemaUsageStep(schema));
    }
    if (!roleHasTableSelectPrivilege(ctx, schema, table)) {
      steps.push_back({StepGrantSourceTableSelectToVPU,
                       fmt::format("GRANT SELECT ON {}.{} TO {}", db::QuoteIdent(schema),
                                   db::QuoteIdent(table), kVisualPipelineUser)});
    }
    return steps;
  }

  // The legacy route asks for ownership instead of membership, of the source table and of the two
  // trigger handlers. Objects that are not found or already belong to the pipeline role add
  // nothing, so the result holds between zero and three steps.
  std::vector<SetupStep> collectMVKOwnerTransferSteps(const Context& ctx, const std::string& schema,
                                                      const std::string& table) {
    std::vector<SetupStep> steps;
    std::string owner = getRelationOwner(ctx, schema, table);
    if (!owner.empty() && owner != kVisualPipelineUser) {
      steps.push_back({StepTransferTableOwner,
                       fmt::format("ALTER TABLE {}.{} OWNER TO {}", db::QuoteIdent(schema),
                                   db::QuoteIdent(table), kVisualPipelineUser)});
    }
    for (const char* function : kTriggerHandlers) {
      std::string fowner = getFunctionOwner(ctx, function);
      if (!fowner.empty() && fowner != kVisualPipelineUser) {
        steps.push_back({StepTransferFunctionOwner,
                         fmt::format("ALTER FUNCTION {} OWNER TO {}", QuotedQualifiedName(function),
                                     kVisualPipelineUser)});
      }
    }
    return steps;
  }

  // Called only for legacy clusters, where omra is installed, so the omra relations probed here
  // can be queried. It gives at most three steps: one for the sequence and one for each table.
  std::vector<SetupStep> collectMissingOMRAReplicationSteps(const Context& ctx) {
    std::vector<SetupStep> steps;
    if (!omraSequenceIsGalloc(ctx, kRegistrySequenceSchema, kRegistrySequence)) {
      // Quoted twice on purpose: the parts as identifiers first, then the whole name as a string
      // literal, since the statement casts a string to regclass.
      std::string sequence =
          db::QuoteIdent(kRegistrySequenceSchema) + "." + db::QuoteIdent(kRegistrySequence);
      steps.push_back({StepOMRASetSequenceKind,
                       fmt::format("SELECT omra.alter_sequence_set_kind({}::regclass, 'galloc', 1)",
                                   db::QuoteLiteral(sequence))});
    }
    for (const char* table : kReplicatedTables) {
      if (!omraTableInReplicationSet(ctx, table)) {
        steps.push_back({StepOMRAAddTableToReplicationSet,
                         fmt::format("SELECT omra.replication_set_add_table({})",
                                     db::QuoteLiteral(QuotedQualifiedName(table)))});
      }
    }
    return steps;
  }

  static SetupStep SchemaUsageStep(const std::string& schema) {
    return {StepGrantSchemaUsage, fmt::format("GRANT USAGE ON SCHEMA {} TO {}",
                                              db::QuoteIdent(schema), kVisualPipelineUser)};
  }

  // The two privileges are tested separately, so a role that lacks both gets both grants in one
  // answer. Each test resolves the schema for itself.
  std::vector<SetupStep> collectDestinationSchemaSteps(const Context& ctx) {
    std::vector<SetupStep> steps;
    if (auto usage = checkDestinationSchemaUsagePrivilege(ctx)) steps.push_back(*usage);
    if (auto create = checkDestinationSchemaCreatePrivilege(ctx)) steps.push_back(*create);
    return steps;
  }

  std::optional<SetupStep> checkDestinationSchemaUsagePrivilege(const Context& ctx) {
    std::string schema = resolveDestinationSchema(ctx);
    // The usual default grant lets public pass here, while the CREATE test below has no such
    // exception.
    if (schema == kPublicSchema || roleHasSchemaPrivilege(ctx, schema, "USAGE")) {
      return std::nullopt;
    }
    return SchemaUsageStep(schema);
  }

  std::optional<SetupStep> checkDestinationSchemaCreatePrivilege(const Context& ctx) {
    std::string schema = resolveDestinationSchema(ctx);
    // Asked for public as well: since PostgreSQL 15 ordinary roles no longer get CREATE there by
    // default.
    if (roleHasSchemaPrivilege(ctx, schema, "CREATE")) return std::nullopt;
    return SetupStep{StepGrantSchemaCreate,
                     fmt::format("GRANT CREATE ON SCHEMA {} TO {}", db::QuoteIdent(schema),
                                 kVisualPipelineUser)};
  }

  // Picks the schema the results go to: that of the table a knowledge-base step names, else the
  // source table's, else public. With source schema app and no table named the answer is app; with
  // a named table found in sales it is sales.
  std::string resolveDestinationSchema(const Context& ctx) {
    std::string fallback = kPublicSchema;
    if (pipelineConfig_.has_table() && !pipelineConfig_.table().source_schema().empty()) {
      fallback = pipelineConfig_.table().source_schema();
    }
    const std::string name = extractKBTableName(pipelineConfig_);
    if (name.empty()) return fallback;
    db::SelectBuilder::Statement q = buildResolveRelationSchemaQuery(name);
    try {
      // The relation is read only because the statement selects two columns and each needs a
      // target.
      std::string schema, relation;
      conn_.QueryRow(ctx, q.sql, q.args).Scan(schema, relation);
      return schema;
    } catch (const std::exception& e) {
      const db::PgError* pg = FindError<db::PgError>(e);
      // A named table that does not exist falls back here without an error, since this check is
      // about schema rights; Apply refuses the name afterwards through validateKBTableName. Other
      // failures, such as a denied permission, are passed on.
      if (pg != nullptr && pg->code() == "42P01") return fallback;
      throw Wrap(fmt::format("failed to resolve relation schema for {}", Quote(name)));
    }
  }

  void checkMinimumVersion(const Context& ctx) {
    const std::string& version = mnexVersion(ctx);
    // Keeps an empty text away from the version parser; a missing extension has already been
    // reported as a step by then.
    if (version.empty()) return;
    db::inspect::ExtensionVersion installed = db::inspect::NewVersion(version);
    db::inspect::ExtensionVersion required = db::inspect::NewVersion(kMNEXMinRequiredVersion);
    // Only a lower version is refused; the required version itself and newer ones pass.
    if (installed.Compare(&required) > 0) {
      throw MNEXExtensionMinRequiredVersionNotInstalledError(pipelineConfig_.database_name(),
                                                             version, kMNEXMinRequiredVersion);
    }
  }

  // Memoised for the validation.
  const std::string& mnexVersion(const Context& ctx) {
    // A flag of its own is needed because an empty version is a valid answer. It is set after the
    // query, so a call that threw is not remembered as "not installed".
    if (!versionResolved_) {
      installedVersion_ = installedMNEXVersion(ctx);
      versionResolved_ = true;
    }
    return installedVersion_;
  }

  bool mvkCluster(const Context& ctx) {
    // Same scheme as the version: false is a real result, so the flag and not the value tells
    // whether the query has run.
    if (!mvkResolved_) {
      isMVK_ = omraExtensionInstalled(ctx);
      mvkResolved_ = true;
    }
    return isMVK_;
  }

  // The catalogue probes.

  bool Exists(const Context& ctx, const db::SelectBuilder& query, const std::string& phrase) {
    try {
      return queryExists(ctx, conn_, query);
    } catch (...) {
      throw Wrap(phrase);
    }
  }

  // Runs a statement for its one value; "no rows" gives nullopt.
  template <typename T>
  std::optional<T> Single(const Context& ctx, const db::SelectBuilder::Statement& s,
                          const std::string& phrase) {
    try {
      // Only the absence of a row becomes nullopt; other errors are wrapped. The callers here turn
      // nullopt into "", which stands for "not found" throughout the checker.
      T value{};
      conn_.QueryRow(ctx, s.sql, s.args).Scan(value);
      return value;
    } catch (const db::NoRowsError&) {
      return std::nullopt;
    } catch (...) {
      throw Wrap(phrase);
    }
  }

  template <typename F>
  static db::SelectBuilder::Statement Build(F&& build, const std::string& phrase) {
    // The lambda only assembles the builder. Running it and ToSql inside the try gives both the
    // same context, kept apart from errors of the later query.
    try {
      return build().ToSql();
    } catch (...) {
      throw Wrap(phrase);
    }
  }

  bool mnexInSharedPreloadLibraries(const Context& ctx) {
    std::string list;
    try {
      conn_.QueryRow(ctx, kSharedPreloadLibraries).Scan(list);
    } catch (...) {
      throw Wrap("failed to check shared_preload_libraries");
    }
    return mnexInPreloadList(list);
  }

  std::string installedMNEXVersion(const Context& ctx) {
    auto s = Build(
        [] {
          return db::SelectBuilder()
              .Columns({"extversion"})
              .From("pg_extension")
              .Where("extname = ?", {"mnex"});
        },
        "failed to build mnex version query");
    // The empty string stands for "not installed" and is what collectExtensionSteps tests.
    return Single<std::string>(ctx, s, "failed to get mnex extension version").value_or("");
  }

  // The presence of this extension is the checker's whole test for the cluster kind that isMVK_
  // records.
  bool omraExtensionInstalled(const Context& ctx) {
    return Exists(
        ctx, db::SelectBuilder().Columns({"1"}).From("pg_extension").Where("extname = ?", {"omra"}),
        "failed to check omra extension installation");
  }

  bool visualPipelineUserRoleExists(const Context& ctx) {
    return Exists(ctx,
                  db::SelectBuilder()
                      .Columns({"1"})
                      .From("pg_roles")
                      .Where("rolname = ?", {kVisualPipelineUser}),
                  fmt::format("failed to check {} role existence", kVisualPipelineUser));
  }

  bool visualPipelineUserRoleCanLogin(const Context& ctx) {
    return Exists(ctx,
                  db::SelectBuilder()
                      .Columns({"1"})
                      .From("pg_roles")
                      .Where("rolcanlogin = ?", {true})
                      .Where("rolname = ?", {kVisualPipelineUser}),
                  fmt::format("failed to check {} role can login", kVisualPipelineUser));
  }

  bool postgresVersionLessThan17(const Context& ctx) {
    // The caller's function, if set, replaces the query to the server, for instance with a number
    // already known. The value is in server_version_num form: 160004 is below 170000, 170000 is
    // not.
    int version = options_.server_version_num ? options_.server_version_num(ctx, conn_)
                                              : db::inspect::FetchServerVersionNum(ctx, conn_);
    return version < 170000;
  }

  // Looks for a direct grant: a membership that comes through a third role has no row of its own
  // and reads as missing. If one of the roles does not exist, its subquery yields null, nothing
  // matches and the answer is false.
  bool roleHasGrant(const Context& ctx, const std::string& granted, const std::string& member) {
    return Exists(ctx,
                  db::SelectBuilder()
                      .Columns({"1"})
                      .From("pg_auth_members")
                      .Where("roleid = (SELECT oid FROM pg_roles WHERE rolname = ?)", {granted})
                      .Where("member = (SELECT oid FROM pg_roles WHERE rolname = ?)", {member}),
                  fmt::format("failed to check if {} is granted to {}", granted, member));
  }

  bool roleHasSchemaPrivilege(const Context& ctx, const std::string& schema,
                              const std::string& privilege) {
    // A schema that does not exist makes the server raise an error, which comes out as a failed
    // check and not as a missing privilege.
    bool has = false;
    try {
      conn_.QueryRow(ctx, kSchemaPrivilege, {kVisualPipelineUser, schema, privilege}).Scan(has);
    } catch (...) {
      throw Wrap(fmt::format("failed to check {} privilege on schema {} for {}", privilege, schema,
                             kVisualPipelineUser));
    }
    return has;
  }

  bool roleHasTableSelectPrivilege(const Context& ctx, const std::string& schema,
                                   const std::string& table) {
    bool has = false;
    try {
      conn_.QueryRow(ctx, kTableSelectPrivilege, {kVisualPipelineUser, schema, table, "SELECT"})
          .Scan(has);
    } catch (...) {
      throw Wrap(fmt::format("failed to check SELECT privilege on table {} for {}",
                             DottedName(schema, table), kVisualPipelineUser));
    }
    return has;
  }

  // Compares with the names as the catalogue stores them, case included, so the arguments must be
  // unquoted names. Gives "" when there is no such relation, which callers use as the existence
  // test.
  std::string getRelationOwner(const Context& ctx, const std::string& schema,
                               const std::string& table) {
    auto s = Build(
        [&] {
          return db::SelectBuilder()
              .Columns({"pg_catalog.pg_get_userbyid(c.relowner)"})
              .From("pg_catalog.pg_class c")
              .Join("INNER JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace")
              .Where("n.nspname = ?", {schema})
              .Where("c.relname = ?", {table});
        },
        fmt::format("failed to build owner query for table {}", DottedName(schema, table)));
    return Single<std::string>(
               ctx, s, fmt::format("failed to get owner of table {}", DottedName(schema, table)))
        .value_or("");
  }

  std::string getFunctionOwner(const Context& ctx, const std::string& qualified) {
    size_t dot = qualified.find('.');
    // Without a dot, npos + 1 would wrap to 0 and the whole text would be taken as the function
    // name.
    if (dot == std::string::npos) {
      throw Error(fmt::format("invalid qualified function name: {}", qualified));
    }
    auto s = Build(
        [&] {
          return db::SelectBuilder()
              .Columns({"pg_catalog.pg_get_userbyid(p.proowner)"})
              .From("pg_catalog.pg_proc p")
              .Join("INNER JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace")
              .Where("n.nspname = ?", {qualified.substr(0, dot)})
              .Where("p.proname = ?", {qualified.substr(dot + 1)});
        },
        fmt::format("failed to build owner query for function {}", qualified));
    return Single<std::string>(ctx, s, fmt::format("failed to get owner of function {}", qualified))
        .value_or("");
  }

  bool omraSequenceIsGalloc(const Context& ctx, const std::string& schema,
                            const std::string& sequence) {
    return Exists(ctx,
                  db::SelectBuilder()
                      .Columns({"1"})
                      .From("omra.sequences")
                      .Where("nspname = ?", {schema})
                      .Where("relname = ?", {sequence})
                      .Where("seqkind = ?", {"galloc"}),
                  fmt::format("failed to check OMRA sequence kind for {}.{}", schema, sequence));
  }

  // The name is resolved by the server through regclass, so a table that does not exist is an
  // error and not a plain false.
  bool omraTableInReplicationSet(const Context& ctx, const std::string& table) {
    return Exists(ctx,
                  db::SelectBuilder()
                      .Columns({"1"})
                      .From("omra.replication_set_table")
                      .Where("set_reloid = ?::regclass", {table}),
                  fmt::format("failed to check OMRA replication set for table {}", table));
  }

  // The connection, configuration and options are held by reference, so the checker must not
  // outlive the call that supplied them. This also bounds the life of the remembered values below
  // to one validation.
  db::Querier& conn_;
  const pb::MNEXPipelineConfiguration& pipelineConfig_;
  const SetupCheckOptions& options_;
  std::string installedVersion_;
  bool versionResolved_ = false;
  bool isMVK_ = false;
  bool mvkResolved_ = false;
};

// Steps with the messages A and B read "... performed manually: A; B;": a separator between them
// and one closing semicolon from the format text.
std::string SetupIncompleteText(const std::vector<SetupStep>& steps) {
  std::string messages;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) messages += "; ";
    messages += steps[i].Message;
  }
  return fmt::format(
      "MNEX extension setup is incomplete, the following steps must be performed manually: {};",
      messages);
}

}  // namespace

// Compares whole trimmed entries, so "pg_stat_statements, mnex" matches while "mnex_other" does
// not.
bool mnexInPreloadList(std::string_view shared_preload_libraries) {
  std::string_view list = shared_preload_libraries;
  size_t start = 0;
  // With <= the last entry is examined even when it is empty. For an empty list one empty entry is
  // compared, then start becomes 1 and the loop ends.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (TrimSpace(list.substr(start, comma - start)) == "mnex") return true;
    start = comma + 1;
  }
  return false;
}

// The base class is initialised first, so the text is built from the steps before they are moved
// into the member.
MNEXSetupIncompleteError::MNEXSetupIncompleteError(std::vector<SetupStep> missing_steps)
    : Error(SetupIncompleteText(missing_steps)), missing_steps_(std::move(missing_steps)) {}

void validateMNEXExtensionPrerequisites(const Context& ctx, db::Querier& conn,
                                        const pb::MNEXPipelineConfiguration& config,
                                        const SetupCheckOptions& options) {
  bool available = false;
  try {
    available = queryExists(ctx, conn,
                            db::SelectBuilder()
                                .Columns({"1"})
                                .From("pg_available_extensions")
                                .Where("name = ?", {"mnex"}));
  } catch (...) {
    throw Wrap("failed to check mnex extension availability");
  }
  // Reported separately from the steps, because CREATE EXTENSION cannot succeed until the server
  // has the extension's files.
  if (!available) throw MNEXExtensionNotAvailableError();

  mnexSetupChecker checker(conn, config, options);
  std::vector<SetupStep> steps = checker.collectMissingSteps(ctx);
  // The steps travel inside the error as well as in its text, so a handler can work with them one
  // by one.
  if (!steps.empty()) throw MNEXSetupIncompleteError(std::move(steps));
}

}  // namespace sentrel::ai::pipeline
