// The connection manager, the extension checks and the extension mimic
// itself, against a mimic cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ai/dbconn.h"
#include "db/errors.h"
#include "testing/ai/pg_fixture.h"
#include "testing/within.h"

namespace sentrel::ai {
namespace {

using ::testing::HasSubstr;
using testing::MimicCluster;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using sentrel::testing::Within;

// Backends of `app` in `database`, waiting up to five seconds for the count
// to reach `want` (a closed connection's backend exits asynchronously).
int64_t Backends(db::Pgx& admin, const std::string& app, const std::string& database,
                 int64_t want) {
  // Starts at a value no count can have, so a query that never filled it could not pass for a
  // result.
  int64_t n = -1;
  for (int i = 0; i < 500; ++i) {
    admin
        .QueryRow(Within(30s),
                  "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND "
                  "datname = $2",
                  {app, database})
        .Scan(n);
    // With 500 rounds and a 10 ms pause after each miss, the waiting alone adds up to the five
    // seconds; time spent in the queries comes on top.
    if (n == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Running out of rounds is no error here: the last count seen goes back, so the caller has to
  // compare it with the wanted one again, and a failure then shows the real number.
  return n;
}

// The databases are created once for the suite, while each test gets a pool and manager of its
// own. The tests only read these databases, so they can run in any order.
class DBConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& pg = MimicCluster::Get();
    pg.CreateDatabase("dc_tpl", "", "IS_TEMPLATE true");
    // One database for each reason to leave one out: dc_tpl is a template and dc_noconn takes no
    // connections, so neither may be listed at all.
    pg.CreateDatabase("dc_noconn", "", "ALLOW_CONNECTIONS false");
    pg.CreateDatabase("dc_revoked", "");
    // PostgreSQL grants CONNECT to PUBLIC by default. Taking it away leaves dc_revoked an
    // ordinary, connectable database in the catalog that still refuses the agent's login, so it is
    // listed but cannot be reached.
    pg.Superuser()->Exec(Within(30s), "REVOKE CONNECT ON DATABASE dc_revoked FROM PUBLIC");
    pg.CreateDatabase(kSettingsName, "");
    pg.CreateDatabase(kQuotedName, "");
  }
  static constexpr const char* kSettingsName = "host=192.0.2.1 dbname=x";
  // The single quote, double quotes and trailing space would each expose a step that quotes or
  // trims the name on its way to the server.
  static constexpr const char* kQuotedName = "it's a \"db\" name ";

  std::unique_ptr<db::Pgx> pool_ = MimicCluster::Get().Agent("postgres", "mnex conn test");
  // Declared after pool_ on purpose: members are built in order and destroyed in reverse, so the
  // pool exists before the manager takes it and outlives it.
  std::shared_ptr<DatabaseConnectionManager> manager_ = NewDBConnManager(*pool_);
};

TEST_F(DBConnTest, ConnectionReachesExactlyTheNamedDatabase) {
  auto admin = MimicCluster::Get().Superuser();
  for (const std::string name : {kSettingsName, kQuotedName}) {
    SCOPED_TRACE(name);
    {
      // The inner block sets the lifetime of the handle: one backend is expected while it is open,
      // none once the closing brace has destroyed it.
      db::PooledConn conn = manager_->Connection(Within(30s), name);
      std::string current;
      conn.QueryRow(Within(30s), "SELECT current_database()").Scan(current);
      EXPECT_EQ(current, name);
      EXPECT_EQ(conn.Database(), name);
      // The pool carries the same application name but is connected to "postgres", so the filter
      // on the database leaves only the manager's own connection in the count.
      EXPECT_EQ(Backends(*admin, "mnex conn test", name, 1), 1);
    }
    // The caller's handle closed it.
    EXPECT_EQ(Backends(*admin, "mnex conn test", name, 0), 0);
  }
}

TEST_F(DBConnTest, ConnectionRefusesWhatIsNotAConnectableDatabase) {
  // A missing database, a template and one that allows no connections all give the same message,
  // so a caller cannot tell these cases apart by the text.
  for (const std::string name : {"dc_tpl", "dc_noconn", "dc_missing", "template1"}) {
    try {
      manager_->Connection(Within(30s), name);
      ADD_FAILURE() << "connected to " << name;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "database " + name + " doesn't exist");
    }
  }
  try {
    // This database passes the existence check and fails only at the connection itself, hence the
    // other prefix. The cause must still be findable by type beneath the added text.
    manager_->Connection(Within(30s), "dc_revoked");
    ADD_FAILURE() << "connected without the CONNECT right";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("failed connecting to database dc_revoked: "));
    EXPECT_TRUE(IsError<db::PgError>(e) || IsError<db::ConnError>(e)) << e.what();
  }
  CancelableContext done = Within(30s);
  // Cancelled before the call, so the first step, the existence check through the pool, is the one
  // that fails, and the prefix names that step.
  done.Cancel();
  try {
    manager_->Connection(done, "postgres");
    ADD_FAILURE() << "connected after cancellation";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("checking if database exists: "));
  }
}

TEST_F(DBConnTest, IteratorListsConnectableDatabasesAndSkipsRefusals) {
  auto it = manager_->ConnectionIterator(Within(30s));
  const auto& listed = it->Databases();
  // Checked as a superset because the instance may hold more databases than the ones this suite
  // creates.
  EXPECT_THAT(listed,
              ::testing::IsSupersetOf({std::string("postgres"), std::string(kSettingsName),
                                       std::string(kQuotedName), std::string("dc_revoked")}));
  for (const char* never : {"dc_tpl", "dc_noconn", "template0", "template1"}) {
    EXPECT_THAT(listed, ::testing::Not(::testing::Contains(never)));
  }
  std::vector<std::string> reached;
  while (db::PooledConn* conn = it->Next()) {
    std::string current;
    conn->QueryRow(Within(30s), "SELECT current_database()").Scan(current);
    EXPECT_EQ(current, conn->Database());
    reached.push_back(current);
  }
  EXPECT_THAT(reached, ::testing::Contains(std::string(kSettingsName)));
  EXPECT_THAT(reached, ::testing::Contains(std::string(kQuotedName)));
  EXPECT_THAT(reached, ::testing::Not(::testing::Contains("dc_revoked")));
  // Exactly one listed database, dc_revoked, may be passed over. Another database on this cluster
  // that refuses the agent's login would break this count, whichever test created it.
  EXPECT_EQ(reached.size() + 1, listed.size());
  EXPECT_EQ(it->Next(), nullptr);

  // Once its Context ends, an iterator opens nothing more.
  CancelableContext ctx = Within(30s);
  auto cut = manager_->ConnectionIterator(ctx);
  // Must succeed for the check after the cancellation to mean anything. At least three databases
  // accept the agent, so the null that follows cannot be the normal end of the list.
  ASSERT_NE(cut->Next(), nullptr);
  ctx.Cancel();
  EXPECT_EQ(cut->Next(), nullptr);
}

TEST(ExtensionCheckTest, ValidateMNEXExtensionVersion) {
  auto& pg = MimicCluster::Get();
  pg.CreateDatabase("ver_none", "");
  pg.CreateDatabase("ver_db", "7.2.0");
  auto pool = pg.Agent("postgres", "mnex version test");
  auto manager = NewDBConnManager(*pool);
  // pg_extension is a catalog of each single database, so the superuser has to be connected to
  // ver_db itself to change the version there.
  auto admin = pg.Superuser("ver_db");

  struct Case {
    std::string database;
    std::optional<std::string> version;  // written into pg_extension
    enum { kOk, kNotInstalled, kBelow } want;
    std::string text;
  };
  // Compared as text, "7.10.1" would sort before "7.2.0"; by parts, 10 is greater than 2 and it
  // passes. "7.1.9" fails at its second part, 1 against 2. An empty version counts as installed
  // but too low, which leaves two spaces in the message.
  const Case cases[] = {
      {"ver_none", std::nullopt, Case::kNotInstalled,
       "MNEX extension not installed in database ver_none"},
      {"ver_db", "", Case::kBelow,
       "MNEX extension version  in database ver_db is below the minimum required version 7.2.0"},
      {"ver_db", "7.1.9", Case::kBelow,
       "MNEX extension version 7.1.9 in database ver_db is below the minimum required version "
       "7.2.0"},
      {"ver_db", "7.2", Case::kOk, ""},
      {"ver_db", "7.2.0", Case::kOk, ""},
      {"ver_db", "7.10.1", Case::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("not installed"));
    // Each case overwrites the version left by the one before. Without a version nothing is
    // written, and ver_none stays without the extension.
    if (c.version) {
      admin->Exec(Within(30s), "UPDATE pg_extension SET extversion = $1 WHERE extname = 'mnex'",
                  {*c.version});
    }
    db::PooledConn conn = manager->Connection(Within(30s), c.database);
    try {
      try {
        ValidateMNEXExtensionVersion(Within(30s), conn);
      } catch (...) {
        // The extra layer shows that the type checks and FindError look through wrapped errors and
        // not just at the outermost one.
        throw Wrap("outer");
      }
      // Reached only when nothing was thrown. The opposite mistake, an error in a case that should
      // pass, fails on the text below, since the expected text is then just "outer: ".
      EXPECT_EQ(c.want, Case::kOk);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "outer: " + c.text);
      EXPECT_EQ(IsMNEXExtensionNotInstalledError(e), c.want == Case::kNotInstalled);
      EXPECT_EQ(IsMNEXExtensionMinRequiredVersionNotInstalledError(e), c.want == Case::kBelow);
      if (auto* below = FindError<MNEXExtensionMinRequiredVersionNotInstalledError>(e)) {
        EXPECT_EQ(below->DatabaseName, "ver_db");
        EXPECT_EQ(below->CurrentVersion, *c.version);
        EXPECT_EQ(below->RequiredVersion, "7.2.0");
      }
      if (auto* missing = FindError<MNEXExtensionNotInstalledError>(e)) {
        EXPECT_EQ(missing->DatabaseName, c.database);
      }
    }
  }
  // A failing query is neither type.
  db::PooledConn conn = manager->Connection(Within(30s), "ver_db");
  // The connection is already open when this Context is cancelled, so it is the version query that
  // fails and not the connecting.
  CancelableContext done = Within(30s);
  done.Cancel();
  try {
    ValidateMNEXExtensionVersion(done, conn);
    ADD_FAILURE() << "no error after cancellation";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("failed to query mnex extension version: "));
    EXPECT_FALSE(IsMNEXExtensionNotInstalledError(e));
  }
}

TEST(ExtensionCheckTest, SupportsMNEXGetErrorLogs) {
  auto& pg = MimicCluster::Get();
  pg.CreateDatabase("logs_732", "7.3.2");
  pg.CreateDatabase("logs_720", "7.2.0");
  pg.CreateDatabase("logs_none", "");
  auto pool = pg.Agent("postgres", "mnex logs test");
  auto manager = NewDBConnManager(*pool);
  // 7.2.0 meets the minimum version yet lacks the function, so passing the version check does not
  // imply that error logs can be read.
  for (auto [database, want] :
       {std::pair{"logs_732", true}, std::pair{"logs_720", false}, std::pair{"logs_none", false}}) {
    db::PooledConn conn = manager->Connection(Within(30s), database);
    EXPECT_EQ(SupportsMNEXGetErrorLogs(Within(30s), conn), want) << database;
  }
}

// The mimic's pipeline functions behave as the agent relies on.
TEST(MimicTest, PipelineFunctionsErrorLogAndRelations) {
  auto& pg = MimicCluster::Get();
  pg.CreateDatabase("mimic_db", "7.3.2");
  auto admin = pg.Superuser("mimic_db");
  admin->Exec(Within(30s),
              "CREATE TABLE public.docs (id int PRIMARY KEY, body text);"
              "GRANT USAGE, CREATE ON SCHEMA public TO visual_pipeline_user;"
              "GRANT SELECT ON public.docs TO visual_pipeline_user");
  auto pool = pg.Agent("mimic_db", "mnex mimic test");
  db::WithTx(Within(30s), *pool, [](db::Tx& tx) {
    // LOCAL limits the role to this transaction, so the pooled connection returns with its own
    // role. The owner_role read back below shows that the pipeline was created under the switched
    // role.
    tx.Exec(Within(30s), "SET LOCAL ROLE visual_pipeline_user");
    tx.Exec(
        Within(30s),
        "SELECT mnex.create_pipeline(name => @name, source => @source,\n"
        "source_data_column => @source_data_column, source_key_column => @source_key_column,\n"
        "step_1 => @step_1, step_1_options => @step_1_options,\n"
        "step_2 => @step_2, step_2_options => @step_2_options)",
        db::NamedArgs{{"name", "p1"},
                      {"source", "public.docs"},
                      {"source_data_column", "body"},
                      {"source_key_column", "id"},
                      {"step_1", "ChunkText"},
                      {"step_1_options", db::Value::FromJson(json::Json{{"desired_length", 100}})},
                      {"step_2", "KnowledgeBase"},
                      {"step_2_options", db::Value::FromJson(json::Json{{"model", "m"}})}});
  });
  std::string owner, source_type, source;
  int64_t steps = 0;
  pool->QueryRow(Within(30s),
                 "SELECT owner_role, source_type, source, cardinality(steps) FROM "
                 "mnex.pipelines_v6 WHERE name = 'p1'")
      .Scan(owner, source_type, source, steps);
  EXPECT_EQ(owner, "visual_pipeline_user");
  EXPECT_EQ(source_type, "Table");
  // Created from "public.docs" but stored without the schema, which is why a reader needs
  // resolve_relation_schema to get back to "public.docs".
  EXPECT_EQ(source, "docs");
  EXPECT_EQ(steps, 2);

  // The older entry is inserted first, so a limit of one returns "newest" only if the function
  // orders by time and not by insertion.
  admin->Exec(Within(30s),
              "INSERT INTO mnex.error_log_fixture VALUES "
              "('p1', 'older', now() - interval '1 hour'), ('p1', 'newest', now())");
  std::string newest;
  pool->QueryRow(Within(30s),
                 "SELECT error_message\n\t\tFROM mnex.get_error_logs(p_pipeline_name => $1, "
                 "p_limit => 1)",
                 {"p1"})
      .Scan(newest);
  EXPECT_EQ(newest, "newest");

  std::string schema, relation;
  pool->QueryRow(Within(30s), "SELECT schema, relation FROM mnex.resolve_relation_schema($1)",
                 {"docs"})
      .Scan(schema, relation);
  EXPECT_EQ(schema + "." + relation, "public.docs");
  try {
    pool->QueryRow(Within(30s), "SELECT schema, relation FROM mnex.resolve_relation_schema($1)",
                   {"public.nothing"})
        .Scan(schema, relation);
    ADD_FAILURE() << "resolved a missing relation";
  } catch (const db::PgError& e) {
    // 42P01 is PostgreSQL's undefined_table: an unknown relation raises an error and does not come
    // back as an empty result.
    EXPECT_EQ(e.code(), "42P01");
  }
}

}  // namespace
}  // namespace sentrel::ai
