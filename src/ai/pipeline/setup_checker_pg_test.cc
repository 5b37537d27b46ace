// The set-up checker against databases in known states on the mimic
// clusters, and against the plain Debian server, which does not offer the
// extension.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "ai/dbconn.h"
#include "ai/pipeline/errors.h"
#include "ai/pipeline/setup_checker.h"
#include "testing/ai/pg_fixture.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::ai::pipeline {
namespace {

namespace pb = sentr::model;
using ai::testing::MimicCluster;
using namespace std::chrono_literals;
using sentrel::testing::Within;

// What one validation gave.
struct SetupOutcome {
  // True only when the checker returned without throwing. One validation therefore fills one of
  // three: this flag, `steps`, or `error`.
  bool ready = false;
  // Kept in the order the checker reported them; the tests compare that order as well as the
  // content.
  std::vector<SetupStep> steps;
  std::string error;  // any other failure
  // Gives the kinds as plain ints, so that expected lists can be written either as numbers or with
  // the enumerators: {13, 8} stands for StepGrantSchemaUsage, then
  // StepGrantSourceTableSelectToVPU.
  std::vector<int> Kinds() const {
    std::vector<int> out;
    for (const SetupStep& s : steps) out.push_back(s.Kind);
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const SetupStep& s : steps) out.push_back(s.Message);
    return out;
  }
};

// Turns the checker's three ways of ending into a value that can be compared. A `server_version`
// of 0 leaves the option unset, so the version comes from the server itself. The parse check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a bad
// config text is reported and the validation still runs.
SetupOutcome Validate(db::Querier& conn, const std::string& config_text, int server_version = 0) {
  pb::MNEXPipelineConfiguration config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(config_text, &config)) << config_text;
  SetupCheckOptions options;
  if (server_version != 0) {
    options.server_version_num = [server_version](const Context&, db::Querier&) {
      return server_version;
    };
  }
  SetupOutcome out;
  // Handlers are tried in the order written, so the one for missing steps has to stay ahead of the
  // general one, which would otherwise keep only the text and lose the list of steps.
  try {
    validateMNEXExtensionPrerequisites(Within(30s), conn, config, options);
    out.ready = true;
  } catch (const MNEXSetupIncompleteError& e) {
    out.steps = e.missingSteps();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// The agent's login role reads the server's settings, as it does in a
// deployment (through pg_monitor).
MimicCluster& CheckerCluster(const std::string& name, const std::vector<std::string>& preload) {
  MimicCluster& c = MimicCluster::Get(name, preload);
  // PostgreSQL shows shared_preload_libraries only to superusers and members of
  // pg_read_all_settings, so the agent's role needs this grant before the preload check can work.
  // Granting a membership again is no error, so the function can be called more than once for one
  // cluster.
  c.Superuser()->Exec(Within(30s), "GRANT pg_read_all_settings TO vtl_sentrel");
  return c;
}

// A database of the cluster in a known state: the extension at `version`
// (none when empty), `omra` when asked, then `setup` run as the superuser.
std::unique_ptr<db::Pgx> StateDatabase(MimicCluster& c, const std::string& name,
                                       const std::string& version, bool omra,
                                       const std::string& setup) {
  // The order matters: `setup` may alter functions in the mnex schema or insert into omra's
  // tables, so both extensions must exist before it runs. The connection handed back is the
  // agent's, not the superuser's, because a superuser bypasses permission checks and
  // st_kb_unreadable could then never fail on its hidden schema.
  c.CreateDatabase(name, version);
  auto admin = c.Superuser(name);
  if (omra) admin->Exec(Within(30s), "CREATE EXTENSION omra");
  if (!setup.empty()) admin->Exec(Within(30s), setup);
  return c.Agent(name, "setup checker test");
}

// A live pipeline is judged by who owns the source table; the disabled ones in the states below
// are asked for a SELECT grant instead.
constexpr const char* kLiveDocs =
    "database_name: 'db' table { source_schema: 'public' source_table_name: 'docs' } "
    "processing_type: MNEX_PIPELINE_PROCESSING_TYPE_LIVE";
// Leaves nothing to do for kLiveDocs on a 7.2.0 database without omra: the pipeline role owns the
// table and may create in its schema.
constexpr const char* kDocsOwnedByVPU =
    "GRANT CREATE ON SCHEMA public TO visual_pipeline_user;"
    "CREATE TABLE public.docs (id int);"
    "ALTER TABLE public.docs OWNER TO visual_pipeline_user;";

// The pipeline role may log in and holds mnex_users here; the agent's role
// is a direct member of it. shared_preload_libraries holds two entries.
MimicCluster& SetupCluster() {
  // Initialised on the first call only, so the tests that share this cluster alter its roles once.
  // The explicit return type is needed: without it the lambda would return a MimicCluster by
  // value, to which this reference cannot bind.
  static MimicCluster& c = []() -> MimicCluster& {
    // The space before mnex gives the trimming of list entries something to remove.
    MimicCluster& m = CheckerCluster("setup", {"pg_stat_statements", " mnex"});
    // Without these two statements the states would also report StepAlterVPULogin and
    // StepGrantMNEXUsersToVPU, as the cluster in AMissingPreloadComesFirst does. Roles belong to
    // the whole cluster, so the effect reaches each database made in it.
    m.Superuser()->Exec(Within(30s),
                        "ALTER ROLE visual_pipeline_user LOGIN;"
                        "GRANT mnex_users TO visual_pipeline_user");
    return m;
  }();
  return c;
}

TEST(SetupCheckerPgTest, DatabaseStatesGiveTheirMissingSteps) {
  MimicCluster& c = SetupCluster();
  struct State {
    // Also the database's name. All states live in one cluster, so names must differ; roles
    // created in a `setup` are shared in the same way.
    std::string name;
    // Decides which remedy is expected for a live table owned by someone else: at 7.2.0 the table
    // changes owner (9), at 7.3.2 the owner's role is granted to the pipeline role (7).
    std::string version;
    // With omra, 7.2.0 adds the sequence and replication steps (11, 12), and a live pipeline also
    // the handler owners (10). At 7.3.2 omra adds none of these.
    bool omra;
    std::string setup;
    // The knowledge base settles where CREATE is needed: ' kbs.kb1 ' asks for it on kbs although
    // the source is in public, while the unknown 'no_such_kb' falls back to the source's schema
    // s2. The volume without a knowledge base asks for it on public, not on vols.
    std::string config;
    std::vector<int> kinds;             // with `error` empty: none means ready
    // Empty means not compared, rather than no messages expected: st_disabled_legacy expects four
    // kinds and leaves this empty.
    std::vector<std::string> messages;  // checked when given
    std::string error;
  };
  // Neighbouring rows often differ in one respect. st_ready and st_old differ only in version,
  // which shows that 7.2.0 itself is accepted. st_legacy_mvk_replicated does part of the work
  // st_legacy_mvk lacks: the table's owner, one handler's owner, the sequence and one replicated
  // table are in place, so six steps shrink to two.
  const std::vector<State> states = {
      {"st_ready", "7.2.0", false, kDocsOwnedByVPU, kLiveDocs, {}, {}, ""},
      {"st_old",
       "7.1.9",
       false,
       kDocsOwnedByVPU,
       kLiveDocs,
       {},
       {},
       "MNEX extension version 7.1.9 in database db is below the minimum required version "
       "7.2.0"},
      {"st_legacy_mvk",
       "7.2.0",
       true,
       "CREATE TABLE public.docs (id int)",
       kLiveDocs,
       {9, 10, 10, 11, 12, 12},
       {"ALTER TABLE public.docs OWNER TO visual_pipeline_user",
        "ALTER FUNCTION mnex.pipeline_background_trigger_handler OWNER TO visual_pipeline_user",
        "ALTER FUNCTION mnex.pipeline_live_trigger_handler OWNER TO visual_pipeline_user",
        "SELECT omra.alter_sequence_set_kind('mnex.knowledge_base_registry_id_seq'::regclass, "
        "'galloc', 1)",
        "SELECT omra.replication_set_add_table('mnex.knowledge_base_registry')",
        "SELECT omra.replication_set_add_table('mnex.knowledge_base_pipeline')"},
       ""},
      {"st_legacy_mvk_replicated",
       "7.2.0",
       true,
       "CREATE TABLE public.docs (id int);"
       "ALTER TABLE public.docs OWNER TO visual_pipeline_user;"
       "ALTER FUNCTION mnex.pipeline_live_trigger_handler() OWNER TO visual_pipeline_user;"
       "INSERT INTO omra.sequences VALUES ('mnex', 'knowledge_base_registry_id_seq', 'galloc');"
       "INSERT INTO omra.replication_set_table VALUES (1, 'mnex.knowledge_base_pipeline')",
       kLiveDocs,
       {10, 12},
       {"ALTER FUNCTION mnex.pipeline_background_trigger_handler OWNER TO visual_pipeline_user",
        "SELECT omra.replication_set_add_table('mnex.knowledge_base_registry')"},
       ""},
      {"st_mvk_current",
       "7.3.2",
       true,
       "CREATE TABLE public.docs (id int)",
       kLiveDocs,
       {7},
       {"GRANT postgres TO visual_pipeline_user"},
       ""},
      {"st_owner_granted",
       "7.3.2",
       false,
       "GRANT CREATE ON SCHEMA public TO visual_pipeline_user;"
       "CREATE ROLE docs_owner; GRANT docs_owner TO visual_pipeline_user;"
       "CREATE TABLE public.docs (id int); ALTER TABLE public.docs OWNER TO docs_owner",
       kLiveDocs,
       {},
       {},
       ""},
      // The agent's role may look into s1; the pipeline role may not.
      {"st_disabled",
       "7.3.2",
       false,
       "CREATE SCHEMA s1; CREATE TABLE s1.docs (id int); GRANT USAGE ON SCHEMA s1 TO vtl_sentrel",
       "table { source_schema: 's1' source_table_name: 'docs' } "
       "processing_type: MNEX_PIPELINE_PROCESSING_TYPE_DISABLED",
       {13, 8},
       {"GRANT USAGE ON SCHEMA s1 TO visual_pipeline_user",
        "GRANT SELECT ON s1.docs TO visual_pipeline_user"},
       ""},
      {"st_disabled_legacy",
       "7.2.0",
       true,
       "CREATE TABLE public.docs (id int)",
       "table { source_table_name: 'docs' } "
       "processing_type: MNEX_PIPELINE_PROCESSING_TYPE_DISABLED",
       {8, 11, 12, 12},
       {},
       ""},
      {"st_no_source_table",
       "7.3.2",
       false,
       "GRANT CREATE ON SCHEMA public TO visual_pipeline_user",
       kLiveDocs,
       {},
       {},
       ""},
      // The trigger handlers' owners are examined whether or not the table exists.
      {"st_no_source_table_legacy",
       "7.2.0",
       true,
       "GRANT CREATE ON SCHEMA public TO visual_pipeline_user",
       kLiveDocs,
       {10, 10, 11, 12, 12},
       {},
       ""},
      // Unquoted, "Shop.Orders" would name the look-alike shop.orders, which the
      // pipeline role may read.
      {"st_mixed_case",
       "7.3.2",
       false,
       "CREATE SCHEMA \"Shop\"; CREATE TABLE \"Shop\".\"Orders\" (id int);"
       "CREATE SCHEMA shop; CREATE TABLE shop.orders (id int);"
       "GRANT USAGE ON SCHEMA \"Shop\", shop TO visual_pipeline_user;"
       "GRANT SELECT ON shop.orders TO visual_pipeline_user",
       "table { source_schema: 'Shop' source_table_name: 'Orders' } "
       "processing_type: MNEX_PIPELINE_PROCESSING_TYPE_DISABLED",
       {8},
       {"GRANT SELECT ON \"Shop\".\"Orders\" TO visual_pipeline_user"},
       ""},
      {"st_volume",
       "7.3.2",
       false,
       "CREATE SCHEMA vols",
       "volume { source_schema: 'vols' source_volume_name: 'v' } steps { chunk {} }",
       {14},
       {"GRANT CREATE ON SCHEMA public TO visual_pipeline_user"},
       ""},
      {"st_kb_unknown",
       "7.3.2",
       false,
       "CREATE SCHEMA s2; CREATE TABLE s2.docs (id int);"
       "ALTER TABLE s2.docs OWNER TO visual_pipeline_user",
       "table { source_schema: 's2' source_table_name: 'docs' } "
       "steps { knowledge_base { kb_table_name: 'no_such_kb' } }",
       {13, 14},
       {"GRANT USAGE ON SCHEMA s2 TO visual_pipeline_user",
        "GRANT CREATE ON SCHEMA s2 TO visual_pipeline_user"},
       ""},
      {"st_kb_schema",
       "7.3.2",
       false,
       "CREATE SCHEMA kbs; CREATE TABLE kbs.kb1 (id int);"
       "GRANT USAGE ON SCHEMA kbs TO visual_pipeline_user;"
       "CREATE TABLE public.docs (id int); ALTER TABLE public.docs OWNER TO visual_pipeline_user",
       "table { source_schema: 'public' source_table_name: 'docs' } "
       "steps { chunk {} } steps { knowledge_base { kb_table_name: ' kbs.kb1 ' } }",
       {14},
       {"GRANT CREATE ON SCHEMA kbs TO visual_pipeline_user"},
       ""},
      {"st_kb_unreadable",
       "7.3.2",
       false,
       kDocsOwnedByVPU + std::string("CREATE SCHEMA hidden; CREATE TABLE hidden.kb (id int)"),
       "table { source_schema: 'public' source_table_name: 'docs' } "
       "steps { knowledge_base { kb_table_name: 'hidden.kb' } }",
       {},
       {},
       "failed to resolve relation schema for \"hidden.kb\": ERROR: permission denied for "
       "schema hidden (SQLSTATE 42501)"},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    auto conn = StateDatabase(c, s.name, s.version, s.omra, s.setup);
    SetupOutcome got = Validate(*conn, s.config);
    EXPECT_EQ(got.error, s.error);
    EXPECT_EQ(got.Kinds(), s.kinds);
    if (!s.messages.empty()) {
      EXPECT_EQ(got.Messages(), s.messages);
    }
    // Not implied by the checks above: an MNEXSetupIncompleteError with an empty list would leave
    // both error and kinds empty, and only this line would notice.
    EXPECT_EQ(got.ready, s.error.empty() && s.kinds.empty());
  }
}

TEST(SetupCheckerPgTest, StepsNameQuotedIdentifiersAndCanBeRunAsWritten) {
  MimicCluster& c = SetupCluster();
  // The agent's role gets USAGE so that it can look the table up by name; the pipeline role gets
  // nothing, which is what the steps must then repair.
  auto conn = StateDatabase(c, "st_quoting", "7.3.2", false,
                            "CREATE SCHEMA \"My-Schema\";"
                            "CREATE TABLE \"My-Schema\".\"Sales Data\" (id int);"
                            "GRANT USAGE ON SCHEMA \"My-Schema\" TO vtl_sentrel");
  const std::string config =
      "table { source_schema: 'My-Schema' source_table_name: 'Sales Data' } "
      "processing_type: MNEX_PIPELINE_PROCESSING_TYPE_DISABLED";
  auto admin = c.Superuser("st_quoting");

  SetupOutcome got = Validate(*conn, config);
  // An ASSERT, since the code below indexes the second step and must not run on a shorter list.
  ASSERT_EQ(got.Messages(),
            (std::vector<std::string>{
                "GRANT USAGE ON SCHEMA \"My-Schema\" TO visual_pipeline_user",
                "GRANT SELECT ON \"My-Schema\".\"Sales Data\" TO visual_pipeline_user"}));
  // The operator runs the SELECT grant as written: that step is gone.
  admin->Exec(Within(30s), got.steps[1].Message);
  got = Validate(*conn, config);
  // The pipeline role lacks CREATE on the schema at this point too, but for this pipeline that
  // step is expected only once USAGE has been granted.
  EXPECT_EQ(got.Kinds(), std::vector<int>{StepGrantSchemaUsage});
  admin->Exec(Within(30s), got.steps[0].Message);
  got = Validate(*conn, config);
  ASSERT_EQ(got.Messages(), std::vector<std::string>{
                                "GRANT CREATE ON SCHEMA \"My-Schema\" TO visual_pipeline_user"});
  admin->Exec(Within(30s), got.steps[0].Message);
  EXPECT_TRUE(Validate(*conn, config).ready);
}

// Role states are the cluster's, so these run in order on a cluster of
// their own.
TEST(SetupCheckerPgTest, RoleStatesGiveTheirSteps) {
  MimicCluster& c = CheckerCluster("setup_roles", {"mnex"});
  auto admin = c.Superuser();
  // A volume pipeline names no source table, so the results show extension, role and schema steps
  // alone.
  const std::string kVolume = "volume { source_volume_name: 'v' }";

  // Must come before the databases below are set up: PostgreSQL refuses to drop a role that owns
  // objects or holds privileges in any database of the cluster.
  admin->Exec(Within(30s), "DROP ROLE visual_pipeline_user");
  auto plain = StateDatabase(c, "rs_plain", "", false, "");
  SetupOutcome got = Validate(*plain, kVolume);
  // While the role does not exist, its login and memberships are not reported; creating it is the
  // single role step.
  EXPECT_EQ(got.Kinds(), (std::vector<int>{StepCreateExtension, StepCreateVPURole}));
  // Called directly because Validate keeps the steps of this error but not its full text, where
  // each step ends in a semicolon.
  try {
    pb::MNEXPipelineConfiguration config;
    validateMNEXExtensionPrerequisites(Within(30s), *plain, config);
    ADD_FAILURE() << "no error";
  } catch (const MNEXSetupIncompleteError& e) {
    EXPECT_STREQ(e.what(),
                 "MNEX extension setup is incomplete, the following steps must be performed "
                 "manually: CREATE EXTENSION mnex CASCADE; CREATE ROLE visual_pipeline_user;");
  }
  auto omra = StateDatabase(c, "rs_omra", "", true, "");
  EXPECT_EQ(Validate(*omra, kVolume).Messages(),
            (std::vector<std::string>{"CREATE EXTENSION mnex CASCADE", "SELECT mnex.omra_setup()",
                                      "CREATE ROLE visual_pipeline_user"}));

  // The role exists but may not log in: a step before PostgreSQL 17 only.
  admin->Exec(Within(30s),
              "CREATE ROLE visual_pipeline_user NOLOGIN;"
              "GRANT mnex_users TO visual_pipeline_user;"
              "GRANT visual_pipeline_user TO vtl_sentrel");
  auto ready = StateDatabase(c, "rs_ready", "7.3.2", false,
                             "GRANT CREATE ON SCHEMA public TO visual_pipeline_user");
  // No version is given, so this expectation relies on the test server being older than PostgreSQL
  // 17.
  EXPECT_EQ(Validate(*ready, kVolume).Messages(),
            std::vector<std::string>{"ALTER ROLE visual_pipeline_user WITH LOGIN"});
  // The two sides of the boundary: 169999 still asks for LOGIN, 170000 no longer does, with the
  // role unchanged.
  EXPECT_EQ(Validate(*ready, kVolume, 169999).Kinds(), std::vector<int>{StepAlterVPULogin});
  EXPECT_TRUE(Validate(*ready, kVolume, 170000).ready);

  // Only direct memberships count.
  admin->Exec(Within(30s),
              "REVOKE visual_pipeline_user FROM vtl_sentrel;"
              "CREATE ROLE pipeline_operators NOLOGIN;"
              "GRANT visual_pipeline_user TO pipeline_operators;"
              "GRANT pipeline_operators TO vtl_sentrel;"
              "REVOKE mnex_users FROM visual_pipeline_user");
  // The agent's role now reaches the pipeline role only through pipeline_operators, so the direct
  // grant is asked for again. Version 170000 keeps the login step out of the list, as the role is
  // still NOLOGIN.
  EXPECT_EQ(Validate(*ready, kVolume, 170000).Messages(),
            (std::vector<std::string>{"GRANT mnex_users TO visual_pipeline_user",
                                      "GRANT visual_pipeline_user TO vtl_sentrel"}));
}

TEST(SetupCheckerPgTest, AMissingPreloadComesFirst) {
  MimicCluster& c = CheckerCluster("setup_no_preload", {"vtl_stat_monitor"});
  auto conn = StateDatabase(c, "np", "", false, "");
  // Here the pipeline role exists, so its missing login and mnex_users membership are listed even
  // though the extension is not yet created.
  EXPECT_EQ(Validate(*conn, "volume { source_volume_name: 'v' }").Kinds(),
            (std::vector<int>{StepAddToSharedPreloadLibraries, StepCreateExtension,
                              StepAlterVPULogin, StepGrantMNEXUsersToVPU}));
}

TEST(SetupCheckerPgTest, AServerWithoutTheExtensionDoesNotOfferIt) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  auto pool = db::Connect(Within(30s), dsn, "setup checker test");
  pb::MNEXPipelineConfiguration config;
  // Only the expected type is caught; a different exception would leave the test body and be
  // reported by gtest as a failure, and a normal return reaches ADD_FAILURE.
  try {
    validateMNEXExtensionPrerequisites(Within(30s), *pool, config);
    ADD_FAILURE() << "no error";
  } catch (const MNEXExtensionNotAvailableError& e) {
    EXPECT_STREQ(e.what(), "MNEX extension is not available in the operand");
  }
}

}  // namespace
}  // namespace sentrel::ai::pipeline
