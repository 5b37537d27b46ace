// The distributed operator's in-memory view of an MVK group: node summaries
// with their connection strings, raft details, the replication extension's
// state on each node, unapplied SQL mutations and certificates no longer in
// use. It is no part of the group's JSON: a decoded group has an empty one,
// and only a copy of the group carries it over. The agent fills none of it;
// the operator's predicates and selections over it are in
// carried/apis/mvk/internal_status_predicates.h.
//
// Deep copies: every record is a plain value, so copying is the deep copy.
#pragma once

#include <cstdint>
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
#include "base/duration.h"
#include "base/json_codec.h"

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

}  // namespace sentrel::apis::mvk
