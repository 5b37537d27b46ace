// The distributed-cluster source on a three-node stand-in: one cluster of
// our own whose three databases play the nodes, each with plain tables and a
// set-returning function in schema `omra` in place of the extension's views,
// and an `omra` row that the superuser puts into `pg_extension`.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "db/connect.h"
#include "inventory/onprem/mvk_source.h"
#include "inventory/onprem/provider.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::inventory::onprem {

namespace pb = ::sentrel_ingest::v1;
namespace {

using testing::Within;

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The schema must come first, since the catalog row refers to it through regnamespace. The new oid
// is the highest existing one plus 1000, computed as int8 because oid has no addition, so it
// cannot collide with an extension already there. monitor_group_raft returns no row for a group
// absent from omra.raft.
constexpr char kOmraSchema[] = R"sql(
CREATE SCHEMA omra;
CREATE TABLE omra.local_node_summary (node_name text);
CREATE TABLE omra.node_summary (node_name text, peer_state_name text,
  peer_target_state_name text, node_group_name text, node_kind_name text,
  interface_connstr text);
CREATE TABLE omra.node_group_summary (node_group_name text, parent_group_name text);
CREATE TABLE omra.node_group_routing_summary (node_group_name text, write_lead text);
CREATE TABLE omra.group_raft_details (node_group_name text, node_name text, state text);
CREATE TABLE omra.raft (node_group_name text, status text, message text);
CREATE FUNCTION omra.monitor_group_raft(g text) RETURNS TABLE (status text, message text)
  LANGUAGE sql AS $$ SELECT status, message FROM omra.raft WHERE node_group_name = g $$;
INSERT INTO pg_catalog.pg_extension (oid, extname, extowner, extnamespace, extrelocatable,
  extversion)
  SELECT (SELECT max(oid)::int8 + 1000 FROM pg_catalog.pg_extension)::oid, 'omra', 10,
         'omra'::regnamespace, false, '5.1.0';
)sql";

// The topology every node shows, written into each node's database.
struct Topology {
  std::string nodes;    // rows of omra.node_summary
  std::string groups;   // rows of omra.node_group_summary
  std::string routing;  // rows of omra.node_group_routing_summary
  std::string raft;     // rows of omra.group_raft_details
};

// Used both as database names and as node names; their alphabetical order matters for the fallback
// rule.
const char* const kNodes[] = {"node-a", "node-b", "node-c"};

// One server is shared by all tests of the suite, and the tables are rewritten by Apply at the
// start of each scenario, so no test depends on rows left by another.
class MVKFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new testing::PostgresCluster();
    auto admin = db::Connect(Within(30s), Dsn("postgres"), "");
    // The quotes are needed because of the hyphen in the names.
    for (const char* n : kNodes) admin->Exec(Within(30s), fmt::format("CREATE DATABASE \"{}\"", n));
    // Gets no `omra` schema and no extension row, so the installation check finds nothing there.
    admin->Exec(Within(30s), "CREATE DATABASE plain");
    admin->Close();
    for (const char* n : kNodes) {
      auto node = db::Connect(Within(30s), Dsn(n), "");
      node->Exec(Within(30s), kOmraSchema);
      node->Close();
    }
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  static std::string Dsn(const std::string& database) {
    return fmt::format("host={} port={} user=postgres dbname={}", pg_->socket_dir(), pg_->port(),
                       database);
  }

  // Writes `t` into every node; `local` overrides a node's own name.
  void Apply(const Topology& t, std::map<std::string, std::string> local = {}) {
    for (const char* n : kNodes) {
      auto node = db::Connect(Within(30s), Dsn(n), "");
      std::string own = local.count(n) ? local[n] : n;
      // omra.raft is emptied here and not filled by any topology, so the raft status query finds
      // no row in these tests.
      node->Exec(Within(30s),
                 "TRUNCATE omra.local_node_summary, omra.node_summary, omra.node_group_summary, "
                 "omra.node_group_routing_summary, omra.group_raft_details, omra.raft");
      // The name a node believes to have may differ from its database name, for example "NODE-C"
      // in database "node-c".
      node->Exec(Within(30s), "INSERT INTO omra.local_node_summary VALUES ($1)", {own});
      // An empty text means the table stays empty, which is how a case states "no leads" or "no
      // raft roles".
      for (const std::string* rows : {&t.nodes, &t.groups, &t.routing, &t.raft}) {
        if (!rows->empty()) node->Exec(Within(30s), *rows);
      }
      // Closing matters beyond tidiness: a later test copies "node-b" as a template, which
      // PostgreSQL refuses while another session is connected to it.
      node->Close();
    }
  }

  // Leaves mvk_cluster unset, so the global cluster name can come only from the node's tables.
  static config::ClusterConfig Cluster(const std::string& node, const std::string& dsn) {
    config::ClusterConfig c;
    c.resource_id = "mvk-1";
    c.name = "orders";
    c.manager = "mvk";
    c.tags = {"team=db"};
    config::DBConfig n;
    n.resource_id = node;
    n.dsn = dsn;
    c.nodes = {n};
    return c;
  }

  // The nodes that report under the current topology.
  std::vector<std::string> Reporters() {
    std::vector<std::string> out;
    for (const char* n : kNodes) {
      // Declared before the source, which keeps a pointer to it.
      auto cluster = Cluster(n, Dsn(n));
      MVKClusterSource s(&cluster);
      s.Init(Within(30s));
      try {
        s.Data(Within(30s));
        out.push_back(n);
      } catch (const NotClusterLeaderError&) {
      }
    }
    return out;
  }

  static testing::PostgresCluster* pg_;
};
testing::PostgresCluster* MVKFixture::pg_ = nullptr;

// node-b has no kind on purpose: it must still count as a data node. g1 holds two nodes and g2
// one, so cluster and group counts differ.
constexpr char kThreeActive[] =
    "INSERT INTO omra.node_summary VALUES "
    "('node-a', 'ACTIVE', 'ACTIVE', 'g1', 'data', 'host=a'), "
    "('node-b', 'ACTIVE', 'ACTIVE', 'g1', NULL, 'host=b'), "
    "('node-c', 'ACTIVE', 'ACTIVE', 'g2', 'data', 'host=c')";
constexpr char kGlobalGroup[] =
    "INSERT INTO omra.node_group_summary VALUES ('top', NULL), ('g1', 'top'), ('g2', 'top')";
// Both groups have a parent, so the query for the root finds no row and the two global checks are
// skipped.
constexpr char kNoGlobalGroup[] =
    "INSERT INTO omra.node_group_summary VALUES ('g1', 'elsewhere'), ('g2', 'elsewhere')";

// Each case asks all three nodes and expects one reporter, and the captured log entry proves that
// the intended rule decided and not a later one with the same winner.
TEST_F(MVKFixture, ExactlyOneNodeReportsUnderEachRule) {
  struct Case {
    std::string name;
    Topology topology;
    std::map<std::string, std::string> local;
    std::vector<std::string> want;
    std::string rule;  // the log entry of the decision
  };
  // Gives both groups a lead, so the nodes that lose the raft checks are stopped by the local
  // write lead instead of reaching the alphabetical fallback.
  constexpr char kLeadC[] =
      "INSERT INTO omra.node_group_routing_summary VALUES ('g1', 'node-c'), ('g2', 'node-c')";
  // In the first case node-a holds the state in lower case; if that counted, two nodes would
  // report. In the last case node-a is a witness and node-b is not ACTIVE, so node-c is first. It
  // calls itself "NODE-C", which finds no group in the exact SQL lookup, so its local raft check
  // is skipped, and the match comes from the comparison without case.
  const std::vector<Case> cases = {
      {"global raft leader (the state compared exactly)",
       {kThreeActive, kGlobalGroup, kLeadC,
        "INSERT INTO omra.group_raft_details VALUES ('top', 'node-c', 'RAFT_LEADER'), "
        "('top', 'node-a', 'raft_leader')"},
       {},
       {"node-c"},
       "designated reporter: global raft leader"},
      {"global write lead, names without case",
       {kThreeActive, kGlobalGroup,
        "INSERT INTO omra.node_group_routing_summary VALUES ('top', 'NODE-B')", ""},
       {},
       {"node-b"},
       "designated reporter: global write leader"},
      {"local raft leader",
       {kThreeActive, kNoGlobalGroup, kLeadC,
        "INSERT INTO omra.group_raft_details VALUES ('g2', 'node-c', 'RAFT_LEADER')"},
       {},
       {"node-c"},
       "designated reporter: local raft leader"},
      {"local write lead names this node or another",
       {kThreeActive, kNoGlobalGroup,
        "INSERT INTO omra.node_group_routing_summary VALUES ('g1', 'node-b'), ('g2', 'node-b')",
        ""},
       {},
       {"node-b"},
       "designated reporter: local write leader"},
      {"first available node without witness and non-ACTIVE nodes",
       {"INSERT INTO omra.node_summary VALUES "
        "('node-a', 'ACTIVE', 'ACTIVE', 'g1', 'witness', ''), "
        "('node-b', 'CATCHUP', 'ACTIVE', 'g1', 'data', ''), "
        "('node-c', 'ACTIVE', 'ACTIVE', 'g1', NULL, '')",
        kNoGlobalGroup, "", ""},
       {{"node-c", "NODE-C"}},
       {"node-c"},
       "designated reporter: first available node (alphabetical fallback)"},
  };
  testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Apply(c.topology, c.local);
    // Cleared for each case, so the count below covers just the three polls that follow.
    logs.Clear();
    EXPECT_EQ(Reporters(), c.want);
    // Exactly one entry: the winner logged the rule, and no other node claimed the same.
    EXPECT_EQ(logs.Count(c.rule), 1);
  }
}

// node-a wins through the global write lead. The cluster tags count all three nodes while those of
// g1 count its two, and the version facts of node-a's server must appear on the nodes of both
// groups.
TEST_F(MVKFixture, TheReporterSendsTagsAndGroupsWithTheLocalVersionFacts) {
  testing::LogCapture logs;
  Apply({kThreeActive, kGlobalGroup,
         "INSERT INTO omra.node_group_routing_summary VALUES ('top', 'node-a')", ""});
  auto cluster = Cluster("node-a", Dsn("node-a"));
  MVKClusterSource s(&cluster);
  s.Init(Within(30s));
  auto m = s.Data(Within(30s)).on_prem_mvk_cluster_metadata();
  EXPECT_EQ(m.cluster_id(), "mvk-1");
  EXPECT_EQ(m.cluster_name(), "orders");
  EXPECT_THAT(m.tags(), ElementsAre("team=db", "mvk_cluster", "omra_version=5.1.0",
                                    "mvk_cluster_name=top", "active_nodes=3", "total_nodes=3"));
  ASSERT_EQ(m.groups_size(), 2);
  // Indexed by name so that the checks do not depend on the order of the groups in the message.
  std::map<std::string, pb::Metadata::OnPremMVKGroupMetadata> groups;
  for (const auto& g : m.groups()) groups[g.group_name()] = g;
  // The nodes of a group keep the name order of the query, so they can be checked by position.
  ASSERT_EQ(groups["g1"].nodes_size(), 2);
  EXPECT_EQ(groups["g1"].nodes(0).node_id(), "node-a");
  EXPECT_EQ(groups["g1"].nodes(1).node_id(), "node-b");
  EXPECT_THAT(groups["g1"].tags(),
              ElementsAre("team=db", "mvk_cluster", "omra_version=5.1.0", "mvk_cluster_name=top",
                          "active_nodes=2", "total_nodes=2"));
  for (const auto& g : m.groups()) {
    for (const auto& n : g.nodes()) {
      EXPECT_EQ(n.postgres().pg_flavor(), "postgres");
      EXPECT_THAT(n.postgres().pg_semver(), ::testing::StartsWith("15"));
      EXPECT_THAT(n.postgres().pg_version(), ::testing::StartsWith("PostgreSQL 15"));
    }
  }
  // No raft status row: only a warning.
  EXPECT_EQ(logs.Count("failed to get raft status, continuing without it"), 1);
  EXPECT_EQ(logs.Count("initialized MVK cluster data source"), 1);
}

TEST_F(MVKFixture, ANodeDownAtStartOrWithoutOmraFailsOnlyItsPolls) {
  Apply({kThreeActive, kGlobalGroup,
         "INSERT INTO omra.node_group_routing_summary VALUES ('top', 'node-b')", ""});
  // Without the extension.
  auto plain = Cluster("node-b", Dsn("plain"));
  MVKClusterSource without(&plain);
  // Passes although the extension is missing, because Init looks only at the configuration; the
  // failure belongs to Data.
  without.Init(Within(30s));
  EXPECT_THAT([&] { without.Data(Within(30s)); },
              ::testing::ThrowsMessage<Error>("OMRA extension is not installed on this node"));

  // A node whose database is not there yet (as good as stopped) lets the
  // provider start, and it reports once the node answers.
  config::AgentConfiguration cfg;
  // With the host source off, the first item on the channel can be checked as the cluster's.
  cfg.provider.onprem.host.skip_data_source = true;
  // Short, so that the retry after the database appears comes well within the 30 seconds the
  // receive below waits.
  cfg.provider.onprem.poll_interval = 200ms;
  // The database does not exist yet, so polls before its creation fail when they connect, and the
  // source has to recover by itself.
  cfg.provider.onprem.clusters = {Cluster("node-b", Dsn("node_late"))};
  cfg.provider.onprem.clusters[0].nodes[0].skip_data_source = true;
  cfg.provider.onprem.clusters[0].mvk_cluster = config::MVKCluster{"", ""};
  Provider provider("p1", cfg);
  CancelableContext root = WithCancel(Context::Background());
  auto channel = provider.Start(root);
  auto admin = db::Connect(Within(30s), Dsn("postgres"), "");
  // The copy brings the tables, their rows and the extension's catalog row along. It therefore
  // calls itself node-b, which the copied routing rows name as global write lead, so it wins the
  // election at once.
  admin->Exec(Within(30s), "CREATE DATABASE node_late TEMPLATE \"node-b\"");
  admin->Close();
  auto item = channel->Receive(Within(30s));
  ASSERT_TRUE(item);
  const auto& scoped = std::any_cast<const ProjectScopedIngestion&>(*item);
  EXPECT_EQ(scoped.ingestion->type(), kMVKClusterType);
  EXPECT_EQ(scoped.ingestion->id(), "mvk-1");
  root.Cancel();
  provider.Shutdown();
}

class GroupRecordingStats : public stats::StatsCollectorRunner {
 public:
  // Does nothing, as the test looks only at the target the factory was given.
  void Run(const Context&) override {}
};

// An "mvk" node's statistics collector carries the group read from the node.
TEST_F(MVKFixture, TheStatsCollectorOfAnMVKNodeGetsItsGroup) {
  Apply({kThreeActive, kGlobalGroup, "", ""});
  auto pool = db::Connect(Within(30s), Dsn("node-c"), "");
  // node-c is in g2 while the configured node below is in g1, so a group that was fixed or taken
  // from the wrong node would be noticed.
  EXPECT_EQ(DiscoverOMRAGroupName(Within(30s), *pool), "g2");
  pool->Close();

  config::AgentConfiguration cfg;
  cfg.provider.onprem.runner.enabled = true;
  cfg.provider.onprem.runner.dispatcher_server = "127.0.0.1:1";  // never reached here
  cfg.provider.onprem.clusters = {Cluster("node-b", Dsn("node-b"))};
  // Filled by the factory through a reference, so it has to be declared before the provider and
  // outlive it.
  std::vector<StatsTarget> targets;
  auto factory = [&](const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
                     const StatsTarget& t) -> std::unique_ptr<stats::StatsCollectorRunner> {
    targets.push_back(t);
    return std::make_unique<GroupRecordingStats>();
  };
  CancelableContext root = WithCancel(Context::Background());
  Provider provider("p1", cfg, {WithStatsCollectorFactory(factory)});
  provider.Stream(root, cfg);
  // Read right after Stream returns, so the collector must have been created by then, and only
  // once for the single configured node.
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].cluster_id, "mvk-1");
  EXPECT_EQ(targets[0].cluster_type, sentr::model::SELF_HOSTED_ON_PREM_MVK);
  // The group node-b has in omra.node_summary; nothing in the configuration names it.
  EXPECT_EQ(targets[0].group_id, std::optional<std::string>("g1"));
  root.Cancel();
  provider.Shutdown();
}

}  // namespace
}  // namespace sentrel::inventory::onprem
