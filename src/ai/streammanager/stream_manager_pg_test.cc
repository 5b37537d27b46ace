// The road of the server's AI requests: the fake Run server, a real runner
// holding the real stream manager, and databases of the extension mimic.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "ai/streammanager/stream_manager.h"
#include "testing/ai/pg_fixture.h"
#include "testing/fake_clock.h"
#include "testing/runner/runner_harness.h"
#include "testing/test_scheduler.h"
#include "testing/within.h"

namespace sentrel::ai::streammanager {
namespace {

using sentrel::testing::Within;

using ai::testing::MimicCluster;
using sentrel::testing::AnyAckOf;
using sentrel::testing::FinalAckOf;
using sentrel::testing::Request;
using sentrel_stream::v1::RunnerMessage;
namespace st = sentrel_stream::v1;
using namespace std::chrono_literals;

bool IsUpdate(const RunnerMessage& m) { return m.has_mnex_resources(); }
bool IsKBMessage(const RunnerMessage& m) { return m.has_mnex_knowledge_bases(); }

// An update in short, of the resources of database `db` only: "updated p:a
// deleted p:b" (pipelines as "p:", models as "m:"). The collector loop walks
// every database of the cluster, other tests' ones too.
std::string Summary(const RunnerMessage& m, const std::string& db) {
  // Both headings are written even when nothing follows them, so a message that names no resource
  // of `db` gives "updated deleted". Such a message still counts in `Updates().size()`; the filter
  // hides names, not messages.
  std::string out = "updated";
  for (const auto& r : m.mnex_resources().update().updated()) {
    if (r.has_pipeline() && r.pipeline().database_name() == db) out += " p:" + r.pipeline().name();
    if (r.has_model() && r.model().database_name() == db) out += " m:" + r.model().name();
  }
  out += " deleted";
  for (const auto& r : m.mnex_resources().update().deleted()) {
    if (r.has_pipeline() && r.pipeline().database_name() == db) out += " p:" + r.pipeline().name();
    if (r.has_model() && r.model().database_name() == db) out += " m:" + r.model().name();
  }
  return out;
}

// Judges the layout, not the digits: 36 characters with a dash at positions 8, 13, 18 and 23 and
// at no other.
bool IsUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both mistakes: a missing dash at one of the four positions, and a dash
    // anywhere else.
    if (dash != (s[i] == '-')) return false;
  }
  return true;
}

// The static is initialised once per process, so the role changes run once however many tests use
// the cluster. That is enough because PostgreSQL roles and their memberships belong to the whole
// cluster, not to the separate database that `Start` creates for a test.
MimicCluster& StreamCluster() {
  static MimicCluster& c = []() -> MimicCluster& {
    MimicCluster& m = MimicCluster::Get("stream");
    m.Superuser()->Exec(Within(30s),
                        "GRANT pg_read_all_settings TO vtl_sentrel;"
                        "ALTER ROLE visual_pipeline_user LOGIN;"
                        "GRANT mnex_users TO visual_pipeline_user");
    return m;
  }();
  return c;
}

// What the pipeline role needs in a fresh database before an apply can succeed: the right to
// create in `public`, and ownership of the source table.
// ApplyInADatabaseWithoutSetUpNamesTheMissingSteps passes a script with the table alone to get the
// failure.
constexpr const char* kReadyDocs =
    "GRANT CREATE ON SCHEMA public TO visual_pipeline_user;"
    "CREATE TABLE public.docs (id int PRIMARY KEY, body text);"
    "ALTER TABLE public.docs OWNER TO visual_pipeline_user;";

class StreamManagerPgTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // The harness goes first because its runner uses the manager. Tests that call `Start` a second
  // time reset the two in the same order.
  void TearDown() override {
    harness_.reset();
    manager_.reset();
  }

  // Creates a new database, then a manager and a runner on it. `SetUp` calls it with the
  // collectors off, so updates then come from requests. A test that needs other options resets
  // `harness_` and `manager_` and calls it again; the counter then gives a new name (sm_0, then
  // sm_1), and `db_` moves on, so the helpers and `Summary` no longer look at the earlier
  // database.
  void Start(bool pipeline_collector = false, const std::string& setup = kReadyDocs) {
    static std::atomic<int> next = 0;
    db_ = fmt::format("sm_{}", next++);
    MimicCluster& c = StreamCluster();
    c.CreateDatabase(db_, "7.3.2");
    if (!setup.empty()) Admin(setup);
    config::MNEXCollector settings;
    // One flag switches the pipeline and the model collector together; the remaining settings keep
    // their defaults.
    settings.pipeline_collector.enabled = pipeline_collector;
    settings.model_collector.enabled = pipeline_collector;
    manager_ = NewMNEXResourceStreamManager(Within(30s), "proj", "res",
                                            std::shared_ptr<db::Pgx>(c.Agent(db_, "sm test")),
                                            settings, loop_scheduler_);
    // The runner gets a pool of its own, under another name than the manager's, and shares
    // ownership of the manager with the fixture.
    harness_ = std::make_unique<sentrel::testing::RunnerHarness>(
        std::shared_ptr<db::Pgx>(c.Agent(db_, "sm test runner")), manager_);
  }

  // Runs as superuser in the test's own database, so it can prepare or change rows of any owner
  // without going through the agent.
  void Admin(const std::string& sql) { StreamCluster().Superuser(db_)->Exec(Within(30s), sql); }
  template <typename... T>
  void AdminRow(const std::string& sql, T&... out) {
    StreamCluster().Superuser(db_)->QueryRow(Within(30s), sql).Scan(out...);
  }
  int64_t Count(const std::string& sql) {
    // Starts at a value no count can have, so a result that was not filled in cannot pass for 0.
    int64_t n = -1;
    AdminRow(sql, n);
    return n;
  }

  // Builds a pipeline in protobuf text format. `more` is appended as it is and replaces the
  // default, so a caller that passes its own text must name the processing type itself. Passing ""
  // leaves the type out, which FailedApplyRequests uses to make the update fail.
  std::string Pipeline(const std::string& name, const std::string& more =
                                                    "processing_type: "
                                                    "MNEX_PIPELINE_PROCESSING_TYPE_LIVE") {
    return fmt::format(
        "pipeline {{ database_name: '{}' name: '{}' table {{ source_schema: 'public' "
        "source_table_name: 'docs' source_data_column: 'body' source_key_column: 'id' }} "
        "steps {{ chunk {{ desired_length: 200 overlap_length: 20 }} }} {} }}",
        db_, name, more);
  }
  // `kind` is the field name in the reference message. Ref("pipeline", "p1") in database sm_0
  // gives "resources { pipeline { database_name: 'sm_0' name: 'p1' } }", and several results can
  // be joined to form one request.
  std::string Ref(const std::string& kind, const std::string& name) {
    return fmt::format("resources {{ {} {{ database_name: '{}' name: '{}' }} }}", kind, db_, name);
  }

  // Sends the request and returns its final acknowledgement.
  RunnerMessage Run(const std::string& id, const std::string& body) {
    // Use an id once per stream: the search below starts at the oldest message, so a repeated id
    // would find the earlier request's acknowledgement.
    harness_->Send(Request(id, "c-" + id, "mnex { " + body + " }"));
    auto done = harness_->stream().WaitFor(Within(30s), 1, FinalAckOf(id));
    EXPECT_EQ(done.size(), 1u);
    for (const auto& m : harness_->stream().Received()) {
      if (FinalAckOf(id)(m)) return m;
    }
    // Reached when no final acknowledgement came in time. The expectation above has then already
    // failed the test, and the caller goes on with an empty message.
    return {};
  }
  // Collects from the harness's current stream, so after a reconnect the count starts again at
  // zero.
  std::vector<RunnerMessage> Updates() {
    std::vector<RunnerMessage> out;
    for (const auto& m : harness_->stream().Received()) {
      if (IsUpdate(m)) out.push_back(m);
    }
    return out;
  }
  // A pipeline created directly in the database by `owner`.
  void CreateDirectly(const std::string& name, const std::string& owner = "visual_pipeline_user",
                      const std::string& source_type = "Table") {
    // Writes the registry row itself instead of calling the extension's functions. That allows
    // states the agent would not produce: an `owner` other than the pipeline role, or a
    // `source_type` it cannot read, such as "table" in place of "Table".
    Admin(fmt::format(
        "INSERT INTO mnex.pipeline_registry (name, owner_role, source_type, source_schema, "
        "source, destination_type, destination_schema, destination) "
        "VALUES ('{}', '{}', '{}', 'public', 'docs', 'Table', 'public', 'out')",
        name, owner, source_type));
  }

  // Lets the collector loop poll until `n` updates arrived on the current
  // stream; the loop may be restarting, so each try moves its clock on.
  std::vector<RunnerMessage> PollUntil(size_t n) {
    // At most 40 tries of 250 ms, about 10 s of waiting, while the loop's clock moves on by up to
    // 40 minutes. The result can hold more or fewer than `n` updates, so callers assert the size
    // before they index it.
    for (int i = 0; i < 40; ++i) {
      loop_clock_.Advance(1min);
      auto got = harness_->stream().WaitFor(Within(250ms), n, IsUpdate);
      if (got.size() >= n) return Updates();
    }
    return Updates();
  }

  // Declaration order matters: members are destroyed in reverse, so the harness and the manager go
  // before the scheduler, which must outlive the manager, and the scheduler before its clock.
  sentrel::testing::FakeClock loop_clock_;
  sentrel::testing::TestScheduler loop_scheduler_{loop_clock_};
  std::string db_;
  std::shared_ptr<link::runner::MNEXResourceStreamManager> manager_;
  std::unique_ptr<sentrel::testing::RunnerHarness> harness_;
};

TEST_F(StreamManagerPgTest, ApplyCreatesThePipelineAndReportsIt) {
  RunnerMessage done = Run("a1", "mnex_resources_apply { resources { " + Pipeline("p1") + " } }");
  EXPECT_EQ(done.ack().status(), st::STATUS_COMPLETE) << done.ack().details();
  std::vector<st::Status> acks;
  for (const auto& m : harness_->stream().Received()) {
    if (AnyAckOf("a1")(m)) acks.push_back(m.ack().status());
  }
  // The worker may start (and finish) the request before the receiving side
  // acknowledges that it queued it.
  std::sort(acks.begin(), acks.end());
  // The expected list is in the order of the enum's numbers, because the statuses were sorted, and
  // not in the order of arrival.
  EXPECT_EQ(acks, (std::vector<st::Status>{st::STATUS_RUNNER_STARTED, st::STATUS_COMPLETE,
                                           st::STATUS_RUNNER_ENQUEUED}));
  // The update and acknowledgement 5 may arrive in either order.
  auto updates = harness_->stream().WaitFor(Within(30s), 1, IsUpdate);
  // Reads the whole stream again, so that a second update, if one has arrived, fails the size
  // check.
  updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  const RunnerMessage& u = updates[0];
  // The prefix is 22 characters long, hence the `substr(22)` below. This must be an ASSERT: on a
  // shorter id `substr` would throw.
  ASSERT_TRUE(u.message_id().starts_with("mnex-resources-update-"));
  EXPECT_TRUE(IsUUID(u.message_id().substr(22))) << u.message_id();
  EXPECT_TRUE(IsUUID(u.correlation_id())) << u.correlation_id();
  EXPECT_NE(u.message_id().substr(22), u.correlation_id());
  EXPECT_EQ(u.mnex_resources().origin().project_id(), "proj");
  EXPECT_EQ(u.mnex_resources().origin().origin_resource_id(), "res");
  // Stops the test here if p1 is absent, because the next line takes element 0 without a check.
  ASSERT_EQ(Summary(u, db_), "updated p:p1 deleted");
  const auto& p = u.mnex_resources().update().updated(0).pipeline();
  EXPECT_EQ(p.database_name(), db_);
  EXPECT_EQ(p.table().source_table_name(), "docs");
  EXPECT_EQ(p.processing_type(), sentr::model::MNEX_PIPELINE_PROCESSING_TYPE_LIVE);
  EXPECT_EQ(p.steps_size(), 1);
  EXPECT_EQ(p.pipeline_status(), "Unknown");  // no metrics row

  // Owned by the pipeline role, created and updated in one transaction.
  std::string owner;
  AdminRow("SELECT owner_role FROM mnex.pipeline_registry WHERE name = 'p1'", owner);
  EXPECT_EQ(owner, "visual_pipeline_user");
  // `xmin` is the transaction that wrote a row version, so one distinct value over the registry
  // row and the recorded calls means they share a transaction. The cast is needed because
  // count(DISTINCT) has to order its values and type xid has no ordering. Keep this check before
  // request a2, which updates p1 in a later transaction.
  EXPECT_EQ(Count("SELECT count(DISTINCT xmin::text) FROM ("
                  "SELECT xmin FROM mnex.pipeline_registry WHERE name = 'p1' UNION ALL "
                  "SELECT xmin FROM mnex.pipeline_calls_fixture) x"),
            1);
  // Two calls for one apply, the create and the update, both made as the pipeline role rather than
  // as the agent's own login.
  EXPECT_EQ(Count("SELECT count(*) FROM mnex.pipeline_calls_fixture WHERE caller = "
                  "'visual_pipeline_user'"),
            2);

  // Applying again updates it only.
  done = Run("a2", "mnex_resources_apply { resources { " +
                       Pipeline("p1", "processing_type: MNEX_PIPELINE_PROCESSING_TYPE_DISABLED") +
                       " } }");
  EXPECT_EQ(done.ack().status(), st::STATUS_COMPLETE) << done.ack().details();
  EXPECT_EQ(harness_->stream().WaitFor(Within(30s), 2, IsUpdate).size(), 2u);
  // Still the single create from a1, so the second apply took the update path.
  EXPECT_EQ(Count("SELECT count(*) FROM mnex.pipeline_calls_fixture WHERE function = "
                  "'create_pipeline'"),
            1);
  std::string processing;
  AdminRow("SELECT auto_processing FROM mnex.pipeline_registry WHERE name = 'p1'", processing);
  EXPECT_EQ(processing, "Disabled");

  // Execute is acknowledged and sends nothing.
  size_t before = harness_->stream().Received().size();
  // The request names database 'd', not the test's own, and is still expected to complete.
  done = Run("x1", "mnex_execute_pipelines { pipelines { database_name: 'd' name: 'p1' } }");
  EXPECT_EQ(done.ack().status(), st::STATUS_COMPLETE);
  EXPECT_EQ(Updates().size(), 2u);
  size_t extra = 0;
  auto all = harness_->stream().Received();
  for (size_t i = before; i < all.size(); ++i) {
    // The stream's first heartbeat may come late.
    extra += AnyAckOf("x1")(all[i]) || sentrel::testing::IsHeartbeat(all[i]) ? 0 : 1;
  }
  EXPECT_EQ(extra, 0u);
}

TEST_F(StreamManagerPgTest, FailedApplyRequests) {
  // The second entry has no pipeline: the first stays applied, nothing sent.
  RunnerMessage done =
      Run("a1", "mnex_resources_apply { resources { " + Pipeline("p1") + " } resources { } }");
  EXPECT_EQ(done.ack().status(), st::STATUS_ERROR);
  EXPECT_EQ(done.ack().details(),
            "runner error: unknown resource type: sentr.model.MNEXResourceConfiguration");
  // Entries are applied in order and not in one transaction for the whole request: the failure of
  // entry two does not roll back p1, yet it does keep p1's update from being sent.
  EXPECT_EQ(Count("SELECT count(*) FROM mnex.pipelines_v6 WHERE name = 'p1'"), 1);
  EXPECT_TRUE(Updates().empty());

  // A new pipeline whose update call fails leaves nothing behind.
  done = Run("a2", "mnex_resources_apply { resources { " + Pipeline("p2", "") + " } }");
  EXPECT_EQ(done.ack().status(), st::STATUS_ERROR);
  EXPECT_NE(done.ack().details().find("failed to apply pipeline p2 in database " + db_ +
                                      ": failed to convert pipeline update to SQL"),
            std::string::npos)
      << done.ack().details();
  // The empty `more` left out the processing type, so the conversion to SQL failed. A row here
  // would mean that a create was kept without its update.
  EXPECT_EQ(Count("SELECT count(*) FROM mnex.pipeline_registry WHERE name = 'p2'"), 0);

  // Another role's pipeline of that name is refused and left as it is.
  CreateDirectly("theirs", "mnex_users");
  done = Run("a3", "mnex_resources_apply { resources { " + Pipeline("theirs") + " } }");
  EXPECT_EQ(done.ack().status(), st::STATUS_ERROR);
  EXPECT_NE(done.ack().details().find("pipeline theirs belongs to another role"), std::string::npos)
      << done.ack().details();
  // Zero shows that no create or update call on this pipeline was committed; a call rolled back
  // would leave no row either.
  EXPECT_EQ(Count("SELECT count(*) FROM mnex.pipeline_calls_fixture WHERE "
                  "arguments->>'name' = 'theirs'"),
            0);
  // Deleting it succeeds and changes nothing; it is never listed.
  done = Run("d1", "mnex_resources_delete { " + Ref("pipeline", "theirs") + " }");
  EXPECT_EQ(done.ack().status(), st::STATUS_COMPLETE) << done.ack().details();
  // The owner is part of the condition, so the check also fails if the row survived but changed
  // hands.
  EXPECT_EQ(Count("SELECT count(*) FROM mnex.pipeline_registry WHERE name = 'theirs' AND "
                  "owner_role = 'mnex_users'"),
            1);
  done = Run("r1", "mnex_resources_refresh { " + Ref("pipeline", "theirs") + " }");
  EXPECT_EQ(done.ack().status(), st::STATUS_COMPLETE);
  // `back()` on an empty vector is undefined, so the test has to stop here when no update came.
  ASSERT_FALSE(Updates().empty());
  // The row still exists, but the manager does not list another role's pipelines, and a refresh
  // reports a requested name that it does not find as deleted.
  EXPECT_EQ(Summary(Updates().back(), db_), "updated deleted p:theirs");
}

TEST_F(StreamManagerPgTest, ApplyInADatabaseWithoutSetUpNamesTheMissingSteps) {
  // `SetUp` has already started everything on a prepared database. Both objects are dropped, and
  // `Start` builds new ones on a database without the grant and the change of owner.
  harness_.reset();
  manager_.reset();
  Start(false, "CREATE TABLE public.docs (id int PRIMARY KEY, body text)");
  RunnerMessage done = Run("a1", "mnex_resources_apply { resources { " + Pipeline("p1") + " } }");
  EXPECT_EQ(done.ack().status(), st::STATUS_ERROR);
  EXPECT_TRUE(done.ack().details().starts_with(
      "runner error: failed to setup mnex extension in database " + db_ +
      ": MNEX extension setup is incomplete, the following steps must be performed manually: "))
      << done.ack().details();
  EXPECT_TRUE(done.ack().details().ends_with(";")) << done.ack().details();
  // The setup check stops the request before anything reaches the registry.
  EXPECT_EQ(Count("SELECT count(*) FROM mnex.pipeline_registry"), 0);
}

TEST_F(StreamManagerPgTest, DeleteAndRefresh) {
  // Two pipelines in one request make one update message, which is why the count after the
  // deletion below is 2 and not 3.
  ASSERT_EQ(Run("a1", "mnex_resources_apply { resources { " + Pipeline("p1") + " } resources { " +
                          Pipeline("p2") + " } }")
                .ack()
                .status(),
            st::STATUS_COMPLETE);
  Admin(
      "CREATE TABLE public.kb_vectors (id int, embedding text);"
      "INSERT INTO mnex.knowledge_base_registry (name, vector_schema, vector_table) "
      "VALUES ('kb1', 'public', 'kb_vectors')");

  RunnerMessage done = Run("d1", "mnex_resources_delete { " + Ref("pipeline", "p1") +
                                     Ref("knowledge_base", "kb1") + " }");
  EXPECT_EQ(done.ack().status(), st::STATUS_COMPLETE) << done.ack().details();
  ASSERT_EQ(Updates().size(), 2u);
  EXPECT_EQ(Summary(Updates()[1], db_), "updated deleted p:p1");
  EXPECT_EQ(Count("SELECT count(*) FROM mnex.pipeline_registry WHERE name = 'p1'"), 0);
  // The knowledge base is not part of the pipeline update; its deletion comes as a patch in a
  // message of its own. The scan looks at all received messages, so other knowledge-base messages
  // do not disturb it.
  bool kb_patch = false;
  for (const auto& m : harness_->stream().Received()) {
    if (IsKBMessage(m) && m.mnex_knowledge_bases().patch().deleted_size() == 1) kb_patch = true;
  }
  EXPECT_TRUE(kb_patch);

  // A model reference is an error in a delete, while the refresh below accepts one and still
  // completes.
  done = Run("d2", "mnex_resources_delete { " + Ref("model", "m1") + " }");
  EXPECT_EQ(done.ack().status(), st::STATUS_ERROR);
  EXPECT_EQ(done.ack().details(),
            "runner error: unknown resource type: sentr.model.MNEXResourceReference");

  // Refresh: p2 updated, p1 deleted, an unreadable one left out, a model
  // only logged.
  CreateDirectly("bad", "visual_pipeline_user", "table");
  done = Run("r1", "mnex_resources_refresh { " + Ref("pipeline", "p2") + Ref("pipeline", "p1") +
                       Ref("pipeline", "bad") + Ref("model", "m1") + " }");
  EXPECT_EQ(done.ack().status(), st::STATUS_COMPLETE) << done.ack().details();
  // Three in all: the apply, the delete and this refresh. The failed request d2 added none.
  ASSERT_EQ(Updates().size(), 3u);
  EXPECT_EQ(Summary(Updates()[2], db_), "updated p:p2 deleted p:p1");
}

TEST_F(StreamManagerPgTest, CollectorReportsChangesAndSurvivesAReconnect) {
  harness_.reset();
  manager_.reset();
  Start(true);
  CreateDirectly("direct");
  Admin(
      "INSERT INTO mnex.pipeline_metrics_fixture (\"pipeline\", owner_role, \"Status\") VALUES "
      "('direct', 'visual_pipeline_user', 'HasErrors');"
      "INSERT INTO mnex.error_log_fixture VALUES ('direct', 'old', now() - interval '1 hour'),"
      "('direct', 'newest', now())");
  CreateDirectly("partial");
  // Has a status but no row in the error log, so its message is expected to be empty, whereas
  // 'direct' has two entries and must show the later one.
  Admin(
      "INSERT INTO mnex.pipeline_metrics_fixture (\"pipeline\", owner_role, \"Status\") VALUES "
      "('partial', 'visual_pipeline_user', 'PartialErrors')");
  CreateDirectly("theirs", "mnex_users");
  auto updates = PollUntil(1);
  ASSERT_EQ(updates.size(), 1u);
  // One batch carries both pipelines. 'theirs' is missing because it belongs to another role.
  EXPECT_EQ(Summary(updates[0], db_), "updated p:direct p:partial deleted");
  for (const auto& r : updates[0].mnex_resources().update().updated()) {
    EXPECT_EQ(r.pipeline().error_message(), r.pipeline().name() == "direct" ? "newest" : "");
  }

  // The stream ends while a change is pending: it arrives on the new one.
  harness_->stream().Cancel();
  Admin("DELETE FROM mnex.pipeline_registry WHERE name = 'direct'");
  // This is the harness's clock, not the loop's. Waiting for the sleepers first matters: a sleep
  // that began after the advance would count its time from the new instant, and the reconnect
  // would not come.
  harness_->clock().WaitForSleepers(2);
  harness_->clock().Advance(60s);
  ASSERT_NE(harness_->AcceptNext(), nullptr);
  updates = PollUntil(1);
  ASSERT_EQ(updates.size(), 1u);
  // 'partial' is not sent again, which shows that the cache outlived the old stream: the new one
  // gets the difference and not a full listing.
  EXPECT_EQ(Summary(updates[0], db_), "updated deleted p:direct");

  // A source kind the agent does not know fails the listing and keeps the
  // cache: nothing is reported deleted.
  CreateDirectly("odd", "visual_pipeline_user", "table");
  for (int i = 0; i < 3; ++i) {
    // Waits until the loop sleeps before moving the clock, so that the three advances wake it for
    // separate passes instead of running together into one.
    loop_clock_.WaitForSleepers(1);
    loop_clock_.Advance(1min);
  }
  EXPECT_EQ(Updates().size(), 1u);
  CreateDirectly("later");
  Admin("DELETE FROM mnex.pipeline_registry WHERE name = 'odd'");
  updates = PollUntil(2);
  ASSERT_EQ(updates.size(), 2u);
  // With 'odd' gone the listing works again and finds 'later'. 'odd' is not reported as deleted,
  // since no successful listing had put it in the cache, and 'partial' stays out as unchanged.
  EXPECT_EQ(Summary(updates[1], db_), "updated p:later deleted");
}

}  // namespace
}  // namespace sentrel::ai::streammanager
