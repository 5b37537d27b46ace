// The knowledge-base collector and manager on the AI extension's mimic,
// reporting over a real runner stream to the fake Run server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "ai/collector.h"
#include "ai/knowledgebase/knowledge_base.h"
#include "link/stream/client_connection.h"
#include "testing/ai/pg_fixture.h"
#include "testing/log_capture.h"
#include "testing/runner/runner_harness.h"
#include "testing/test_scheduler.h"
#include "testing/within.h"

namespace sentrel::ai::knowledgebase {
namespace {

using sentrel::testing::Within;

using namespace std::chrono_literals;
using ai::testing::MimicCluster;
using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::ServerRunnerMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The runner side of the AI requests, reduced to what these tests need: the
// stream connection the runner hands over on every new stream.
class StreamRecorder : public link::runner::MNEXResourceStreamManager {
 public:
  // Requests other than the stream handover are ignored: these tests call the manager directly, so
  // nothing here needs to react to a server message.
  void ApplyResources(const Context&, const link::runner::RunnerConn&,
                      const sentrel_stream::v1::MNEXResourcesApplyRequestMessage&) override {}
  void DeleteResources(const Context&, const link::runner::RunnerConn&,
                       const sentrel_stream::v1::MNEXResourcesDeleteRequestMessage&) override {}
  void ExecutePipeline(const Context&,
                       const sentrel_stream::v1::MNEXExecutePipelinesRequestMessage&) override {}
  void RefreshResources(const Context&, const link::runner::RunnerConn&,
                        const sentrel_stream::v1::MNEXResourcesRefreshRequestMessage&) override {}
  // Keeps the latest connection, replacing an earlier one, and wakes `Wait`. The lock is needed
  // because `Wait` reads `conn_` from the test's thread.
  void StartCollectors(const Context&, const link::runner::RunnerConn& conn) override {
    std::lock_guard lock(mu_);
    conn_ = conn;
    cv_.notify_all();
  }
  // Returns at once when a stream has already been handed over. After 20 s without one it returns
  // null, which `SetUpOn` turns into a failed assertion instead of a test that hangs.
  link::runner::RunnerConn Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return conn_ != nullptr; });
    return conn_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  link::runner::RunnerConn conn_;
};

// A stream whose every send fails, as a broken one does.
class BrokenStream : public link::stream::ClientConnection<RunnerMessage, ServerRunnerMessage> {
 public:
  // Throws before anything could reach the server, so the collector sees a send that failed as a
  // whole and must not commit its record.
  void Send(const RunnerMessage&) override { throw Error("stream broken"); }
  std::optional<ServerRunnerMessage> Recv() override { return std::nullopt; }
  void CloseSend() override {}
  void Cancel() override {}
  void Close() override {}
};

// The runner's stream may carry other kinds of messages too; this predicate keeps them out of the
// counts the tests rely on.
bool IsKB(const RunnerMessage& m) { return m.has_mnex_knowledge_bases(); }

// A knowledge-bases message in short: "full a b" or "patch new a deleted b",
// names sorted.
std::string Summary(const RunnerMessage& m) {
  // Sorting makes the text independent of the order in which the collector lists its entries, so
  // tests can compare whole strings.
  const auto& kb = m.mnex_knowledge_bases();
  std::vector<std::string> names;
  std::string out;
  if (kb.has_full_collection()) {
    for (const auto& k : kb.full_collection().knowledge_bases()) names.push_back(k.name());
    std::sort(names.begin(), names.end());
    out = "full";
    for (const auto& n : names) out += " " + n;
    return out;
  }
  // Both words are written even when a list is empty: one deletion and nothing new reads "patch
  // new deleted kb_0/beta", and one addition alone reads "patch new delta deleted".
  out = "patch new";
  for (const auto& k : kb.patch().new_()) names.push_back(k.name());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out += " " + n;
  names.clear();
  out += " deleted";
  // A deleted entry is only a reference, so the database name is printed with it; this checks the
  // reference in full. `Ref` builds the same form for the expected text.
  for (const auto& r : kb.patch().deleted()) names.push_back(r.database_name() + "/" + r.name());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out += " " + n;
  return out;
}

// Gives each test a database, a collector, a manager and a live runner stream. Tests change the
// registry with `AddKB`, `DropKB` and `Admin`, then either run `Pass` or call the manager, and
// read the outcome from the fake server with `Sent` or `Summaries`.
class KnowledgeBasePgTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpOn(MimicCluster::Get()); }

  // Separate from `SetUp` so that a derived fixture can run the same preparation on another
  // cluster.
  void SetUpOn(MimicCluster& cluster) {
    // Counts across tests in the process, because the cluster is shared: the first test gets kb_0,
    // the next kb_1, and none sees the knowledge bases of another.
    static std::atomic<int> next = 0;
    cluster_ = &cluster;
    db_ = fmt::format("kb_{}", next++);
    cluster.CreateDatabase(db_, "7.3.2");
    // One table with both privileges and one with SELECT alone, so that a test can tell a listed
    // knowledge base from an unlisted one. The name "Read Only", with a space and capitals, also
    // needs quoting wherever it is used as an identifier.
    Admin(
        "CREATE TABLE public.docs_vectors (id int, embedding text);"
        "GRANT SELECT, INSERT ON public.docs_vectors TO visual_pipeline_user;"
        "CREATE TABLE public.\"Read Only\" (id int, embedding text);"
        "GRANT SELECT ON public.\"Read Only\" TO visual_pipeline_user");
    pool_ = cluster.Agent(db_, "mnex kb test");
    conns_ = NewDBConnManager(*pool_);
    manager_ = NewMNEXKnowledgeBaseManager("proj", "res", conns_);
    collector_ = NewKnowledgebaseCollector({.enabled = true}, manager_);
    // The recorder has to exist before the harness, which is given it at construction; only then
    // can `Wait` receive the stream.
    recorder_ = std::make_shared<StreamRecorder>();
    harness_ = std::make_unique<sentrel::testing::RunnerHarness>(
        std::shared_ptr<db::Pgx>(cluster.Agent(db_, "mnex kb test runner")), recorder_);
    stream_ = recorder_->Wait();
    // A fatal assertion: the tests would otherwise go on with a null stream.
    ASSERT_NE(stream_, nullptr);
  }

  // Runs as superuser, since the setup creates tables, changes grants and alters roles. One string
  // may hold several statements.
  void Admin(const std::string& sql) { cluster_->Superuser(db_)->Exec(Within(30s), sql); }

  // Registers a knowledge base over `table` with its metrics row.
  void AddKB(const std::string& name, int64_t embeddings = 0,
             const std::string& table = "docs_vectors", std::optional<int64_t> id = {}) {
    // Without an id the column default assigns one; with an id, a dropped knowledge base can come
    // back under its old identity. The metrics row is an upsert because `DropKB` leaves that row
    // in place, and adding the same name again would otherwise conflict.
    Admin(fmt::format(
        "INSERT INTO mnex.knowledge_base_registry (id, name, vector_schema, vector_table) "
        "VALUES ({}, '{}', 'public', '{}');"
        "INSERT INTO mnex.knowledge_base_metrics_fixture VALUES ('{}', {}) "
        "ON CONFLICT (name) DO UPDATE SET embeddings = EXCLUDED.embeddings",
        id ? std::to_string(*id) : "DEFAULT", name, table, name, embeddings));
  }
  // Removes the registry row only. The metrics row stays, which shows that a listing follows the
  // registry.
  void DropKB(const std::string& name) {
    Admin(fmt::format("DELETE FROM mnex.knowledge_base_registry WHERE name = '{}'", name));
  }

  // One collection pass over the test's database.
  void Pass(bool full = false, const link::runner::RunnerConn& on = nullptr) {
    {
      // The inner scope gives the connection back before the send. A failing `SendUpdates`
      // therefore throws after the collection is complete, which the failed-send test depends on.
      db::PooledConn conn = conns_->Connection(Within(30s), db_);
      collector_->CollectFromDB(Within(30s), conn, db_);
    }
    // A null `on` means the test's working stream; tests pass a `BrokenStream` to make just this
    // step fail.
    collector_->SendUpdates(on ? on : stream_, full);
  }

  // Every knowledge-bases message so far, once there are `n`; each carries
  // the origin and two fresh UUIDs.
  std::vector<RunnerMessage> Sent(size_t n) {
    // `n` is the total since the start of the test, not the number of new messages: after
    // `Sent(1)`, the next message is read as `Sent(2)[1]`. Asking again returns the earlier
    // messages too.
    auto all = harness_->stream().WaitFor(Within(30s), n, IsKB);
    std::vector<RunnerMessage> out;
    std::set<std::string> ids;
    for (const auto& m : all) {
      // The wait counts matching messages, but the result can hold others as well, so they are
      // filtered again.
      if (!IsKB(m)) continue;
      EXPECT_EQ(m.mnex_knowledge_bases().origin().project_id(), "proj");
      EXPECT_EQ(m.mnex_knowledge_bases().origin().resource_id(), "res");
      // A UUID in its text form has 36 characters: 32 hex digits and 4 hyphens.
      EXPECT_EQ(m.message_id().size(), 36u);
      EXPECT_EQ(m.correlation_id().size(), 36u);
      EXPECT_NE(m.message_id(), m.correlation_id());
      EXPECT_TRUE(ids.insert(m.message_id()).second) << "a message id sent twice";
      out.push_back(m);
    }
    // Catches surplus messages as well as missing ones. This is how a pass that should stay silent
    // is checked: its message would shift the count and the indexes that follow.
    EXPECT_EQ(out.size(), n);
    return out;
  }
  std::vector<std::string> Summaries(size_t n) {
    std::vector<std::string> out;
    for (const auto& m : Sent(n)) out.push_back(Summary(m));
    return out;
  }
  std::string Ref(const std::string& name) const { return db_ + "/" + name; }

  // Not owned; the cluster outlives the test and is shared with others.
  MimicCluster* cluster_ = nullptr;
  std::string db_;
  // Declared before `conns_`, which is built from it. Members are destroyed in reverse order, so
  // the connection manager and its users go first.
  std::unique_ptr<db::Pgx> pool_;
  std::shared_ptr<DatabaseConnectionManager> conns_;
  std::shared_ptr<MNEXKnowledgeBaseManager> manager_;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<StreamRecorder> recorder_;
  std::unique_ptr<sentrel::testing::RunnerHarness> harness_;
  link::runner::RunnerConn stream_;
};

// Follows the record through its states: empty (full collection), unchanged (silence), changed
// (patch), unchanged again, and one addition.
TEST_F(KnowledgeBasePgTest, FirstPassSendsTheFullCollectionAndLaterPassesPatches) {
  AddKB("alpha", 10);
  AddKB("beta", 20);
  Pass();
  std::vector<RunnerMessage> first = Sent(1);
  ASSERT_EQ(Summary(first[0]), "full alpha beta");
  for (const auto& kb : first[0].mnex_knowledge_bases().full_collection().knowledge_bases()) {
    EXPECT_EQ(kb.database_name(), db_);
    EXPECT_EQ(kb.vector_table(), "docs_vectors");
    EXPECT_EQ(kb.embeddings_count(), kb.name() == "alpha" ? 10u : 20u);
  }

  Pass();  // nothing changed: nothing sent
  AddKB("gamma");
  Admin("UPDATE mnex.knowledge_base_metrics_fixture SET embeddings = 11 WHERE name = 'alpha'");
  DropKB("beta");
  Pass();
  std::vector<RunnerMessage> all = Sent(2);
  // The silent pass is proven here, since this patch is the second message. A changed knowledge
  // base travels as new: alpha is listed for its count going from 10 to 11, gamma because it was
  // added, and beta only as a reference.
  EXPECT_EQ(Summary(all[1]), "patch new alpha gamma deleted " + Ref("beta"));
  for (const auto& kb : all[1].mnex_knowledge_bases().patch().new_()) {
    if (kb.name() == "alpha") {
      EXPECT_EQ(kb.embeddings_count(), 11u);
    }
  }
  // Nothing has changed since the patch was sent, so it must have been committed to the record;
  // otherwise alpha, gamma and beta would be reported again.
  Pass();
  AddKB("delta");
  Pass();
  EXPECT_EQ(Summaries(3)[2], "patch new delta deleted");
}

// The figures of a knowledge base are sums over its own pipelines. The pipeline named other has
// metrics but no link to the knowledge base, and its 100s would show up at once if the join were
// too wide.
TEST_F(KnowledgeBasePgTest, PipelineMetricsAndTheVectorIndexAreReported) {
  AddKB("docs", 5);
  Admin(
      "UPDATE mnex.knowledge_base_registry SET vector_index = "
      "'{\"type\": \"hnsw\", \"m\": 16, \"vector_data_type\": \"halfvec\"}';"
      "INSERT INTO mnex.knowledge_base_pipeline SELECT id, p FROM mnex.knowledge_base_registry, "
      "unnest(ARRAY['p1', 'p2']) p;"
      "INSERT INTO mnex.pipeline_metrics_fixture (pipeline, owner_role, "
      "\"count(source records)\", \"table: unprocessed rows\") VALUES "
      "('p1', 'r', 7, 1), ('p2', 'r', 5, 2), ('other', 'r', 100, 100)");
  Pass();
  std::vector<RunnerMessage> sent = Sent(1);
  const auto& kb = sent[0].mnex_knowledge_bases().full_collection().knowledge_bases(0);
  // 7 + 5 source records from p1 and p2, and below 1 + 2 unprocessed rows.
  EXPECT_EQ(kb.source_records_count(), 12u);
  EXPECT_EQ(kb.unprocessed_records(), 3u);
  ASSERT_EQ(kb.pipelines_size(), 2);
  EXPECT_EQ(kb.pipelines(0).pipeline_name(), "p1");
  EXPECT_EQ(kb.vector_index().type(), sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_HNSW);
  EXPECT_EQ(kb.vector_index().hnsw().m(), 16);
  EXPECT_EQ(kb.vector_index().vector_data_type(), sentr::model::MNEX_VECTOR_DATA_TYPE_HALFVEC);
}

// SELECT without INSERT is not enough to be listed. The pass must leave the second knowledge base
// out silently, without failing for the first.
TEST_F(KnowledgeBasePgTest, TableThePipelineRoleMayNotInsertIntoIsNotListed) {
  AddKB("writable");
  AddKB("read_only", 0, "Read Only");
  Pass();
  EXPECT_THAT(Summaries(1), ElementsAre("full writable"));
}

// A failed send leaves the record at the last state the server received, so the next patch is
// computed against that state and holds the changes of both passes.
TEST_F(KnowledgeBasePgTest, FailedSendIsSentAgainAsAPatchOnTheNextPass) {
  auto broken = std::make_shared<BrokenStream>();
  AddKB("alpha");
  Pass();
  // The record must be non-empty first; with nothing sent yet, the later passes would send full
  // collections instead of patches.
  ASSERT_EQ(Summaries(1)[0], "full alpha");

  sentrel::testing::LogCapture logs;
  AddKB("beta");
  // The exception passes through `SendUpdates` to the caller, and the failure is logged once on
  // the way.
  EXPECT_THROW(Pass(false, broken), Error);
  EXPECT_EQ(logs.Count("failed to stream MNEX knowledge bases patch to server"), 1);
  AddKB("gamma");
  Pass();
  // Beta comes from the pass that failed and gamma from this one.
  EXPECT_EQ(Summaries(2)[1], "patch new beta gamma deleted");

  // Gone during a failed send, back before the next: reported deleted, then
  // new again.
  int64_t alpha_id = 0;
  // The id is read before the drop so that alpha can return under the same one. The record is kept
  // per id, and a fresh id would test a different case.
  cluster_->Superuser(db_)
      ->QueryRow(Within(30s), "SELECT id FROM mnex.knowledge_base_registry WHERE name = 'alpha'")
      .Scan(alpha_id);
  DropKB("alpha");
  EXPECT_THROW(Pass(false, broken), Error);
  AddKB("alpha", 0, "docs_vectors", alpha_id);
  Pass();
  // The deletion noted in the failed pass is still owed, so it goes out although alpha is back.
  // Only the following pass, with the deletion committed, finds alpha unknown and reports it as
  // new.
  EXPECT_EQ(Summaries(3)[2], "patch new deleted " + Ref("alpha"));
  Pass();
  EXPECT_EQ(Summaries(4)[3], "patch new alpha deleted");
}

// A full collection names what exists and cannot by itself say what has gone, so a full refresh
// may need two messages.
TEST_F(KnowledgeBasePgTest, FullRefreshSendsDeletionsItWouldDropAsAPatch) {
  AddKB("alpha");
  AddKB("beta");
  AddKB("gamma");
  Pass();
  ASSERT_EQ(Summaries(1)[0], "full alpha beta gamma");

  DropKB("gamma");
  Pass(/*full=*/true);
  // Three in total: the first pass, then the patch of deletions, then the full collection. The
  // patch has to come first.
  std::vector<std::string> got = Summaries(3);
  EXPECT_EQ(got[1], "patch new deleted " + Ref("gamma"));
  EXPECT_EQ(got[2], "full alpha beta");

  // Every knowledge base gone: the full collection would say nothing.
  DropKB("alpha");
  DropKB("beta");
  // An empty full collection is not sent at all, so the patch of deletions is the only message of
  // this pass.
  Pass(/*full=*/true);
  EXPECT_EQ(Summaries(4)[3], "patch new deleted " + Ref("alpha") + " " + Ref("beta"));
  EXPECT_THAT(collector_->SourceDBs(), IsEmpty());
  Pass(/*full=*/true);  // nothing left to tell
  AddKB("delta");
  Pass();
  // Being the fifth message proves that the previous pass sent nothing. It is a full collection
  // without a full refresh being asked for, because the record is empty again.
  EXPECT_EQ(Summaries(5)[4], "full delta");
}

// `ForgetDB` needs no connection to the database: the deletions come from the collector's own
// record and go out with the next `SendUpdates`, with no collection pass between.
TEST_F(KnowledgeBasePgTest, ForgottenDatabaseReportsAllItsKnowledgeBasesDeleted) {
  AddKB("alpha");
  AddKB("beta");
  Pass();
  ASSERT_EQ(Summaries(1)[0], "full alpha beta");
  EXPECT_THAT(collector_->SourceDBs(), ElementsAre(db_));
  collector_->ForgetDB(db_);
  collector_->SendUpdates(stream_, false);
  EXPECT_EQ(Summaries(2)[1], "patch new deleted " + Ref("alpha") + " " + Ref("beta"));
  // Once the deletions are sent, the database is no longer a source, so it will not be reported a
  // second time.
  EXPECT_THAT(collector_->SourceDBs(), IsEmpty());
}

// Refresh works without any collector pass and sends one patch per call, in the order of the
// calls. A missing name and one without privileges look the same to the server: both are
// deletions.
TEST_F(KnowledgeBasePgTest, RefreshReportsFoundAsNewAndMissingOrUnprivilegedAsDeleted) {
  AddKB("docs", 3);
  AddKB("read_only", 0, "Read Only");
  manager_->RefreshKnowledgeBase(Within(30s), stream_, db_, "docs");
  manager_->RefreshKnowledgeBase(Within(30s), stream_, db_, "missing");
  manager_->RefreshKnowledgeBase(Within(30s), stream_, db_, "read_only");
  std::vector<RunnerMessage> got = Sent(3);
  EXPECT_EQ(Summary(got[0]), "patch new docs deleted");
  EXPECT_EQ(got[0].mnex_knowledge_bases().patch().new_(0).embeddings_count(), 3u);
  EXPECT_EQ(got[0].mnex_knowledge_bases().patch().new_(0).database_name(), db_);
  EXPECT_EQ(Summary(got[1]), "patch new deleted " + Ref("missing"));
  EXPECT_EQ(Summary(got[2]), "patch new deleted " + Ref("read_only"));
}

TEST_F(KnowledgeBasePgTest, DeleteRunsAsThePipelineRole) {
  // Only the pipeline role may call the deletion, and the login does not
  // inherit it: the call succeeds only after the role switch.
  Admin(
      "REVOKE EXECUTE ON FUNCTION mnex.delete_knowledge_base(text) FROM PUBLIC;"
      "GRANT EXECUTE ON FUNCTION mnex.delete_knowledge_base(text) TO visual_pipeline_user;"
      "ALTER ROLE vtl_sentrel NOINHERIT");
  AddKB("docs");
  {
    auto login = cluster_->Agent(db_, "mnex kb test login");
    // The control: as the plain login the same call is refused, so the success below can only come
    // from the role switch.
    EXPECT_THROW(login->Exec(Within(30s), "SELECT mnex.delete_knowledge_base('docs')"),
                 db::PgError);
  }
  manager_->DeleteKnowledgeBase(Within(30s), stream_, db_, "docs");
  // Starts at -1 so that a value that was never read cannot pass for the expected 0.
  int64_t left = -1;
  cluster_->Superuser(db_)
      ->QueryRow(Within(30s), "SELECT count(*) FROM mnex.knowledge_base_registry")
      .Scan(left);
  EXPECT_EQ(left, 0);

  // A knowledge base that does not exist: the extension, which would refuse
  // the name, is not called, and the deletion is still reported.
  manager_->DeleteKnowledgeBase(Within(30s), stream_, db_, "never-was");
  EXPECT_THAT(Summaries(2), ElementsAre("patch new deleted " + Ref("docs"),
                                        "patch new deleted " + Ref("never-was")));

  // A failing transaction sends nothing and returns its error.
  sentrel::testing::LogCapture logs;
  AddKB("kept");
  // The existence check still succeeds; only the deletion itself now fails, which exercises the
  // rollback inside the transaction.
  Admin("REVOKE EXECUTE ON FUNCTION mnex.delete_knowledge_base(text) FROM visual_pipeline_user");
  try {
    manager_->DeleteKnowledgeBase(Within(30s), stream_, db_, "kept");
    ADD_FAILURE() << "the deletion must fail";
  } catch (const Error& e) {
    // The trailing colon shows that the cause is kept behind the added context.
    EXPECT_THAT(e.what(), HasSubstr("failed to delete knowledge base kept: "));
  }
  EXPECT_EQ(logs.Count("failed to delete knowledge base"), 1);
  // Roles belong to the whole cluster, not to this test's database, so the attribute must be
  // restored for the tests that share it.
  Admin("ALTER ROLE vtl_sentrel INHERIT");
  // The next message proves nothing came in between.
  manager_->RefreshKnowledgeBase(Within(30s), stream_, db_, "kept");
  // Refresh finds the knowledge base as new, which also shows that the failed deletion left it in
  // place.
  EXPECT_EQ(Summaries(3)[2], "patch new kept deleted");

  EXPECT_THROW(manager_->DeleteKnowledgeBase(Within(30s), stream_, "no_such_db", "x"), Error);
}

// The loop over a cluster of its own, so that it sees only this test's
// databases.
class KnowledgeBaseLoopPgTest : public KnowledgeBasePgTest {
 protected:
  void SetUp() override { SetUpOn(MimicCluster::Get("loop")); }
};

// Drives the collector through the real loop instead of `Pass`, so that the loop itself has to
// notice the missing database and have it forgotten.
TEST_F(KnowledgeBaseLoopPgTest, DatabaseNoLongerListedReportsAllItsKnowledgeBasesDeleted) {
  AddKB("alpha");
  AddKB("beta");
  config::MNEXCollector settings;
  settings.knowledge_base_collector.enabled = true;
  // Connected to the postgres database, so this pool survives the drop below and can still list
  // the databases.
  auto admin_pool = cluster_->Agent("postgres", "mnex kb loop test");
  sentrel::testing::FakeClock clock;
  sentrel::testing::TestScheduler scheduler(clock);
  MNEXCollector loop(NewDBConnManager(*admin_pool), {collector_}, settings, scheduler);
  // Called directly, one pass at a time; the fake clock and test scheduler keep timing out of the
  // test.
  loop.Collect(Within(30s), stream_, false);
  ASSERT_EQ(Summaries(1)[0], "full alpha beta");

  // The pools' connections to it go with it.
  cluster_->Superuser()->Exec(Within(30s), fmt::format("DROP DATABASE {} WITH (FORCE)", db_));
  loop.Collect(Within(30s), stream_, false);
  // The tables can no longer be read, so both names can only come from what the first pass
  // recorded.
  EXPECT_EQ(Summaries(2)[1], "patch new deleted " + Ref("alpha") + " " + Ref("beta"));
}

}  // namespace
}  // namespace sentrel::ai::knowledgebase
