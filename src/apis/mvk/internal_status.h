// The distributed operator's in-memory view of an MVK group: node summaries
// with their connection strings, raft details, the replication extension's
// state on each node, unapplied SQL mutations and certificates no longer in
// use. It is no part of the group's JSON: a decoded group has an empty one,
// and only a copy of the group carries it over. The agent fills none of it;
// the predicates and selections below are the group's API as the operator
// uses it.
//
// All comparisons are exact, case-sensitive texts. Selections return new
// lists of copies, in the input order.
//
// Deep copies: every record is a plain value, so copying is the deep copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/core/secret.h"
#include "apis/mvk/certificate.h"
#include "apis/mvk/group_settings.h"
#include "apis/mvk/group_status.h"
#include "apis/postgres/cluster.h"
#include "base/duration.h"
#include "base/error.h"

namespace sentrel::apis::mvk {

inline constexpr std::string_view kRaftLeaderState = "RAFT_LEADER";

// A node summary row with how to connect to the node.
struct NodeSummaryInternal {
  NodeSummary summary;
  std::string connection_string;

  bool operator==(const NodeSummaryInternal&) const = default;
};
using NodeSummaryInternalList = std::vector<NodeSummaryInternal>;

// One row of the replication extension's raft details.
struct GroupRaftDetailsRow {
  int64_t instance_id = 0;
  int64_t node_id = 0;
  std::string node_group_name;
  std::string node_name;
  std::string state;
  std::string leader_type;
  int64_t leader_id = 0;
  std::string leader_name;
  int64_t current_term = 0;
  int64_t commit_index = 0;
  int64_t nodes = 0;
  int64_t voting_nodes = 0;
  int64_t protocol_version = 0;

  bool operator==(const GroupRaftDetailsRow&) const = default;
  using S = GroupRaftDetailsRow;
  static constexpr auto kFields = json::Fields{
      json::Field{"instance_id", &S::instance_id},
      json::Field{"node_id", &S::node_id},
      json::Field{"node_group_name", &S::node_group_name},
      json::Field{"node_name", &S::node_name},
      json::Field{"state", &S::state},
      json::Field{"leader_type", &S::leader_type},
      json::Field{"leader_id", &S::leader_id},
      json::Field{"leader_name", &S::leader_name},
      json::Field{"current_term", &S::current_term},
      json::Field{"commit_index", &S::commit_index},
      json::Field{"nodes", &S::nodes},
      json::Field{"voting_nodes", &S::voting_nodes},
      json::Field{"protocol_version", &S::protocol_version},
  };
};
// Its order decides the first-match rules.
using GroupRaftDetails = std::vector<GroupRaftDetailsRow>;

struct NodeExtensionStatus {
  std::string name;
  bool need_omra_installation = false;
  bool need_join = false;
  bool parted = false;
  // The last error on the node, empty when none.
  std::string error;
  // "major.minor", possibly with more parts.
  std::string omra_extension_version;

  bool operator==(const NodeExtensionStatus&) const = default;
};
using NodesExtensionsStatus = std::vector<NodeExtensionStatus>;

struct MVKSemanticVersion {
  std::string version_num;
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;

  bool operator==(const MVKSemanticVersion&) const = default;
};

struct ConnectivityInternalStatus {
  std::vector<certmanager::Certificate> unused_certificates;
  std::vector<core::Secret> unused_certificate_secrets;

  bool operator==(const ConnectivityInternalStatus&) const = default;
};

struct MVKGroupInternalStatus {
  NodeSummaryInternalList nodes;
  ConnectivityInternalStatus connectivity;
  bool needs_write_lead_transfer = false;
  std::vector<SQLMutation> unapplied_mutations_type_always;
  std::vector<SQLMutation> unapplied_mutations_type_bootstrap;
  std::vector<SQLMutation> unapplied_mutations_type_write_leader;
  GroupRaftDetails group_raft_details;
  NodesExtensionsStatus nodes_extension_status;
  std::map<std::string, std::string> node_maintenance_connections;
  // Absent until the operator has read it.
  std::optional<MVKSemanticVersion> mvk_version;
  // Set from the describer of the current phase.
  Duration wait_phase_duration{0};

  bool operator==(const MVKGroupInternalStatus&) const = default;
};

// ---- raft details -------------------------------------------------------------

// Some row, of any node group, is the leader row of `node_name`.
bool IsRaftLeader(const GroupRaftDetails& rows, std::string_view node_name);
GroupRaftDetails FilterByGroupName(const GroupRaftDetails& rows, std::string_view group);
// The node of the first leader row of `group`; empty when none.
std::string GetRaftLeader(const GroupRaftDetails& rows, std::string_view group);
// Some row, whatever its state, belongs to `group`.
bool IsSubGroupRaftActive(const GroupRaftDetails& rows, std::string_view group);
// The non-leader row of `group` with the largest node id above 0 (the first
// of equal ones); empty when none.
std::string GetFollowerWithMaxNodeID(const GroupRaftDetails& rows, std::string_view group);

// ---- extension state ----------------------------------------------------------

// A version text that is not "major.minor[.more]" in unsigned decimals.
class ExtensionVersionError : public Error {
 public:
  using Error::Error;
};

struct MajorMinor {
  uint64_t major = 0;
  uint64_t minor = 0;
  bool operator==(const MajorMinor&) const = default;
};

// Parses the first two dot-separated parts, each wholly digits (no sign, no
// blanks, within 64 bits); throws ExtensionVersionError naming the version.
MajorMinor ParsePGExtensionMajorMinor(std::string_view version);

// False for an empty version or a node that still needs the extension
// installed; otherwise whether the installed major is `major`. Throws
// ExtensionVersionError for a version that does not parse.
bool IsOmraExtensionVersionMatch(const NodeExtensionStatus& node, uint64_t major);

// Whether some node runs major version 5 of the extension; logs the first
// match and every version that does not parse through the process logger.
bool ContainsMVK5Extension(const MVKGroupInternalStatus& status);

bool IsOMRAInstallationNeeded(const MVKGroupInternalStatus& status);
// False without nodes; otherwise whether every node is parted.
bool IsAllNodeParted(const MVKGroupInternalStatus& status);
// Some node named `node_name` has the extension installed.
bool IsOMRAExtensionInstalled(const MVKGroupInternalStatus& status, std::string_view node_name);
// Every node must still join (true without nodes).
bool IsBootstrapNeeded(const NodesExtensionsStatus& nodes);
bool ContainsErrors(const NodesExtensionsStatus& nodes);

// ---- nodes ----------------------------------------------------------------------

// "PARTED" or "PART_CLEANUP".
bool IsPeerStateParted(const NodeSummaryInternal& node);

// Receives a copy of the node.
using NodePredicate = std::function<bool(NodeSummaryInternal)>;

// The nodes every predicate keeps, tried in order until one rejects.
NodeSummaryInternalList WithFilters(const NodeSummaryInternalList& nodes,
                                    const std::vector<NodePredicate>& predicates);
NodeSummaryInternalList FilterActive(const NodeSummaryInternalList& nodes);
NodeSummaryInternalList FilterNotParted(const NodeSummaryInternalList& nodes);
NodeSummaryInternalList FilterReachingPartedState(const NodeSummaryInternalList& nodes);
NodeSummaryInternalList FilterParted(const NodeSummaryInternalList& nodes);
NodeSummaryInternalList FilterWitness(const NodeSummaryInternalList& nodes);
NodeSummaryInternalList FilterData(const NodeSummaryInternalList& nodes);
NodeSummaryInternalList FilterByMVKGroup(const NodeSummaryInternalList& nodes,
                                         std::string_view group);
NodeSummaryInternalList ExcludeMVKGroup(const NodeSummaryInternalList& nodes,
                                        std::string_view group);

// The first node itself, or null for an empty list.
const NodeSummaryInternal* TryGetFirst(const NodeSummaryInternalList& nodes);
// Every name is some node's name (true for no names).
bool Contains(const NodeSummaryInternalList& nodes, const std::vector<std::string>& names);
// Some cluster is annotated parted by the distributed operator, or is named
// after a parted node.
bool ContainsPartedNode(const NodeSummaryInternalList& nodes,
                        const std::vector<postgres::Cluster>& clusters);

}  // namespace sentrel::apis::mvk
