// The collector loop on a mimic cluster, with recording sub-collectors and a
// fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "ai/collector.h"
#include "testing/ai/pg_fixture.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/test_scheduler.h"
#include "testing/within.h"

namespace sentrel::ai {
namespace {

using namespace std::chrono_literals;
using sentrel::testing::Within;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MimicCluster;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// What the sub-collectors were asked to do, in order.
class Events {
 public:
  // Notifies while holding the lock, so a waiter in `WaitFor` checks the list again after each
  // event.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits up to 20 s for `e` among the events not yet taken.
  bool WaitFor(const std::string& e) {
    std::unique_lock lock(mu_);
    // The 20 s are real time, since the fake clock moves only when a test advances it. The event
    // stays in the list, so a test can wait for the last event of a pass and then take the whole
    // pass. Without a `Take` between two passes, the old event would satisfy the next wait at
    // once.
    return cv_.wait_for(lock, 20s, [&] { return std::count(list_.begin(), list_.end(), e) > 0; });
  }
  // The events not yet taken, which are then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(list_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// Its cache is just a set of database names, and each loop operation leaves an event. The mutex is
// needed because a test calls `Cache`, `BlockNext`, `Release` and `SourceDBs` from its own thread
// while a pass may be running.
class RecordingCollector : public Collector {
 public:
  RecordingCollector(std::string name, bool enabled, Events& events)
      : name_(std::move(name)), enabled_(enabled), events_(events) {}

  void CollectFromDB(const Context& ctx, db::PooledConn& conn,
                     const std::string& database) override {
    if (count_backends_) {
      // The loop's own connections, besides the pool's (in "postgres").
      int64_t n = 0;
      // The connection that runs this query is counted too, so 1 is the lowest possible result; 2
      // means that the connection to an earlier database is still open.
      conn.QueryRow(ctx,
                    "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 "
                    "AND datname <> 'postgres'",
                    {std::string(kApp)})
          .Scan(n);
      max_backends_ = std::max<int64_t>(max_backends_, n);
    }
    {
      std::unique_lock lock(mu_);
      cached_.insert(database);
      // The "blocked" event goes out with `mu_` held, and `cv_.wait` then gives the mutex up, so
      // that `Release` can take it. The database is cached by then although its "collect" event
      // comes only after the release.
      if (block_next_) {
        events_.Add(name_ + " blocked " + database);
        cv_.wait(lock, [&] { return !block_next_; });
      }
    }
    events_.Add(name_ + " collect " + database);
  }
  bool Enabled() const override { return enabled_; }
  void ForgetDB(const std::string& database) override {
    {
      std::lock_guard lock(mu_);
      cached_.erase(database);
    }
    events_.Add(name_ + " forget " + database);
  }
  void SendUpdates(const link::runner::RunnerConn&, bool full_refresh) override {
    events_.Add(name_ + (full_refresh ? " send full" : " send poll"));
  }
  std::vector<std::string> SourceDBs() override {
    std::lock_guard lock(mu_);
    return {cached_.begin(), cached_.end()};
  }

  void Cache(const std::string& database) {
    std::lock_guard lock(mu_);
    cached_.insert(database);
  }
  void BlockNext() {
    std::lock_guard lock(mu_);
    block_next_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    block_next_ = false;
    cv_.notify_all();
  }

  static constexpr const char* kApp = "mnex loop test";
  // Set it before `Start`, as the loop reads it without a lock. `max_backends_` is atomic because
  // the test reads it while the loop still exists.
  bool count_backends_ = false;
  std::atomic<int64_t> max_backends_ = 0;

 private:
  std::string name_;
  bool enabled_;
  Events& events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> cached_;
  bool block_next_ = false;
};

// Keeps the order of the events. `part` is a plain substring, hence the spaces around words such
// as " collect ".
std::vector<std::string> Matching(const std::vector<std::string>& events, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.find(part) != std::string::npos) out.push_back(e);
  }
  return out;
}

class CollectorLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The databases are made once for the suite, so later tests see what earlier ones did to them:
    // `PassesOverTheInstance` drops loop_732b for good, but gives back the CONNECT right it takes
    // from loop_732.
    auto& pg = Cluster();
    pg.CreateDatabase("loop_719", "7.1.9");
    pg.CreateDatabase("loop_plain", "");
    pg.CreateDatabase("loop_noconn", "7.3.2");
    pg.CreateDatabase("loop_tpl", "7.3.2");
    // Both databases have a recent enough extension, so only the filter of the listing query can
    // keep them out of a pass.
    pg.Superuser()->Exec(Within(30s),
                         "ALTER DATABASE loop_noconn ALLOW_CONNECTIONS false;"
                         "ALTER DATABASE loop_tpl IS_TEMPLATE true");
    pg.CreateDatabase("loop_732b", "7.3.2");
    // Last, so that a connection left open to an earlier one would show.
    pg.CreateDatabase("loop_732", "7.3.2");
  }
  static MimicCluster& Cluster() { return MimicCluster::Get("loop"); }

  std::unique_ptr<MNEXCollector> NewLoop(std::vector<std::shared_ptr<Collector>> collectors) {
    // The manager refers to `*pool_` and the loop to `scheduler_` without owning them. Both are
    // fixture members and so outlive a loop held by a test's local variable.
    return std::make_unique<MNEXCollector>(NewDBConnManager(*pool_), std::move(collectors),
                                           config::MNEXCollector{}, scheduler_);
  }

  sentrel::testing::LogCapture logs_;
  sentrel::testing::FakeClock clock_;
  sentrel::testing::TestScheduler scheduler_{clock_};
  Events events_;
  // The pool itself sits in "postgres". Connections to other databases copy its configuration,
  // application name included, so name and database together pick out the loop's own backends.
  std::unique_ptr<db::Pgx> pool_ = Cluster().Agent("postgres", RecordingCollector::kApp);
  CancelableContext ctx_ = WithCancel(Context::Background());
};

TEST_F(CollectorLoopTest, PassesOverTheInstance) {
  auto models = std::make_shared<RecordingCollector>("models", true, events_);
  auto kbs = std::make_shared<RecordingCollector>("kbs", false, events_);
  auto pipelines = std::make_shared<RecordingCollector>("pipelines", true, events_);
  models->count_backends_ = true;
  auto loop = NewLoop({models, kbs, pipelines});
  const TimePoint t0 = clock_.Now();
  loop->Start(ctx_, nullptr);

  // Nothing before the first poll interval.
  clock_.WaitForSleepers(1);
  // The wait above ensures that the tickers are running before time moves. At 59 s, one second
  // short of the poll interval, nothing may happen; the real sleep gives a stray pass time to show
  // itself.
  clock_.Advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(events_.Take(), ::testing::IsEmpty());

  clock_.Advance(1s);
  ASSERT_TRUE(events_.WaitFor("pipelines send poll"));
  std::vector<std::string> first = events_.Take();
  // Two enabled collectors times two usable databases give four events. The order is left open
  // because the listing query has no ORDER BY.
  EXPECT_THAT(Matching(first, " collect "),
              UnorderedElementsAre("models collect loop_732b", "pipelines collect loop_732b",
                                   "models collect loop_732", "pipelines collect loop_732"));
  EXPECT_THAT(Matching(first, " send "),
              ::testing::ElementsAre("models send poll", "pipelines send poll"));
  EXPECT_THAT(Matching(first, "kbs"), ::testing::IsEmpty());
  EXPECT_EQ(models->max_backends_, 1);

  const std::string below = "mnex extension version below minimum required, skipping collection";
  EXPECT_TRUE(logs_.Has(below, "database", "loop_719"));
  EXPECT_THAT(logs_.Values(below, "error"),
              Contains("MNEX extension version 7.1.9 in database loop_719 is below the minimum "
                       "required version 7.2.0"));
  const std::string missing = "mnex extension not installed, skipping collection";
  EXPECT_TRUE(logs_.Has(missing, "database", "loop_plain"));
  for (const auto& e : logs_.Entries()) {
    if (e.value("database", "") == "loop_plain") {
      EXPECT_EQ(e.value("level", ""), "debug");
    }
  }
  // A listed database that failed would appear in the log by name, so the missing names show that
  // these two were not even tried.
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("loop_noconn")));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("loop_tpl")));

  // The pass closed its last connection.
  auto admin = Cluster().Superuser();
  // Starts at -1 so that the loop runs at least once. A server process may outlive its client's
  // disconnect for a moment, so the count is repeated for up to 500 times 10 ms, about 5 s.
  int64_t open = -1;
  for (int i = 0; i < 500 && open != 0; ++i) {
    admin
        ->QueryRow(Within(30s),
                   "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND "
                   "datname <> 'postgres'",
                   {std::string(RecordingCollector::kApp)})
        .Scan(open);
    if (open != 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(open, 0);

  // A dropped database is forgotten; one that refuses the connection is kept.
  admin->Exec(Within(30s), "DROP DATABASE loop_732b WITH (FORCE)");
  // loop_732 still allows connections in `pg_database` and so stays listed; the failure comes only
  // when the agent's role connects.
  admin->Exec(Within(30s), "REVOKE CONNECT ON DATABASE loop_732 FROM PUBLIC");
  // Once the loop sleeps until 120 s, the first pass is over and the clock can move without losing
  // a tick.
  clock_.WaitForSleeperUntil(t0 + 120s);
  clock_.Advance(60s);
  ASSERT_TRUE(events_.WaitFor("pipelines send poll"));
  // No "collect" event is due, with one database gone and the other refusing. Each collector
  // forgets and sends before the next one's turn.
  EXPECT_THAT(events_.Take(),
              ::testing::ElementsAre("models forget loop_732b", "models send poll",
                                     "pipelines forget loop_732b", "pipelines send poll"));
  EXPECT_EQ(logs_.Count("unable to connect to database loop_732"), 1);
  EXPECT_THAT(models->SourceDBs(), Contains("loop_732"));

  // The full-refresh tick, with the poll tick that falls due with it.
  admin->Exec(Within(30s), "GRANT CONNECT ON DATABASE loop_732 TO PUBLIC");
  clock_.WaitForSleeperUntil(t0 + 180s);
  // Goes from 120 s to 3600 s in one step. The 58 poll ticks from 180 s to 3600 s must collapse
  // into a single poll pass, which follows the full one.
  clock_.Advance(3600s - 120s);
  ASSERT_TRUE(events_.WaitFor("pipelines send full"));
  ASSERT_TRUE(events_.WaitFor("pipelines send poll"));
  std::vector<std::string> full = events_.Take();
  EXPECT_THAT(Matching(full, " send "),
              ::testing::ElementsAre("models send full", "pipelines send full", "models send poll",
                                     "pipelines send poll"));
  // Two collectors in two passes make 4. The substring would match loop_732b as well, but that
  // database is dropped by now.
  EXPECT_EQ(Matching(full, "collect loop_732").size(), 4u);
  EXPECT_EQ(logs_.Count("MNEX collector: full refresh"), 1);

  ctx_.Cancel();
  EXPECT_TRUE(logs_.WaitFor("MNEX collector stopped", 1));
}

TEST_F(CollectorLoopTest, NothingEnabledNothingRuns) {
  auto models = std::make_shared<RecordingCollector>("models", false, events_);
  auto kbs = std::make_shared<RecordingCollector>("kbs", false, events_);
  auto pipelines = std::make_shared<RecordingCollector>("pipelines", false, events_);
  auto loop = NewLoop({models, kbs, pipelines});
  loop->Start(ctx_, nullptr);
  EXPECT_EQ(logs_.Count("no MNEX collectors enabled, MNEX collector not starting"), 1);
  // Two hours would cover many poll ticks and the full refresh at one hour, had a loop been
  // started.
  clock_.Advance(2h);
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(events_.Take(), ::testing::IsEmpty());
}

TEST_F(CollectorLoopTest, RestartWaitsForTheRunningPassWhichReportsNothing) {
  auto models = std::make_shared<RecordingCollector>("models", true, events_);
  auto pipelines = std::make_shared<RecordingCollector>("pipelines", true, events_);
  // No database has this name, so a pass that runs to its end must forget it. That tells a
  // finished pass from a cancelled one.
  models->Cache("ghost");
  pipelines->Cache("ghost");
  models->BlockNext();
  auto loop = NewLoop({models, pipelines});
  loop->Start(ctx_, nullptr);
  clock_.WaitForSleepers(1);
  clock_.Advance(60s);
  std::vector<std::string> blocked;
  for (int i = 0; i < 2000 && blocked.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    for (const auto& e : events_.Take()) {
      // The first database of the listing is not fixed, so its name is read from the event.
      if (e.starts_with("models blocked ")) blocked.push_back(e);
    }
  }
  ASSERT_EQ(blocked.size(), 1u);
  const std::string database = blocked[0].substr(std::string("models blocked ").size());

  // A reconnection restarts the loop while the old pass is stuck.
  loop->Start(ctx_, nullptr);
  // The new loop starts its tickers only after the old pass ends, so even ten minutes bring no
  // tick.
  clock_.Advance(10min);
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(events_.Take(), ::testing::IsEmpty());

  models->Release();
  ASSERT_TRUE(events_.WaitFor("pipelines collect " + database));
  clock_.WaitForSleepers(1);
  // Taken only once the new loop sleeps, when the old pass has ended. The cancelled pass finishes
  // the database it had open, then stops: no further database, no "forget ghost", no send.
  std::vector<std::string> old_pass = events_.Take();
  EXPECT_THAT(old_pass, ::testing::ElementsAre("models collect " + database,
                                               "pipelines collect " + database));

  // The new loop's first pass, one poll interval after it began.
  clock_.Advance(60s);
  ASSERT_TRUE(events_.WaitFor("pipelines send poll"));
  std::vector<std::string> next = events_.Take();
  EXPECT_THAT(Matching(next, "ghost"),
              ::testing::ElementsAre("models forget ghost", "pipelines forget ghost"));
  // Only loop_732 is named here, since the first test may already have dropped loop_732b.
  EXPECT_THAT(next, Contains("models collect loop_732"));
}

}  // namespace
}  // namespace sentrel::ai
