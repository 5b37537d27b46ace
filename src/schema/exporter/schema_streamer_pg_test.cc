// The streamer on a real runner stream (the runner needs its database).
#include <gtest/gtest.h>

#include "db/connect.h"
#include "schema/exporter/schema_streamer.h"
#include "testing/postgres.h"
#include "testing/runner/runner_harness.h"

namespace sentrel::schema::exporter {
namespace {

TEST(SchemaStreamerPgTest, MessageSentAfterTheStreamOpensReachesTheRunServer) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  std::shared_ptr<db::Pgx> pool = db::Connect(testing::Within(), dsn, "sentrel-runner");
  testing::RunnerHarness h(pool);
  // The runner's heartbeat on connect shows the stream is open.
  ASSERT_EQ(h.stream().WaitFor(testing::Within(), 1, testing::IsHeartbeat).size(), 1u);
  SchemaStreamer streamer([&](const RunnerMessage& m) { h.runner().Send(m); });
  RunnerMessage m;
  m.mutable_table_schema()->set_resource_id("res");
  m.mutable_table_schema()->mutable_schema()->set_name("orders");
  streamer.Stream(testing::Within(), m);
  auto got = h.stream().WaitFor(testing::Within(), 1,
                                [](const RunnerMessage& r) { return r.has_table_schema(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].table_schema().schema().name(), "orders");
  EXPECT_EQ(got[0].message_id().size(), 36u);
  EXPECT_EQ(got[0].correlation_id().size(), 36u);
}

}  // namespace
}  // namespace sentrel::schema::exporter
