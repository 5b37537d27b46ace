// The provider's per-database streams on the real road: the fake platform
// server sends SQL on the Dispatch stream, a real dispatcher routes it over
// loopback gRPC to the runner the provider started for each database, and
// each database answers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "db/connect.h"
#include "inventory/onprem/provider.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/runner/test_roles.h"
#include "testing/silent_listener.h"
#include "testing/threads.h"
#include "testing/within.h"

namespace sentrel::inventory::onprem {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;

constexpr char kKey[] = "onprem-road-key";

using testing::Within;

class NoopStats : public stats::StatsCollectorRunner {
 public:
  void Run(const Context&) override {}
};

// The database `dsn` names, on the same server, under another name.
std::string WithDatabase(const std::string& dsn, const std::string& database) {
  db::ConnConfig c = db::ParseConfig(dsn);
  c.database = database;
  return db::URLFromConfig(c);
}

class StreamRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SENTREL_REQUIRE_TEST_PG(dsn_);
    testing::EnsureRunnerTestRoles(dsn_);
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.location_id = "loc-onprem";
    cfg.heartbeat_interval = 1h;
    link::dispatcher::RunnerAuthentication auth;
    auth.access_key = kKey;
    dispatcher_ = std::make_unique<link::dispatcher::Dispatcher>(
        link::dispatcher::GrpcDispatchConnector(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        cfg,
        std::vector<link::dispatcher::DispatcherOption>{
            link::dispatcher::WithRunnerAuthentication(auth)});
    runner_server_ =
        std::make_unique<link::dispatcher::RunnerServer>(*dispatcher_, 0, std::nullopt);
    dispatcher_->Start(root_);
    stream_ = server_.AcceptDispatch(Within(30s));
    ASSERT_TRUE(stream_);
    stream_->Receive(Within(30s));  // the heartbeat on connect
  }
  void TearDown() override {
    root_.Cancel();
    if (provider_) provider_->Shutdown();
    if (runner_server_) runner_server_->Shutdown();
    dispatcher_.reset();
  }

  // A configuration whose runners connect to this fixture's runner server.
  config::AgentConfiguration RunnerConfig() const {
    config::AgentConfiguration cfg;
    cfg.provider.onprem.runner.enabled = true;
    cfg.provider.onprem.runner.dispatcher_server =
        "127.0.0.1:" + std::to_string(runner_server_->port());
    cfg.provider.onprem.runner.heartbeat_interval = 1h;
    return cfg;
  }

  // Sends a SQL request to `resource` until a runner answers it; the first
  // row's first value.
  std::string Ask(const std::string& resource, const std::string& sql, const std::string& database,
                  Duration limit = 20s) {
    auto ctx = Within(limit);
    for (int attempt = 0; !ctx.Done(); ++attempt) {
      v1::ServerMessage m;
      auto* r = m.mutable_runner_message();
      r->set_message_id(fmt::format("{}-{}", resource, attempt));
      r->set_correlation_id(fmt::format("corr-{}-{}", resource, attempt));
      r->set_target_resource(resource);
      r->mutable_selector()->mutable_by_id()->set_id(resource + ":" + resource);
      r->mutable_sql()->set_sql(sql);
      r->mutable_sql()->set_database_name(database);
      if (!stream_->Send(m)) return "<stream ended>";
      for (;;) {
        auto in = stream_->Receive(ctx);
        if (!in) return "<timeout>";
        if (in->has_location_message() && in->location_message().has_ack() &&
            in->location_message().ack().message_id() == r->message_id() &&
            in->location_message().ack().status() == v1::STATUS_ERROR) {
          break;  // no such runner yet
        }
        if (in->has_runner_message() && in->runner_message().has_ack() &&
            in->runner_message().ack().message_id() == r->message_id() &&
            in->runner_message().ack().status() == v1::STATUS_ERROR) {
          return "<error: " + in->runner_message().ack().details() + ">";
        }
        if (in->has_runner_message() && in->runner_message().has_sql() &&
            in->runner_message().correlation_id() == r->correlation_id()) {
          const auto& rows = in->runner_message().sql().rows();
          if (rows.empty() || rows[0].row().empty()) return "<no rows>";
          return rows[0].row(0);
        }
      }
      ctx.SleepFor(100ms);
    }
    return "<timeout>";
  }

  std::string dsn_;
  testing::FakeServer server_;
  CancelableContext root_ = WithCancel(Context::Background());
  std::unique_ptr<link::dispatcher::Dispatcher> dispatcher_;
  std::unique_ptr<link::dispatcher::RunnerServer> runner_server_;
  std::shared_ptr<testing::FakeDispatchStream> stream_;
  std::unique_ptr<Provider> provider_;
};

TEST_F(StreamRoadTest, EveryPostgresDatabaseServesAndALateOneJoins) {
  testing::LogCapture logs;
  const std::string late = fmt::format("sentrel_onprem_late_{}", getpid());
  {
    auto pool = db::Connect(Within(30s), dsn_, "");
    pool->Exec(Within(30s), fmt::format("DROP DATABASE IF EXISTS {}", late));
    pool->Close();
  }
  config::AgentConfiguration cfg = RunnerConfig();
  auto& onprem = cfg.provider.onprem;
  config::DBConfig db1;
  db1.resource_id = "db1";
  db1.dsn = dsn_;
  config::DBConfig ora;
  ora.resource_id = "ora1";
  ora.dsn = "oracle://scott:tiger@ora.example:1521/ORCL";
  config::DBConfig later;
  later.resource_id = "db-late";
  later.dsn = WithDatabase(dsn_, late);
  later.skip_data_source = true;
  onprem.databases = {db1, ora, later};
  config::ClusterConfig mvk;
  mvk.resource_id = "mc";
  mvk.manager = "mvk";
  config::DBConfig node;
  node.resource_id = "n1";
  node.dsn = dsn_;  // no omra here: no group
  mvk.nodes = {node};
  onprem.clusters = {mvk};

  // By cluster: the databases start several at once.
  std::mutex mu;
  std::map<std::string, StatsTarget> stats;
  auto factory = [&](const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
                     const StatsTarget& t) -> std::unique_ptr<stats::StatsCollectorRunner> {
    std::lock_guard lock(mu);
    stats.emplace(t.cluster_id, t);
    return std::make_unique<NoopStats>();
  };
  provider_ =
      std::make_unique<Provider>("p1", cfg,
                                 std::vector<ProviderOption>{WithRunnerAuth({.access_key = kKey}),
                                                             WithStatsCollectorFactory(factory),
                                                             WithRetryPolicy(50ms, 200ms)});
  provider_->Stream(root_, cfg);  // neither the Oracle entry nor the missing database ends it

  const std::string test_db = db::ParseConfig(dsn_).database;
  EXPECT_EQ(Ask("db1", "SELECT current_database()", test_db), "\"" + test_db + "\"");
  EXPECT_EQ(Ask("n1", "SELECT 'node answers'", test_db), "\"node answers\"");
  EXPECT_THAT(provider_->StreamingDatabases(), ::testing::ElementsAre("db1", "n1"));
  EXPECT_TRUE(logs.Has("database is not a PostgreSQL database, starting no runner for it",
                       "resource_id", "ora1"));
  EXPECT_TRUE(
      logs.Has("failed to connect to db, retrying in the background", "resource_id", "db-late"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(stats.size(), 2u);
    ASSERT_TRUE(stats.count("db1-cluster"));
    EXPECT_EQ(stats["db1-cluster"].cluster_type, sentr::model::SELF_HOSTED_ON_PREM);
    EXPECT_FALSE(stats["db1-cluster"].group_id);
    EXPECT_EQ(stats["db1-cluster"].project_id, "p1");
    ASSERT_TRUE(stats.count("mc"));
    EXPECT_EQ(stats["mc"].cluster_type, sentr::model::SELF_HOSTED_ON_PREM_MVK);
    EXPECT_FALSE(stats["mc"].group_id);  // the read failed
  }
  EXPECT_EQ(logs.Count("failed to discover OMRA group name for stats collector"), 1);

  {
    auto pool = db::Connect(Within(30s), dsn_, "");
    pool->Exec(Within(30s), fmt::format("CREATE DATABASE {}", late));
    pool->Close();
  }
  EXPECT_EQ(Ask("db-late", "SELECT current_database()", late), "\"" + late + "\"");
  EXPECT_THAT(provider_->StreamingDatabases(), ::testing::ElementsAre("db1", "n1", "db-late"));

  root_.Cancel();
  provider_->Shutdown();
  provider_.reset();
  auto pool = db::Connect(Within(30s), dsn_, "");
  pool->Exec(Within(30s), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", late));
  pool->Close();
}

TEST_F(StreamRoadTest, ManyUnreachableDatabasesAreRetriedOnOneThreadAndALateOneStillJoins) {
  testing::LogCapture logs;
  const std::string late = fmt::format("sentrel_onprem_many_{}", getpid());
  {
    auto pool = db::Connect(Within(30s), dsn_, "");
    pool->Exec(Within(30s), fmt::format("DROP DATABASE IF EXISTS {}", late));
    pool->Close();
  }
  // More than are tried at once: the later ones are tried as earlier ones end.
  constexpr int kUnreachable = static_cast<int>(kConnectAttemptsAtOnce) + 6;
  config::AgentConfiguration cfg = RunnerConfig();
  auto& onprem = cfg.provider.onprem;
  for (int i = 0; i < kUnreachable; ++i) {
    config::DBConfig down;
    down.resource_id = fmt::format("down-{}", i);
    down.dsn =
        fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable", testing::ClosedLoopbackPort());
    down.skip_data_source = true;
    onprem.databases.push_back(down);
  }
  config::DBConfig later;
  later.resource_id = "db-late";
  later.dsn = WithDatabase(dsn_, late);
  later.skip_data_source = true;
  onprem.databases.push_back(later);
  auto factory = [](const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
                    const StatsTarget&) -> std::unique_ptr<stats::StatsCollectorRunner> {
    return std::make_unique<NoopStats>();
  };
  provider_ = std::make_unique<Provider>(
      "p1", cfg,
      std::vector<ProviderOption>{WithRunnerAuth({.access_key = kKey}),
                                  WithStatsCollectorFactory(factory), WithRetryPolicy(20ms, 50ms)});
  const size_t before = testing::ThreadsOfThisProcess();
  provider_->Stream(root_, cfg);
  // Every unreachable database is retried on its own backoff.
  for (int i = 0; i < kUnreachable; ++i) {
    EXPECT_TRUE(
        logs.WaitForEntry("database still unreachable", "resource_id", fmt::format("down-{}", i)));
  }
  EXPECT_TRUE(logs.WaitForEntry("database still unreachable", "resource_id", "db-late"));
  const size_t retrying = testing::ThreadsOfThisProcess();
  EXPECT_LT(retrying - before, size_t{kUnreachable} / 2)
      << "threads before Stream: " << before << ", while retrying: " << retrying;

  {
    auto pool = db::Connect(Within(30s), dsn_, "");
    pool->Exec(Within(30s), fmt::format("CREATE DATABASE {}", late));
    pool->Close();
  }
  EXPECT_EQ(Ask("db-late", "SELECT current_database()", late), "\"" + late + "\"");
  EXPECT_THAT(provider_->StreamingDatabases(), ::testing::ElementsAre("db-late"));
  EXPECT_EQ(logs.Count("database reachable, starting its runner"), 1);

  root_.Cancel();
  provider_->Shutdown();
  provider_.reset();
  auto pool = db::Connect(Within(30s), dsn_, "");
  pool->Exec(Within(30s), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", late));
  pool->Close();
}

TEST_F(StreamRoadTest, DatabasesThatNeverAnswerHoldStartUpForOneDeadlineNotTheirSum) {
  testing::LogCapture logs;
  constexpr int kSilent = 12;
  constexpr Duration kDeadline = 500ms;
  // Each accepts the connection and never answers the startup packet; no
  // connect_timeout bounds them.
  std::vector<std::unique_ptr<testing::SilentListener>> silent;
  config::AgentConfiguration cfg = RunnerConfig();
  auto& onprem = cfg.provider.onprem;
  auto add = [&](std::string id, std::string dsn) {
    config::DBConfig db;
    db.resource_id = std::move(id);
    db.dsn = std::move(dsn);
    db.skip_data_source = true;
    onprem.databases.push_back(db);
  };
  add("db-first", dsn_);
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<testing::SilentListener>());
    add(fmt::format("silent-{}", i),
        fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable", silent.back()->port()));
  }
  add("db-last", dsn_);
  auto factory = [](const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
                    const StatsTarget&) -> std::unique_ptr<stats::StatsCollectorRunner> {
    return std::make_unique<NoopStats>();
  };
  provider_ = std::make_unique<Provider>(
      "p1", cfg,
      std::vector<ProviderOption>{WithRunnerAuth({.access_key = kKey}),
                                  WithStatsCollectorFactory(factory), WithRetryPolicy(1h, 1h),
                                  WithFirstConnectDeadline(kDeadline)});
  TimePoint started = SteadyClock::now();
  provider_->Stream(root_, cfg);
  Duration took = SteadyClock::now() - started;
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, kSilent * kDeadline / 2) << "the silent databases were waited for in turn";

  EXPECT_THAT(provider_->StreamingDatabases(), ::testing::ElementsAre("db-first", "db-last"));
  const std::string test_db = db::ParseConfig(dsn_).database;
  EXPECT_EQ(Ask("db-first", "SELECT 'first answers'", test_db), "\"first answers\"");
  EXPECT_EQ(Ask("db-last", "SELECT 'last answers'", test_db), "\"last answers\"");
  // Each silent database went to the background retries, in order.
  std::vector<std::string> retried;
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") != "failed to connect to db, retrying in the background") continue;
    retried.push_back(e.value("resource_id", ""));
    EXPECT_EQ(e.value("level", ""), "warn");
    EXPECT_THAT(e.value("error", ""), ::testing::HasSubstr("timeout expired"));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kSilent; ++i) expected.push_back(fmt::format("silent-{}", i));
  EXPECT_EQ(retried, expected);
}

TEST_F(StreamRoadTest, DatabasesStartSeveralAtOnceAndTheFirstFailureInOrderEndsStream) {
  testing::LogCapture logs;
  constexpr int kDatabases = 12;
  config::AgentConfiguration cfg = RunnerConfig();
  auto& onprem = cfg.provider.onprem;
  for (int i = 0; i < kDatabases; ++i) {
    config::DBConfig db;
    db.resource_id = fmt::format("db-{}", i);
    db.dsn = dsn_;
    db.skip_data_source = true;
    onprem.databases.push_back(db);
  }
  // db-7 fails at once; db-3 fails only once db-7 has, so the later
  // database's failure comes first in time.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most_in_flight = 0;
  bool later_failed = false;
  auto factory = [&](const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
                     const StatsTarget& t) -> std::unique_ptr<stats::StatsCollectorRunner> {
    std::unique_lock lock(mu);
    most_in_flight = std::max(most_in_flight, ++in_flight);
    cv.notify_all();
    // Each start waits (a while at most) until another is under way too.
    cv.wait_for(lock, 10s, [&] { return most_in_flight >= 2; });
    if (t.cluster_id == "db-3-cluster") cv.wait_for(lock, 10s, [&] { return later_failed; });
    --in_flight;
    if (t.cluster_id == "db-7-cluster") {
      later_failed = true;
      cv.notify_all();
      throw Error("no stats for db-7");
    }
    if (t.cluster_id == "db-3-cluster") throw Error("no stats for db-3");
    return std::make_unique<NoopStats>();
  };
  provider_ = std::make_unique<Provider>(
      "p1", cfg,
      std::vector<ProviderOption>{WithRunnerAuth({.access_key = kKey}),
                                  WithStatsCollectorFactory(factory), WithRetryPolicy(1h, 1h)});
  try {
    provider_->Stream(root_, cfg);
    ADD_FAILURE() << "Stream ended without the failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("no stats for db-3"));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(later_failed);
    EXPECT_GE(most_in_flight, 2) << "the databases started one after another";
    EXPECT_LE(most_in_flight, static_cast<int>(kStartConcurrency));
  }
  // The databases before the failing one serve, in order, and so does the
  // failing one's runner; none after it is kept.
  EXPECT_THAT(provider_->StreamingDatabases(),
              ::testing::ElementsAre("db-0", "db-1", "db-2", "db-3"));
  const std::string test_db = db::ParseConfig(dsn_).database;
  EXPECT_EQ(Ask("db-3", "SELECT 'still answers'", test_db), "\"still answers\"");
  EXPECT_EQ(logs.Count("failed to create the stats collector"), 2);
}

// A statistics collector whose read of the system facts stalls while its
// database does (as one that never answers a statement after its login),
// until its Context ends or a long while passes; what it is run with is kept.
class StallingStats : public stats::StatsCollectorRunner {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool stalling = true;
    std::map<std::string, Context> kept;  // by cluster
  };
  StallingStats(Shared& shared, std::string cluster) : shared_(shared), cluster_(cluster) {}
  void Run(const Context& ctx) override {
    std::unique_lock lock(shared_.mu);
    shared_.kept.insert_or_assign(cluster_, ctx);
    if (!cluster_.starts_with("stalls")) return;
    WaitUntil(ctx, shared_.cv, lock, SteadyClock::now() + 20s, [&] { return !shared_.stalling; });
    if (ctx.Done()) throw Error("failed to read system information: context canceled");
  }

 private:
  Shared& shared_;
  const std::string cluster_;
};

TEST_F(StreamRoadTest, ADatabaseThatStallsInItsStartIsRetriedAndTheOthersServe) {
  testing::LogCapture logs;
  // The deadline bounds the healthy databases' real starts too: seconds, so
  // that a busy machine does not send them to the retries.
  constexpr Duration kDeadline = 3s;
  config::AgentConfiguration cfg = RunnerConfig();
  for (const char* id : {"stalls", "db-a", "db-b"}) {
    config::DBConfig db;
    db.resource_id = id;
    db.dsn = dsn_;
    db.skip_data_source = true;
    cfg.provider.onprem.databases.push_back(db);
  }
  StallingStats::Shared shared;
  auto factory = [&](const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
                     const StatsTarget& t) {
    return std::make_unique<StallingStats>(shared, t.cluster_id);
  };
  provider_ = std::make_unique<Provider>(
      "p1", cfg,
      std::vector<ProviderOption>{WithRunnerAuth({.access_key = kKey}),
                                  WithStatsCollectorFactory(factory), WithRetryPolicy(50ms, 200ms),
                                  WithLateRetryPolicy(50ms, 200ms),
                                  WithFirstConnectDeadline(kDeadline)});
  provider_->Stream(root_, cfg);
  // Both healthy databases stream, the stalling one not; what Stream
  // returns with is not waited on.
  const std::vector<std::string> healthy = {"db-a", "db-b"};
  for (auto until = SteadyClock::now() + 30s;
       provider_->StreamingDatabases() != healthy && SteadyClock::now() < until;) {
    root_.SleepFor(20ms);
  }
  EXPECT_THAT(provider_->StreamingDatabases(), ::testing::ElementsAre("db-a", "db-b"));
  EXPECT_TRUE(logs.Has("database did not start in time, retrying in the background", "resource_id",
                       "stalls"));
  // Its retries stall as well, each within its deadline, and say where.
  EXPECT_TRUE(logs.WaitForEntry("database still did not start in time", "resource_id", "stalls"));
  for (const auto& e : logs.Entries()) {
    if (e.value("resource_id", "") != "stalls") continue;
    if (e.value("msg", "") != "database still did not start in time") continue;
    EXPECT_EQ(e.value("level", ""), "warn");
    EXPECT_EQ(e.value("step", ""), "statistics");
    EXPECT_THAT(
        e.value("error", ""),
        ::testing::StartsWith("database start did not finish in time: statistics did not finish"));
  }

  // The deadline bounded the others' starts only: past it, what they run
  // keeps its Context, and their runners answer.
  root_.SleepFor(kDeadline);
  {
    std::lock_guard lock(shared.mu);
    for (const char* cluster : {"db-a-cluster", "db-b-cluster"}) {
      ASSERT_TRUE(shared.kept.contains(cluster)) << cluster;
      EXPECT_FALSE(shared.kept.at(cluster).Done()) << cluster;
    }
  }
  const std::string test_db = db::ParseConfig(dsn_).database;
  EXPECT_EQ(Ask("db-a", "SELECT 'a answers'", test_db), "\"a answers\"");
  EXPECT_EQ(Ask("db-b", "SELECT 'b answers'", test_db), "\"b answers\"");

  // Once it answers, a retry starts it.
  {
    std::lock_guard lock(shared.mu);
    shared.stalling = false;
  }
  shared.cv.notify_all();
  EXPECT_EQ(Ask("stalls", "SELECT 'stalls no more'", test_db), "\"stalls no more\"");
  EXPECT_THAT(provider_->StreamingDatabases(), ::testing::ElementsAre("db-a", "db-b", "stalls"));
}

// Forty databases that answer their login and then stall in every start,
// beside one that refuses its login at first: once that one answers again,
// its runner reaches the dispatcher within its own backoff and one deadline,
// while the stalled ones keep retrying.
TEST_F(StreamRoadTest, ADatabaseThatAnswersAgainStartsBesideFortyThatStall) {
  testing::LogCapture logs;
  constexpr Duration kDeadline = 1s;
  constexpr Duration kBackoffMax = 400ms;
  const std::string role = fmt::format("sentrel_comeback_{}", getpid());
  const std::string password = "comeback-secret-7";
  {
    auto pool = db::Connect(Within(30s), dsn_, "");
    pool->Exec(Within(30s), fmt::format("DROP ROLE IF EXISTS {}", role));
    pool->Exec(Within(30s), fmt::format("CREATE ROLE {} NOLOGIN PASSWORD '{}'", role, password));
    pool->Close();
  }
  db::ConnConfig comeback = db::ParseConfig(dsn_);
  comeback.user = role;
  comeback.password = password;

  config::AgentConfiguration cfg = RunnerConfig();
  constexpr int kStalled = 40;
  for (int i = 0; i < kStalled; ++i) {
    config::DBConfig db;
    db.resource_id = fmt::format("stalls-{}", i);
    db.dsn = dsn_;
    db.skip_data_source = true;
    cfg.provider.onprem.databases.push_back(db);
  }
  config::DBConfig back;
  back.resource_id = "comeback";
  back.dsn = db::URLFromConfig(comeback);
  back.skip_data_source = true;
  cfg.provider.onprem.databases.push_back(back);

  StallingStats::Shared shared;
  auto factory = [&](const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
                     const StatsTarget& t) {
    return std::make_unique<StallingStats>(shared, t.cluster_id);
  };
  // The stalled ones retry as often as the one that comes back: only the
  // start threads they may take keep it from waiting behind them.
  provider_ = std::make_unique<Provider>(
      "p1", cfg,
      std::vector<ProviderOption>{
          WithRunnerAuth({.access_key = kKey}), WithStatsCollectorFactory(factory),
          WithRetryPolicy(100ms, kBackoffMax), WithLateRetryPolicy(100ms, 200ms),
          WithFirstConnectDeadline(kDeadline)});
  provider_->Stream(root_, cfg);
  EXPECT_THAT(provider_->StreamingDatabases(), ::testing::IsEmpty());
  // Every retry thread the stalled ones may take is busy with them.
  for (int i = 0; i < kStalled; ++i) {
    ASSERT_TRUE(logs.WaitForEntry("database still did not start in time", "resource_id",
                                  fmt::format("stalls-{}", i)));
  }

  {
    auto pool = db::Connect(Within(30s), dsn_, "");
    pool->Exec(Within(30s), fmt::format("ALTER ROLE {} LOGIN", role));
    pool->Close();
  }
  const TimePoint answers = SteadyClock::now();
  auto within = Within(30s);
  while (!within.Done()) {
    auto info = dispatcher_->runners().Get("comeback:comeback");
    if (info && info->Metadata()) break;
    within.SleepFor(10ms);
  }
  const Duration took = SteadyClock::now() - answers;
  EXPECT_FALSE(within.Done()) << "the runner never reached the dispatcher";
  EXPECT_LT(took, kBackoffMax + kDeadline + 1s)
      << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_THAT(provider_->StreamingDatabases(), ::testing::ElementsAre("comeback"));

  provider_->Shutdown();
  provider_.reset();
  auto pool = db::Connect(Within(30s), dsn_, "");
  pool->Exec(Within(30s), fmt::format("DROP ROLE IF EXISTS {}", role));
  pool->Close();
}

}  // namespace
}  // namespace sentrel::inventory::onprem
