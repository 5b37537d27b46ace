#include "agent/startup_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "db/dsn.h"
#include "db/oracle/safe_driver.h"
#include "log/log.h"
#include "testing/fake_oracle_handle.h"
#include "testing/postgres.h"

namespace sentrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeValidator : public PgBinPathValidator {
 public:
  void ValidatePgBinPath(const std::string& path) const override {
    checked.insert(path);
    if (path.starts_with("/bad"))
      throw Error("binary not found at configured pg_bin_path: " + path);
  }
  mutable std::set<std::string> checked;
};

config::DBConfig DB(std::string id, std::string dsn, std::string pg_bin_path = "") {
  config::DBConfig db;
  db.resource_id = std::move(id);
  db.dsn = std::move(dsn);
  db.pg_bin_path = std::move(pg_bin_path);
  return db;
}

TEST(ValidateDatabasesTest, ChecksPgBinPathOfPostgresEntriesOnly) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger saved = log::Default();
  log::SetDefault(log::Logger(sink, log::Format::kJson, log::Level::kInfo));

  config::OnPremConfiguration onprem;
  onprem.databases = {DB("plain", "host=db dbname=a"),
                      DB("pg", "postgres://u:pw@db/app", "/usr/lib/postgresql/15/bin"),
                      DB("ora", "oracle://u:pw@ora/ORCL", "/opt/whatever")};
  config::ClusterConfig cluster;
  cluster.resource_id = "c1";
  cluster.nodes = {DB("node", "host=n1 dbname=a", "/opt/pg/bin")};
  onprem.clusters = {cluster};

  FakeValidator validator;
  ValidateDatabases(onprem, validator);
  EXPECT_EQ(validator.checked,
            (std::set<std::string>{"/usr/lib/postgresql/15/bin", "/opt/pg/bin"}));
  std::vector<nlohmann::json> entries = sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["msg"], "pg_bin_path is set on a non-PostgreSQL DSN and will be ignored");
  EXPECT_EQ(entries[0]["resource_id"], "ora");
  EXPECT_EQ(entries[0]["dsn_scheme"], "oracle");
  log::SetDefault(saved);

  struct Case {
    config::DBConfig db;
    std::string want;
  };
  const Case failures[] = {
      {DB("bad", "host=db", "/bad/bin"),
       "invalid pg_bin_path configuration: resource_id \"bad\": invalid pg_bin_path: binary not "
       "found at configured pg_bin_path: /bad/bin"},
      {DB("odd", "mysql://u:pw@db/x", "/opt/pg/bin"),
       "invalid pg_bin_path configuration: resource_id \"odd\": unknown scheme: mysql"},
      {DB("broken", "host=db password=secret oops", "/opt/pg/bin"),
       "invalid pg_bin_path configuration: resource_id \"broken\": invalid dsn: "},
  };
  for (const Case& c : failures) {
    config::OnPremConfiguration one;
    config::ClusterConfig holder;
    holder.nodes = {c.db};
    one.clusters = {holder};
    try {
      ValidateDatabases(one, validator);
      ADD_FAILURE() << "passed: " << c.db.resource_id;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.want));
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
  }
}

// The environment is asked about Kubernetes once, and only where a
// component that runs needs the API; where it is at hand nothing is refused
// for it.
TEST(StartupRefusalsTest, KubernetesIsAskedAboutOnlyWhereAComponentNeedsIt) {
  auto server = [](auto change) {
    config::AgentConfiguration cfg;
    cfg.agent.sentrel_server = "stdout";
    change(cfg);
    return cfg;
  };
  struct Case {
    const char* name;
    config::AgentConfiguration cfg;
    int asked;
    size_t refused_without;  // refusals without the API
  } cases[] = {
      {"standalone with the k8s provider",
       [] {
         config::AgentConfiguration c;
         c.agent.providers = {"k8s"};
         return c;
       }(),
       0, 0},
      {"a server, nothing that needs the API", server([](auto&) {}), 0, 0},
      {"the operator and the webhook", server([](auto& c) {
         c.operator_.enabled = true;
         c.webhook.enabled = true;
       }),
       1, 2},
      {"the sidecar provider", server([](auto& c) { c.agent.providers = {"sidecar"}; }), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    auto api_at_hand = [&] {
      ++asked;
      return std::string();
    };
    EXPECT_THAT(StartupRefusals(c.cfg, FakeValidator(), api_at_hand), ::testing::IsEmpty());
    EXPECT_EQ(asked, c.asked);
    auto no_api = [] { return std::string("no service account"); };
    std::vector<ConfigurationProblem> refused = StartupRefusals(c.cfg, FakeValidator(), no_api);
    EXPECT_EQ(refused.size(), c.refused_without);
    for (const ConfigurationProblem& p : refused) {
      EXPECT_THAT(p.detail, HasSubstr("no service account")) << p.what;
    }
  }
}

TEST(CheckDatabasesDSNTest, PrintsOneMaskedResultPerDatabase) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  db::ConnConfig wrong = db::ParseConfig(dsn);
  wrong.password = "not-the-password";

  config::OnPremConfiguration onprem;
  onprem.databases = {DB("good", dsn), DB("wrong", db::URLFromConfig(wrong)),
                      DB("ora", "oracle://scott:tiger@ora:1521/ORCL")};
  config::ClusterConfig cluster;
  cluster.nodes = {DB("down", "postgres://u:hunter2@127.0.0.1:1/x?sslmode=disable"),
                   DB("garbled", "host=db password=hunter2 nonsense")};
  onprem.clusters = {cluster};

  std::ostringstream out;
  std::vector<DSNCheckResult> results =
      CheckDatabasesDSN(Context::Background(), onprem, out, std::chrono::seconds(30));
  std::vector<DSNCheckResult::Status> statuses;
  for (const auto& r : results) statuses.push_back(r.status);
  EXPECT_THAT(statuses,
              ElementsAre(DSNCheckResult::kOk, DSNCheckResult::kFailed, DSNCheckResult::kFailed,
                          DSNCheckResult::kFailed, DSNCheckResult::kFailed));
  std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("database \"good\" (" + db::MaskDSN(dsn) + "): ok\n"));
  EXPECT_THAT(text, HasSubstr("password authentication failed"));
  // Opened through the ODBC driver the configuration names, which this
  // machine does not have.
  EXPECT_THAT(text, HasSubstr("database \"ora\" (oracle://scott:xxxxx@ora:1521/ORCL): FAILED: "
                              "failed to open Oracle database"));
  EXPECT_THAT(text,
              HasSubstr("database \"down\" (postgres://u:xxxxx@127.0.0.1:1/x?sslmode=disable): "
                        "FAILED: unable to ping Postgres database"));
  EXPECT_THAT(text,
              HasSubstr("database \"garbled\" (host=db password=xxxxx): FAILED: invalid dsn"));
  for (const std::string& secret : {db::ParseConfig(dsn).password, std::string("not-the-password"),
                                    std::string("tiger"), std::string("hunter2")}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// Oracle entries go through the serialised opener with the configured ODBC
// driver; the scripted handle stands in for the database.
TEST(CheckDatabasesDSNTest, OracleEntriesAreOpenedAndPinged) {
  std::vector<std::string> drivers;
  db::oracle::SafeOracleDriver driver(
      [&](const db::oracle::OracleDSN& dsn, const std::string& odbc_driver) {
        drivers.push_back(odbc_driver);
        auto handle = std::make_unique<testing::FakeOracleHandle>();
        if (dsn.service == "DOWN") handle->FailPings("ORA-12541: TNS:no listener");
        return handle;
      });
  config::OnPremConfiguration onprem;
  onprem.oracle_odbc_driver = "Test Oracle Driver";
  onprem.databases = {DB("ora-up", "oracle://scott:tiger@ora:1521/ORCL"),
                      DB("ora-down", "oracle://scott:tiger@ora:1521/DOWN")};

  std::ostringstream out;
  std::vector<DSNCheckResult> results =
      CheckDatabasesDSN(Context::Background(), onprem, out, std::chrono::seconds(30), driver);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, DSNCheckResult::kOk);
  EXPECT_EQ(results[1].status, DSNCheckResult::kFailed);
  EXPECT_EQ(drivers, (std::vector<std::string>{"Test Oracle Driver", "Test Oracle Driver"}));
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("database \"ora-up\" (oracle://scott:xxxxx@ora:1521/ORCL): ok\n"));
  EXPECT_THAT(text, HasSubstr("database \"ora-down\" (oracle://scott:xxxxx@ora:1521/DOWN): FAILED: "
                              "failed to open Oracle database"));
  EXPECT_THAT(text, HasSubstr("ORA-12541: TNS:no listener"));
  EXPECT_THAT(text, Not(HasSubstr("tiger")));
}

}  // namespace
}  // namespace sentrel::agent
