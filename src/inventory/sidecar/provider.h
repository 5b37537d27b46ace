// The sidecar provider ("sidecar"): the agent injected into a database pod,
// next to its one local database. It reports no estate records: `Start`
// returns a channel on which nothing is ever sent.
//
// - `Stream` starts, for the local database, its unit (unit/unit.h): the
//   runner with the AI stream manager, table-schema streaming when the pod is
//   selected for it, and the statistics collector. Cluster identifier, group and cluster type come
//   from the pod's labels, read from the projected pod-metadata volume. A
//   runner client that cannot be built, a database that does not answer
//   (within kConnectDeadline, or its `connect_timeout` when shorter),
//   unreadable pod labels, a bad schema-collection selector, a streamer that
//   cannot start and a statistics collector that cannot be made or run are
//   all thrown (start-up ends).
// - `StartMetrics` (when push metrics are enabled): has the unit serve the
//   local database's SQL metrics on extra push-metrics paths
//   (unit/sql_metrics.h, sql_metrics.h) with
//   the pod's constant labels and kube_pod_labels, makes the internal push
//   registry label the operator ("tqs_") metrics with the pod's role, and
//   runs the embedded collector over the instance manager's metrics and
//   those paths until the Context ends. Unreadable pod metadata, a local DSN
//   that does not parse, an exporter that cannot be built, a registry that
//   refuses a collector and a collector configuration that fails its dry run
//   are all thrown; a collector run that fails later ends the process
//   through the fatal entry "failed to start metrics collector".
//
// Threads: Start, StartMetrics and Stream run on the start-up task; the
// unit's parts own their tasks and end with the Context or with Shutdown
// (statistics, table streaming, runner, pool, then the SQL metrics and their
// collector, in that order).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "inventory/contracts.h"
#include "link/runner/runner_client.h"
#include "schema/tables/table_hashes.h"
#include "sentr/model/pg_instance.pb.h"
#include "unit/unit.h"

namespace sentrel::metrics {
class SwappableHandler;
}  // namespace sentrel::metrics

namespace sentrel::metrics::collector {
class OTELCollector;
}  // namespace sentrel::metrics::collector

namespace sentrel::platform::kube::podmeta {
class PodMetaFetcher;
}  // namespace sentrel::platform::kube::podmeta

namespace sentrel::inventory::sidecar {

using ::sentrel::unit::StatsCollectorFactory;
using ::sentrel::unit::StatsTarget;

// What the pod's labels say about its cluster.
struct PodIdentity {
  std::optional<std::string> group;       // the distributed group
  std::optional<std::string> cluster_id;  // clusterwrapper-name, else parentGroupUUID
  sentr::model::ClusterType cluster_type = sentr::model::ClusterType();
};
PodIdentity IdentityFromPodLabels(const std::map<std::string, std::string>& labels);

// How long the local database may take to answer at start-up.
inline constexpr Duration kConnectDeadline = std::chrono::seconds(10);

struct ProviderDeps {
  std::shared_ptr<const schema::tables::TableHashClient> schemas_client;
  link::runner::RunnerAuth runner_auth;
  // Replaceable in tests; null means the real statistics collector.
  StatsCollectorFactory stats_factory;
  // The push-metrics endpoint that StartMetrics serves on and relabels; it
  // must outlive the provider. Without it StartMetrics fails.
  metrics::SwappableHandler* push_handler = nullptr;
  // Replaceable in tests.
  Duration connect_deadline = kConnectDeadline;
};

class Provider final : public inventory::Provider,
                       public inventory::MetricsProvider,
                       public inventory::StreamProvider {
 public:
  Provider(std::string project_id, config::AgentConfiguration cfg, ProviderDeps deps = {});
  ~Provider() override;

  std::string ID() const override { return "sidecar"; }
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override;
  void StartMetrics(const Context& ctx) override;
  void Stream(const Context& ctx, const config::AgentConfiguration& cfg) override;
  void Shutdown() override;

  // The database the runner's pool works in ("" before Stream).
  std::string PoolDatabase() const;
  bool SchemaStreaming() const { return unit().TableStreaming(); }
  // The running embedded collector (null before StartMetrics succeeds).
  const metrics::collector::OTELCollector* MetricsCollector() const {
    return unit().MetricsCollector();
  }

 private:
  // The body of StartMetrics, on the pod metadata of `pod`.
  void StartSQLMetrics(const Context& ctx, const platform::kube::podmeta::PodMetaFetcher& pod);
  // The table-schema streaming the pod is selected for, if any.
  std::optional<unit::TableStreamingPlan> SchemaCollection(
      const std::map<std::string, std::string>& labels, std::optional<std::string> cluster_id,
      const config::SidecarConfiguration& sidecar) const;
  unit::Unit& unit() const { return *units_.front(); }

  const std::string project_id_;
  const config::AgentConfiguration cfg_;
  const std::string resource_id_;
  ProviderDeps deps_;

  std::shared_ptr<workpool::ItemChannel> channel_;
  std::optional<CancelableContext> stream_ctx_;
  // The pod's one database.
  std::vector<std::unique_ptr<unit::Unit>> units_;
};

}  // namespace sentrel::inventory::sidecar
