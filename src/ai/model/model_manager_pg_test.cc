// The model manager on the AI extension's mimic: reading, the fallback for
// views without functions, deltas handed to subscribers, and lookups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "ai/model/model_manager.h"
#include "testing/ai/pg_fixture.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/within.h"

namespace sentrel::ai::model {
namespace {

using namespace std::chrono_literals;
using sentrel::testing::Within;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MimicCluster;

// Gives each test its own database and a manager that reads it through the agent's pool, timed by
// a fake clock. Tests change the registry as superuser, then call Collect and SendAndTake in the
// order of a collector pass.
class ModelManagerPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the number goes on rising across the tests of this process and no two of them
    // share a database name.
    static std::atomic<int> next = 0;
    db_ = fmt::format("models_{}", next++);
    MimicCluster::Get().CreateDatabase(db_, "7.3.2");
    pool_ = MimicCluster::Get().Agent(db_, "mnex model test");
    conns_ = NewDBConnManager(*pool_);
    manager_ = NewMNEXModelManager({.enabled = true}, conns_, clock_);
  }

  void Admin(const std::string& sql) { MimicCluster::Get().Superuser(db_)->Exec(Within(30s), sql); }

  void Collect() {
    db::PooledConn conn = conns_->Connection(Within(30s), db_);
    manager_->CollectFromDB(Within(30s), conn, db_);
  }

  // One SendUpdates with a subscriber that takes the batch and acknowledges
  // it as sent (or failed); the batch as "action name", sorted.
  std::vector<std::string> SendAndTake(bool full, bool send_ok = true) {
    // Subscribes before SendUpdates runs; otherwise the manager would find no subscriber and keep
    // the delta.
    auto ch = manager_->UpdateChannel(Context::Background());
    // Lets the reader be released when the delta is empty: nothing is handed over then, and
    // Receive would go on waiting.
    CancelableContext reader_ctx = WithCancel(Context::Background());
    std::vector<std::string> got;
    std::thread reader([&] {
      if (auto d = ch->Receive(reader_ctx)) {
        for (const auto& u : d->updates())
          got.push_back(fmt::format("{} {}", u.action, u.ref.name()));
        if (send_ok) {
          d->Sent();
        } else {
          d->Failed("stream broken");
        }
      }
    });
    // The manager ignores the connection argument, so null is enough here.
    manager_->SendUpdates(nullptr, full);
    reader_ctx.Cancel();
    // The reader thread writes `got`, so it may be read only after the join.
    reader.join();
    manager_->UnsubscribeChannel(ch);
    // Sorting frees the expectations from the order in which the cache lists its changes.
    std::sort(got.begin(), got.end());
    return got;
  }

  // How many statements have read the models view.
  int64_t ViewReads() {
    // The counter is a sequence. Before its first use last_value already holds the start value and
    // only is_called is false, so without the CASE no reads and one read would look alike.
    int64_t n = 0;
    MimicCluster::Get()
        .Superuser(db_)
        ->QueryRow(Within(30s),
                   "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM mnex.models_reads")
        .Scan(n);
    return n;
  }

  std::vector<std::string> Functions(const std::string& name) {
    auto m = manager_->Get(Within(30s), name, db_);
    return {m->functions().begin(), m->functions().end()};
  }

  std::string db_;
  // The manager takes the clock by reference; declared earlier, it is destroyed after manager_.
  sentrel::testing::FakeClock clock_;
  std::unique_ptr<db::Pgx> pool_;
  std::shared_ptr<DatabaseConnectionManager> conns_;
  std::shared_ptr<MNEXModelManager> manager_;
};

// The stored functions differ from the derived ones on purpose: the fallback would give 'emb'
// mnex-openai-text-embeddings and 'ocr' mnex-nim-ocr, so custom names and an empty list show that
// the view was used.
TEST_F(ModelManagerPgTest, ViewWithFunctionsIsReadAsItStands) {
  Admin(
      "INSERT INTO mnex.model_registry VALUES "
      "('emb', 'openai_embeddings', '{custom-one,custom-two}'), ('ocr', 'nim_paddle_ocr', '{}')");
  Collect();
  EXPECT_THAT(SendAndTake(false), ElementsAre("updated emb", "updated ocr"));
  // The view's own functions, not those the fallback derives.
  EXPECT_THAT(Functions("emb"), ElementsAre("custom-one", "custom-two"));
  EXPECT_THAT(Functions("ocr"), IsEmpty());
  auto m = manager_->Get(Within(30s), "emb", db_);
  EXPECT_EQ(m->database_name(), db_);
  EXPECT_EQ(m->provider(), "openai_embeddings");
}

// With only name and provider in the view the column count is 2, which selects the fallback query.
TEST_F(ModelManagerPgTest, ViewWithoutFunctionsDerivesThemFromTheProvider) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"openai_embeddings", {"mnex-openai-text-embeddings"}},
      {"openai_completions", {"mnex-openai-text-completion"}},
      {"nim_completions", {"mnex-openai-text-completion"}},
      {"nim_embeddings", {"mnex-nemo-text-embeddings"}},
      {"nim_clip", {"mnex-openai-text-image-embeddings"}},
      {"nim_reranking", {"mnex-openai-reranking"}},
      {"nim_paddle_ocr", {"mnex-nim-ocr"}},
      {"openrouter_chat", {"mnex-openai-text-completion"}},
      {"openrouter_embeddings", {"mnex-openai-text-embeddings"}},
      {"bert_local", {"mnex-openai-text-embeddings"}},
      {"clip_local", {"mnex-openai-text-image-embeddings"}},
      {"dummy", {}},
      {"t5_local", {"mnex-openai-text-embeddings", "mnex-openai-text-completion"}},
      {"llama_instruct_local", {"mnex-openai-text-completion"}},
      {"gemini", {"mnex-openai-text-completion"}},
      {"embeddings", {"mnex-openai-text-embeddings"}},
      {"completions", {"mnex-openai-text-completion"}},
      {"Gemini", {}},  // providers match exactly
      {"unlisted", {}},
  };
  for (const auto& [provider, functions] : cases) {
    // Every row stores 'stored-function', which no expectation contains, so a functions value read
    // from the registry would fail the test.
    Admin(fmt::format(
        "INSERT INTO mnex.model_registry VALUES ('m-{0}', '{0}', '{{stored-function}}')",
        provider));
  }
  // PostgreSQL refuses to drop a view that belongs to an extension, so it is detached first. The
  // new view is owned by the superuser and needs the grant for the agent to read it.
  Admin(
      "ALTER EXTENSION mnex DROP VIEW mnex.models; DROP VIEW mnex.models;"
      "CREATE VIEW mnex.models AS SELECT name, provider FROM mnex.model_registry;"
      "GRANT SELECT ON mnex.models TO PUBLIC");
  Collect();
  for (const auto& [provider, functions] : cases) {
    EXPECT_EQ(Functions("m-" + provider), functions) << provider;
  }
}

// A failed read must not look like an empty one: the delta stays empty, with no "deleted a".
TEST_F(ModelManagerPgTest, MissingViewIsLoggedAndLeavesTheCacheAlone) {
  Admin("INSERT INTO mnex.model_registry VALUES ('a', 'dummy', '{}')");
  Collect();
  ASSERT_THAT(SendAndTake(false), ElementsAre("updated a"));

  sentrel::testing::LogCapture logs;
  Admin("ALTER EXTENSION mnex DROP VIEW mnex.models; DROP VIEW mnex.models");
  Collect();
  EXPECT_TRUE(logs.Has("failed to query MNEX models from database", "DB", db_));
  EXPECT_THAT(logs.Values("failed to query MNEX models from database", "error"),
              ElementsAre(::testing::HasSubstr(
                  fmt::format("failed to query models in database {}: ", db_))));
  EXPECT_THAT(SendAndTake(false), IsEmpty());
  // The view is gone, so this answer can only come from the cache.
  EXPECT_NE(manager_->Get(Within(30s), "a", db_), nullptr);
}

// The hosted row goes into a separate fixture table and reaches the view only through the sync
// call.
TEST_F(ModelManagerPgTest, HostedModelsAreSyncedAndAMissingSyncIsOnlyAWarning) {
  Admin("INSERT INTO mnex.hosted_models_fixture VALUES ('hosted', 'gemini', '{f}')");
  Collect();
  EXPECT_THAT(SendAndTake(false), ElementsAre("updated hosted"));

  sentrel::testing::LogCapture logs;
  Admin(
      "ALTER EXTENSION mnex DROP FUNCTION mnex.sync_wyl_models();"
      "DROP FUNCTION mnex.sync_wyl_models();"
      "INSERT INTO mnex.model_registry VALUES ('local', 'bert_local', '{}')");
  Collect();
  EXPECT_EQ(logs.Count("failed to sync WYL models, proceeding with existing models"), 1);
  // 'hosted' is already committed and unchanged, so only the new model is reported, although the
  // sync failed in this pass.
  EXPECT_THAT(SendAndTake(false), ElementsAre("updated local"));
}

// A successful read of an empty view does reach the cache and turns both models into deletions.
// Once these are committed, the database is no longer listed as a source.
TEST_F(ModelManagerPgTest, ModelsGoneFromTheDatabaseAreReportedDeleted) {
  Admin("INSERT INTO mnex.model_registry VALUES ('a', 'dummy', '{}'), ('b', 'dummy', '{}')");
  Collect();
  ASSERT_THAT(SendAndTake(false), ElementsAre("updated a", "updated b"));
  Admin("DELETE FROM mnex.model_registry");
  Collect();
  EXPECT_THAT(SendAndTake(false), ElementsAre("deleted a", "deleted b"));
  EXPECT_THAT(SendAndTake(false), IsEmpty());
  EXPECT_THAT(manager_->SourceDBs(), IsEmpty());
}

// The second Collect finds the same rows, so the normal delta is empty, while a full refresh lists
// both models again.
TEST_F(ModelManagerPgTest, FullRefreshReportsEveryPresentModel) {
  Admin("INSERT INTO mnex.model_registry VALUES ('a', 'dummy', '{}'), ('b', 'dummy', '{}')");
  Collect();
  ASSERT_THAT(SendAndTake(false), ElementsAre("updated a", "updated b"));
  Collect();
  EXPECT_THAT(SendAndTake(false), IsEmpty());
  EXPECT_THAT(SendAndTake(true), ElementsAre("updated a", "updated b"));
}

// The insertion was never sent, yet only "deleted a" is pending: the delta tells the latest state,
// not the steps to it. Three passes fail to deliver it in different ways, and the fourth still
// finds it.
TEST_F(ModelManagerPgTest, DeltaStaysPendingUntilASubscriberSentIt) {
  Admin("INSERT INTO mnex.model_registry VALUES ('a', 'dummy', '{}')");
  Collect();
  Admin("DELETE FROM mnex.model_registry");
  Collect();

  // No subscriber: nobody reported the deletion, so it is kept.
  manager_->SendUpdates(nullptr, false);
  // A subscriber whose send failed.
  EXPECT_THAT(SendAndTake(false, /*send_ok=*/false), ElementsAre("deleted a"));
  // A subscriber that does not read within five seconds.
  {
    sentrel::testing::LogCapture logs;
    auto silent = manager_->UpdateChannel(Context::Background());
    // SendUpdates blocks on the silent subscriber, so it needs its own thread while this one moves
    // the clock.
    std::thread pass([&] { manager_->SendUpdates(nullptr, false); });
    // Waits until the pass sleeps on the fake clock. Advancing earlier could let the five seconds
    // go by before the sleep began, and the join would then hang.
    clock_.WaitForSleepers(1);
    clock_.Advance(5s);
    pass.join();
    EXPECT_EQ(logs.Count("failed to notify model update channel subscribers"), 1);
    manager_->UnsubscribeChannel(silent);
  }
  EXPECT_THAT(SendAndTake(false), ElementsAre("deleted a"));
  // The acknowledged send above committed the deletion, so it is not offered twice.
  EXPECT_THAT(SendAndTake(false), IsEmpty());
}

TEST_F(ModelManagerPgTest, GetAnswersCachedModelsWithoutAQuery) {
  Admin("INSERT INTO mnex.model_registry VALUES ('seen', 'gemini', '{f}')");
  Collect();
  Admin("INSERT INTO mnex.model_registry VALUES ('later', 'dummy', '{g}')");
  // The baseline is taken after 'later' was inserted but not collected, so that model is in the
  // view and not in the cache.
  const int64_t reads = ViewReads();

  EXPECT_EQ(manager_->Get(Within(30s), "seen", db_)->provider(), "gemini");
  EXPECT_EQ(ViewReads(), reads);

  auto later = manager_->Get(Within(30s), "later", db_);
  EXPECT_EQ(later->database_name(), db_);
  EXPECT_THAT(later->functions(), ElementsAre("g"));
  EXPECT_EQ(ViewReads(), reads + 1);
  manager_->Get(Within(30s), "later", db_);  // not cached by the lookup
  EXPECT_EQ(ViewReads(), reads + 2);

  try {
    manager_->Get(Within(30s), "missing", db_);
    FAIL() << "a missing model must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to get model missing: no rows in result set");
  }
  // 'seen' is cached for db_ only; under another database name the lookup misses and fails on
  // connecting.
  EXPECT_THROW(manager_->Get(Within(30s), "seen", "no_such_database"), Error);
}

}  // namespace
}  // namespace sentrel::ai::model
