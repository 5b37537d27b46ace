// The distributed-Postgres collector against the replication extension's
// mimic (fixture tables behind the views it reads) on a real PostgreSQL 15.
#include "metrics/onprem/clustermanager/mvk/mvk_collector.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "config/configuration.h"
#include "db/connect.h"
#include "testing/collected_samples.h"
#include "testing/log_capture.h"
#include "testing/pg_mimic/pg_mimic.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::metrics::onprem::clustermanager::mvk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Named;

using testing::Within;

// Each oddity here feeds an assertion. n1 has a NULL kind, to be reported as 'data'. Both groups
// have a raft row, so the message tells which one was asked. s2 is physical and must not appear.
// s3 and g_other hold NULLs that must turn into empty texts and zeros.
constexpr const char* kFixtures = R"sql(
INSERT INTO omra.local_node_summary VALUES ('n1', 'g_data', NULL);
INSERT INTO omra.node_summary VALUES
  ('n2', 'g_data', 'ACTIVE', 'ACTIVE', 'data'),
  ('n1', 'g_data', 'ACTIVE', 'ACTIVE', NULL),
  ('w1', 'g_data', 'ACTIVE', 'ACTIVE', 'witness');
INSERT INTO omra.node_group_summary VALUES ('top', NULL), ('g_data', 'top');
INSERT INTO omra.group_raft_fixture VALUES ('top', 'ok', 'raft is fine'),
  ('g_data', 'ERROR', 'wrong group');
INSERT INTO omra.node_group_routing_summary VALUES ('g_data', 'n1'), ('g_other', NULL);
INSERT INTO omra.node_slots_fixture (slot_name, slot_type, target_name, sent_lag_bytes,
  replay_lag_bytes) VALUES ('s1', 'logical', 'n2', 100, 200), ('s2', 'physical', 'n2', 1, 1),
  ('s3', 'logical', NULL, NULL, NULL);
)sql";

// Runs one PostgreSQL cluster for the whole suite and gives each test a database of its own, so a
// test may change tables, views and functions without disturbing the next.
class MvkCollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new testing::PostgresCluster(testing::MimicClusterOptions());
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    // Static, because gtest makes a new fixture object for each test; a plain member would give
    // the same database name again.
    static int n = 0;
    db_ = fmt::format("omradb_{}", ++n);
    Exec("postgres", fmt::format("CREATE DATABASE {} OWNER sentrel_test", db_));
    // The extension has to come before the fixtures, which fill tables in its schema. Its version
    // is what the version labels are compared with later.
    Exec(db_, "CREATE EXTENSION omra VERSION '6.1.0'");
    Exec(db_, kFixtures);
  }

  // Works as the superuser over a short-lived pool of its own, apart from the collector's, so a
  // test can change the data between two scrapes of one collector.
  static void Exec(const std::string& db, const std::string& sql) {
    auto pool = db::Connect(Within(60s),
                            fmt::format("host={} port={} user=postgres dbname={}",
                                        cluster_->socket_dir(), cluster_->port(), db),
                            "mvk test");
    pool->Exec(Within(60s), sql);
    pool->Close();
  }

  // Without an argument the configuration names this test's database. An empty text is not the
  // same as none: it is passed on and makes the collector stay with the DSN's database.
  config::ClusterConfig Cluster(std::optional<std::string> omra_database = std::nullopt) const {
    config::ClusterConfig c;
    c.resource_id = "cl";
    c.manager = "mvk";
    c.mvk_cluster = config::MVKCluster{"grp", omra_database.value_or(db_)};
    config::DBConfig node;
    node.resource_id = "node-1";
    // The DSN is the shared cluster's and does not lead to db_; the collector gets there through
    // omra_database.
    node.dsn = cluster_->dsn();
    c.nodes.push_back(node);
    return c;
  }

  std::unique_ptr<platform::prom::Collector> Build(Options options = {}) const {
    return NewCollector(Within(60s), "cl", "proj", Cluster(), options);
  }

  static testing::PostgresCluster* cluster_;
  std::string db_;
};
testing::PostgresCluster* MvkCollectorTest::cluster_ = nullptr;

// Full names are the namespace, the subsystem and the gauge's own name joined by underscores. The
// expected orders below follow the order in which the collector describes and sends them.
constexpr const char* kInfo = "sentrel_clustermanager_mvk_cluster_info";
constexpr const char* kCount = "sentrel_clustermanager_mvk_cluster_node_count";
constexpr const char* kRaft = "sentrel_clustermanager_mvk_raft_status";
constexpr const char* kNode = "sentrel_clustermanager_mvk_node_info";
constexpr const char* kSlot = "sentrel_clustermanager_mvk_node_slot_lag_bytes";
constexpr const char* kReplay = "sentrel_clustermanager_mvk_node_replay_lag_bytes";
constexpr const char* kLead = "sentrel_clustermanager_mvk_write_lead_info";
constexpr const char* kVersion = "sentrel_clustermanager_mvk_omra_version_info";

TEST_F(MvkCollectorTest, OneScrapeOfEverySeries) {
  auto c = Build();
  EXPECT_THAT(testing::DescribedNames(*c),
              ElementsAre(kInfo, kCount, kRaft, kNode, kSlot, kReplay, kLead, kVersion));
  auto all = testing::CollectSamples(*c);
  std::vector<std::string> order;
  for (const auto& s : all) {
    // Neighbouring samples of one name collapse into one entry. A gauge whose samples were split
    // up would show twice and fail the comparison.
    if (order.empty() || order.back() != s.name) order.push_back(s.name);
  }
  EXPECT_THAT(order, ElementsAre(kInfo, kCount, kRaft, kNode, kSlot, kReplay, kLead, kVersion));

  auto info = Named(all, kInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].labels,
            (std::map<std::string, std::string>{{"omra_version", "6.1.0"},
                                                {"local_node", "n1"},
                                                {"sentrel_group", "g_data"},
                                                {"sentrel_project_id", "proj"},
                                                {"sentrel_clusterwrapper_name", "cl"},
                                                {"sentrel_resource_id", "cl"}}));
  // The witness counts as a node too: n1, n2 and w1.
  EXPECT_EQ(Named(all, kCount)[0].value, 3);

  // The top-level group's consensus, "ok" in any case counting as OK.
  auto raft = Named(all, kRaft);
  ASSERT_EQ(raft.size(), 1u);
  EXPECT_EQ(raft[0].labels.at("status"), "ok");
  EXPECT_EQ(raft[0].labels.at("message"), "raft is fine");
  EXPECT_EQ(raft[0].value, 1);

  // Collected into a map by node name, so the check does not hang on the order of the samples.
  std::map<std::string, std::string> kinds;
  for (const auto& n : Named(all, kNode)) {
    kinds[n.labels.at("node_name")] = n.labels.at("node_kind");
    EXPECT_EQ(n.labels.at("peer_state"), "ACTIVE");
    // Node series leave out the cluster's resource id, while the cluster and version gauges carry
    // it.
    EXPECT_EQ(n.labels.count("sentrel_resource_id"), 0u);
    EXPECT_EQ(n.labels.at("sentrel_group"), "g_data");
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"n1", "data"}, {"n2", "data"}, {"w1", "witness"}}));

  // The key is slot and peer joined by "/". "s3/" with 0 shows that a slot with NULL target and
  // lags is still reported, and the missing s2 that physical slots are filtered out.
  std::map<std::string, double> slots, replays;
  for (const auto& s : Named(all, kSlot))
    slots[s.labels.at("slot_name") + "/" + s.labels.at("peer_name")] = s.value;
  for (const auto& s : Named(all, kReplay))
    replays[s.labels.at("slot_name") + "/" + s.labels.at("peer_name")] = s.value;
  EXPECT_EQ(slots, (std::map<std::string, double>{{"s1/n2", 100}, {"s3/", 0}}));
  EXPECT_EQ(replays, (std::map<std::string, double>{{"s1/n2", 200}, {"s3/", 0}}));

  std::map<std::string, std::string> leads;
  for (const auto& l : Named(all, kLead)) {
    leads[l.labels.at("node_group_name")] = l.labels.at("write_lead_name");
  }
  EXPECT_EQ(leads, (std::map<std::string, std::string>{{"g_data", "n1"}, {"g_other", ""}}));

  auto version = Named(all, kVersion);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].labels.at("major"), "6");
  EXPECT_EQ(version[0].labels.at("sentrel_resource_id"), "cl");

  // The same collector scrapes again after the change. Exactly one raft series may remain: without
  // the Reset, the "ok" one would still stand beside the "ERROR" one.
  Exec(db_, "UPDATE omra.group_raft_fixture SET status = 'ERROR' WHERE node_group_name = 'top'");
  raft = Named(testing::CollectSamples(*c), kRaft);
  ASSERT_EQ(raft.size(), 1u);
  EXPECT_EQ(raft[0].value, 0);
}

TEST(VersionPartsTest, MissingPartsAreZero) {
  EXPECT_THAT(VersionParts("5.6.1"), ElementsAre("5", "6", "1"));
  EXPECT_THAT(VersionParts("5.6"), ElementsAre("5", "6", "0"));
  EXPECT_THAT(VersionParts("5"), ElementsAre("5", "0", "0"));
  EXPECT_THAT(VersionParts("5.6.1.9"), ElementsAre("5", "6", "1"));
}

// Writes the version straight into the catalog, so that shortened forms can be tried without
// installing them. One collector serves the three rounds, and the size check shows that the labels
// of the round before are gone.
TEST_F(MvkCollectorTest, VersionLabelsOfTheInstalledExtension) {
  auto c = Build();
  struct Case {
    const char* version;
    std::vector<std::string> parts;
  } cases[] = {{"5.6.1", {"5", "6", "1"}}, {"5.6", {"5", "6", "0"}}, {"5", {"5", "0", "0"}}};
  for (const auto& v : cases) {
    Exec(db_, fmt::format("UPDATE pg_extension SET extversion = '{}' WHERE extname = 'omra'",
                          v.version));
    auto got = Named(testing::CollectSamples(*c), kVersion);
    ASSERT_EQ(got.size(), 1u) << v.version;
    EXPECT_EQ(got[0].labels.at("version"), v.version);
    EXPECT_EQ((std::vector<std::string>{got[0].labels.at("major"), got[0].labels.at("minor"),
                                        got[0].labels.at("patch")}),
              v.parts);
  }
}

// Tries both sides of the limit. 50499 must give no series and 50500 both groups, g_other with its
// empty lead included. Neither may log a failure, since an old version is an expected state.
TEST_F(MvkCollectorTest, WriteLeadsFromVersion50500) {
  for (int num : {50499, 50500}) {
    Exec(db_, fmt::format("CREATE OR REPLACE FUNCTION omra.omra_version_num() RETURNS integer "
                          "LANGUAGE sql IMMUTABLE AS $$ SELECT {} $$",
                          num));
    testing::LogCapture logs;
    // The collector is built anew in each round, after the function was replaced.
    auto all = testing::CollectSamples(*Build());
    EXPECT_EQ(Named(all, kLead).size(), num < 50500 ? 0u : 2u) << num;
    EXPECT_EQ(logs.Count("failed to get write leads"), 0);
  }
}

TEST_F(MvkCollectorTest, MissingSlotViewIsNoError) {
  // Renaming makes the query fail with an undefined table, the one error that the slot step passes
  // over in silence.
  Exec(db_, "ALTER VIEW omra.node_slots RENAME TO node_slots_elsewhere");
  testing::LogCapture logs;
  auto all = testing::CollectSamples(*Build());
  EXPECT_THAT(Named(all, kSlot), IsEmpty());
  EXPECT_THAT(Named(all, kReplay), IsEmpty());
  EXPECT_EQ(logs.Count("failed to get slot metrics"), 0);
  EXPECT_EQ(Named(all, kNode).size(), 3u);
}

// The first scrape is needed to give the count a value to keep. The inserted row has a NULL peer
// state, which makes reading fail, so the second scrape must send 3 again, not 4, and no node
// series.
TEST_F(MvkCollectorTest, FailedNodeStepKeepsTheCountAndTheRest) {
  auto c = Build();
  EXPECT_EQ(Named(testing::CollectSamples(*c), kCount)[0].value, 3);
  Exec(db_, "INSERT INTO omra.node_summary VALUES ('n9', 'g_data', NULL, 'ACTIVE', 'data')");
  testing::LogCapture logs;
  auto all = testing::CollectSamples(*c);
  EXPECT_EQ(logs.Count("failed to get node summaries"), 1);
  EXPECT_THAT(Named(all, kNode), IsEmpty());
  EXPECT_EQ(Named(all, kCount)[0].value, 3);
  for (const char* other : {kInfo, kRaft, kVersion}) EXPECT_EQ(Named(all, other).size(), 1u);
  EXPECT_EQ(Named(all, kSlot).size(), 2u);
  EXPECT_EQ(Named(all, kLead).size(), 2u);
}

// The replaced function sleeps for 60 s against a limit of 1 s. Finishing in under 30 s shows that
// the statement was given up, and the margin leaves room for a slow machine. The node and write
// lead series show that the steps before and after it still work on the same pool.
TEST_F(MvkCollectorTest, BlockingStatementIsAbandonedAtItsBound) {
  auto c = Build(Options{.statement_timeout = 1s});
  Exec(db_,
       "CREATE OR REPLACE FUNCTION omra.monitor_group_raft(node_group_name name, OUT status text,"
       " OUT message text) RETURNS SETOF record LANGUAGE sql STABLE"
       " AS $$ SELECT 'ok'::text, pg_sleep(60)::text $$");
  testing::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto all = testing::CollectSamples(*c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(logs.Count("failed to get raft status"), 1);
  EXPECT_THAT(Named(all, kRaft), IsEmpty());
  EXPECT_EQ(Named(all, kNode).size(), 3u);
  EXPECT_EQ(Named(all, kLead).size(), 2u);
}

// Two threads scrape one collector 20 times each. If the lock did not cover the whole scrape, one
// thread could clear the gauges between the other's refill and its sending, and a count would come
// out wrong.
TEST_F(MvkCollectorTest, OverlappingScrapesEachReportOneSet) {
  auto c = Build();
  // Atomic because both threads add to it; it is compared once they are joined.
  std::atomic<int> bad = 0;
  auto scrape = [&] {
    for (int i = 0; i < 20; ++i) {
      auto all = testing::CollectSamples(*c);
      if (Named(all, kNode).size() != 3 || Named(all, kInfo).size() != 1 ||
          Named(all, kSlot).size() != 2 || Named(all, kLead).size() != 2) {
        ++bad;
      }
    }
  };
  std::thread a(scrape), b(scrape);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(MvkCollectorTest, ConstructionChecksAndDatabaseChoice) {
  // Gives "" when construction succeeds, which the plain Cluster() case below relies on. An
  // exception that is not an Error would leave the lambda and fail the test.
  auto error = [&](const config::ClusterConfig& cluster) -> std::string {
    try {
      NewCollector(Within(60s), "cl", "proj", cluster);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  config::ClusterConfig c = Cluster();
  c.nodes.clear();
  EXPECT_EQ(error(c), "MVK clusters must have exactly one defined local node, found 0");
  c = Cluster();
  c.nodes.push_back(c.nodes[0]);
  EXPECT_EQ(error(c), "MVK clusters must have exactly one defined local node, found 2");
  c = Cluster();
  c.nodes[0].dsn = "";
  EXPECT_EQ(error(c), "MVK node DSN is required");
  c.nodes[0].dsn = "host='unterminated";
  EXPECT_THAT(error(c), HasSubstr("failed to parse DSN: "));

  // The DSN's own database has no extension; `omra_database` chooses.
  EXPECT_THAT(error(Cluster("")), HasSubstr("failed to get local node name: "));
  c = Cluster();
  // No MVK section at all behaves like an empty database name: the DSN's database is used, and the
  // first query fails there.
  c.mvk_cluster.reset();
  EXPECT_THAT(error(c), HasSubstr("failed to get local node name: "));
  // The control case: the same DSN works once the database is named.
  EXPECT_EQ(error(Cluster()), "");

  // The local node is still named in local_node_summary, so the first query succeeds and only the
  // lookup of its group finds no row.
  Exec(db_, "DELETE FROM omra.node_summary WHERE node_name = 'n1'");
  EXPECT_EQ(error(Cluster()), "failed to discover local group name: no rows in result set");
}

TEST_F(MvkCollectorTest, LocalGroupStandsInForAMissingTopLevelGroup) {
  // With no group rows the query for the top-level group finds nothing. The message "wrong group"
  // belongs to g_data's raft row and so proves that the local group was asked.
  Exec(db_, "DELETE FROM omra.node_group_summary");
  testing::LogCapture logs;
  auto raft = Named(testing::CollectSamples(*Build()), kRaft);
  EXPECT_TRUE(logs.Has("failed to discover top-level group for raft status, using local group",
                       "fallback_group", "g_data"));
  ASSERT_EQ(raft.size(), 1u);
  EXPECT_EQ(raft[0].labels.at("message"), "wrong group");
}

}  // namespace
}  // namespace sentrel::metrics::onprem::clustermanager::mvk
