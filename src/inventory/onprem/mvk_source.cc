/*
 * Reads the topology of a distributed cluster through one local node and turns it into a single
 * ingestion message, provided this node wins the reporter election. Init only prepares the
 * connection settings; Data then calls Connect, which opens the pool and caches node, group and
 * cluster names plus the server version, and the election and the tags work from those cached
 * names. Node states, leads and the extension version are queried again on each poll. Errors that
 * would make the message wrong end the poll, while a missing group name, server version, write
 * lead or raft status is logged and left out.
 */
#include "inventory/onprem/mvk_source.h"

#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "db/errors.h"
#include "db/inspect/version.h"
#include "db/pool.h"
#include "db/rows.h"
#include "log/log.h"

namespace sentrel::inventory::onprem {

namespace pb = ::sentrel_ingest::v1;
namespace {

// Gives no row when the extension is absent from the connected database, which Connect treats as
// not installed. Extensions are registered per database, so the database chosen in Init matters
// here.
constexpr char kOMRAVersionQuery[] =
    "SELECT extversion FROM pg_catalog.pg_extension WHERE extname = 'omra'";
constexpr char kLocalNodeQuery[] = "SELECT node_name FROM omra.local_node_summary LIMIT 1";
constexpr char kLocalGroupQuery[] =
    "SELECT node_group_name FROM omra.node_summary WHERE node_name = $1";
// The group without a parent is the root of the group tree, and its name serves as the name of the
// global cluster.
constexpr char kGlobalClusterQuery[] =
    "SELECT node_group_name FROM omra.node_group_summary WHERE parent_group_name IS NULL LIMIT 1";
constexpr char kVersionQuery[] = "SELECT version()";
// The column order must match the Scan call in GetNodeSummaries. A node without a kind is read as
// 'data', and the ordering by name carries through to the order of nodes inside each group of the
// message.
constexpr char kNodeSummariesQuery[] =
    "SELECT node_name, peer_state_name, peer_target_state_name, node_group_name, "
    "COALESCE(node_kind_name, 'data'), interface_connstr FROM omra.node_summary "
    "ORDER BY node_name";
// COALESCE turns a group without a lead into an empty text, so a row with no lead stays distinct
// from no row at all; GetWriteLead depends on that difference.
constexpr char kGroupWriteLeadQuery[] =
    "SELECT COALESCE(write_lead, '') FROM omra.node_group_routing_summary "
    "WHERE node_group_name = $1";
constexpr char kAnyWriteLeadQuery[] =
    "SELECT COALESCE(write_lead, '') FROM omra.node_group_routing_summary LIMIT 1";
constexpr char kRaftStatusQuery[] =
    "SELECT COALESCE(status, ''), COALESCE(message, '') FROM omra.monitor_group_raft($1) LIMIT 1";
constexpr char kRaftRoleQuery[] =
    "SELECT COALESCE(state, '') FROM omra.group_raft_details "
    "WHERE node_group_name = $1 AND node_name = $2";
// Applies the same 'data' default before excluding witnesses; without it a NULL kind would make
// the comparison NULL and drop the node. All agents run the same query, so they agree on the
// winner as long as their nodes show the same states.
constexpr char kFirstAvailableQuery[] =
    "SELECT node_name FROM omra.node_summary WHERE peer_state_name = 'ACTIVE' "
    "AND COALESCE(node_kind_name, 'data') <> 'witness' ORDER BY node_name LIMIT 1";

// Folds ASCII letters only, so "NODE-B" and "node-b" are the same node. The checks done inside
// SQL, such as the raft role lookup, compare names exactly instead.
bool SameNode(const std::string& a, const std::string& b) { return AsciiLower(a) == AsciiLower(b); }

// One text column of one row; nullopt when there is no row.
std::optional<std::string> OneText(const Context& ctx, db::Pgx& pool, const char* sql,
                                   const db::Args& args = {}) {
  db::Row row = pool.QueryRow(ctx, sql, args);
  std::string value;
  // Only the missing row becomes nullopt; other database errors pass through, so callers can tell
  // "nothing there" from "could not ask".
  try {
    row.Scan(value);
  } catch (const db::NoRowsError&) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

MVKClusterSource::~MVKClusterSource() { Close(); }

// May run more than once: the destructor calls it again after an explicit Close and then finds no
// pool. Clearing connected_ together with the pool keeps Connect from returning early with a null
// pool_.
void MVKClusterSource::Close() {
  if (pool_) pool_->Close();
  pool_.reset();
  connected_ = false;
}

// Needs no contact with the node, so a database that is down cannot fail it. The order of the
// checks matters: nodes[0] is read only after the size is known to be one.
void MVKClusterSource::Init(const Context&) {
  if (cluster_ == nullptr) throw Error("MVK cluster source config is nil");
  if (cluster_->resource_id.empty()) throw Error("MVK cluster source config resource ID is empty");
  if (cluster_->nodes.size() != 1) {
    throw Error(fmt::format("MVK clusters must have exactly one defined local node, found {}",
                            cluster_->nodes.size()));
  }
  const config::DBConfig& node = cluster_->nodes[0];
  if (node.dsn.empty()) throw Error("MVK node DSN is empty");
  db::ConnConfig config;
  try {
    config = db::ParseConfig(node.dsn);
  } catch (const std::exception&) {
    throw Wrap("failed to parse DSN");
  }
  // The extension may live in another database than the one the DSN names. Only the database is
  // replaced; host, user and the other parsed settings stay as the DSN gave them.
  if (cluster_->mvk_cluster && !cluster_->mvk_cluster->omra_database.empty() &&
      cluster_->mvk_cluster->omra_database != config.database) {
    config.database = cluster_->mvk_cluster->omra_database;
  }
  // Stored last, so a failed Init leaves config_ empty and Data refuses to run.
  config_ = std::move(config);
}

// Does the one-time discovery. connected_ is set only at the end, so a throw on the way makes the
// next poll start the discovery again, while a pool that was already created is kept and reused.
void MVKClusterSource::Connect(const Context& ctx) {
  if (connected_) return;
  if (!config_) throw Error("MVK source is not initialized; call Init() first");
  if (!pool_) {
    try {
      pool_ = db::Pool::Create(*config_);
    } catch (const std::exception&) {
      throw Wrap("failed to connect to MVK node");
    }
  }
  std::optional<std::string> omra;
  try {
    omra = OneText(ctx, *pool_, kOMRAVersionQuery);
  } catch (const std::exception&) {
    // Two layers of context: the inner one names the query, the outer one the step of the
    // connection that failed.
    throw Wrap("failed to check OMRA installation",
               std::make_exception_ptr(Wrap("while getting the status of the OMRA extension")));
  }
  if (!omra || omra->empty()) throw Error("OMRA extension is not installed on this node");

  std::optional<std::string> node;
  try {
    node = OneText(ctx, *pool_, kLocalNodeQuery);
    // Thrown inside the try so that a missing row takes the same path as a failed query; without a
    // local name the election has nothing to compare with.
    if (!node) throw db::NoRowsError();
  } catch (const std::exception&) {
    throw Wrap("failed to get local node name",
               std::make_exception_ptr(Wrap("while querying omra.local_node_summary")));
  }
  local_node_name_ = *node;
  // A mismatch is only a warning, because the election and the queries below use the name the node
  // itself reports and not the configured one. The comparison is exact, so a difference in case
  // alone also warns.
  if (local_node_name_ != cluster_->nodes[0].resource_id) {
    log::Warn()
        .Str("configured_resource_id", cluster_->nodes[0].resource_id)
        .Str("omra_node_name", local_node_name_)
        .Msg(
            "node resource_id does not match OMRA node name; consider aligning them for "
            "consistent topology correlation");
  }
  // An empty group name is a valid state: it makes the election skip the local raft check and
  // GetWriteLead go straight to the lead of any group.
  try {
    local_group_name_ = OneText(ctx, *pool_, kLocalGroupQuery, {local_node_name_}).value_or("");
  } catch (const std::exception&) {
    log::Warn()
        .Err(Wrap("while querying local group name", std::current_exception()))
        .Msg("failed to discover local group name, continuing without it");
    local_group_name_.clear();
  }
  try {
    global_cluster_name_ = OneText(ctx, *pool_, kGlobalClusterQuery).value_or("");
  } catch (const std::exception&) {
    log::Warn()
        .Err(Wrap("while querying global cluster name", std::current_exception()))
        .Msg("failed to discover global cluster name, continuing without it");
    global_cluster_name_.clear();
  }
  // The configured name steps in when the query failed or found no root group. From here on it is
  // used like a discovered one: as the group in the global election checks and the raft status
  // query, and in the tags.
  if (global_cluster_name_.empty() && cluster_->mvk_cluster) {
    global_cluster_name_ = cluster_->mvk_cluster->cluster_name;
  }
  try {
    auto version = OneText(ctx, *pool_, kVersionQuery);
    if (!version) throw db::NoRowsError();
    pg_version_ = *version;
    pg_semver_ = db::inspect::SemVer(pg_version_);
    pg_flavor_ = AsciiLower(db::inspect::Flavor(pg_version_));
  } catch (const std::exception&) {
    log::Warn()
        .Err(Wrap("failed to query PostgreSQL version", std::current_exception()))
        .Msg("failed to get PostgreSQL version, continuing without it");
  }
  // From now on the names and the version stay as they were read until Close, including those that
  // were left empty after a warning.
  connected_ = true;
  log::Info()
      .Str("cluster_id", cluster_->resource_id)
      .Str("omra_version", *omra)
      .Str("local_group", local_group_name_)
      .Str("global_cluster", global_cluster_name_)
      .Str("local_node", local_node_name_)
      .Str("pg_version", pg_semver_)
      .Str("pg_flavor", pg_flavor_)
      .Msg("initialized MVK cluster data source");
}

// Asked again on each poll instead of reusing the value from Connect, so an extension upgraded
// while the agent runs is reported with its new version. No row gives an empty text.
std::string MVKClusterSource::OMRAVersion(const Context& ctx) {
  try {
    return OneText(ctx, *pool_, kOMRAVersionQuery).value_or("");
  } catch (const std::exception&) {
    throw Wrap("while getting the status of the OMRA extension");
  }
}

// The state must be exactly "RAFT_LEADER"; a missing row counts as not being the leader. Errors
// are thrown, and the election decides to go on without the answer.
bool MVKClusterSource::IsRaftLeaderForGroup(const Context& ctx, const std::string& group) {
  try {
    return OneText(ctx, *pool_, kRaftRoleQuery, {group, local_node_name_}).value_or("") ==
           "RAFT_LEADER";
  } catch (const std::exception&) {
    throw Wrap("while querying omra.group_raft_details");
  }
}

std::string MVKClusterSource::GetWriteLeadForGroup(const Context& ctx, const std::string& group) {
  try {
    return OneText(ctx, *pool_, kGroupWriteLeadQuery, {group}).value_or("");
  } catch (const std::exception&) {
    throw Wrap("while querying omra.node_group_routing_summary");
  }
}

// Prefers the lead of the local group. A row that exists decides even when its lead is empty; only
// a missing row, a failed query or an unknown local group leads to the query over any group.
std::string MVKClusterSource::GetWriteLead(const Context& ctx) {
  if (!local_group_name_.empty()) {
    try {
      std::optional<std::string> lead =
          OneText(ctx, *pool_, kGroupWriteLeadQuery, {local_group_name_});
      if (lead) return *lead;
    } catch (const std::exception& e) {
      log::Debug()
          .Err(e)
          .Str("group_name", local_group_name_)
          .Msg("failed to query write_lead by group name, trying fallback");
    }
  }
  try {
    return OneText(ctx, *pool_, kAnyWriteLeadQuery).value_or("");
  } catch (const std::exception&) {
    throw Wrap("while querying omra.node_group_routing_summary");
  }
}

// Runs the checks from the strongest claim to the weakest. An error in a leader check counts as
// "not decided" and the next check runs; only a failure of the last query is thrown, since nothing
// is left to fall back on.
bool MVKClusterSource::IsDesignatedReporter(const Context& ctx) {
  const std::string& id = cluster_->resource_id;
  if (!global_cluster_name_.empty()) {
    try {
      if (IsRaftLeaderForGroup(ctx, global_cluster_name_)) {
        log::Info()
            .Str("cluster_id", id)
            .Str("local_node", local_node_name_)
            .Str("global_cluster", global_cluster_name_)
            .Msg("designated reporter: global raft leader");
        return true;
      }
    } catch (const std::exception& e) {
      log::Debug()
          .Err(e)
          .Str("group", global_cluster_name_)
          .Msg("failed to check global raft leader, trying next fallback");
    }
    // In a try of its own, so a failed raft query does not skip the write lead. Another node
    // holding the global lead does not end the election here; the local checks still run.
    try {
      std::string lead = GetWriteLeadForGroup(ctx, global_cluster_name_);
      if (!lead.empty() && SameNode(lead, local_node_name_)) {
        log::Info()
            .Str("cluster_id", id)
            .Str("local_node", local_node_name_)
            .Str("global_write_lead", lead)
            .Msg("designated reporter: global write leader");
        return true;
      }
    } catch (const std::exception& e) {
      log::Debug().Err(e).Msg("failed to check global write leader, trying next fallback");
    }
  }
  if (!local_group_name_.empty()) {
    try {
      if (IsRaftLeaderForGroup(ctx, local_group_name_)) {
        log::Info()
            .Str("cluster_id", id)
            .Str("local_node", local_node_name_)
            .Str("local_group", local_group_name_)
            .Msg("designated reporter: local raft leader");
        return true;
      }
    } catch (const std::exception& e) {
      log::Debug().Err(e).Msg("failed to check local raft leader, trying next fallback");
    }
  }
  try {
    std::string lead = GetWriteLead(ctx);
    // Unlike the global lead, a known local lead settles the matter both ways: a different node
    // means false at once, and the alphabetical fallback is not reached. An empty lead falls
    // through to it.
    if (!lead.empty()) {
      if (SameNode(lead, local_node_name_)) {
        log::Info()
            .Str("cluster_id", id)
            .Str("local_node", local_node_name_)
            .Str("local_write_lead", lead)
            .Msg("designated reporter: local write leader");
        return true;
      }
      log::Debug()
          .Str("local_node", local_node_name_)
          .Str("local_write_lead", lead)
          .Msg("not designated reporter: local write leader is different node");
      return false;
    }
  } catch (const std::exception& e) {
    log::Debug().Err(e).Msg(
        "failed to check local write leader, trying first available node fallback");
  }
  log::Debug().Msg("all leader checks failed, falling back to first available node");
  std::optional<std::string> first;
  try {
    first = OneText(ctx, *pool_, kFirstAvailableQuery);
  } catch (const std::exception&) {
    throw Wrap("while querying omra.node_summary for first available node");
  }
  // No ACTIVE node other than witnesses: nobody is elected through this rule, and Data skips the
  // poll.
  if (!first) return false;
  if (SameNode(*first, local_node_name_)) {
    log::Info()
        .Str("cluster_id", id)
        .Str("local_node", local_node_name_)
        .Str("first_available", *first)
        .Msg("designated reporter: first available node (alphabetical fallback)");
    return true;
  }
  log::Debug()
      .Str("local_node", local_node_name_)
      .Str("first_available", *first)
      .Msg("not designated reporter: another node is first alphabetically");
  return false;
}

// Returns the complete list or throws; rows read before an error are dropped, so the totals in the
// tags are not computed from half a topology.
std::vector<NodeSummary> MVKClusterSource::GetNodeSummaries(const Context& ctx) {
  db::Rows rows;
  try {
    rows = pool_->Query(ctx, kNodeSummariesQuery);
  } catch (const std::exception&) {
    throw Wrap("while querying omra.node_summary");
  }
  std::vector<NodeSummary> out;
  for (;;) {
    bool more;
    try {
      more = rows.Next();
    } catch (const std::exception&) {
      throw Wrap("while iterating omra.node_summary rows");
    }
    if (!more) break;
    NodeSummary n;
    try {
      // Targets follow the column order of kNodeSummariesQuery; the two have to be changed
      // together.
      rows.Scan(n.NodeName, n.PeerStateName, n.PeerTargetStateName, n.NodeGroupName, n.NodeKindName,
                n.ConnectionString);
    } catch (const std::exception&) {
      throw Wrap("while scanning omra.node_summary row");
    }
    out.push_back(std::move(n));
  }
  return out;
}

// Both counts come from the nodes passed in, so the same method serves the whole cluster and a
// single group. With three ACTIVE nodes, two of them in g1, the cluster gets active_nodes=3 and g1
// gets active_nodes=2.
std::vector<std::string> MVKClusterSource::BuildTags(const std::string& omra_version,
                                                     const std::vector<NodeSummary>& nodes) const {
  std::vector<std::string> tags = cluster_->tags;
  tags.push_back("mvk_cluster");
  tags.push_back(fmt::format("omra_version={}", omra_version));
  if (!global_cluster_name_.empty()) {
    tags.push_back(fmt::format("mvk_cluster_name={}", global_cluster_name_));
  }
  size_t active = 0;
  // The comparison adds 1 for a node whose current state is ACTIVE, whatever its target state is.
  for (const auto& n : nodes) active += n.PeerStateName == "ACTIVE";
  tags.push_back(fmt::format("active_nodes={}", active));
  tags.push_back(fmt::format("total_nodes={}", nodes.size()));
  return tags;
}

// Runs the election before the topology queries, so a node that does not report spares its
// database that work.
pb::Metadata MVKClusterSource::Data(const Context& ctx) {
  if (!config_) throw Error("MVK source is not initialized; call Init() first");
  Connect(ctx);
  bool elected;
  try {
    elected = IsDesignatedReporter(ctx);
  } catch (const std::exception&) {
    throw Wrap("failed to check designated reporter status");
  }
  if (!elected) {
    log::Info()
        .Str("cluster_id", cluster_->resource_id)
        .Str("local_node", local_node_name_)
        .Msg("skipping cluster ingestion - this node is not the designated reporter");
    // Thrown outside the try blocks and not wrapped, so that it reaches the provider as its own
    // type and can be told from a real failure.
    throw NotClusterLeaderError();
  }
  std::string cluster_name = cluster_->name.empty() ? cluster_->resource_id : cluster_->name;
  std::string omra_version;
  try {
    omra_version = OMRAVersion(ctx);
  } catch (const std::exception&) {
    throw Wrap("failed to get OMRA version");
  }
  std::vector<NodeSummary> nodes;
  try {
    nodes = GetNodeSummaries(ctx);
  } catch (const std::exception&) {
    throw Wrap("failed to get node summaries");
  }
  // Both values end up only in the debug entry at the end and not in the message, which is why
  // failing to get them does not fail the poll.
  std::string write_lead, raft_status;
  try {
    write_lead = GetWriteLead(ctx);
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("failed to get write lead, continuing without it");
  }
  try {
    const std::string& group =
        !global_cluster_name_.empty() ? global_cluster_name_ : local_group_name_;
    // Caught by the outer handler of this block, so a missing group name ends in the same warning
    // as a failed query.
    if (group.empty()) throw Error("no group name available for raft status query");
    // The lambda lets `row` be initialized directly from the call while an error from the call
    // still gets its context.
    db::Row row = [&] {
      try {
        return pool_->QueryRow(ctx, kRaftStatusQuery, {group});
      } catch (const std::exception&) {
        throw Wrap("while querying omra.monitor_group_raft");
      }
    }();
    std::string message;
    try {
      row.Scan(raft_status, message);
    } catch (const std::exception&) {
      throw Wrap("while querying omra.monitor_group_raft");
    }
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("failed to get raft status, continuing without it");
  }

  pb::Metadata out;
  auto* c = out.mutable_on_prem_mvk_cluster_metadata();
  c->set_cluster_id(cluster_->resource_id);
  c->set_cluster_name(cluster_name);
  for (auto& t : BuildTags(omra_version, nodes)) c->add_tags(std::move(t));
  // The pointers refer to elements of `nodes`, which must not be changed while the groups are
  // built. The map puts the groups in name order, and nodes keep the query's order within their
  // group.
  std::map<std::string, std::vector<const NodeSummary*>> groups;
  for (const auto& n : nodes) groups[n.NodeGroupName].push_back(&n);
  for (const auto& [name, members] : groups) {
    auto* g = c->add_groups();
    g->set_group_name(name);
    // BuildTags takes nodes by value in a vector, so the members are copied to count only this
    // group.
    std::vector<NodeSummary> copies;
    for (const NodeSummary* n : members) copies.push_back(*n);
    for (auto& t : BuildTags(omra_version, copies)) g->add_tags(std::move(t));
    for (const NodeSummary* n : members) {
      auto* node = g->add_nodes();
      node->set_node_id(n->NodeName);
      auto* pg = node->mutable_postgres();
      // The version facts belong to the local node, the only one this source connects to, and are
      // set on all nodes of the message.
      pg->set_pg_version(pg_version_);
      pg->set_pg_semver(pg_semver_);
      pg->set_pg_flavor(pg_flavor_);
      log::Debug().Str("omra_node", n->NodeName).Msg("added OMRA node to topology");
    }
  }
  log::Debug()
      .Str("cluster_id", cluster_->resource_id)
      .Int("omra_node_count", static_cast<int64_t>(nodes.size()))
      .Str("write_lead", write_lead)
      .Str("raft_status", raft_status)
      .Msg("retrieved multi-group MVK cluster data");
  return out;
}

}  // namespace sentrel::inventory::onprem
