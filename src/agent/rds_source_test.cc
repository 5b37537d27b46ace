#include "agent/rds_source.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/error.h"
#include "testing/fake_aws/fake_aws.h"

namespace sentrel::agent {
namespace {

class RDSSourceTest : public ::testing::Test {
 protected:
  RDSSourceTest() {
    aws_.AddKey("AKIDTOOL", "tool-secret");
    aws_.SetRdsPageSize(2);
    aws_.AddInstance("r1", {.identifier = "pg1",
                            .address = "pg1.example",
                            .port = 5432,
                            .db_name = "app",
                            .master_username = "admin",
                            .tags = {{"env", "prod"}, {"team", "db"}}});
    aws_.AddInstance(
        "r1",
        {.identifier = "pg2", .address = "pg2.example", .port = 5433, .tags = {{"env", "dev"}}});
    aws_.AddInstance("r1", {.identifier = "ora",
                            .engine = "oracle-ee",
                            .address = "ora.example",
                            .port = 1521,
                            .master_username = "sys"});
    aws_.AddInstance("r1", {.identifier = "my", .engine = "mysql", .address = "my.example"});
    aws_.AddInstance(
        "r1", {.identifier = "stopped", .status = "stopped", .address = "s.example", .port = 5432});
    aws_.AddInstance("r1", {.identifier = "creating", .status = "creating"});
  }

  platform::aws::AwsEnvironment Env() {
    platform::aws::AwsEnvironment env;
    std::map<std::string, std::string> vars = {{"AWS_ENDPOINT_URL", aws_.URL()},
                                               {"AWS_ACCESS_KEY_ID", "AKIDTOOL"},
                                               {"AWS_SECRET_ACCESS_KEY", "tool-secret"}};
    env.env = [vars](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return env;
  }

  std::vector<std::string> Ids(const OnpremDBsFlags& flags) {
    std::ostringstream out;
    std::vector<std::string> ids;
    for (const auto& db : ImportRDSDatabases(flags, Env(), out)) ids.push_back(db.resource_id);
    return ids;
  }

  testing::FakeAws aws_;
};

TEST_F(RDSSourceTest, FiltersByEngineTagsAndStatus) {
  using V = std::vector<std::string>;
  struct Case {
    OnpremDBsFlags flags;
    V want;
  };
  const std::vector<Case> cases = {
      {{.region = "r1"}, V{"pg1", "pg2", "ora"}},
      {{.region = "r1", .include_all_statuses = true}, V{"pg1", "pg2", "ora", "stopped"}},
      {{.region = "r1", .rds_engine = "oracle"}, V{"ora"}},
      {{.region = "r1", .rds_engine = "mysql"}, V{"my"}},
      {{.region = "r1", .tag_filter = "env=prod"}, V{"pg1"}},
      {{.region = "r1", .tag_filter = "env, team=db"}, V{"pg1"}},
      {{.region = "r1", .tag_filter = "env"}, V{"pg1", "pg2"}},
      {{.region = "r2"}, V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(c.flags), c.want) << c.flags.rds_engine << " " << c.flags.tag_filter;
  }
}

TEST_F(RDSSourceTest, EntryMapping) {
  std::ostringstream out;
  auto dbs = ImportRDSDatabases({.region = "r1"}, Env(), out);
  ASSERT_EQ(dbs.size(), 3u);
  EXPECT_EQ(dbs[0].host, "pg1.example");
  EXPECT_EQ(dbs[0].port, "5432");
  EXPECT_EQ(dbs[0].database, "app");
  EXPECT_EQ(dbs[0].user, "admin");
  EXPECT_EQ(dbs[0].sslmode, "require");
  EXPECT_FALSE(dbs[0].password.has_value());
  EXPECT_EQ(dbs[0].tags, (std::vector<std::string>{"env=prod", "team=db"}));
  EXPECT_EQ(dbs[1].database, "postgres");
  EXPECT_EQ(dbs[2].type, ImportedDatabase::kOracle);
  EXPECT_EQ(dbs[2].database, "ORCL");
  EXPECT_NE(out.str().find("skipping stopped: status stopped"), std::string::npos);
  EXPECT_NE(out.str().find("skipping creating"), std::string::npos);
}

TEST_F(RDSSourceTest, ErrorsAreClear) {
  std::ostringstream out;
  EXPECT_THROW(ImportRDSDatabases({}, Env(), out), Error);
  EXPECT_THROW(ImportRDSDatabases({.region = "r1", .tag_filter = "=x"}, Env(), out), Error);
  aws_.FailCalls("rds", "r1", 403, "AccessDenied");
  try {
    ImportRDSDatabases({.region = "r1"}, Env(), out);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("error listing rds instances: api error AccessDenied"),
              std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("tool-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace sentrel::agent
