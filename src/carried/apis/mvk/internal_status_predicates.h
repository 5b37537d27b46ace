// The distributed operator's predicates and selections over its in-memory
// view of an MVK group (the records are in
// apis/mvk/internal_status_records.h): the group's API as the operator uses
// it.
//
// All comparisons are exact, case-sensitive texts. Selections return new
// lists of copies, in the input order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/mvk/internal_status_records.h"
#include "apis/postgres/cluster.h"
#include "base/error.h"

namespace sentrel::apis::mvk {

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
