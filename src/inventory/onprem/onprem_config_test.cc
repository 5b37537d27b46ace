// The on-premises configuration as data sources, and the sources that need
// no PostgreSQL: host, cluster and Oracle (over a scripted handle).
#include "inventory/onprem/onprem_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "inventory/onprem/mvk_source.h"
#include "inventory/onprem/provider.h"
#include "inventory/onprem/sources.h"
#include "testing/fake_oracle_handle.h"

namespace sentrel::inventory::onprem {

namespace pb = ::sentrel_ingest::v1;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

HostFacts TestFacts() { return {"db-host-7", "linux", "debian", "debian", "12", 6}; }

SourceDeps TestDeps() {
  SourceDeps d;
  d.host_facts = TestFacts;
  d.attestors = [] { return std::vector<std::shared_ptr<cloud::Attestor>>{}; };
  d.oracle_opener = [](const Context&,
                       const std::string&) -> std::unique_ptr<platform::sql::SqlHandle> {
    throw Error("no oracle here");
  };
  return d;
}

config::DBConfig DB(std::string id, std::string dsn) {
  config::DBConfig d;
  d.resource_id = std::move(id);
  d.dsn = std::move(dsn);
  return d;
}

config::ClusterConfig Cluster(std::string id, std::string manager,
                              std::vector<config::DBConfig> nodes = {}) {
  config::ClusterConfig c;
  c.resource_id = std::move(id);
  c.manager = std::move(manager);
  c.nodes = std::move(nodes);
  return c;
}

constexpr char kPg[] = "postgres://u:p@db:5432/app";
constexpr char kOra[] = "oracle://scott:tiger@ora:1521/ORCLPDB1";

struct Listed {
  std::string type, id;
  bool operator==(const Listed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Listed& l) { return os << l.type << ":" << l.id; }

TEST(DataSourcesTest, BuildsSortsAndRefusesAsConfigured) {
  struct Case {
    std::string name;
    config::OnPremConfiguration cfg;
    std::vector<Listed> want;  // after Init
    std::string error;         // DataSources fails with this text
    bool init = true;          // libpq itself refuses a scheme in capitals
  };
  std::vector<Case> cases;
  {
    Case c{"every kind, sorted by identifier"};
    c.cfg.host.resource_id = "m-host";
    c.cfg.clusters = {Cluster("c-zvh", "zvh", {DB("n1", kPg)}),
                      Cluster("c-mvk", "mvk", {DB("n2", kPg)})};
    c.cfg.databases = {DB("ora", kOra), DB("a-db", kPg)};
    c.want = {{kPostgresType, "a-db"}, {kMVKClusterType, "c-mvk"}, {kClusterType, "c-zvh"},
              {kHostType, "m-host"},   {kPostgresType, "n1"},      {kPostgresType, "n2"},
              {kOracleType, "ora"}};
    cases.push_back(c);
  }
  {
    Case c{"duplicates across kinds report the smallest"};
    c.cfg.host.resource_id = "zz";
    c.cfg.clusters = {Cluster("zz", "other", {DB("b", kPg)})};
    c.cfg.databases = {DB("b", kPg), DB("a", kPg), DB("a", kOra)};
    c.error = "duplicate resource ID: a in on-prem data sources";
    cases.push_back(c);
  }
  {
    Case c{"empty host id sorts first and becomes the host name"};
    c.cfg.databases = {DB("db", kPg)};
    c.want = {{kHostType, "db-host-7"}, {kPostgresType, "db"}};
    cases.push_back(c);
  }
  {
    Case c{"empty host id and an empty database id are duplicates"};
    c.cfg.databases = {DB("", kPg)};
    c.error = "duplicate resource ID:  in on-prem data sources";
    cases.push_back(c);
  }
  {
    Case c{"oracle in capitals; no scheme is PostgreSQL"};
    c.cfg.host.skip_data_source = true;
    c.cfg.databases = {DB("p3", "host=h dbname=db"), DB("o1", "ORACLE://u:p@h:1521/S")};
    c.want = {{kOracleType, "o1"}, {kPostgresType, "p3"}};
    cases.push_back(c);
  }
  // libpq reads a URL only by its lower-case prefix: the others are refused
  // here, not when the database is first polled.
  for (std::string scheme : {"POSTGRES", "PostgreSQL"}) {
    Case c{"PostgreSQL scheme spelt " + scheme};
    c.cfg.databases = {DB("p1", scheme + "://u@h/db")};
    c.error = "failed to create database data sources: invalid dsn: URL scheme \"" + scheme +
              "\" must be written in lower case (postgresql:// or postgres://)";
    cases.push_back(c);
  }
  {
    Case c{"unsupported scheme"};
    c.cfg.databases = {DB("m", "MySQL://u@h/db")};
    c.error = "failed to create database data sources: unsupported DSN schema: mysql";
    cases.push_back(c);
  }
  {
    Case c{"missing DSN"};
    c.cfg.clusters = {Cluster("c", "", {DB("n", "")})};
    c.error = "failed to create database data sources: onprem configuration missing DSN string";
    cases.push_back(c);
  }
  {
    Case c{"skip_data_source drops the entry whatever its DSN"};
    c.cfg.host.skip_data_source = true;
    auto skipped = DB("s", "");
    skipped.skip_data_source = true;
    auto other = DB("t", "mysql://x");
    other.skip_data_source = true;
    c.cfg.databases = {skipped, other, DB("kept", kPg)};
    c.want = {{kPostgresType, "kept"}};
    cases.push_back(c);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticOnPremConfig onprem(c.cfg, "", TestDeps());
    std::vector<std::shared_ptr<OnPremDataSource>> sources;
    try {
      sources = onprem.DataSources();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
      continue;
    }
    EXPECT_EQ(c.error, "") << "no error";
    std::vector<Listed> got;
    for (auto& s : sources) {
      if (c.init) s->Init(Context::Background());
      got.push_back({s->Type(), s->EstateID()});
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ClusterSourceTest, ManagerTextsAndNamesAsReported) {
  struct Case {
    std::string manager;
    pb::ClusterManager want;
  };
  for (const Case& c : std::vector<Case>{{"", pb::MGR_UNDEFINED},
                                         {"MVK", pb::MGR_MVK},
                                         {"zvh", pb::MGR_ZVH},
                                         {"Patroni", pb::MGR_PATRONI},
                                         {"x", pb::MGR_OTHER},
                                         {"undefined", pb::MGR_UNDEFINED}}) {
    SCOPED_TRACE(c.manager);
    auto cluster = Cluster("c1", c.manager, {DB("n", kPg)});
    cluster.tags = {"t1"};
    ClusterSource s(&cluster);
    s.Init(Context::Background());
    auto m = s.Data(Context::Background()).on_prem_cluster_metadata();
    EXPECT_EQ(m.manager(), c.want);
    EXPECT_EQ(m.cluster_name(), "c1");  // no name: the identifier
    EXPECT_THAT(m.tags(), ElementsAre("t1"));
    EXPECT_EQ(m.nodes_size(), 0);
  }
  ClusterSource none(nullptr);
  EXPECT_THROW(
      {
        try {
          none.Init(Context::Background());
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "cluster source config is nil");
          throw;
        }
      },
      Error);
  auto unnamed = Cluster("", "zvh");
  ClusterSource empty(&unnamed);
  try {
    empty.Init(Context::Background());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cluster source config resource ID is empty");
  }
}

TEST(MVKClusterSourceTest, InitRefusesOnlyTheConfiguration) {
  struct Case {
    std::vector<config::DBConfig> nodes;
    std::string error;  // empty: Init succeeds without any database
  };
  const std::vector<Case> cases = {
      {{}, "MVK clusters must have exactly one defined local node, found 0"},
      {{DB("a", kPg), DB("b", kPg)},
       "MVK clusters must have exactly one defined local node, found 2"},
      {{DB("a", "")}, "MVK node DSN is empty"},
      {{DB("a", "host=h bogus=1")}, "failed to parse DSN: "},
      // Nothing listens here: Init does not connect.
      {{DB("a", "postgres://u@127.0.0.1:1/db")}, ""},
  };
  for (const Case& c : cases) {
    auto cluster = Cluster("mc", "mvk", c.nodes);
    MVKClusterSource s(&cluster);
    try {
      s.Init(Context::Background());
      EXPECT_EQ(c.error, "");
      // The first Data is where the node is needed.
      EXPECT_THROW(s.Data(WithTimeout(Context::Background(), std::chrono::seconds(10))), Error);
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.error));
      EXPECT_NE(c.error, "");
    }
  }
}

TEST(HostSourceTest, FactsAreReadOnceAndTagsOnlyWithAnIdentifier) {
  int reads = 0;
  auto facts = [&] {
    ++reads;
    return TestFacts();
  };
  auto none = [] { return std::vector<std::shared_ptr<cloud::Attestor>>{}; };
  HostSource host("h1", {"rack=4"}, facts, none);
  host.Init(Context::Background());
  EXPECT_EQ(host.EstateID(), "h1");
  auto first = host.Data(Context::Background()).on_prem_host_metadata();
  auto second = host.Data(Context::Background()).on_prem_host_metadata();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
  EXPECT_EQ(first.hostname(), "db-host-7");
  EXPECT_EQ(first.operating_system(), "linux");
  EXPECT_EQ(first.cpu_limit(), 6);
  EXPECT_THAT(first.tags(), ElementsAre("rack=4"));
  EXPECT_EQ(first.cloud_provider(), "");

  config::OnPremConfiguration cfg;
  cfg.host.tags = {"ignored"};  // without an identifier
  StaticOnPremConfig onprem(cfg, "", TestDeps());
  auto sources = onprem.DataSources();
  ASSERT_EQ(sources.size(), 1u);
  sources[0]->Init(Context::Background());
  EXPECT_EQ(sources[0]->Data(Context::Background()).on_prem_host_metadata().tags_size(), 0);
}

// A handle that pings at open, as the SafeOracleDriver does, over a shared
// scripted database.
class ForwardingHandle : public platform::sql::SqlHandle {
 public:
  explicit ForwardingHandle(std::shared_ptr<testing::FakeOracleHandle> db) : db_(std::move(db)) {}
  void Query(const Context& ctx, std::string_view statement, const platform::sql::Binds& binds,
             const std::function<void(platform::sql::Row&&)>& on_row) override {
    db_->Query(ctx, statement, binds, on_row);
  }
  void Ping(const Context& ctx, Duration limit) override { db_->Ping(ctx, limit); }

 private:
  std::shared_ptr<testing::FakeOracleHandle> db_;
};

OracleOpener OpenerOf(std::shared_ptr<testing::FakeOracleHandle> db, std::atomic<int>* opens) {
  return [db, opens](const Context& ctx, const std::string&) {
    ++*opens;
    auto h = std::make_unique<ForwardingHandle>(db);
    h->Ping(ctx, std::chrono::seconds(5));
    return h;
  };
}

TEST(OracleSourceTest, ReportsOnceTheDatabaseAnswersAndSurvivesASizeFailure) {
  auto db = std::make_shared<testing::FakeOracleHandle>();
  db->On("v$version", {{"Oracle Database 19c Enterprise Edition", "19.3"}})
      .On("dba_data_files", {{"1.50"}});
  db->FailPings("ORA-12541: TNS:no listener");
  std::atomic<int> opens = 0;
  HostSource host("h1", {}, TestFacts,
                  [] { return std::vector<std::shared_ptr<cloud::Attestor>>{}; });
  OracleSource s("ora1", {"erp"}, "oracle://scott:tiger@ora.example:1522/ORCLPDB1", &host,
                 OpenerOf(db, &opens));
  s.Init(Context::Background());  // opens nothing
  EXPECT_EQ(opens, 0);
  EXPECT_THAT([&] { s.Data(Context::Background()); },
              ::testing::ThrowsMessage<Error>(HasSubstr("TNS:no listener")));
  db->FailPings("");
  auto m = s.Data(Context::Background()).on_prem_oracle_metadata();
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(m.db_host(), "ora.example");
  EXPECT_EQ(m.db_port(), 1522);
  EXPECT_EQ(m.db_user(), "scott");
  EXPECT_EQ(m.db_name(), "ORCLPDB1");
  EXPECT_EQ(m.oracle_version(), "Oracle Database 19c Enterprise Edition");
  EXPECT_EQ(m.oracle_semver(), "19.3");
  EXPECT_FLOAT_EQ(m.database_size_mb(), 1536.0f);
  EXPECT_EQ(m.parent_estate_type(), kHostType);
  EXPECT_EQ(m.parent_estate_id(), "h1");
  EXPECT_THAT(m.tags(), ElementsAre("erp"));

  // A size that cannot be read leaves the size out; the record still goes.
  db->Fail("dba_data_files", "ORA-00942: table or view does not exist");
  auto db2 = std::make_shared<testing::FakeOracleHandle>();
  db2->On("v$version", {{"Oracle Database 21c", "21.3"}})
      .Fail("dba_data_files", "ORA-00942: table or view does not exist");
  OracleSource lone("ora2", {}, "oracle://u:p@h:1521/S", nullptr, OpenerOf(db2, &opens));
  lone.Init(Context::Background());
  auto m2 = lone.Data(Context::Background()).on_prem_oracle_metadata();
  EXPECT_FALSE(m2.has_database_size_mb());
  EXPECT_FALSE(m2.has_parent_estate_id());
  EXPECT_EQ(m2.oracle_semver(), "21.3");
}

TEST(OracleSourceTest, InitNeedsAnExplicitNumericPort) {
  std::atomic<int> opens = 0;
  auto db = std::make_shared<testing::FakeOracleHandle>();
  for (const char* dsn : {"oracle://u:p@h/S", "oracle://u:p@h:port/S"}) {
    SCOPED_TRACE(dsn);
    OracleSource s("o", {}, dsn, nullptr, OpenerOf(db, &opens));
    EXPECT_THROW(s.Init(Context::Background()), Error);
  }
  OracleSource v6("o", {}, "oracle://u:p@[::1]:1530/S", nullptr, OpenerOf(db, &opens));
  v6.Init(Context::Background());
  EXPECT_EQ(opens, 0);
}

// Database records name the host as parent unless the entry disables the
// association or there is no host source.
TEST(DataSourcesTest, HostAssociationGivesTheParentFields) {
  auto db = std::make_shared<testing::FakeOracleHandle>();
  db->On("v$version", {{"Oracle Database 19c", "19.3"}}).On("dba_data_files", {{"1.00"}});
  std::atomic<int> opens = 0;
  for (bool skip_host : {false, true}) {
    SCOPED_TRACE(skip_host ? "no host source" : "host source");
    SourceDeps deps = TestDeps();
    deps.oracle_opener = OpenerOf(db, &opens);
    config::OnPremConfiguration cfg;
    cfg.host.resource_id = "h1";
    cfg.host.skip_data_source = skip_host;
    auto apart = DB("o-apart", kOra);
    apart.disable_host_association = true;
    cfg.databases = {DB("o-hosted", kOra), apart};
    StaticOnPremConfig onprem(cfg, "", deps);
    for (auto& s : onprem.DataSources()) {
      s->Init(Context::Background());
      if (s->Type() != kOracleType) continue;
      auto m = s->Data(Context::Background()).on_prem_oracle_metadata();
      bool hosted = s->EstateID() == "o-hosted" && !skip_host;
      EXPECT_EQ(m.has_parent_estate_id(), hosted) << s->EstateID();
      if (hosted) {
        EXPECT_EQ(m.parent_estate_id(), "h1");
        EXPECT_EQ(m.parent_estate_type(), kHostType);
      }
    }
  }
}

// An Oracle database that refuses the ping at start lets the provider start,
// and its record comes once it answers.
TEST(OracleSourceTest, DownAtStartTheProviderStartsAndReportsItLater) {
  auto db = std::make_shared<testing::FakeOracleHandle>();
  db->On("v$version", {{"Oracle Database 19c", "19.3"}}).On("dba_data_files", {{"2.00"}});
  db->FailPings("ORA-12541: TNS:no listener");
  std::atomic<int> opens = 0;
  SourceDeps deps = TestDeps();
  deps.oracle_opener = OpenerOf(db, &opens);
  config::AgentConfiguration cfg;
  cfg.provider.onprem.host.skip_data_source = true;
  cfg.provider.onprem.poll_interval = std::chrono::milliseconds(50);
  cfg.provider.onprem.databases = {DB("ora1", kOra)};
  Provider provider("p1", cfg, {WithSourceDeps(deps)});
  CancelableContext root = WithCancel(Context::Background());
  auto channel = provider.Start(root);
  while (opens < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  db->FailPings("");
  auto item = channel->Receive(WithTimeout(root, std::chrono::seconds(10)));
  ASSERT_TRUE(item);
  const auto& scoped = std::any_cast<const ProjectScopedIngestion&>(*item);
  EXPECT_EQ(scoped.ingestion->type(), kOracleType);
  EXPECT_FLOAT_EQ(scoped.ingestion->metadata().on_prem_oracle_metadata().database_size_mb(),
                  2048.0f);
  root.Cancel();
  provider.Shutdown();
}

}  // namespace
}  // namespace sentrel::inventory::onprem
