// The Kubernetes provider ("k8s"): the Postgres clusters of the agent's own
// Kubernetes cluster that the platform does not manage, reported on every
// poll with appliance-cluster metadata and without callbacks.
//
// `Start` chooses the cluster kind once: the community operator's
// `Cluster` (postgresql.cnpg.io/v1) when it is served, else the maker's
// operator's (neither fails `Start`). It adds two controllers with empty
// reconcilers to the running manager (for the chosen kind owning Pods, and
// for `MVKGroup` when the distributed operator's group is served), reads the
// group's CRD once to learn whether groups carry a global node group uuid,
// and starts the poll task, which polls at once and then every
// `poll_interval` (a non-positive interval fails `Start`). A poll lists the
// chosen kind and, when served, the groups through the manager's cached
// client, with the configured namespace and label selector, and sends one
// item per eligible object on the unbuffered channel; objects labelled with
// the managed-by label are left out, as are objects whose project or
// resource id resolves to an empty text (with a warning when an id
// configuration exists). A failed list is logged and reports nothing of that
// kind until the next poll. Nothing is kept between polls.
//
// Threads: one poll task, ended by the Context given to `Start` (or
// `Shutdown`) and joined by `Shutdown` or the destructor. The configuration
// and the kinds chosen at `Start` are read-only afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apis/postgres/cluster.h"
#include "base/clock.h"
#include "base/json_codec.h"
#include "config/configuration.h"
#include "inventory/contracts.h"
#include "platform/kube/group_version.h"
#include "platform/kube/manager.h"

namespace sentrel::inventory {

inline constexpr std::string_view kK8sClusterType = "k8s/cluster";
inline constexpr std::string_view kK8sMVKGroupType = "k8s/mvkgroup";

// The flavour of Postgres an image reference names: "quon", "postgresql",
// "korrin" or "unknown", by substring.
std::string GuessPGTypeFromImage(std::string_view image);
// "<major>.<minor>" from the tag of an image reference (a digest removed;
// no tag means "latest"); empty when the tag does not begin with a number.
std::string PGVersionFromImageTag(std::string_view image);
// The version of an operator cluster: the image catalogue's major, else the
// tag of status.image, else the tag of spec.imageName.
std::string GuessPGVersion(const apis::postgres::Cluster& cluster);

class KubernetesProvider : public Provider {
 public:
  // `location_id` is empty unless the dispatcher is enabled; an empty
  // `managed_by_label` counts nothing as managed.
  KubernetesProvider(std::string project_id, std::string location_id,
                     config::KubernetesConfiguration config, platform::kube::Manager& manager,
                     std::string managed_by_label, Clock& clock = RealClock());
  ~KubernetesProvider() override;

  std::string ID() const override { return "k8s"; }
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override;
  void Shutdown() override;

  // What Start chose (for tests and logs).
  const platform::kube::GroupVersionKind& cluster_kind() const { return cluster_kind_; }
  bool mvk_enabled() const { return mvk_enabled_; }
  bool global_node_group() const { return global_node_group_; }

 private:
  struct IdSource;  // the fields ids are made of

  void Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel);
  // Both false when the Context ended during the poll.
  bool HandleClusters(const Context& ctx, workpool::ItemChannel& channel);
  bool HandleMVK(const Context& ctx, workpool::ItemChannel& channel);
  bool DetectGlobalNodeGroupSupport(const Context& ctx);
  std::string ResolveProjectID(const IdSource& object) const;
  std::string ResolveResourceID(const IdSource& object) const;
  bool IsManaged(const json::Json& labels) const;
  void LogClusterSkipped(std::string_view field,
                         const std::optional<config::IDConfiguration>& config,
                         std::string_view name) const;
  ::sentrel_ingest::v1::ApplianceClusterWrapperMetadata ClusterMetadata(
      const apis::postgres::Cluster& cluster, const std::string& resource_id) const;
  void AddMVKGroupNodes(const json::Json& group, const std::string& status,
                        ::sentrel_ingest::v1::ApplianceClusterWrapperMetadata& out) const;

  const std::string project_id_;
  const std::string location_id_;
  const config::KubernetesConfiguration config_;
  platform::kube::Manager& manager_;
  const std::string managed_by_label_;
  Clock& clock_;

  // Fixed by Start.
  platform::kube::GroupVersionKind cluster_kind_;
  bool community_ = false;
  bool mvk_enabled_ = false;
  bool global_node_group_ = false;

  std::optional<CancelableContext> run_;
  std::jthread task_;
};

}  // namespace sentrel::inventory
