// The predicates and selections of the operator's internal status.
#include "carried/apis/mvk/internal_status_predicates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "apis/mvk/phases.h"
#include "config/domains.h"
#include "testing/log_capture.h"

namespace sentrel::apis::mvk {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The parameters are ordered for readable tables, with the group first; the designated
// initializers put them back in the order of the struct.
GroupRaftDetailsRow Row(const char* group, const char* node, int64_t id, const char* state) {
  return {.node_id = id, .node_group_name = group, .node_name = node, .state = state};
}

TEST(RaftDetailsTest, LeadersAndFollowers) {
  // Group "east" has two leaders and two followers with the same id, "west" has a follower with id
  // 0, and "south" has only a follower with a negative id. The cases below depend on this row
  // order.
  const GroupRaftDetails rows = {
      Row("east", "e3", 3, "RAFT_LEADER"),      Row("east", "e2a", 2, "RAFT_FOLLOWER"),
      Row("east", "e2b", 2, "RAFT_FOLLOWER"),   Row("east", "e9", 9, "RAFT_LEADER"),
      Row("west", "w1", 1, "RAFT_LEADER"),      Row("west", "w0", 0, "RAFT_FOLLOWER"),
      Row("south", "s-1", -1, "RAFT_FOLLOWER"),
  };
  EXPECT_EQ(GetRaftLeader(rows, "east"), "e3");  // the first of two
  EXPECT_EQ(GetRaftLeader(rows, "west"), "w1");
  // A group without rows yields an empty name, the same as a group without a leader.
  EXPECT_EQ(GetRaftLeader(rows, "north"), "");
  EXPECT_TRUE(IsRaftLeader(rows, "w1"));  // of any node group
  // The second leader of "east" counts here although GetRaftLeader reports e3: IsRaftLeader looks
  // at every row, not at the first leader of a group.
  EXPECT_TRUE(IsRaftLeader(rows, "e9"));
  EXPECT_FALSE(IsRaftLeader(rows, "e2a"));
  // Node names are compared with case, so "E3" is not "e3".
  EXPECT_FALSE(IsRaftLeader(rows, "E3"));

  struct Case {
    const char* group;
    const char* want;
  } cases[] = {
      {"east", "e2a"},  // leaders skipped, ties to the first
      {"west", ""},     // id 0 never chosen
      {"south", ""},    // nor below 0
      {"north", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(GetFollowerWithMaxNodeID(rows, c.group), c.want);
  }
  // Rows 4 and 5 are the two "west" rows, whole and in input order.
  EXPECT_EQ(FilterByGroupName(rows, "west"), (GroupRaftDetails{rows[4], rows[5]}));
  EXPECT_TRUE(FilterByGroupName(rows, "north").empty());
  // The group's only row is a follower, which shows that no leader is needed for it to count as
  // active.
  EXPECT_TRUE(IsSubGroupRaftActive(rows, "south"));
  EXPECT_FALSE(IsSubGroupRaftActive(rows, "north"));
}

// Each rejected text fails at a different step: no dot at all, a part with a foreign character, an
// empty part, a sign, a blank on either side, or a value one above the 64-bit maximum. The message
// tells whether the major or the minor part was refused and always quotes the text as given.
TEST(ExtensionStateTest, ParseMajorMinor) {
  struct Case {
    const char* version;
    uint64_t major, minor;
    const char* error;  // empty when it parses
  } cases[] = {
      {"5.3", 5, 3, ""},
      {"6.2.0", 6, 2, ""},
      {"18446744073709551615.0", UINT64_MAX, 0, ""},
      {"5", 0, 0, "invalid mvk extension version: 5"},
      {"", 0, 0, "invalid mvk extension version: "},
      {"5.x", 0, 0, "invalid mvk extension minor version: 5.x"},
      {"x.5", 0, 0, "invalid mvk extension major version: x.5"},
      {"5..3", 0, 0, "invalid mvk extension minor version: 5..3"},
      {"+5.3", 0, 0, "invalid mvk extension major version: +5.3"},
      {"-5.3", 0, 0, "invalid mvk extension major version: -5.3"},
      {" 5.3", 0, 0, "invalid mvk extension major version:  5.3"},
      {"5.3 ", 0, 0, "invalid mvk extension minor version: 5.3 "},
      {"5.3a.1", 0, 0, "invalid mvk extension minor version: 5.3a.1"},
      {"18446744073709551616.0", 0, 0,
       "invalid mvk extension major version: 18446744073709551616.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // An empty message marks a version that must parse; the other rows have to throw.
    if (*c.error == '\0') {
      EXPECT_EQ(ParsePGExtensionMajorMinor(c.version), (MajorMinor{c.major, c.minor}));
      continue;
    }
    try {
      ParsePGExtensionMajorMinor(c.version);
      // Reached only when no exception was thrown, which would otherwise let the row pass
      // unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const ExtensionVersionError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// The text "bad" appears twice on purpose. With the installation still needed it gives false,
// without it the parse runs and throws, which fixes the order of the two checks.
TEST(ExtensionStateTest, VersionMatch) {
  struct Case {
    const char* version;
    bool need_installation;
    bool want;
    bool throws;
  } cases[] = {
      {"5.3", false, true, false}, {"5.9.1", false, true, false}, {"6.0", false, false, false},
      {"", false, false, false},   {"5.3", true, false, false},   {"bad", true, false, false},
      {"bad", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    NodeExtensionStatus n{.need_omra_installation = c.need_installation,
                          .omra_extension_version = c.version};
    if (c.throws)
      EXPECT_THROW(IsOmraExtensionVersionMatch(n, 5), ExtensionVersionError);
    else
      EXPECT_EQ(IsOmraExtensionVersionMatch(n, 5), c.want);
  }
}

// The four nodes are, in order, another major version, an unparsable version, and two matches. The
// error on "b" must not stop the search, and the match on "c" must, so "d" leaves no log line.
TEST(ExtensionStateTest, ContainsMVK5ExtensionLogs) {
  sentrel::testing::LogCapture capture;
  MVKGroupInternalStatus s;
  s.nodes_extension_status = {
      {.name = "a", .omra_extension_version = "6.1"},
      {.name = "b", .omra_extension_version = "five.1"},
      {.name = "c", .omra_extension_version = "5.4"},
      {.name = "d", .omra_extension_version = "5.5"},
  };
  EXPECT_TRUE(ContainsMVK5Extension(s));
  EXPECT_EQ(capture.Count("error while parsing omra extension version"), 1);
  EXPECT_EQ(capture.Values("found mvk-5 extension, will trigger migration phase", "nodeName"),
            Names{"c"});
  for (const auto& e : capture.Entries()) {
    if (e.value("msg", "") == "error while parsing omra extension version")
      EXPECT_EQ(e.value("level", ""), "error");
    else
      EXPECT_EQ(e.value("level", ""), "info");
  }

  capture.Clear();
  // Leaves only "a" and "b", so no match remains and the search runs to the end of the list. The
  // capture was cleared first, or the earlier match line would still be counted.
  s.nodes_extension_status.erase(s.nodes_extension_status.begin() + 2,
                                 s.nodes_extension_status.end());
  EXPECT_FALSE(ContainsMVK5Extension(s));
  EXPECT_EQ(capture.Count("found mvk-5 extension, will trigger migration phase"), 0);
  EXPECT_FALSE(ContainsMVK5Extension(MVKGroupInternalStatus{}));
}

// Runs the whole-group predicates over the same node lists, so that their different answers for an
// empty list, for one flagged node and for a repeated name stand side by side.
TEST(ExtensionStateTest, InstallationBootstrapAndParting) {
  using N = NodeExtensionStatus;
  struct Case {
    const char* name;
    NodesExtensionsStatus nodes;
    // The expected results, in the order in which the loop below checks them; the last one asks
    // about node "a".
    bool installation_needed, all_parted, bootstrap_needed, errors, a_installed;
  } cases[] = {
      {"no nodes", {}, false, false, true, false, false},
      {"all joined and installed",
       {N{.name = "a"}, N{.name = "b"}},
       false,
       false,
       false,
       false,
       true},
      {"one to install, all to join",
       {N{.name = "a", .need_omra_installation = true, .need_join = true},
        N{.name = "b", .need_join = true}},
       true,
       false,
       true,
       false,
       false},
      {"all parted, one error",
       {N{.name = "a", .parted = true, .error = "boom"}, N{.name = "b", .parted = true}},
       false,
       true,
       false,
       true,
       true},
      {"same name twice, one installed",
       {N{.name = "a", .need_omra_installation = true}, N{.name = "a"}},
       true,
       false,
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MVKGroupInternalStatus s;
    s.nodes_extension_status = c.nodes;
    EXPECT_EQ(IsOMRAInstallationNeeded(s), c.installation_needed);
    EXPECT_EQ(IsAllNodeParted(s), c.all_parted);
    EXPECT_EQ(IsBootstrapNeeded(c.nodes), c.bootstrap_needed);
    EXPECT_EQ(ContainsErrors(c.nodes), c.errors);
    EXPECT_EQ(IsOMRAExtensionInstalled(s, "a"), c.a_installed);
    // No table row has a node "z", so an unknown name must give false whatever the other nodes
    // hold.
    EXPECT_FALSE(IsOMRAExtensionInstalled(s, "z"));
  }
}

// The connection string is derived from the name and read by no filter. It is there so that
// comparing whole nodes also shows that the fields outside the summary were copied.
NodeSummaryInternal Node(const char* name, const char* group, const char* state, const char* target,
                         const char* kind) {
  return {.summary = {.node_name = name,
                      .node_group_name = group,
                      .peer_state_name = state,
                      .peer_target_state_name = target,
                      .node_kind_name = kind},
          .connection_string = std::string("host=") + name};
}

// Reduces a list to its names, keeping order and duplicates, so that failures print short texts
// and the order of a selection is checked too.
Names NamesOf(const NodeSummaryInternalList& nodes) {
  Names out;
  for (const auto& n : nodes) out.push_back(n.summary.node_name);
  return out;
}

TEST(NodesTest, Filters) {
  // The nodes pair current and target states so that the filters overlap and differ. "leaving" is
  // still ACTIVE but bound for PARTED, "cleanup" is in PART_CLEANUP, and "odd" has state PARTED
  // with target ACTIVE. The capital in "Data" keeps "odd" out of the data selection.
  const NodeSummaryInternalList nodes = {
      Node("active", "east", "ACTIVE", "ACTIVE", "data"),
      Node("leaving", "east", "ACTIVE", "PARTED", "data"),
      Node("cleanup", "west", "PART_CLEANUP", "PARTED", "data"),
      Node("parted", "west", "PARTED", "PARTED", "witness"),
      Node("joining", "east", "JOINING", "ACTIVE", "witness"),
      Node("odd", "east", "PARTED", "ACTIVE", "Data"),
  };
  struct Case {
    const char* name;
    NodeSummaryInternalList got;
    Names want;
  } cases[] = {
      {"active", FilterActive(nodes), {"active"}},
      {"not parted", FilterNotParted(nodes), {"active", "joining"}},
      {"reaching parted", FilterReachingPartedState(nodes), {"leaving", "cleanup"}},
      {"parted", FilterParted(nodes), {"cleanup", "parted", "odd"}},
      {"witness", FilterWitness(nodes), {"parted", "joining"}},
      {"data", FilterData(nodes), {"active", "leaving", "cleanup"}},
      {"by group", FilterByMVKGroup(nodes, "west"), {"cleanup", "parted"}},
      {"excluding group", ExcludeMVKGroup(nodes, "west"), {"active", "leaving", "joining", "odd"}},
      {"no predicates", WithFilters(nodes, {}), NamesOf(nodes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NamesOf(c.got), c.want);
  }
  // The filtered nodes are whole copies.
  EXPECT_EQ(FilterActive(nodes).front(), nodes.front());

  // Predicates run in order, and stop at the first that rejects.
  std::vector<std::string> calls;
  // The first predicate sees all six nodes, the second only the three that the first accepted:
  // "active", "leaving" and "cleanup". That makes nine calls, and "cleanup" is then dropped for
  // its group.
  auto data_first = WithFilters(nodes, {
                                           [&](NodeSummaryInternal n) {
                                             calls.push_back("data:" + n.summary.node_name);
                                             return n.summary.node_kind_name == "data";
                                           },
                                           [&](NodeSummaryInternal n) {
                                             calls.push_back("east:" + n.summary.node_name);
                                             // The renaming must not reach the result, whose names
                                             // are checked below.
                                             n.summary.node_name = "changed";  // a copy
                                             return n.summary.node_group_name == "east";
                                           },
                                       });
  EXPECT_EQ(NamesOf(data_first), (Names{"active", "leaving"}));
  EXPECT_EQ(calls,
            (Names{"data:active", "east:active", "data:leaving", "east:leaving", "data:cleanup",
                   "east:cleanup", "data:parted", "data:joining", "data:odd"}));

  // Compares addresses, not values: the result has to be the list's own element rather than a
  // copy.
  EXPECT_EQ(TryGetFirst(nodes), &nodes.front());
  EXPECT_EQ(TryGetFirst({}), nullptr);
}

// Checks that Contains wants every requested name, and that ContainsPartedNode accepts either the
// annotation or the name of a parted node.
TEST(NodesTest, ContainsAndPartedClusters) {
  const NodeSummaryInternalList nodes = {Node("east-1", "east", "ACTIVE", "ACTIVE", "data"),
                                         Node("east-2", "east", "PARTED", "PARTED", "data")};
  EXPECT_TRUE(Contains(nodes, {}));
  EXPECT_TRUE(Contains({}, {}));
  EXPECT_TRUE(Contains(nodes, {"east-2", "east-1"}));
  EXPECT_FALSE(Contains(nodes, {"east-1", "east-3"}));
  EXPECT_FALSE(Contains({}, {"east-1"}));

  // Spelled out again because the helper that builds this key is local to the implementation file;
  // the two have to agree.
  const std::string annotation = std::string(config::kDistributedOperatorLabelDomain) + "/part";
  // Passing null for `part` leaves the annotation out altogether, which differs from setting it to
  // some other value.
  auto cluster = [&](const char* name, const char* part) {
    postgres::Cluster c;
    c.metadata.name = name;
    if (part != nullptr) c.metadata.annotations[annotation] = part;
    return c;
  };
  struct Case {
    const char* name;
    NodeSummaryInternalList nodes;
    std::vector<postgres::Cluster> clusters;
    bool want;
  } cases[] = {
      {"no clusters", nodes, {}, false},
      {"annotated parted, no parted node", {}, {cluster("x", "parted")}, true},
      {"annotation case differs", {}, {cluster("x", "Parted")}, false},
      {"annotation with a blank", {}, {cluster("x", "parted ")}, false},
      {"other domain",
       {},
       {[] {
         postgres::Cluster c;
         // The bare key lacks the domain prefix, so its value does not count. With no nodes in
         // this case, the annotation is the only thing that could have matched.
         c.metadata.annotations["part"] = "parted";
         return c;
       }()},
       false},
      {"named after a parted node",
       nodes,
       {cluster("east-1", nullptr), cluster("east-2", nullptr)},
       true},
      {"named after an active node", nodes, {cluster("east-1", nullptr)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainsPartedNode(c.nodes, c.clusters), c.want);
  }
}

}  // namespace
}  // namespace sentrel::apis::mvk
