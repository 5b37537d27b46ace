// The small operations of the node configuration and the group settings.
#include <chrono>

#include "apis/mvk/group_settings.h"
#include "apis/mvk/node_configuration.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;

int32_t GetMaxStartDelay(const TqsBaseConfiguration& c) {
  return c.start_delay > 0 ? c.start_delay : kDefaultMaxStartDelay;
}

int32_t GetMaxStopDelay(const TqsBaseConfiguration& c) {
  return c.stop_delay > 0 ? c.stop_delay : kDefaultMaxStopDelay;
}

int32_t GetDefaultSmartShutDown(const TqsBaseConfiguration& c) {
  return c.smart_shutdown_timeout.value_or(kDefaultSmartShutdownTimeout);
}

bool IsClusterMaxStartDelayExpired(const TqsBaseConfiguration& c, const postgres::Cluster& cluster,
                                   const Clock& clock) {
  // The zero creation time lies before the system clock's range: such a
  // cluster is long past any delay.
  const meta::Time& created = cluster.metadata.creation_timestamp;
  if (created.IsZero()) return true;
  auto elapsed = clock.SystemNow() - created.ToTimePoint();
  return elapsed > std::chrono::seconds(c.cluster_max_start_delay);
}

std::vector<std::string> BuildArguments(const DiscoveryJobConfig& job) {
  return {"--timeout", std::to_string(job.timeout), "--retries", std::to_string(job.retries),
          "--delay",   std::to_string(job.delay)};
}

SQLMutations FilterByType(const SQLMutations& mutations, std::string_view type) {
  SQLMutations out;
  for (const auto& m : mutations)
    if (m.type == type) out.push_back(m);
  return out;
}

}  // namespace sentrel::apis::mvk
