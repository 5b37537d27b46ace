// The appliance provider ("appliance"): the platform's own Postgres clusters,
// kept as `ClusterWrapper` objects in one namespace, reported as
// "appliance/cluster" records with one node entry per instance (operator
// clusters) or per group node (distributed groups) of every Postgres
// resource, read from the resource's `ClusterResource` and the status view
// over its `RemotePG` mirror.
//
// Each poll (`poll_interval`, the first at the first tick) lists the
// wrappers through the manager's cached client and reports each one that is
// new, changed (another resource version), or whose last report is older
// than `refresh_interval` (the lifetime of its cache entry). A failed
// delivery forgets the wrapper, so the next poll sends it again; a wrapper no
// longer listed is forgotten without a record. A resource whose
// `ClusterResource`, spec or status is missing is left out of its
// wrapper's record with a warning; a failure to read the wrapper's status
// views leaves the wrapper unreported until the next poll.
//
// Threads: the poll task, started by `Start`, ended by its Context or
// `Shutdown`, joined by `Shutdown` or the destructor. The exporter's task
// runs the records' error callback, which touches only the cache.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apis/agent/cluster_wrapper.h"
#include "base/clock.h"
#include "config/configuration.h"
#include "inventory/contracts.h"
#include "inventory/expiring_cache.h"
#include "platform/kube/manager.h"

namespace sentrel::inventory {

inline constexpr std::string_view kApplianceClusterType = "appliance/cluster";

class ApplianceProvider : public Provider {
 public:
  ApplianceProvider(config::ApplianceConfiguration config, platform::kube::Manager& manager,
                    Clock& clock = RealClock());
  ~ApplianceProvider() override;

  std::string ID() const override { return "appliance"; }
  // Adds a controller for the wrappers to the running manager (its failure
  // is thrown) and starts the poll task.
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override;
  void Shutdown() override;

  // The wrapper's node list by its architecture; throws when its status
  // views cannot be read.
  ::sentrel_ingest::v1::ApplianceClusterWrapperMetadata WrapperMetadata(
      const Context& ctx, const apis::agent::ClusterWrapper& wrapper);

 private:
  void Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel);
  // False when the Context ended.
  bool PollOnce(const Context& ctx, workpool::ItemChannel& channel);
  void AddOperatorClusterNodes(const Context& ctx, const apis::agent::ClusterWrapper& wrapper,
                               ::sentrel_ingest::v1::ApplianceClusterWrapperMetadata& out);
  void AddGroupNodes(const Context& ctx, const apis::agent::ClusterWrapper& wrapper,
                     ::sentrel_ingest::v1::ApplianceClusterWrapperMetadata& out);

  const config::ApplianceConfiguration config_;
  platform::kube::Manager& manager_;
  Clock& clock_;
  ExpiringCache cluster_cache_;  // wrapper UID → resource version last reported

  std::optional<CancelableContext> run_;
  std::jthread task_;
};

}  // namespace sentrel::inventory
