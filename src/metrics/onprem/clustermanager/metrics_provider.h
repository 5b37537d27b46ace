// The collector of a cluster's manager: the failover manager's ("zvh") or
// the distributed-Postgres views' ("mvk"); none for the managers that have
// no collector of their own.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "platform/prom/collector.h"

namespace sentrel::config {
struct ClusterConfig;
}  // namespace sentrel::config

namespace sentrel::metrics::onprem::clustermanager {

// Compares `manager` exactly: "zvh" and "mvk" build their collector (or throw
// its error); "relvik", "patroni" and "other" give none; any other text
// throws "unknown cluster manager type: <manager>".
std::shared_ptr<platform::prom::Collector> NewMetricsProvider(const Context& ctx,
                                                              const std::string& cluster_id,
                                                              const std::string& project_id,
                                                              const config::ClusterConfig& cluster);

}  // namespace sentrel::metrics::onprem::clustermanager
