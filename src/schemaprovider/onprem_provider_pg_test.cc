// The on-premises provider over the real Postgres fetcher, against the test
// PostgreSQL and the fake server's migration service.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <thread>

#include "db/connect.h"
#include "schema/postgres_fetcher.h"
#include "schemaprovider/onprem_provider.h"
#include "testing/fake_clock.h"
#include "testing/fake_server/fake_migration.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"

namespace sentrel::schemaprovider {
namespace {

using namespace std::chrono_literals;

// Synchronises the test with the worker: once the next wake-up is t, the worker has gone back to
// sleep until then. Polls in real time, 20000 steps of 1 ms or roughly 20 seconds at the least,
// before the assertion fails.
void WaitForWakeUpAt(testing::FakeClock& clock, TimePoint t) {
  for (int i = 0; i < 20000 && clock.NextWakeUp() != t; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.NextWakeUp(), t);
}

// Runs one statement over a short-lived pool of its own, as the given user, so that setup does not
// depend on the fetcher's connection.
void Exec(const testing::PostgresCluster& pg, const std::string& user, const std::string& sql) {
  auto ctx = WithTimeout(Context::Background(), 60s);
  auto pool = db::Connect(ctx,
                          "host=" + pg.socket_dir() + " port=" + std::to_string(pg.port()) +
                              " user=" + user + " dbname=sentrel_test",
                          "sentrel-test-setup");
  pool->Exec(ctx, sql);
  pool->Close();
}

// Walks the provider through four runs, at t0 and then one, two and three fake minutes later, and
// compares the server's call counts after them. Metrics are counted apart from schema sends
// because only the sends depend on the hash.
TEST(OnpremProviderPgTest, UploadsMetricsEveryRunUntilUnimplementedAndGatesTheSendByHash) {
  // A cluster of its own: other tests change the shared database's schemas.
  testing::PostgresCluster pg;
  const std::string dsn = pg.dsn();
  Exec(pg, "postgres", "GRANT pg_read_all_data TO sentrel_test");
  testing::LogCapture logs;
  testing::FakeServer server;
  // The fetcher keeps a plain pointer to this client, so it is declared earlier and destroyed
  // later.
  migration::SentrelMigrationPublicClient migrations(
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
  // The callback holds a plain pointer; the shared_ptr above outlives the provider that calls it.
  spec.fetcher.trigger_projects = [f = fetcher.get()](const Context& ctx) {
    f->TriggerCVProjectCreation(ctx);
  };
  server.migration().trigger_projects_creation().Fail(
      grpc::Status(grpc::StatusCode::INTERNAL, "try later"));

  testing::FakeClock clock;
  OnpremSchemaProvider provider("proj-1", {spec}, clock);
  auto ch = provider.Start(Context::Background(), 10);
  std::atomic<int> sent{0};
  // Keeps the channel empty while the test advances the clock. On destruction the jthread requests
  // a stop, which cancels the context and ends Receive, and then joins; it is declared last so
  // that this happens before the channel and the counter go away.
  std::jthread drain([&](std::stop_token st) {
    auto ctx = WithCancel(Context::Background());
    std::stop_callback stop(st, [&] { ctx.Cancel(); });
    while (auto item = ch->Receive(ctx)) {
      EXPECT_EQ(std::any_cast<schemaexport::ProjectScopedSchema>(*item).schema.resource_id(),
                "db1");
      ++sent;
    }
  });
  const TimePoint t0 = clock.Now();
  // The first run needs no clock advance. A wake-up set for one minute after t0 shows that it is
  // over.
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
  // Set before the clock moves, so that run 3 is the first to meet it.
  server.migration().store_metrics().Fail(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no"));
  for (int run = 3; run <= 4; ++run) {
    clock.Advance(1min);
    WaitForWakeUpAt(clock, t0 + run * 1min);
  }
  // Two calls from the first runs and the refused one from run 3; run 4 makes none.
  EXPECT_EQ(server.migration().store_metrics().Calls().size(), 3u);
  EXPECT_EQ(sent, 2);
  // Three uploads from the first run plus four from run 3, which has "sales" besides the earlier
  // three. Run 4 finds the same hash and adds none, so index 6 is the last upload.
  ASSERT_EQ(uploads.Calls().size(), 7u);
  EXPECT_EQ(uploads.Calls()[6].request.at(0).schema_name(), "sales");
  EXPECT_EQ(logs.Count("server does not support metrics API, disabling metrics collection"), 1);
  const auto request = server.migration().store_metrics().Calls()[0].request;
  EXPECT_EQ(request.project_id(), "proj-1");
  EXPECT_EQ(request.resource_id(), "db1");
}

}  // namespace
}  // namespace sentrel::schemaprovider
