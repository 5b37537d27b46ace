// A database's unit on the test PostgreSQL, its runner connected to a fake
// Run server: the parts start in order, each ends while the parts it uses
// still run, and a part that fails leaves the earlier ones serving.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "db/connect.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/runner/fake_run_server.h"
#include "testing/runner/runner_harness.h"
#include "testing/runner/test_roles.h"
#include "testing/threads.h"
#include "unit/unit.h"
#include "unit/workers.h"

namespace sentrel::unit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace hashpb = ::sentr::api::private_;

// What the parts saw, in order.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

bool Answers(db::Pgx& pool) {
  try {
    int one = 0;
    pool.QueryRow(testing::Within(10s), "SELECT 1").Scan(one);
    return one == 1;
  } catch (const std::exception&) {
    return false;
  }
}

bool StillOpen(const testing::FakeRunStream& stream) {
  CancelableContext now = WithCancel(Context::Background());
  now.Cancel();
  return !stream.WaitDone(now);
}

class JournalHashes : public schema::tables::TableHashClient {
 public:
  JournalHashes(Journal& journal, bool fail) : journal_(journal), fail_(fail) {}
  hashpb::ListTableHashesResponse ListTableHashes(
      const Context&, const hashpb::ListTableHashesRequest&) const override {
    journal_.Add("table hashes listed");
    if (fail_) throw Error("server unavailable");
    return {};
  }

 private:
  Journal& journal_;
  bool fail_;
};

// The AI stream manager: checks on its way out that the pool still answers.
class JournalMNEX : public link::runner::MNEXResourceStreamManager {
 public:
  JournalMNEX(Journal& journal, std::shared_ptr<db::Pgx> pool)
      : journal_(journal), pool_(std::move(pool)) {}
  ~JournalMNEX() override {
    journal_.Add(Answers(*pool_) ? "AI manager ended, pool answers" : "AI manager ended late");
  }
  void ApplyResources(const Context&, const link::runner::RunnerConn&,
                      const sentrel_stream::v1::MNEXResourcesApplyRequestMessage&) override {}
  void DeleteResources(const Context&, const link::runner::RunnerConn&,
                       const sentrel_stream::v1::MNEXResourcesDeleteRequestMessage&) override {}
  void ExecutePipeline(const Context&,
                       const sentrel_stream::v1::MNEXExecutePipelinesRequestMessage&) override {}
  void RefreshResources(const Context&, const link::runner::RunnerConn&,
                        const sentrel_stream::v1::MNEXResourcesRefreshRequestMessage&) override {}
  void StartCollectors(const Context&, const link::runner::RunnerConn&) override {}

 private:
  Journal& journal_;
  std::shared_ptr<db::Pgx> pool_;
};

// The statistics collector: runs a task until the Context of Run ends and
// waits for it on destruction, as the real one does; checks on its way out
// that the runner's stream and the pool still serve.
class JournalStats : public stats::StatsCollectorRunner {
 public:
  JournalStats(Journal& journal, db::Pgx& pool, std::shared_ptr<testing::FakeRunStream> stream)
      : journal_(journal), pool_(pool), stream_(std::move(stream)) {}
  ~JournalStats() override {
    if (task_.joinable()) task_.join();
    journal_.Add(StillOpen(*stream_) && Answers(pool_) ? "stats ended, runner and pool serve"
                                                       : "stats ended late");
  }
  void Run(const Context& ctx) override {
    journal_.Add("stats run");
    task_ = std::jthread([ctx] { ctx.Wait(); });
  }

 private:
  Journal& journal_;
  db::Pgx& pool_;
  std::shared_ptr<testing::FakeRunStream> stream_;
  std::jthread task_;
};

class DatabaseUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SENTREL_REQUIRE_TEST_PG(dsn_);
    testing::EnsureRunnerTestRoles(dsn_);
    settings_.dispatcher_server = server_.address();
    settings_.resource_id = "res";
    settings_.runner_id = "res";
    settings_.heartbeat_interval = 1h;
    settings_.local_dsn = dsn_;
    pool_ = db::Connect(testing::Within(), dsn_, "sentrel-runner");
  }
  void TearDown() override { root_.Cancel(); }

  UnitDeps Deps(bool stats_fail = false) {
    UnitDeps deps;
    deps.mnex_factory = [this](const Context&, const std::string& project,
                               const std::string& resource, std::shared_ptr<db::Pgx> pool,
                               const config::MNEXCollector&) {
      journal_.Add("AI manager made for " + project + "/" + resource);
      return std::make_shared<JournalMNEX>(journal_, std::move(pool));
    };
    deps.stats_factory =
        [this, stats_fail](
            const config::StatsCollectorConfiguration&, db::Pgx& pool, link::runner::Runner&,
            const StatsTarget& target) -> std::unique_ptr<stats::StatsCollectorRunner> {
      journal_.Add("stats made for " + target.cluster_id);
      if (stats_fail) throw Error("no statistics today");
      return std::make_unique<JournalStats>(journal_, pool, stream_);
    };
    return deps;
  }

  UnitPlan Plan(bool tables_fail = false, bool tables_required = false) {
    UnitPlan plan;
    plan.pool = pool_;
    plan.runner.client = link::runner::NewRunnerClient(settings_, {});
    plan.runner.settings = settings_;
    plan.runner.start_message = "starting test runner";
    plan.tables = [this, tables_fail, tables_required] {
      // The runner is connected by now: its stream arrives.
      stream_ = server_.Accept(testing::Within());
      journal_.Add(stream_ ? "runner connected" : "no runner");
      return std::optional<TableStreamingPlan>(
          {.options = {{"p1", "c1", "res"}, dsn_},
           .client = std::make_shared<JournalHashes>(journal_, tables_fail),
           .required = tables_required});
    };
    plan.stats = [] { return std::optional<StatsPlan>({.target = {.cluster_id = "c1"}}); };
    return plan;
  }

  std::string dsn_;
  testing::FakeRunServer server_;
  config::RunnerConfiguration settings_;
  std::shared_ptr<db::Pgx> pool_;
  std::shared_ptr<testing::FakeRunStream> stream_;
  Journal journal_;
  CancelableContext root_ = WithCancel(Context::Background());
};

TEST_F(DatabaseUnitTest, PartsStartInOrderAndEndInReverse) {
  testing::LogCapture logs;
  Unit unit("p1", "res", Deps());
  unit.Start(root_, Plan());
  EXPECT_TRUE(unit.RunnerStarted());
  EXPECT_TRUE(unit.TableStreaming());
  EXPECT_EQ(unit.pool(), pool_.get());
  EXPECT_TRUE(logs.Has("starting test runner", "resource_id", "res"));
  EXPECT_THAT(journal_.Entries(),
              ElementsAre("AI manager made for p1/res", "runner connected", "table hashes listed",
                          "stats made for c1", "stats run"));
  ASSERT_TRUE(stream_);

  unit.Stop();
  EXPECT_THAT(journal_.Entries(),
              ElementsAre("AI manager made for p1/res", "runner connected", "table hashes listed",
                          "stats made for c1", "stats run", "stats ended, runner and pool serve",
                          "AI manager ended, pool answers"));
  EXPECT_TRUE(stream_->WaitDone(testing::Within()));
  EXPECT_FALSE(Answers(*pool_));  // closed last
  EXPECT_EQ(unit.pool(), nullptr);
  unit.Stop();  // again: nothing left
}

TEST_F(DatabaseUnitTest, APartThatFailsLeavesTheEarlierOnesServing) {
  struct Case {
    std::string name;
    bool tables_fail, tables_required, stats_fail;
    std::string error;        // empty: Start succeeds
    bool tables, stats_made;  // what started
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"optional table streaming", true, false, false, "", false, true,
       "error initializing table schema streamer"},
      {"required table streaming", true, true, false,
       "error initializing table schema streamer: server unavailable", false, false, ""},
      {"statistics collector", false, false, true, "no statistics today", true, true,
       "failed to create the stats collector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    journal_.Clear();
    pool_ = db::Connect(testing::Within(), dsn_, "sentrel-runner");
    Unit unit("p1", "res", Deps(c.stats_fail));
    if (c.error.empty()) {
      EXPECT_NO_THROW(unit.Start(root_, Plan(c.tables_fail, c.tables_required)));
    } else {
      EXPECT_THAT([&] { unit.Start(root_, Plan(c.tables_fail, c.tables_required)); },
                  ::testing::ThrowsMessage<Error>(::testing::StartsWith(c.error)));
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.Count(c.logged), 1);
    }
    EXPECT_TRUE(unit.RunnerStarted());
    EXPECT_EQ(unit.TableStreaming(), c.tables);
    auto entries = journal_.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "stats made for c1"), c.stats_made);
    // The runner answers the server.
    ASSERT_TRUE(stream_);
    ASSERT_TRUE(stream_->Send(testing::Sql("q1", "c-1", "SELECT 41 + 1")));
    auto answer = stream_->WaitFor(testing::Within(), 1, testing::SqlFor("c-1"));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(testing::Rows(answer[0].sql()), (std::vector<std::vector<std::string>>{{"42"}}));
    unit.Stop();
    EXPECT_TRUE(stream_->WaitDone(testing::Within()));
    stream_.reset();
  }
}

// Many databases with their real periodic parts (statistics collector, table
// streaming, AI stream manager) on one provider's Workers: the threads the
// parts add do not grow with the number of databases. What the parts add is
// told apart from what each database's runner and its stream to the fake
// server hold (threads of their own, per stream) by the same units without
// those parts.
TEST_F(DatabaseUnitTest, ManyDatabasesShareTheWorkersThreads) {
  // A hundred units hold more connections than the shared test server can
  // spare beside the tests that run with this one: a server of their own.
  testing::PostgresCluster pg({.settings = {"max_connections=600"}});
  const std::string dsn = pg.dsn();
  testing::EnsureRunnerTestRoles(dsn);
  settings_.local_dsn = dsn;
  testing::LogCapture quiet;  // the test database has none of the extensions
  const std::string stats_end = "cannot get bucket max from ext settings: exiting...";
  Workers workers;
  std::vector<std::unique_ptr<Unit>> units;
  // Starts units up to `n`, with or without the parts; the process's threads
  // once every unit's first passes (the streamers', the query statistics'
  // start) are over.
  auto grow_to = [&](size_t n, bool parts) {
    while (units.size() < n) {
      UnitDeps deps{.scheduler = &workers.scheduler()};
      if (!parts) deps.mnex_factory = Deps().mnex_factory;  // no loop, no forwarders
      auto unit = std::make_unique<Unit>("p1", "res" + std::to_string(units.size()), deps);
      UnitPlan plan;
      plan.pool = db::Connect(testing::Within(), dsn, "sentrel-runner");
      plan.runner.client = link::runner::NewRunnerClient(settings_, {});
      plan.runner.settings = settings_;
      if (parts) {
        plan.tables = [this, dsn] {
          return std::optional<TableStreamingPlan>(
              {.options = {{"p1", "c1", "res"}, dsn},
               .client = std::make_shared<JournalHashes>(journal_, false)});
        };
        plan.stats = [] { return std::optional<StatsPlan>({.target = {.cluster_id = "c1"}}); };
      }
      unit->Start(root_, std::move(plan));
      EXPECT_EQ(unit->TableStreaming(), parts);
      units.push_back(std::move(unit));
    }
    auto give_up = SteadyClock::now() + 60s;
    while (parts && quiet.Count(stats_end) < static_cast<int>(n) && SteadyClock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // the runners' streams settle
    return static_cast<int>(testing::ThreadsOfThisProcess());
  };
  const int bare_10 = grow_to(10, false);
  const int bare_100 = grow_to(100, false);
  units.clear();
  quiet.Clear();
  const int full_10 = grow_to(10, true);
  const int full_100 = grow_to(100, true);
  EXPECT_EQ(quiet.Count(stats_end), 100);
  units.clear();
  const int parts_10 = full_10 - bare_10;
  const int parts_100 = full_100 - bare_100;
  std::cout << "threads: " << bare_10 << " / " << bare_100 << " with 10 / 100 bare units, "
            << full_10 << " / " << full_100 << " with their parts; the parts': " << parts_10
            << " / " << parts_100 << "; pool workers " << workers.PoolWorkers() << "\n";
  // One thread per part and database would be 8 per database.
  EXPECT_LE(parts_100 - parts_10, 8);
  EXPECT_LE(parts_100, static_cast<int>(WorkersOptions{}.max_threads) + 2);
}

}  // namespace
}  // namespace sentrel::unit
