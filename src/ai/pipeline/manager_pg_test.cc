// The pipeline manager's reads against the extension mimic: the owner
// filter, error messages by status and by extension version, and the
// existence test of its writes.
#include <gtest/gtest.h>

#include <atomic>

#include "ai/pipeline/errors.h"
#include "ai/pipeline/manager.h"
#include "testing/ai/pg_fixture.h"
#include "testing/within.h"

namespace sentrel::ai::pipeline {
namespace {

using ai::testing::MimicCluster;
using namespace std::chrono_literals;
using sentrel::testing::Within;

// Holds one database with its pool, connection manager and pipeline manager. The tests here never
// run CollectFromDB, so the cache stays empty and a Get reads the database.
class PipelineManagerPgTest : public ::testing::Test {
 protected:
  // Can be called again within a test to move on to a fresh database with another extension
  // version; the members are replaced.
  void Open(const std::string& version) {
    // Static, so the numbers run on across the tests of one process and names such as pm_0 and
    // pm_1 do not collide.
    static std::atomic<int> next = 0;
    db_ = fmt::format("pm_{}", next++);
    MimicCluster::Get().CreateDatabase(db_, version);
    pool_ = MimicCluster::Get().Agent(db_, "pipeline manager test");
    conns_ = NewDBConnManager(*pool_);
    manager_ = NewMNEXPipelineManager(conns_, config::MNEXCollector{});
  }
  void Admin(const std::string& sql) { MimicCluster::Get().Superuser(db_)->Exec(Within(30s), sql); }
  // A pipeline with a metrics row of `status` and two error-log entries.
  void Add(const std::string& name, const std::string& status, const std::string& owner,
           const std::string& source_type = "Table", bool logged = true) {
    // The placeholders are numbered because the same values go into both inserts, in a different
    // order: {0} name, {1} status, {2} owner, {3} source type.
    Admin(fmt::format(
        "INSERT INTO mnex.pipeline_registry (name, owner_role, source_type, source_schema, "
        "source, destination_type, destination_schema, destination) VALUES "
        "('{0}', '{2}', '{3}', 'public', 'docs', 'Volume', 'public', 'out');"
        "INSERT INTO mnex.pipeline_metrics_fixture (\"pipeline\", owner_role, \"Status\", "
        "\"count(source records)\") VALUES ('{0}', '{2}', '{1}', 7)",
        name, status, owner, source_type));
    if (logged) {
      Admin(
          fmt::format("INSERT INTO mnex.error_log_fixture VALUES "
                      "('{0}', 'older', now() - interval '1 hour'), ('{0}', 'newest', now())",
                      name));
    }
  }
  std::string Error(const std::string& name) {
    return manager_->Get(Within(30s), name, db_)->error_message();
  }

  // Members are destroyed in reverse order: the manager goes first, then the connection manager it
  // was given, then the pool that one was built from.
  std::string db_;
  std::unique_ptr<db::Pgx> pool_;
  std::shared_ptr<DatabaseConnectionManager> conns_;
  std::shared_ptr<MNEXPipelineManager> manager_;
};

TEST_F(PipelineManagerPgTest, ErrorMessagesByStatusAndExtensionVersion) {
  Open("7.3.2");
  Add("has", "HasErrors", "visual_pipeline_user");
  // An error status with an empty log: the lookup runs, finds no row and leaves the message empty.
  Add("partial", "PartialErrors", "visual_pipeline_user", "Table", false);
  // The log has entries, but the status is not an error state, so they must not show up.
  Add("fine", "UpToDate", "visual_pipeline_user");
  EXPECT_EQ(Error("has"), "newest");
  EXPECT_EQ(Error("partial"), "");
  EXPECT_EQ(Error("fine"), "");
  auto p = manager_->Get(Within(30s), "has", db_);
  EXPECT_EQ(p->source_records(), 7u);
  EXPECT_EQ(p->destination_volume().name(), "out");
  EXPECT_EQ(p->table().source_table_name(), "docs");

  // Without mnex.get_error_logs (7.2.0) nothing is looked up.
  Open("7.2.0");
  Add("has", "HasErrors", "visual_pipeline_user");
  EXPECT_EQ(Error("has"), "");
}

TEST_F(PipelineManagerPgTest, OtherOwnersAndUnknownKinds) {
  Open("7.3.2");
  Add("theirs", "UpToDate", "mnex_users");
  // The lower-case "table" is not the "Table" the scan accepts, so reading this row has to fail.
  Add("lower", "UpToDate", "visual_pipeline_user", "table");
  try {
    manager_->Get(Within(30s), "theirs", db_);
    ADD_FAILURE() << "another role's pipeline was found";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsNotFoundError(e));
    EXPECT_EQ(std::string(e.what()), "pipeline theirs not found in database " + db_);
  }
  try {
    manager_->Get(Within(30s), "lower", db_);
    ADD_FAILURE() << "an unknown source kind was read";
  } catch (const std::exception& e) {
    // The pipeline exists but cannot be read, which must not look like a missing one. The cause
    // sits inside wrapped texts, hence the search for a part.
    EXPECT_FALSE(IsNotFoundError(e));
    EXPECT_NE(std::string(e.what()).find("unsupported source type table"), std::string::npos)
        << e.what();
  }
  // Deleting another role's pipeline changes nothing and succeeds.
  manager_->Delete(Within(30s), "theirs", db_);
  manager_->Delete(Within(30s), "missing", db_);
  int64_t n = 0;
  // Counted in the registry as superuser, because the manager itself would report this pipeline as
  // absent either way.
  MimicCluster::Get()
      .Superuser(db_)
      ->QueryRow(Within(30s), "SELECT count(*) FROM mnex.pipeline_registry WHERE name = 'theirs'")
      .Scan(n);
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace sentrel::ai::pipeline
