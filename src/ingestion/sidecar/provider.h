// The sidecar provider ("sidecar"): the agent injected into a database pod,
// next to its one local database. It reports no estate records: `Start`
// returns a channel on which nothing is ever sent.
//
// - `Stream` starts, for the local database, the runner with the AI stream
//   manager, table-schema streaming when the pod is selected for it, and the
//   statistics collector. Cluster identifier, group and cluster type come
//   from the pod's labels, read from the projected pod-metadata volume. A
//   runner client that cannot be built, a database that does not answer,
//   unreadable pod labels, a bad schema-collection selector, a streamer that
//   cannot start and a statistics collector that cannot be made or run are
//   all thrown (start-up ends).
// - `StartMetrics`: the pod's SQL metrics are not built into this agent yet;
//   it logs a warning and returns.
//
// Threads: Start, StartMetrics and Stream run on the start-up task; the
// parts that Stream starts own their tasks and end with the Context or
// with Shutdown (statistics, table streaming, runner, pool, in that order).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "config/configuration.h"
#include "ingestion/contracts.h"
#include "ingestion/onprem/provider.h"
#include "runner/runner.h"
#include "runner/runner_client.h"
#include "sentr/model/pg_instance.pb.h"
#include "tableschemas/table_hashes.h"

namespace sentrel::tableschemas {
class TableStreaming;
}  // namespace sentrel::tableschemas

namespace sentrel::ingestion::sidecar {

using onprem::StatsCollectorFactory;
using onprem::StatsTarget;

// What the pod's labels say about its cluster.
struct PodIdentity {
  std::optional<std::string> group;       // the distributed group
  std::optional<std::string> cluster_id;  // clusterwrapper-name, else parentGroupUUID
  sentr::model::ClusterType cluster_type = sentr::model::ClusterType();
};
PodIdentity IdentityFromPodLabels(const std::map<std::string, std::string>& labels);

struct ProviderDeps {
  std::shared_ptr<const tableschemas::TableHashClient> schemas_client;
  runner::RunnerAuth runner_auth;
  // Replaceable in tests; null means the real statistics collector.
  StatsCollectorFactory stats_factory;
};

class Provider final : public ingestion::Provider,
                       public ingestion::MetricsProvider,
                       public ingestion::StreamProvider {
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
  bool SchemaStreaming() const { return tables_ != nullptr; }

 private:
  void StartSchemaCollection(const Context& ctx, const std::map<std::string, std::string>& labels,
                             std::optional<std::string> cluster_id,
                             const config::SidecarConfiguration& sidecar);

  const std::string project_id_;
  const config::AgentConfiguration cfg_;
  const std::string resource_id_;
  ProviderDeps deps_;

  std::shared_ptr<workpool::ItemChannel> channel_;
  // Declared in start order; ended in reverse by Shutdown.
  std::optional<CancelableContext> stream_ctx_;
  std::shared_ptr<db::Pgx> pool_;
  std::shared_ptr<runner::MNEXResourceStreamManager> mnex_;
  std::unique_ptr<runner::Runner> runner_;
  std::unique_ptr<tableschemas::TableStreaming> tables_;
  std::unique_ptr<statscollector::StatsCollectorRunner> stats_;
};

}  // namespace sentrel::ingestion::sidecar
