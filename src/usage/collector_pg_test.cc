#include <gtest/gtest.h>

#include "db/dsn.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/silent_listener.h"
#include "testing/usage/fake_host.h"
#include "usage/collector.h"

namespace sentrel::usage {
namespace {

// The test DSN in key=value form.
std::string KeyValueForm(const std::string& url) {
  db::ConnConfig c = db::ParseConfig(url);
  return "host=" + c.hosts.at(0).host + " port=" + c.hosts.at(0).port + " user=" + c.user +
         " password=" + c.password + " dbname=" + c.database + " sslmode=disable";
}

TEST(PostgresqlCollectorTest, CountsPostgresDSNsInBothFormsAndSkipsTheOthersMasked) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::LogCapture logs;
  FakeHost host;
  host.partitions = {{"/dev/sda1", "/", "ext4", {"rw"}}};
  host.sizes = {{"/", 100ull << 30}};
  const std::string oracle = "oracle://scott:tiger-secret-pw@db.example:1521/ORCL";
  const std::string unreachable = "postgres://u:hunter-secret-pw@127.0.0.1:1/db?connect_timeout=5";
  PostgresqlCollector collector({dsn, oracle, KeyValueForm(dsn), unreachable}, host);

  auto usage = collector.Collect(Context());
  ASSERT_NE(usage, nullptr);
  json::Json j = usage->Usage();
  ASSERT_EQ(j["instances"].size(), 2u) << j.dump();
  for (const auto& i : j["instances"]) {
    EXPECT_EQ(i["pg_flavor"], "postgres");
    EXPECT_TRUE(i["pg_version"].get<std::string>().starts_with("15.")) << i.dump();
    EXPECT_EQ(i["machine_id"], "machine-1");
    EXPECT_EQ(i["cpu"], 4000);
    EXPECT_EQ(i["memory"], 8ull << 30);
    EXPECT_EQ(i["volumes"], json::Json::parse(R"([{"name":"/dev/sda1","size":107374182400}])"));
  }
  EXPECT_EQ(j["instances"][0], j["instances"][1]);
  EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));

  EXPECT_EQ(logs.Count("skipping invalid postgresql dsn, not included in PG usage"), 1);
  EXPECT_EQ(logs.Count("could not connect to database, not included in PG usage"), 1);
  EXPECT_EQ(logs.Count("collecting telemetry from instance"), 2);
  EXPECT_TRUE(logs.Has("collecting telemetry from instance", "host", "127.0.0.1"));
  for (const char* secret : {"tiger-secret-pw", "hunter-secret-pw"}) {
    EXPECT_EQ(logs.Text().find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(logs.Text().find(db::ParseConfig(dsn).password), std::string::npos);

  // Nothing answers: nothing to submit, no error.
  PostgresqlCollector none({oracle, unreachable}, host);
  EXPECT_EQ(none.Collect(Context()), nullptr);

  // Host facts that cannot be read end the cycle.
  host.fail_info = true;
  EXPECT_THROW(collector.Collect(Context()), Error);
}

TEST(PostgresqlCollectorTest, AHungDatabaseCostsItsOwnDeadlineOnly) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::LogCapture logs;
  // Accepts the connection and never answers the start-up packet.
  testing::SilentListener hung;
  FakeHost host;
  PostgresqlCollector collector(
      {"postgres://u@127.0.0.1:" + std::to_string(hung.port()) + "/db?sslmode=disable", dsn}, host);
  auto usage = collector.Collect(Context());
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->Usage()["instances"].size(), 1u);
  EXPECT_EQ(logs.Count("could not connect to database, not included in PG usage"), 1);
}

}  // namespace
}  // namespace sentrel::usage
