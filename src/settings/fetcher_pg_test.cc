// The settings fetcher against real servers: the shared test server as a
// role without superuser rights, and a primary with a standby of its own as
// the bootstrap superuser.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/connect.h"
#include "settings/fetcher.h"
#include "settings/onprem.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/silent_listener.h"

namespace sentrel::settings {
namespace {

using testing::PostgresCluster;

Identity TestIdentity(std::string cluster_type = "self_hosted_on_prem") {
  return {"p1", "c1", "", "n1", std::move(cluster_type)};
}

std::string SocketDSN(const PostgresCluster& c, const std::string& db = "postgres") {
  return "host=" + c.socket_dir() + " port=" + std::to_string(c.port()) +
         " user=postgres dbname=" + db;
}

std::string Scalar(db::Pgx& pool, const std::string& sql) {
  std::string out;
  pool.QueryRow(Context::Background(), sql).Scan(out);
  return out;
}

TEST(PgSettingsFetcher, ReadsEveryParameterInServerOrderAndNoRulesWithoutPrivilege) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  Context ctx;
  // The DSN's own application name gives way to the fetcher's.
  PgSettingsFetcher fetcher(TestIdentity(), dsn + "&application_name=someone-else");
  fetcher.Init(ctx);
  testing::LogCapture logs;
  Payload p = fetcher.Settings(ctx);

  auto pool = db::Connect(ctx, dsn, "settings-test");
  std::vector<std::string> names, values;
  db::Rows rows = pool->Query(ctx, "SELECT name, coalesce(setting, '') FROM pg_settings");
  while (rows.Next()) {
    std::string n, v;
    rows.Scan(n, v);
    names.push_back(n);
    values.push_back(v);
  }
  ASSERT_EQ(p.gucs_size(), static_cast<int>(names.size()));
  for (int i = 0; i < p.gucs_size(); ++i) {
    EXPECT_EQ(p.gucs(i).name(), names[i]);
    if (p.gucs(i).name() != "application_name") {
      EXPECT_EQ(p.gucs(i).current_value(), values[i]) << names[i];
    }
    if (p.gucs(i).name() == "work_mem") {
      EXPECT_EQ(p.gucs(i).boot_value(), "4096");
    }
  }
  EXPECT_EQ(p.version(), "0.0.1");
  EXPECT_EQ(p.pg_instance().type(), sentr::model::SELF_HOSTED_ON_PREM);
  EXPECT_EQ(p.pg_instance().project_id(), "p1");
  EXPECT_EQ(p.pg_instance().cluster_id(), "c1");
  EXPECT_EQ(p.pg_instance().node_id(), "n1");
  EXPECT_TRUE(p.pg_instance().has_group_id());
  EXPECT_EQ(p.pg_instance().group_id(), "");

  // The tests' role may not read the rules: none, and one warning.
  EXPECT_EQ(p.hba_entries_size(), 0);
  EXPECT_EQ(logs.Count("failed to fetch HBA entries, continuing without them"), 1);

  // Other tests may hold fetcher connections to the shared server at the
  // same time: at least this one carries the name.
  EXPECT_EQ(Scalar(*pool,
                   "SELECT (count(*) >= 1)::text FROM pg_stat_activity "
                   "WHERE application_name = 'sentrel-postgres-settings-fetcher' "
                   "AND pid <> pg_backend_pid()"),
            "true");
  pool->Close();
}

TEST(PgSettingsFetcher, ClusterTypeNamesAnEnumeratorOrNone) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  Context ctx;
  for (auto [text, want] : {std::pair{"WYL_OXU", sentr::model::WYL_OXU},
                            std::pair{"Self_Hosted_K8s_Mvk", sentr::model::SELF_HOSTED_K8S_MVK},
                            std::pair{"no such type", sentr::model::CLUSTER_TYPE_UNKNOWN}}) {
    PgSettingsFetcher fetcher(TestIdentity(text), dsn);
    fetcher.Init(ctx);
    testing::LogCapture quiet;
    EXPECT_EQ(fetcher.Settings(ctx).pg_instance().type(), want) << text;
  }
}

TEST(PgSettingsFetcher, InitAndSettingsFailures) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  Context ctx;
  {
    PgSettingsFetcher fetcher(TestIdentity(), dsn);
    try {
      fetcher.Settings(ctx);
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "database connection is not initialized, call Init() first");
    }
  }
  // The tests' DSN with a wrong password.
  std::string wrong = dsn;
  size_t colon = wrong.find(':', wrong.find("://") + 3);
  size_t at = wrong.find('@');
  wrong.replace(colon + 1, at - colon - 1, "wr0ngpass");
  struct Case {
    std::string dsn, prefix;
  } cases[] = {
      {wrong, "failed to ping postgres database: "},
      {"host=127.0.0.1 password=wr0ngpass dbname='unterminated",
       "failed to open postgres connection: "},
      {"postgres://u:wr0ngpass@127.0.0.1/db?x=%g1", "failed to parse DSN URI: "},
  };
  for (const auto& c : cases) {
    PgSettingsFetcher fetcher(TestIdentity(), c.dsn);
    try {
      fetcher.Init(ctx);
      ADD_FAILURE() << c.prefix;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("wr0ngpass"), std::string::npos) << e.what();
    }
  }
}

// An on-premises cluster of the given nodes, each polled every `poll`.
config::OnPremConfiguration Nodes(const std::vector<std::pair<std::string, std::string>>& nodes,
                                  Duration poll = std::chrono::hours(1)) {
  config::ClusterConfig cluster;
  cluster.resource_id = "c1";
  for (const auto& [id, dsn] : nodes) {
    config::DBConfig node;
    node.resource_id = id;
    node.dsn = dsn;
    node.settings.enabled = true;
    node.settings.poll_interval = poll;
    cluster.nodes.push_back(node);
  }
  config::OnPremConfiguration onprem;
  onprem.clusters = {cluster};
  return onprem;
}

TEST(OnpremSettingsProvider, TheFirstNodeInOrderThatCannotBeOpenedEndsStart) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::LogCapture logs;
  // "slow" fails only at its connect timeout, "refused" at once: the later
  // node's failure comes first in time.
  testing::SilentListener silent;
  const std::string slow = fmt::format(
      "postgres://u:pw@127.0.0.1:{}/db?sslmode=disable&connect_timeout=2", silent.port());
  const std::string refused =
      fmt::format("postgres://u:pw@127.0.0.1:{}/db?sslmode=disable", testing::ClosedLoopbackPort());
  auto provider = NewOnpremSettingsProvider(
      "p1", Nodes({{"n0", dsn}, {"slow", slow}, {"refused", refused}, {"n3", dsn}}));
  CancelableContext ctx = WithCancel(Context::Background());
  try {
    provider->Start(ctx);
    ADD_FAILURE() << "Start ended without the failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to ping postgres database: "));
    EXPECT_THAT(e.what(), ::testing::HasSubstr(fmt::format(":{}/", silent.port())));
  }
  // The node before it was started, none after it.
  EXPECT_EQ(logs.Values("starting settings fetching worker", "node_id"),
            std::vector<std::string>{"n0"});
  ctx.Cancel();
}

TEST(OnpremSettingsProvider, AWorkerThatCannotBeMadeEndsStartBeforeAnyNodeIsOpened) {
  testing::LogCapture logs;
  const std::string refused =
      fmt::format("postgres://u:pw@127.0.0.1:{}/db?sslmode=disable", testing::ClosedLoopbackPort());
  config::OnPremConfiguration onprem = Nodes({{"refused", refused}, {"n1", refused}});
  onprem.clusters[0].nodes[1].settings.poll_interval = Duration::zero();
  auto provider = NewOnpremSettingsProvider("p1", onprem);
  try {
    provider->Start(Context::Background());
    ADD_FAILURE() << "Start ended without the failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(),
                ::testing::HasSubstr("settings poll interval of node n1 must be positive"));
  }
  EXPECT_TRUE(logs.Values("starting settings fetching worker", "node_id").empty());
}

// A primary whose rules hold secrets, and a standby whose primary_conninfo
// carries a password, both read by the superuser.
class SecretsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = new PostgresCluster();
    std::ofstream(primary_->data_dir() + "/pg_hba.conf", std::ios::app)
        << "host all all 10.1.0.0/16 ldap ldapserver=ldap.example ldapbasedn=\"dc=example\" "
           "ldapbinddn=\"cn=admin,dc=example\" ldapbindpasswd=s3cretbind\n"
        << "host all all 10.2.0.0/16 radius radiusservers=\"10.9.0.1,10.9.0.2\" "
           "radiussecrets=\"s3cretrad1,s3cretrad2\"\n"
        << "host \"db one\",db2 alice,bob 10.3.0.0 255.255.0.0 scram-sha-256\n";
    standby_ = new PostgresCluster({.standby_of = primary_});
  }
  static void TearDownTestSuite() {
    delete standby_;
    delete primary_;
  }
  static PostgresCluster* primary_;
  static PostgresCluster* standby_;
};
PostgresCluster* SecretsTest::primary_ = nullptr;
PostgresCluster* SecretsTest::standby_ = nullptr;

TEST_F(SecretsTest, RulesComeByLineNumberWithSecretOptionsMasked) {
  Context ctx;
  PgSettingsFetcher fetcher(TestIdentity(), SocketDSN(*primary_));
  fetcher.Init(ctx);
  testing::LogCapture logs;
  Payload p = fetcher.Settings(ctx);
  EXPECT_EQ(logs.Count("failed to fetch HBA entries, continuing without them"), 0);

  auto pool = db::Connect(ctx, SocketDSN(*primary_), "settings-test");
  int rules = std::stoi(Scalar(*pool, "SELECT count(*)::text FROM pg_hba_file_rules"));
  ASSERT_EQ(p.hba_entries_size(), rules);
  ASSERT_GE(rules, 3);
  for (int i = 1; i < rules; ++i) {
    EXPECT_LT(p.hba_entries(i - 1).line_number(), p.hba_entries(i).line_number());
  }
  const auto& ldap = p.hba_entries(rules - 3);
  EXPECT_EQ(ldap.auth_method(), "ldap");
  EXPECT_EQ(ldap.address(), "10.1.0.0");
  EXPECT_EQ(ldap.netmask(), "255.255.0.0");
  std::vector<std::string> options(ldap.options().begin(), ldap.options().end());
  EXPECT_EQ(options, (std::vector<std::string>{"ldapserver=ldap.example", "ldapbasedn=dc=example",
                                               "ldapbinddn=cn=admin,dc=example",
                                               "ldapbindpasswd=xxxxx", "ldapscope=2"}));
  const auto& radius = p.hba_entries(rules - 2);
  options.assign(radius.options().begin(), radius.options().end());
  EXPECT_EQ(options,
            (std::vector<std::string>{"radiusservers=10.9.0.1,10.9.0.2", "radiussecrets=xxxxx"}));
  const auto& lists = p.hba_entries(rules - 1);
  EXPECT_EQ(std::vector<std::string>(lists.database().begin(), lists.database().end()),
            (std::vector<std::string>{"db one", "db2"}));
  EXPECT_EQ(std::vector<std::string>(lists.user_name().begin(), lists.user_name().end()),
            (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(lists.type(), "host");
  EXPECT_EQ(lists.error(), "");
  EXPECT_EQ(p.DebugString().find("s3cret"), std::string::npos);
  pool->Close();
}

TEST_F(SecretsTest, StandbyConninfoPasswordIsMasked) {
  Context ctx;
  std::string conninfo;
  {
    auto pool = db::Connect(ctx, SocketDSN(*standby_), "settings-test");
    conninfo = Scalar(*pool, "SHOW primary_conninfo");
    ASSERT_FALSE(conninfo.empty());
    std::string quoted;
    for (char c : conninfo + " password=s3cretrepl") quoted += c == '\'' ? "''" : std::string(1, c);
    pool->Exec(ctx, "ALTER SYSTEM SET primary_conninfo = '" + quoted + "'");
    pool->Close();
  }
  standby_->Restart();
  // The superuser over the socket, and the tests' role, which may read all
  // settings.
  for (const std::string& dsn : {SocketDSN(*standby_), standby_->dsn()}) {
    PgSettingsFetcher fetcher(TestIdentity(), dsn);
    fetcher.Init(ctx);
    testing::LogCapture quiet;
    Payload p = fetcher.Settings(ctx);
    bool seen = false;
    for (const auto& g : p.gucs()) {
      if (g.name() != "primary_conninfo") continue;
      seen = true;
      EXPECT_EQ(g.current_value(), conninfo + " password=xxxxx");
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(p.DebugString().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace sentrel::settings
