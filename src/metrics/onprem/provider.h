// The on-premises metrics provider: every configured Postgres node and
// cluster of `provider.onprem` turned into metrics and logs for the embedded
// telemetry collector.
//
// `New` builds, per node, a query-driven exporter of the standard
// definitions and the node's WAL and volume collectors (when pushing is
// enabled), per cluster its manager's collector, and registers all of them as
// one aggregate in the internal push-metrics registry, next to the
// host-information gauge "sentrel_onprem_host_resource_info". The nodes of
// one server share its auto-discovery: each database is scraped by one
// exporter, that of the node naming it, else that of the server's first
// node. It then builds the embedded collector, which scrapes that registry
// back, samples the host (unless the host's metrics are off) and tails the
// nodes' log files (with `include_logs`). `Start` dry-runs the collector and runs it on a thread of
// its own until the Context ends; a run that fails ends the process through
// the fatal entry "failed to start metrics collector".
//
// A node that does not answer at start-up keeps its exporter, which checks
// and plans the database again at every scrape; only an exporter that cannot
// be built at all fails `New`. A registry that refuses the aggregate fails
// `New` with its error.
//
// `New` and `Start` run on the caller's thread; the provider owns the
// collector's thread, which ends with the Context given to `Start` or when
// the provider is destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "platform/prom/registry.h"

namespace sentrel::metrics::collector {
class OTELCollector;
}  // namespace sentrel::metrics::collector

namespace sentrel::metrics::onprem {

class Provider {
 public:
  explicit Provider(std::unique_ptr<metrics::collector::OTELCollector> collector);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Dry-runs the collector (its error is thrown), then runs it on the
  // provider's thread until `ctx` ends.
  void Start(const Context& ctx);

  metrics::collector::OTELCollector& collector() { return *collector_; }

 private:
  std::unique_ptr<metrics::collector::OTELCollector> collector_;
  CancelableContext run_ctx_ = WithCancel(Context::Background());
  std::jthread thread_;
};

// Throws sentrel::Error: an exporter that cannot be built, the registry's
// refusal, or the collector's construction error.
std::unique_ptr<Provider> New(const Context& ctx, const config::AgentConfiguration& cfg,
                              platform::prom::Registerer& registry);

// Checks the configuration of the collector that `New` builds, as far as it
// follows from `cfg` alone (the databases' log-file receivers aside), the way
// the collector checks it before it runs; contacts nothing. Throws the
// collector's error.
void CheckCollectorConfiguration(const config::AgentConfiguration& cfg);

// The log-file patterns of one local server: "*.log", "*.csv" and "*.json"
// in its log directory, after checking that its current log file can be read.
// Throws "failed to determine log file" when the server does not say (no
// logging collector), "unable to access log file: ..." or "unable to read log
// file: ...", and the connection's errors.
std::vector<std::string> logFilesFromDSN(const Context& ctx, const std::string& dsn);

// The label text of one node's exporter.
std::string ConstLabels(const std::string& resource_id, const std::string& cluster_id,
                        const std::string& project_id, const std::string& group,
                        const std::string& workload_type);

}  // namespace sentrel::metrics::onprem
