// The on-premises provider over the real Postgres fetcher, against the test
// PostgreSQL and the fake server's migration service.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "db/connect.h"
#include "schema/postgres_fetcher.h"
#include "schema/provider/onprem_provider.h"
#include "testing/fake_clock.h"
#include "testing/fake_oracle_handle.h"
#include "testing/fake_server/fake_migration.h"
#include "testing/fake_server/fake_server.h"
#include "testing/fake_sqlplus.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "unit/retry_queue.h"

namespace sentrel::schema::provider {
namespace {

using namespace std::chrono_literals;

void WaitForWakeUpAt(testing::FakeClock& clock, TimePoint t) {
  for (int i = 0; i < 20000 && clock.NextWakeUp() != t; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.NextWakeUp(), t);
}

void Exec(const testing::PostgresCluster& pg, const std::string& user, const std::string& sql) {
  auto ctx = WithTimeout(Context::Background(), 60s);
  auto pool = db::Connect(ctx,
                          "host=" + pg.socket_dir() + " port=" + std::to_string(pg.port()) +
                              " user=" + user + " dbname=sentrel_test",
                          "sentrel-test-setup");
  pool->Exec(ctx, sql);
  pool->Close();
}

TEST(OnpremProviderPgTest, UploadsMetricsEveryRunUntilUnimplementedAndGatesTheSendByHash) {
  // A cluster of its own: other tests change the shared database's schemas.
  testing::PostgresCluster pg;
  const std::string dsn = pg.dsn();
  Exec(pg, "postgres", "GRANT pg_read_all_data TO sentrel_test");
  testing::LogCapture logs;
  testing::FakeServer server;
  schema::ddl::SentrelMigrationPublicClient migrations(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  schema::PostgresFetcher::Options options;
  options.resource_id = "db1";
  options.project_id = "proj-1";
  options.dsn = dsn;
  options.pg_bin_path = "/usr/lib/postgresql/15/bin";
  options.migrations_client = &migrations;
  options.max_schema_size = 300000000;
  auto fetcher = std::make_shared<schema::PostgresFetcher>(options);
  WorkerSpec spec;
  spec.resource_id = "db1";
  spec.interval = 1min;
  spec.fetcher.fetcher = fetcher;
  spec.fetcher.trigger_projects = [f = fetcher.get()](const Context& ctx) {
    f->TriggerCVProjectCreation(ctx);
  };
  server.migration().trigger_projects_creation().Fail(
      grpc::Status(grpc::StatusCode::INTERNAL, "try later"));

  testing::FakeClock clock;
  OnpremSchemaProvider provider("proj-1", {spec}, clock);
  auto ch = provider.Start(Context::Background(), 10);
  std::atomic<int> sent{0};
  std::jthread drain([&](std::stop_token st) {
    auto ctx = WithCancel(Context::Background());
    std::stop_callback stop(st, [&] { ctx.Cancel(); });
    while (auto item = ch->Receive(ctx)) {
      EXPECT_EQ(std::any_cast<schema::exporter::ProjectScopedSchema>(*item).schema.resource_id(),
                "db1");
      ++sent;
    }
  });
  const TimePoint t0 = clock.Now();
  WaitForWakeUpAt(clock, t0 + 1min);
  EXPECT_EQ(server.migration().store_metrics().Calls().size(), 1u);
  EXPECT_EQ(sent, 1);  // the first run is forced
  auto& uploads = server.migration().store_extracted_schema();
  // The login has pg_read_all_data and pg_monitor: "__globals__",
  // "__extensions__" and public.
  EXPECT_EQ(uploads.Calls().size(), 3u);
  clock.Advance(1min);
  WaitForWakeUpAt(clock, t0 + 2min);
  EXPECT_EQ(server.migration().store_metrics().Calls().size(), 2u);
  EXPECT_EQ(sent, 1);  // same summary hash
  EXPECT_EQ(uploads.Calls().size(), 3u);
  // Internal: asked again every run.
  EXPECT_EQ(server.migration().trigger_projects_creation().Calls().size(), 2u);

  // A new schema: sent and extracted again.
  Exec(pg, "sentrel_test", "CREATE SCHEMA sales; CREATE TABLE sales.orders (id int)");
  server.migration().store_metrics().Fail(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no"));
  for (int run = 3; run <= 4; ++run) {
    clock.Advance(1min);
    WaitForWakeUpAt(clock, t0 + run * 1min);
  }
  EXPECT_EQ(server.migration().store_metrics().Calls().size(), 3u);
  EXPECT_EQ(sent, 2);
  ASSERT_EQ(uploads.Calls().size(), 7u);
  EXPECT_EQ(uploads.Calls()[6].request.at(0).schema_name(), "sales");
  EXPECT_EQ(logs.Count("server does not support metrics API, disabling metrics collection"), 1);
  const auto request = server.migration().store_metrics().Calls()[0].request;
  EXPECT_EQ(request.project_id(), "proj-1");
  EXPECT_EQ(request.resource_id(), "db1");
}

// Waits until every worker has ended its run of this round and the next
// round is due at `t`.
void WaitForRound(testing::FakeClock& clock, const OnpremSchemaProvider& p, int workers,
                  TimePoint t) {
  WaitForWakeUpAt(clock, t);
  for (int i = 0; i < 20000 && p.WaitingWorkers() != workers; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(p.WaitingWorkers(), workers);
}

TEST(OnpremProviderPgTest, OracleAndPostgresWorkersSideBySide) {
  testing::PostgresCluster pg;
  Exec(pg, "postgres", "GRANT pg_read_all_data TO sentrel_test");
  testing::TempDir bin("sentrel-fake-sqlplus");
  testing::TempDir tmp("sentrel-onprem-oracle");
  testing::InstallFakeSqlPlus(bin);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.str() + ":" + old_path).c_str(), 1);
  setenv("TMPDIR", tmp.str().c_str(), 1);
  struct RestoreEnv {
    std::string path;
    ~RestoreEnv() {
      setenv("PATH", path.c_str(), 1);
      unsetenv("TMPDIR");
    }
  } restore{old_path};

  auto oracle = std::make_shared<testing::FakeOracleHandle>();
  oracle->On("dba_objects", {{"APP", "1", "2"}});
  testing::AnswerOracleAssessmentQueries(*oracle);
  testing::LogCapture logs;
  testing::FakeServer server;
  schema::ddl::SentrelMigrationPublicClient migrations(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  server.migration().trigger_projects_creation().Fail(
      grpc::Status(grpc::StatusCode::INTERNAL, "try later"));

  config::OnPremConfiguration onprem;
  config::DBConfig ora;
  ora.resource_id = "ora1";
  ora.dsn = "oracle://app:s3cret@db.example:1521/ORCLPDB1";
  ora.schema.enabled = true;
  ora.schema.poll_interval = 1min;
  ora.schema.force_update_interval = 150s;
  config::DBConfig pgdb;
  pgdb.resource_id = "pg1";
  pgdb.dsn = pg.dsn();
  pgdb.pg_bin_path = "/usr/lib/postgresql/15/bin";
  pgdb.schema.enabled = true;
  pgdb.schema.poll_interval = 1min;
  onprem.databases = {ora, pgdb};
  testing::FakeClock clock;
  auto provider = NewOnpremSchemaProvider(
      "proj-1", &migrations, onprem, [&](const std::string&) { return oracle; }, clock);
  auto ch = provider->Start(Context::Background(), 10);
  std::mutex mu;
  std::map<std::string, int> sent;
  std::jthread drain([&](std::stop_token st) {
    auto ctx = WithCancel(Context::Background());
    std::stop_callback stop(st, [&] { ctx.Cancel(); });
    while (auto item = ch->Receive(ctx)) {
      std::lock_guard lock(mu);
      ++sent[std::any_cast<schema::exporter::ProjectScopedSchema>(*item).schema.resource_id()];
    }
  });
  auto extracted = [&] {
    std::ifstream in(bin.path() / "extracted");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  auto triggered = [&](const std::string& rid) {
    int n = 0;
    for (const auto& c : server.migration().trigger_projects_creation().Calls()) {
      n += c.request.resource_id() == rid;
    }
    return n;
  };
  const TimePoint t0 = clock.Now();
  WaitForRound(clock, *provider, 2, t0 + 1min);
  // Both first runs are forced; only the Postgres worker uploads metrics.
  EXPECT_EQ(server.migration().store_metrics().Calls().size(), 1u);
  EXPECT_EQ(server.migration().store_metrics().Calls()[0].request.resource_id(), "pg1");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sent["ora1"], 1);
    EXPECT_EQ(sent["pg1"], 1);
  }
  EXPECT_EQ(extracted(), 1);
  EXPECT_EQ(triggered("ora1"), 1);
  EXPECT_EQ(triggered("pg1"), 1);

  // Per round: what the Oracle worker has extracted in all by then.
  struct Round {
    int extracted;
    const char* why;
  };
  const Round rounds[] = {
      {1, "unchanged"},
      {3, "a new owner: APP and HR extracted"},
      {3, "unchanged, 1 min since the last extraction"},
      {3, "unchanged, 2 min"},
      {5, "unchanged, 3 min: past the force interval of 150 s"},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(rounds[i].why);
    if (i == 1) oracle->Set("dba_objects", {{"APP", "1", "2"}, {"HR", "0", "1"}});
    clock.Advance(1min);
    WaitForRound(clock, *provider, 2, t0 + (i + 2) * 1min);
    EXPECT_EQ(extracted(), rounds[i].extracted);
    EXPECT_EQ(triggered("ora1"), i + 2);  // Internal: asked again every run
  }
  EXPECT_EQ(triggered("pg1"), 6);
  EXPECT_EQ(server.migration().store_metrics().Calls().size(), 6u);
  for (const auto& c : server.migration().store_metrics().Calls()) {
    EXPECT_EQ(c.request.resource_id(), "pg1");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(sent["ora1"], 3);
  EXPECT_EQ(sent["pg1"], 1);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(OnpremProviderPgTest, BatchSizeBelowOneIsRefusedOnlyWithAnOracleEntry) {
  config::OnPremConfiguration onprem;
  onprem.schema_monitoring_batch_size = 0;
  config::DBConfig pgdb;
  pgdb.resource_id = "pg1";
  pgdb.dsn = "postgres://u@localhost/db";
  pgdb.schema.enabled = true;
  onprem.databases = {pgdb};
  EXPECT_NO_THROW(NewOnpremSchemaProvider("p", nullptr, onprem));
  config::DBConfig ora;
  ora.resource_id = "ora1";
  ora.dsn = "oracle://app:s3cret@db.example:1521/ORCLPDB1";
  onprem.databases.push_back(ora);
  EXPECT_NO_THROW(NewOnpremSchemaProvider("p", nullptr, onprem));  // collection disabled
  onprem.databases.back().schema.enabled = true;
  try {
    NewOnpremSchemaProvider("p", nullptr, onprem);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("schema_monitoring_batch_size"));
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("s3cret")));
  }
}

// Workers over the real fetcher, reachable ones beside databases that accept
// connections and never answer (no `connect_timeout` in their DSNs) and one
// that refuses them: each silent Init fails at its deadline, all of them at
// about the same time. With background retries, Start then returns and hands
// them over, logged in order; without them, or once a worker's Init fails
// for another reason (a port that is no number), Start ends with the first
// such error in configuration order and hands nothing over.
TEST(OnpremProviderPgTest, DatabasesThatDoNotAnswerGoToTheRetriesWithinOneDeadline) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  constexpr auto kDeadline = 2s;
  testing::SilentListener silent;
  const std::string silent_dsn =
      fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable", silent.port());
  const std::string refused_dsn =
      fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable", testing::ClosedLoopbackPort());
  const std::string bad_port_dsn = "host=127.0.0.1 port=5x user=u dbname=db";
  const std::map<int, std::string> unreachable = {
      {3, silent_dsn},  {4, silent_dsn},  {6, refused_dsn}, {9, silent_dsn}, {10, silent_dsn},
      {11, silent_dsn}, {12, silent_dsn}, {13, silent_dsn}, {14, silent_dsn}};
  struct Case {
    const char* name;
    std::map<int, std::string> dsns;  // worker -> its DSN, when not the test database's
    bool retries;                     // the provider has background retries
    std::string error;                // Start's, at its start; empty: it returns
    int logged;                       // workers logged as starting
    std::vector<int> retried;         // workers handed to the retries
  };
  std::map<int, std::string> with_bad_port = unreachable;
  with_bad_port[7] = bad_port_dsn;
  const std::vector<Case> cases = {
      {"retried in the background", unreachable, true, "", 16, {3, 4, 6, 9, 10, 11, 12, 13, 14}},
      // Worker 3's, not the refused one's, though that failed first.
      {"without retries", unreachable, false, "failed to open postgres connection", 4, {}},
      {"a configuration error",
       with_bad_port,
       true,
       "failed to open postgres connection: invalid Postgres DSN",
       8,
       {}},
      {"all reachable", {}, true, "", 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::vector<WorkerSpec> specs;
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
      schema::PostgresFetcher::Options options;
      options.resource_id = fmt::format("db{:02}", i);
      options.project_id = "proj-1";
      auto it = c.dsns.find(i);
      options.dsn = it == c.dsns.end() ? dsn : it->second;
      options.connect_deadline = kDeadline;
      WorkerSpec spec;
      spec.resource_id = options.resource_id;
      spec.fetcher.fetcher = std::make_shared<schema::PostgresFetcher>(options);
      spec.fetcher.retry_dsn = options.dsn;
      ids.push_back(spec.resource_id);
      specs.push_back(std::move(spec));
    }
    testing::FakeClock clock;
    OnpremSchemaProvider provider("proj-1", std::move(specs), clock);
    std::vector<std::string> retried;
    if (c.retries) {
      provider.SetBackgroundRetry(
          [&](std::string id, std::string_view retry_dsn, std::string_view name, auto) {
            EXPECT_EQ(name, schema::kPostgresFetcherApplicationName);
            EXPECT_EQ(retry_dsn, c.dsns.at(std::stoi(id.substr(2))));
            retried.push_back(id);
          });
    }
    const auto start = SteadyClock::now();
    if (c.error.empty()) {
      EXPECT_NO_THROW(provider.Start(Context::Background(), 1));
    } else {
      try {
        provider.Start(Context::Background(), 1);
        ADD_FAILURE() << "Start succeeded";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith(c.error));
        EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("refused")));
      }
    }
    if (!c.dsns.empty()) {
      const auto took = SteadyClock::now() - start;
      EXPECT_GE(took, kDeadline);
      EXPECT_LT(took, kDeadline + 1500ms);  // one deadline, not one per silent worker
    }
    EXPECT_EQ(logs.Values("starting schema collection worker", "resource_id"),
              std::vector<std::string>(ids.begin(), ids.begin() + c.logged));
    std::vector<std::string> want;
    for (int i : c.retried) want.push_back(ids[i]);
    EXPECT_EQ(retried, want);
    EXPECT_EQ(logs.Values("failed to start schema collection worker, retrying in the background",
                          "resource_id"),
              want);
  }
}

// A worker whose server is down at start runs once the server is up again,
// through the background retries, while the reachable one runs meanwhile.
TEST(OnpremProviderPgTest, AWorkerDownAtStartRunsOnceItsDatabaseAnswers) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::PostgresCluster late;
  late.Halt();
  std::vector<WorkerSpec> specs;
  for (const auto& [id, worker_dsn] :
       std::vector<std::pair<std::string, std::string>>{{"up", dsn}, {"late", late.dsn()}}) {
    schema::PostgresFetcher::Options options;
    options.resource_id = id;
    options.project_id = "proj-1";
    options.dsn = worker_dsn;
    WorkerSpec spec;
    spec.resource_id = id;
    spec.fetcher.fetcher = std::make_shared<schema::PostgresFetcher>(options);
    spec.fetcher.retry_dsn = worker_dsn;
    specs.push_back(std::move(spec));
  }
  testing::LogCapture logs;
  testing::FakeClock clock;
  unit::RetryQueue retries(Context::Background(), 50ms, 200ms);
  OnpremSchemaProvider provider("proj-1", std::move(specs), clock);
  provider.SetBackgroundRetry([&](std::string id, std::string_view retry_dsn, std::string_view name,
                                  unit::RetryQueue::StartFunc start) {
    retries.Add(std::move(id), retry_dsn, name, std::move(start));
  });
  auto ch = provider.Start(Context::Background(), 10);
  auto within = WithTimeout(Context::Background(), 60s);
  auto next = [&] {
    auto item = ch->Receive(within);
    return item ? std::any_cast<schema::exporter::ProjectScopedSchema>(*item).schema.resource_id()
                : std::string("<none>");
  };
  EXPECT_EQ(next(), "up");
  late.Resume();
  EXPECT_EQ(next(), "late");
  EXPECT_EQ(logs.Values("database reachable, starting its schema collection worker", "resource_id"),
            std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace sentrel::schema::provider
