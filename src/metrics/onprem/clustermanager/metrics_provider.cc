/*
 * Picks the metrics collector for a cluster by its configured manager name and passes the
 * arguments on unchanged.
 */
#include "metrics/onprem/clustermanager/metrics_provider.h"

#include <fmt/format.h>

#include "base/error.h"
#include "config/configuration.h"
#include "metrics/onprem/clustermanager/mvk/mvk_collector.h"
#include "metrics/onprem/clustermanager/zvh/zvh_collector.h"

namespace sentrel::metrics::onprem::clustermanager {

std::shared_ptr<platform::prom::Collector> NewMetricsProvider(
    const Context& ctx, const std::string& cluster_id, const std::string& project_id,
    const config::ClusterConfig& cluster) {
  const std::string& manager = cluster.manager;
  if (manager == "zvh") return zvh::NewCollector(ctx, cluster_id, project_id, cluster);
  if (manager == "mvk") return mvk::NewCollector(ctx, cluster_id, project_id, cluster);
  // Known managers that have no collector here give null, which callers must check before use. Any
  // other name throws, so a misspelt manager is reported instead of silently yielding no metrics.
  if (manager == "relvik" || manager == "patroni" || manager == "other") return nullptr;
  throw Error(fmt::format("unknown cluster manager type: {}", manager));
}

}  // namespace sentrel::metrics::onprem::clustermanager
