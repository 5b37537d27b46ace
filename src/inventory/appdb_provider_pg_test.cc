// The service-database provider over the real repositories, on tables of a
// database of its own on the test PostgreSQL, with the feature-flag cache
// that start-up builds. Passes run directly into a buffered channel, except
// where the tasks themselves are under test (on a fake clock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "db/connect.h"
#include "inventory/appdb_provider.h"
#include "testing/db/service_tables.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::inventory {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using testing::Within;

// Answers each fetch with the same map, so the flag cache built on it can sync without a flag
// service and a test's flags stay fixed for the life of its provider.
class StaticFlagFetcher : public link::featureflags::FeatureFlagFetcher {
 public:
  explicit StaticFlagFetcher(std::map<std::string, std::string> flags) : flags_(std::move(flags)) {}
  std::map<std::string, std::string> FetchFeatureFlags(const Context&) override { return flags_; }

 private:
  std::map<std::string, std::string> flags_;
};

// Runs `before_read` ahead of every read of the storage locations, which
// comes after the cluster query of a pass.
class HookedStorageLocations : public db::servicedb::PgStorageLocationRepository {
 public:
  using PgStorageLocationRepository::PgStorageLocationRepository;
  // Empty by default, and then reads go straight to the table. It runs on the thread of the pass
  // itself, so whatever it does is finished before the location query starts.
  std::function<void()> before_read;

  // Both reads carry the hook, so a test need not know which of the two the provider picks for its
  // flag value.
  std::vector<db::servicedb::ManagedStorageLocation> GetCreatedSince(
      const Context& ctx, SystemClock::time_point since) override {
    if (before_read) before_read();
    return PgStorageLocationRepository::GetCreatedSince(ctx, since);
  }
  std::vector<db::servicedb::ManagedStorageLocation> GetCreatedSinceByProjectID(
      const Context& ctx, const std::vector<std::string>& projects,
      SystemClock::time_point since) override {
    if (before_read) before_read();
    return PgStorageLocationRepository::GetCreatedSinceByProjectID(ctx, projects, since);
  }
};

// "<type> <project> <id>", sorted.
std::vector<std::string> Briefs(const std::vector<ProjectScopedIngestion>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    out.push_back(i.ingestion->type() + " " + i.project_id + " " + i.ingestion->id());
  // Sorting frees the expectations from the row order of the queries. Clusters come before storage
  // locations, since "vastowl/c" sorts before "vastowl/m", and expected lists must be written in
  // that order.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a fresh database with three clusters (c1 to c3 in projects p1 to p3) and one
// storage location (s1 in p1). A pass over all projects therefore yields four records. Tests
// adjust `conf_` first, then build the provider with Make or MakeFor.
class AppDBProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dsn;
    SENTREL_REQUIRE_TEST_PG(dsn);
    admin_ = db::Connect(Within(), dsn, "sentrel-test");
    // The process id keeps test processes that share a server apart. Tests within one process run
    // one after another and reuse the name.
    name_ = "appdb_provider_" + std::to_string(getpid());
    // A database left behind by an aborted run with the same process id would make the CREATE
    // fail. FORCE also ends sessions still connected to it.
    admin_->Exec(Within(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    admin_->Exec(Within(), "CREATE DATABASE " + name_);
    // The tables are reached through a second connection. `admin_` stays on its own database,
    // because PostgreSQL refuses to drop the database that the session is connected to.
    pool_ = db::ConnectConfig(Within(), admin_->Config().WithDatabase(name_));
    pool_->Exec(Within(), db::servicedb::kTestTables);
    // The rows cover the edge cases of the mapping: c2 has a port that is no number and is the
    // only cluster with a group row, while c3 has empty texts and a zero CPU count.
    pool_->Exec(Within(), R"sql(
      INSERT INTO kvo_api_provisioning.cluster
        (pg_cluster_id, pg_cluster_name, project_id, db_port, db_svc_name, instance_cpu, arch_id)
        VALUES ('c1', 'one', 'p1', '5432', 'c1.svc', 2, 'psr'),
               ('c2', 'two', 'p2', 'x', 'c2.svc', 4, 'mvk'),
               ('c3', 'three', 'p3', '', '', 0, '');
      INSERT INTO kvo_api_provisioning.pg_clusters_current_states VALUES
        ('c1', 1, now() - interval '1 day'), ('c2', 1, now() - interval '2 days'),
        ('c3', 2, now() - interval '3 days');
      INSERT INTO kvo_api_provisioning.mvk_clusters VALUES ('m2', 'group two', 'c2');
      INSERT INTO sentrel.managed_storage_locations
        (id, created_at, project_id, cloud_provider_id, region_id, prefix, storage_location_id,
         bucket_name)
        VALUES ('s1', now() - interval '1 day', 'p1', 'aws', 'eu-1', 'pre/1', 'sl-1', 'b1'))sql");
    clusters_ = std::make_unique<db::servicedb::PgClustersRepository>(*pool_);
    locations_ = std::make_unique<HookedStorageLocations>(*pool_);
    conf_.poll_interval = 1min;
    conf_.resync_interval = 24h;
    conf_.resync_jitter = 10min;
  }
  void TearDown() override {
    // Users go before what they use: first the provider with its tasks, then the repositories it
    // refers to, then the pool they read through, and last the database itself.
    if (provider_) provider_->Shutdown();
    provider_.reset();
    // `admin_` is null when SetUp ended before it connected, and then there is no database to
    // drop.
    if (!admin_) return;
    clusters_.reset();
    locations_.reset();
    pool_.reset();
    admin_->Exec(Within(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // A provider whose flags are `flags` (flag name → JSON text).
  AppDBProvider& Make(std::map<std::string, std::string> flags) {
    // A test may call Make several times. The old provider holds a reference to `flags_`, so it
    // has to be gone before the getter is replaced below.
    if (provider_) provider_->Shutdown();
    provider_.reset();
    flags_ = std::make_unique<link::featureflags::CachingFeatureFlagGetter>(
        std::make_shared<StaticFlagFetcher>(std::move(flags)), 1h);
    flags_->Start(ctx_);
    // Without this wait a pass could look up the flag before the first fetch has filled the cache.
    EXPECT_TRUE(flags_->WaitForSync(Within()));
    // A constant draw of 50 cancels the jitter: 24h − 10min + 50 × 10min / 50 = 24h. The provider
    // copies `conf_` here, so later changes to it need a new Make.
    provider_ = std::make_unique<AppDBProvider>(*clusters_, *locations_, *flags_, conf_, clock_,
                                                [] { return 50; });
    return *provider_;
  }
  AppDBProvider& MakeFor(const std::string& projects_json) {
    return Make({{kAppDBEnabledProjectsFlag, projects_json}});
  }

  std::vector<ProjectScopedIngestion> Pass(AppDBProvider& p) {
    // The pass runs on this thread and nobody receives meanwhile, so a full channel would block
    // it. The capacity has to exceed the number of records a pass can send, which is far below 100
    // here.
    auto channel = std::make_shared<workpool::ItemChannel>(100);
    p.SendAppDBIngestions(Within(), *channel);
    return Drain(*channel);
  }
  std::vector<ProjectScopedIngestion> Drain(workpool::ItemChannel& channel) {
    std::vector<ProjectScopedIngestion> items;
    // Takes only what is already buffered and stops at the first empty answer, so it is complete
    // only once the sender has finished.
    while (auto any = channel.TryReceive())
      items.push_back(std::any_cast<ProjectScopedIngestion>(*any));
    return items;
  }

  // Members are destroyed in reverse order, so the provider goes before the flags, repositories
  // and clock it refers to, even without TearDown. Keep that order when adding members.
  sentrel::testing::LogCapture logs_;
  sentrel::testing::FakeClock clock_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::unique_ptr<db::Pgx> admin_;
  std::unique_ptr<db::Pgx> pool_;
  std::string name_;
  std::unique_ptr<db::servicedb::PgClustersRepository> clusters_;
  std::unique_ptr<HookedStorageLocations> locations_;
  config::AppDBConfiguration conf_;
  std::unique_ptr<link::featureflags::CachingFeatureFlagGetter> flags_;
  std::unique_ptr<AppDBProvider> provider_;
};

// The additional list widens a flag that names projects, but it enables nothing by itself: an
// absent, null or empty flag fails the pass even with p2 added. With "all", the unrelated p9
// narrows nothing, and a project named twice gives its cluster once.
TEST_F(AppDBProviderTest, EnabledProjectsFromTheFlagAndTheAdditionalList) {
  conf_.additional_enabled_projects = {"p2"};
  struct Case {
    std::optional<std::string> flag;  // none: the flag is absent
    std::vector<std::string> additional;
    std::vector<std::string> want;  // empty: the pass fails with `error`
    std::string error;
  };
  const std::string kNoProjects = "failed to get clusters: no enabled projects for clusters";
  const std::string kBadFlag = "failed to unmarshal app DB enabled project feature flag: ";
  const std::vector<Case> cases = {
      {R"(["all"])",
       {"p9"},
       {"vastowl/cluster p1 c1", "vastowl/cluster p2 c2", "vastowl/cluster p3 c3",
        "vastowl/managedstoragelocation p1 s1"}},
      {R"(["p1"])",
       {"p2"},
       {"vastowl/cluster p1 c1", "vastowl/cluster p2 c2", "vastowl/managedstoragelocation p1 s1"}},
      {R"(["p3", "p3"])", {}, {"vastowl/cluster p3 c3"}},
      {std::nullopt, {"p2"}, {}, kNoProjects},
      {"null", {"p2"}, {}, kNoProjects},
      {"[]", {"p2"}, {}, kNoProjects},
      {R"({"p1": true})", {}, {}, kBadFlag},
      {"5", {}, {}, kBadFlag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.value_or("(absent)"));
    // Has to precede Make, which hands the provider its copy of the configuration.
    conf_.additional_enabled_projects = c.additional;
    std::map<std::string, std::string> flags;
    // An absent flag is a missing key, a different case from a flag whose JSON text is "null".
    if (c.flag) flags[kAppDBEnabledProjectsFlag] = *c.flag;
    AppDBProvider& p = Make(flags);
    if (c.error.empty()) {
      EXPECT_EQ(Briefs(Pass(p)), c.want);
      EXPECT_NE(p.GetLastUpdateTime(), SystemClock::time_point{});
      continue;
    }
    auto channel = std::make_shared<workpool::ItemChannel>(100);
    try {
      p.SendAppDBIngestions(Within(), *channel);
      ADD_FAILURE() << "the pass succeeded";
    } catch (const std::exception& e) {
      // Only the beginning is compared, since the text of the JSON parser may follow it.
      EXPECT_THAT(e.what(), StartsWith(c.error));
    }
    // A failed pass leaves no partial output, and the time stays zero, so the next pass still
    // reads everything.
    EXPECT_THAT(Drain(*channel), IsEmpty());
    EXPECT_EQ(p.GetLastUpdateTime(), SystemClock::time_point{});
  }
}

TEST_F(AppDBProviderTest, FirstPassSendsEverythingLaterPassesOnlyChanges) {
  AppDBProvider& p = MakeFor(R"(["all"])");
  auto first = Pass(p);
  ASSERT_EQ(first.size(), 4u);
  // The fake clock moves only when told to, so the current time is also the time at which the pass
  // began.
  const SystemClock::time_point start = clock_.SystemNow();
  EXPECT_EQ(p.GetLastUpdateTime(), start);
  for (const auto& item : first) {
    EXPECT_EQ(item.ingestion->version(), "v0.1.0");
    ASSERT_TRUE(item.callbacks);
    EXPECT_TRUE(item.callbacks->on_error);
    EXPECT_FALSE(item.callbacks->on_success);
    if (item.ingestion->id() == "c2") {
      const auto& m = item.ingestion->metadata().vastowl_cluster_metadata();
      EXPECT_EQ(m.pg_id(), "c2");
      EXPECT_EQ(m.name(), "two");
      EXPECT_EQ(m.db_port(), 0);  // "x"
      EXPECT_EQ(m.db_host(), "c2.svc");
      EXPECT_EQ(m.instance_cpu(), 4);
      EXPECT_EQ(m.arch_id(), "mvk");
      EXPECT_EQ(m.mvk_id(), "m2");
      EXPECT_EQ(m.mvk_name(), "group two");
      EXPECT_EQ(m.mvk_group_id(), "c2");
      EXPECT_EQ(m.status(), "healthy");
      EXPECT_EQ(m.status_id(), 1);
      EXPECT_EQ(m.org_id(), "");
    }
    if (item.ingestion->id() == "s1") {
      const auto& m = item.ingestion->metadata().storage_location_metadata();
      EXPECT_EQ(m.prefix(), "pre/1");
      EXPECT_EQ(m.cloud_provider_id(), "aws");
      EXPECT_EQ(m.region_id(), "eu-1");
      EXPECT_EQ(m.status(), "");
    }
  }
  // This pass asks for changes since `start`, and no row is newer. It also stores the same `start`
  // again, because the clock has not moved.
  EXPECT_THAT(Pass(p), IsEmpty());

  // c2 updated after the last pass began; one location created exactly at
  // that instant (not after it), one a second later.
  pool_->Exec(Within(),
              "UPDATE kvo_api_provisioning.cluster SET update_time = $1 WHERE pg_cluster_id = 'c2'",
              {start + 1s});
  // The lower bound is exclusive: the row stamped `start` is left out, and the one stamped a
  // second later is sent although the provider's clock has not reached that time.
  pool_->Exec(Within(),
              "INSERT INTO sentrel.managed_storage_locations (id, created_at, project_id, "
              "cloud_provider_id, region_id, prefix, storage_location_id, bucket_name) VALUES "
              "('at-start', $1, 'p2', 'aws', 'eu-1', '', '', ''), "
              "('after', $2, 'p2', 'aws', 'eu-1', '', '', '')",
              {start, start + 1s});
  EXPECT_THAT(Briefs(Pass(p)),
              ElementsAre("vastowl/cluster p2 c2", "vastowl/managedstoragelocation p2 after"));
}

TEST_F(AppDBProviderTest, OneFailedRecordMakesTheNextPassResendEverything) {
  AppDBProvider& p = MakeFor(R"(["p1", "p2"])");
  auto first = Pass(p);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_THAT(Pass(p), IsEmpty());
  // One failure out of three records (c1, c2 and s1) is enough, because the time it clears is
  // shared by the whole provider.
  first[1].callbacks->Failure(Within(), nullptr, std::make_exception_ptr(Error("unavailable")));
  EXPECT_EQ(p.GetLastUpdateTime(), SystemClock::time_point{});
  EXPECT_TRUE(
      logs_.Has("processing error handler for appdb provider, resetting last update time "
                "to force a sync",
                "error", "unavailable"));
  EXPECT_EQ(Briefs(Pass(p)), Briefs(first));
  // A failure without an error clears nothing.
  first[0].callbacks->Failure(Within(), nullptr, nullptr);
  EXPECT_NE(p.GetLastUpdateTime(), SystemClock::time_point{});
}

TEST_F(AppDBProviderTest, AClearWhileAPassRunsIsNotOverwrittenByItsStartTime) {
  AppDBProvider& p = MakeFor(R"(["all"])");
  auto first = Pass(p);
  ASSERT_EQ(first.size(), 4u);
  clock_.Advance(1min);
  // The delivery of a record of the first pass fails between the queries of
  // the second.
  locations_->before_read = [&] {
    // The callback clears the time under the provider's mutex, on the thread that is running the
    // pass. A pass that held that mutex across its queries would deadlock here.
    first[0].callbacks->Failure(Within(), nullptr, std::make_exception_ptr(Error("lost")));
  };
  // The running pass keeps the start point it read at its beginning, so the clear does not widen
  // it and it finds no changes.
  EXPECT_THAT(Pass(p), IsEmpty());
  locations_->before_read = nullptr;
  // The second pass succeeded, yet its start time is not stored. Had it been, the lost record
  // would not be read again until the next resync.
  EXPECT_EQ(p.GetLastUpdateTime(), SystemClock::time_point{});
  EXPECT_EQ(Pass(p).size(), 4u);
}

// The timeline on the fake clock is: 60s first poll with four records, 90s forced resync, 120s
// second poll with the same four records again.
TEST_F(AppDBProviderTest, TasksPollOnTheTickerAndForcedResyncsClearTheLastUpdate) {
  conf_.poll_interval = 60s;
  conf_.resync_interval = 90s;
  conf_.resync_jitter = 0s;
  AppDBProvider& p = MakeFor(R"(["all"])");
  auto channel = p.Start(ctx_);
  // Waits in real time, at most 20 seconds for the whole batch. On a timeout it returns fewer
  // items, so the size check fails and the test does not hang.
  auto receive = [&](size_t n) {
    std::vector<ProjectScopedIngestion> items;
    auto ctx = WithTimeout(ctx_, 20s);
    while (items.size() < n) {
      auto any = channel->Receive(ctx);
      if (!any) break;
      items.push_back(std::any_cast<ProjectScopedIngestion>(*any));
    }
    return items;
  };
  // The two sleepers are the poll task and the resync task. Advancing the clock before both are
  // waiting could make one miss its deadline.
  clock_.WaitForSleepers(2);
  EXPECT_TRUE(logs_.Has("calculated next force resync", "next_interval", "1m30s"));
  clock_.Advance(60s);
  EXPECT_EQ(receive(4).size(), 4u);
  // Receiving the fourth record does not prove that the pass has ended. Both tasks asleep again
  // does, and only then is the stored time settled.
  clock_.WaitForSleepers(2);
  EXPECT_EQ(p.GetLastUpdateTime(), clock_.SystemNow());
  clock_.Advance(30s);
  ASSERT_TRUE(logs_.WaitFor("forcing resync", 1));
  // The log line may come before the clear itself, so the time is checked only after the resync
  // task sleeps again.
  clock_.WaitForSleepers(2);
  EXPECT_EQ(p.GetLastUpdateTime(), SystemClock::time_point{});
  clock_.Advance(30s);
  // No row has changed since the first poll, so without the resync this would time out empty.
  EXPECT_EQ(receive(4).size(), 4u);
  p.Shutdown();
  // Shutdown has joined both tasks, so nothing can be sent after this look at the channel.
  EXPECT_FALSE(channel->TryReceive().has_value());
}

// With neither interval nor jitter the resync task would clear the last
// update, and log three lines, without pause.
TEST_F(AppDBProviderTest, StartRefusesIntervalsThatAreNotPositive) {
  struct Case {
    Duration poll, resync, jitter;
    std::string want;
  };
  for (const Case& c :
       {Case{1min, 0s, 0s, "provider.appdb.resync_interval: 0s is not positive"},
        Case{1min, -1h, 10min, "provider.appdb.resync_interval: -1h0m0s is not positive"},
        Case{0s, 24h, 10min, "provider.appdb.poll_interval: 0s is not positive"}}) {
    conf_.poll_interval = c.poll;
    conf_.resync_interval = c.resync;
    conf_.resync_jitter = c.jitter;
    AppDBProvider& p = MakeFor(R"(["all"])");
    EXPECT_THAT([&] { p.Start(ctx_); }, ::testing::ThrowsMessage<Error>(c.want));
  }
  // The check comes before either task is started, so no refused configuration gets as far as the
  // resync task's first log line.
  EXPECT_EQ(logs_.Count("starting force resync manager"), 0);
}

TEST(AppDBResyncWaitTest, JitterSpreadsTheIntervalAndAFailedDrawDoesNotJitter) {
  sentrel::testing::LogCapture logs;
  struct Case {
    int n;
    Duration want;
  };
  // Draws run from the full jitter below the interval to just short of the full jitter above it.
  // For 99: 24h − 10min + 99 × 10min / 50 = 24h − 10min + 19min 48s = 24h 9min 48s.
  for (const Case& c : {Case{0, 23h + 50min}, Case{50, 24h}, Case{99, 24h + 9min + 48s}}) {
    EXPECT_EQ(NextResyncWait(24h, 10min, [&] { return c.n; }), c.want) << c.n;
  }
  EXPECT_EQ(NextResyncWait(24h, 0s, [] { return 99; }), 24h);
  // A failed draw counts as 50, which gives the plain interval, so a broken random source cannot
  // stop the resyncs.
  EXPECT_EQ(NextResyncWait(24h, 10min, []() -> int { throw Error("no entropy"); }), 24h);
  EXPECT_TRUE(logs.Has("could not generate random number for resync jitter, not jittering", "error",
                       "no entropy"));
  PercentSource system = SystemPercentSource();
  // Repeated draws check the range only; they say nothing about how evenly the values are spread.
  for (int i = 0; i < 200; ++i) {
    int n = system();
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 99);
  }
}

}  // namespace
}  // namespace sentrel::inventory
