// The PostgreSQL database source against real servers: the shared test
// server, and a primary with a hot standby of its own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/connect.h"
#include "db/dsn.h"
#include "inventory/onprem/sources.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::inventory::onprem {
namespace {

using namespace std::chrono_literals;

using testing::Within;

config::DBConfig Entry(std::string id, std::string dsn) {
  config::DBConfig d;
  d.resource_id = std::move(id);
  d.dsn = std::move(dsn);
  d.tags = {"env=test"};
  return d;
}

TEST(DBSourceTest, ReportsSizeVersionAndPlacement) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  HostSource host(
      "host-1", {}, [] { return HostFacts{"h"}; },
      [] { return std::vector<std::shared_ptr<cloud::Attestor>>{}; });
  DBSource db(&host, {WithClusterID("c1")}, Entry("db1", dsn));
  db.Init(Within(30s));
  auto m = db.Data(Within(30s)).on_prem_postgresql_metadata();

  auto pool = db::Connect(Within(30s), dsn, "");
  double mib = 0;
  pool->QueryRow(Within(30s), "SELECT pg_database_size(current_database()) / 1048576.0::float8")
      .Scan(mib);
  std::string version;
  pool->QueryRow(Within(30s), "SELECT version()").Scan(version);
  pool->Close();
  EXPECT_NEAR(m.database_size_mb(), mib, 1.0);
  EXPECT_GT(m.database_size_mb(), 1.0);
  EXPECT_EQ(m.pg_version(), version);
  EXPECT_THAT(m.pg_semver(), ::testing::MatchesRegex("15\\.[0-9]+"));
  EXPECT_EQ(m.pg_flavor(), "Postgres");
  EXPECT_FALSE(m.pg_is_in_recovery());
  db::ConnConfig config = db::ParseConfig(dsn);
  EXPECT_EQ(m.db_host(), config.hosts.at(0).host);
  EXPECT_EQ(std::to_string(m.db_port()), config.hosts.at(0).port);
  EXPECT_EQ(m.db_user(), config.user);
  EXPECT_EQ(m.db_name(), config.database);
  EXPECT_EQ(m.parent_estate_type(), kHostType);
  EXPECT_EQ(m.parent_estate_id(), "host-1");
  EXPECT_EQ(m.cluster_id(), "c1");
  EXPECT_FALSE(m.has_location_id());
  EXPECT_FALSE(m.writable());  // a primary, but no location
  EXPECT_THAT(m.tags(), ::testing::ElementsAre("env=test"));
  db.Close();

  // Down: the pool is made at Init all the same, and Data fails.
  DBSource down(nullptr, {}, Entry("db2", "postgres://u@127.0.0.1:1/db?sslmode=disable"));
  down.Init(Within(30s));
  EXPECT_THROW(down.Data(Within(30s)), std::exception);
}

TEST(DBSourceTest, OnlyAPrimaryWithALocationIsWritable) {
  testing::PostgresCluster primary;
  testing::PostgresCluster standby({.standby_of = &primary});
  struct Case {
    const testing::PostgresCluster* server;
    std::string location;
    bool recovery, writable;
  };
  for (const Case& c : std::vector<Case>{{&primary, "loc-1", false, true},
                                         {&primary, "", false, false},
                                         {&standby, "loc-1", true, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.recovery ? "standby" : "primary", c.location));
    DBSource db(nullptr, {WithLocationID(c.location)}, Entry("db", c.server->dsn()));
    db.Init(Within(30s));
    auto m = db.Data(Within(30s)).on_prem_postgresql_metadata();
    EXPECT_EQ(m.pg_is_in_recovery(), c.recovery);
    EXPECT_EQ(m.writable(), c.writable);
    EXPECT_EQ(m.has_location_id(), !c.location.empty());
    EXPECT_EQ(m.parent_estate_id(), "");
    EXPECT_FALSE(m.has_cluster_id());
  }
}

}  // namespace
}  // namespace sentrel::inventory::onprem
