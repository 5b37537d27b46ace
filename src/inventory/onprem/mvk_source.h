// The distributed-cluster source ("onprem/mvk-cluster"): the topology of an
// MVK cluster (groups, nodes, their states) read from the replication
// extension `omra` on this agent's one local node.
//
// Every node of such a cluster may run an agent configured with the same
// cluster, so each poll runs the designated-reporter election and only the
// elected agent reports; the others get NotClusterLeaderError. The rules, the
// first that decides wins (node names compared without regard to case):
//   1. with a known global cluster: this node is the global group's raft
//      leader, or its write lead;
//   2. this node is the raft leader of its local group;
//   3. the local write lead (of the local group, else of any group) decides
//      when there is one: this node or another;
//   4. this node is the alphabetically first ACTIVE node that is no witness.
//
// Init checks the configuration only (one local node with a DSN that
// parses). What needs the node (the pool, the extension check, the node,
// group and cluster names, the version) is found at the first Data and at
// each later one until it has succeeded, so a node that is down at start
// fails its polls until it answers, and the rest of the estate reports.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "db/dsn.h"
#include "db/pgx.h"
#include "inventory/onprem/datasource.h"

namespace sentrel::inventory::onprem {

struct NodeSummary {
  std::string NodeName;
  std::string PeerStateName;
  std::string PeerTargetStateName;
  std::string NodeGroupName;
  std::string NodeKindName;
  std::string ConnectionString;
};

class MVKClusterSource final : public OnPremDataSource {
 public:
  // `cluster` may be null (Init then fails); it must outlive the source.
  explicit MVKClusterSource(const config::ClusterConfig* cluster) : cluster_(cluster) {}
  ~MVKClusterSource() override;

  void Close() override;
  ::sentrel_ingest::v1::Metadata Data(const Context& ctx) override;
  std::string EstateID() const override { return cluster_ ? cluster_->resource_id : ""; }
  void Init(const Context& ctx) override;
  std::string Type() const override { return kMVKClusterType; }

 private:
  // Opens the pool and reads the names and version; throws when the node
  // cannot be used yet. Does nothing once it has succeeded.
  void Connect(const Context& ctx);
  std::string OMRAVersion(const Context& ctx);
  bool IsDesignatedReporter(const Context& ctx);
  bool IsRaftLeaderForGroup(const Context& ctx, const std::string& group);
  std::string GetWriteLeadForGroup(const Context& ctx, const std::string& group);
  std::string GetWriteLead(const Context& ctx);
  std::vector<NodeSummary> GetNodeSummaries(const Context& ctx);
  std::vector<std::string> BuildTags(const std::string& omra_version,
                                     const std::vector<NodeSummary>& nodes) const;

  const config::ClusterConfig* cluster_;
  std::optional<db::ConnConfig> config_;
  std::unique_ptr<db::Pgx> pool_;
  bool connected_ = false;
  std::string local_node_name_, local_group_name_, global_cluster_name_;
  std::string pg_version_, pg_semver_, pg_flavor_;
};

}  // namespace sentrel::inventory::onprem
