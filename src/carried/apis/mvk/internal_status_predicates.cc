/*
 * Answers questions and makes selections over three lists handed in by the caller: raft rows,
 * per-node extension states and node summaries. The functions keep nothing between calls and leave
 * their input unchanged. The named node filters pass one predicate through Keep to WithFilters,
 * which does the copying, and ContainsPartedNode builds on FilterParted. For extension versions,
 * ContainsMVK5Extension calls IsOmraExtensionVersionMatch, which calls ParsePGExtensionMajorMinor;
 * a parse error thrown there is caught and logged in ContainsMVK5Extension, while direct callers
 * of the other two must handle it themselves.
 */
#include "carried/apis/mvk/internal_status_predicates.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "config/domains.h"
#include "log/log.h"

namespace sentrel::apis::mvk {
namespace {

constexpr uint64_t kMVK5Major = 5;

// Wholly an unsigned decimal within 64 bits.
bool ParseUnsigned(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Both tests are needed: the error code catches a missing digit and overflow, the pointer
  // catches trailing text. For "3a" from_chars succeeds and stores 3 but stops at the "a", so
  // `out` may be written even when the result is false.
  return ec == std::errc() && ptr == end;
}

// The annotation key that ContainsPartedNode looks up on a cluster; the domain comes from
// configuration, so the key is built at run time.
std::string PartedAnnotation() {
  return std::string(config::kDistributedOperatorLabelDomain) + "/part";
}

}  // namespace

// ---- raft details -------------------------------------------------------------

bool IsRaftLeader(const GroupRaftDetails& rows, std::string_view node_name) {
  return std::any_of(rows.begin(), rows.end(), [&](const GroupRaftDetailsRow& r) {
    return r.state == kRaftLeaderState && r.node_name == node_name;
  });
}

GroupRaftDetails FilterByGroupName(const GroupRaftDetails& rows, std::string_view group) {
  GroupRaftDetails out;
  for (const auto& r : rows)
    if (r.node_group_name == group) out.push_back(r);
  return out;
}

std::string GetRaftLeader(const GroupRaftDetails& rows, std::string_view group) {
  for (const auto& r : rows)
    if (r.node_group_name == group && r.state == kRaftLeaderState) return r.node_name;
  return "";
}

bool IsSubGroupRaftActive(const GroupRaftDetails& rows, std::string_view group) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const GroupRaftDetailsRow& r) { return r.node_group_name == group; });
}

// Leader rows are skipped before ids are compared, so a leader with id 9 does not hide a follower
// with id 2. The strict comparison keeps the first of equal ids; with >= the last one would win.
std::string GetFollowerWithMaxNodeID(const GroupRaftDetails& rows, std::string_view group) {
  int64_t best_id = 0;
  std::string best;
  for (const auto& r : rows) {
    if (r.node_group_name != group || r.state == kRaftLeaderState) continue;
    if (r.node_id > best_id) {
      best_id = r.node_id;
      best = r.node_name;
    }
  }
  return best;
}

// ---- extension state ----------------------------------------------------------

MajorMinor ParsePGExtensionMajorMinor(std::string_view version) {
  const size_t first = version.find('.');
  if (first == std::string_view::npos)
    throw ExtensionVersionError(fmt::format("invalid mvk extension version: {}", version));
  std::string_view minor_text = version.substr(first + 1);
  // Without a second dot find returns npos and the whole rest is kept. "6.2.0" gives "2", while
  // "5..3" gives an empty text, which ParseUnsigned rejects. Whatever follows the second dot is
  // not checked, so "5.3.x" parses as 5 and 3.
  minor_text = minor_text.substr(0, minor_text.find('.'));
  MajorMinor out;
  if (!ParseUnsigned(version.substr(0, first), out.major))
    throw ExtensionVersionError(fmt::format("invalid mvk extension major version: {}", version));
  if (!ParseUnsigned(minor_text, out.minor))
    throw ExtensionVersionError(fmt::format("invalid mvk extension minor version: {}", version));
  return out;
}

bool IsOmraExtensionVersionMatch(const NodeExtensionStatus& node, uint64_t major) {
  // This must come before the parse: a node still waiting for the installation gets false even
  // when its version text is malformed, instead of an exception.
  if (node.omra_extension_version.empty() || node.need_omra_installation) return false;
  return ParsePGExtensionMajorMinor(node.omra_extension_version).major == major;
}

bool ContainsMVK5Extension(const MVKGroupInternalStatus& status) {
  for (const auto& node : status.nodes_extension_status) {
    bool match = false;
    // The try block sits inside the loop so that one malformed version costs only its own node;
    // the nodes after it are still examined.
    try {
      match = IsOmraExtensionVersionMatch(node, kMVK5Major);
    } catch (const ExtensionVersionError& e) {
      log::Error().Err(e).Msg("error while parsing omra extension version");
      continue;
    }
    if (match) {
      log::Info()
          .Str("nodeName", node.name)
          .Msg("found mvk-5 extension, will trigger migration phase");
      // Stopping here means later nodes are neither parsed nor logged.
      return true;
    }
  }
  return false;
}

bool IsOMRAInstallationNeeded(const MVKGroupInternalStatus& status) {
  const auto& nodes = status.nodes_extension_status;
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const NodeExtensionStatus& n) { return n.need_omra_installation; });
}

bool IsAllNodeParted(const MVKGroupInternalStatus& status) {
  const auto& nodes = status.nodes_extension_status;
  // all_of is true on an empty range, so the emptiness test is what keeps a group without nodes
  // from counting as fully parted. IsBootstrapNeeded has no such test, and there an empty list
  // does give true.
  return !nodes.empty() && std::all_of(nodes.begin(), nodes.end(),
                                       [](const NodeExtensionStatus& n) { return n.parted; });
}

bool IsOMRAExtensionInstalled(const MVKGroupInternalStatus& status, std::string_view node_name) {
  const auto& nodes = status.nodes_extension_status;
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodeExtensionStatus& n) {
    // Installed here means that the need flag is off; the version text is not consulted. When a
    // name occurs twice, one entry with the flag off is enough.
    return n.name == node_name && !n.need_omra_installation;
  });
}

bool IsBootstrapNeeded(const NodesExtensionsStatus& nodes) {
  return std::all_of(nodes.begin(), nodes.end(),
                     [](const NodeExtensionStatus& n) { return n.need_join; });
}

bool ContainsErrors(const NodesExtensionsStatus& nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const NodeExtensionStatus& n) { return !n.error.empty(); });
}

// ---- nodes ----------------------------------------------------------------------

bool IsPeerStateParted(const NodeSummaryInternal& node) {
  const std::string& s = node.summary.peer_state_name;
  return s == "PARTED" || s == "PART_CLEANUP";
}

NodeSummaryInternalList WithFilters(const NodeSummaryInternalList& nodes,
                                    const std::vector<NodePredicate>& predicates) {
  NodeSummaryInternalList out;
  for (const auto& node : nodes) {
    bool keep = true;
    for (const auto& p : predicates) {
      // The predicate takes its node by value, so each call works on a fresh copy and cannot alter
      // what is pushed to `out` or what the next predicate sees.
      if (!p(node)) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(node);
  }
  return out;
}

namespace {
NodeSummaryInternalList Keep(const NodeSummaryInternalList& nodes, NodePredicate p) {
  return WithFilters(nodes, {std::move(p)});
}
}  // namespace

NodeSummaryInternalList FilterActive(const NodeSummaryInternalList& nodes) {
  return Keep(nodes, [](NodeSummaryInternal n) {
    return n.summary.peer_state_name == "ACTIVE" && n.summary.peer_target_state_name == "ACTIVE";
  });
}

// Not the complement of FilterParted: a node in state ACTIVE with target PARTED is on its way out
// and appears in neither list.
NodeSummaryInternalList FilterNotParted(const NodeSummaryInternalList& nodes) {
  return Keep(nodes, [](NodeSummaryInternal n) {
    return !IsPeerStateParted(n) && n.summary.peer_target_state_name != "PARTED";
  });
}

NodeSummaryInternalList FilterReachingPartedState(const NodeSummaryInternalList& nodes) {
  return Keep(nodes, [](NodeSummaryInternal n) {
    // A node in PART_CLEANUP with target PARTED is selected here and by FilterParted as well,
    // because only the exact state "PARTED" counts as having arrived.
    return n.summary.peer_target_state_name == "PARTED" && n.summary.peer_state_name != "PARTED";
  });
}

NodeSummaryInternalList FilterParted(const NodeSummaryInternalList& nodes) {
  return Keep(nodes, [](NodeSummaryInternal n) { return IsPeerStateParted(n); });
}

NodeSummaryInternalList FilterWitness(const NodeSummaryInternalList& nodes) {
  return Keep(nodes,
              [](NodeSummaryInternal n) { return n.summary.node_kind_name == kNodeKindWitness; });
}

NodeSummaryInternalList FilterData(const NodeSummaryInternalList& nodes) {
  return Keep(nodes,
              [](NodeSummaryInternal n) { return n.summary.node_kind_name == kNodeKindData; });
}

NodeSummaryInternalList FilterByMVKGroup(const NodeSummaryInternalList& nodes,
                                         std::string_view group) {
  // The lambda holds a view, not a copy, of the group name. That is enough because Keep has
  // finished with the predicate before this function returns.
  return Keep(nodes, [group](NodeSummaryInternal n) { return n.summary.node_group_name == group; });
}

NodeSummaryInternalList ExcludeMVKGroup(const NodeSummaryInternalList& nodes,
                                        std::string_view group) {
  return Keep(nodes, [group](NodeSummaryInternal n) { return n.summary.node_group_name != group; });
}

// The pointer refers into the caller's list, so that list must outlive it and must not be changed
// in a way that moves its elements. Do not pass a temporary list and keep the result.
const NodeSummaryInternal* TryGetFirst(const NodeSummaryInternalList& nodes) {
  return nodes.empty() ? nullptr : &nodes.front();
}

bool Contains(const NodeSummaryInternalList& nodes, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const NodeSummaryInternal& n) { return n.summary.node_name == name; });
  });
}

bool ContainsPartedNode(const NodeSummaryInternalList& nodes,
                        const std::vector<postgres::Cluster>& clusters) {
  const std::string annotation = PartedAnnotation();
  // Computed once, ahead of the loop, since the parted nodes do not depend on the cluster.
  const NodeSummaryInternalList parted = FilterParted(nodes);
  for (const auto& cluster : clusters) {
    const auto& annotations = cluster.metadata.annotations;
    auto it = annotations.find(annotation);
    // Either sign is enough for a cluster. The annotation counts even when `nodes` is empty, and
    // any value other than exactly "parted" falls through to the name comparison.
    if (it != annotations.end() && it->second == "parted") return true;
    for (const auto& n : parted)
      if (n.summary.node_name == cluster.metadata.name) return true;
  }
  return false;
}

}  // namespace sentrel::apis::mvk
