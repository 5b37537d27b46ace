// The sidecar's SQL metrics: query-driven exporters of the local database,
// served on extra paths of the push-metrics server, and the pod-label metric
// `kube_pod_labels` served beside them.
//
// Every configured set of definition files becomes one registry of
// exporters (one exporter per readable file), served on "/" followed by the
// lower-case hexadecimal CRC-32 of the set: the checksum starts from the one
// byte of the set's position in the list and runs over the bytes of each
// readable path, in order. Every exporter metric carries the pod's constant
// labels and `path_hash`, the running checksum after its own file. A file
// that cannot be read is skipped with the warning "failed to read config for
// metrics collection" and stays out of the checksum; a set without readable
// files serves nothing. A registry that refuses one of its collectors is not
// served, and the failure names the path it would have had.
//
// Thread-safety: BuildPrometheusConfigs and SetupPodLabels run on the
// caller's thread. KubePodLabeler::Collect may run on several scrape tasks at
// once; its label map is fixed when it is made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "db/dsn.h"
#include "metrics/swappable_handler.h"
#include "metrics/collector/otel_config.h"
#include "platform/prom/collector.h"
#include "platform/prom/gauge.h"
#include "platform/kube/podmeta/pod_meta_fetcher.h"

namespace sentrel::ingestion::sidecar {

// The definitions served when `disable_default` is false, every 60 s.
inline constexpr char kDefaultSQLMetricsPath[] = "embed/exporter_config.yaml";

// The two shapes of kube_pod_labels, made once per process: nine labels for
// a plain pod, twelve for a pod of a distributed group.
std::shared_ptr<platform::prom::GaugeVec> PsrPodLabels();
std::shared_ptr<platform::prom::GaugeVec> MvkPodLabels();

// kube_pod_labels = 1 for one fixed label set. Describes itself as the
// vector's descriptor.
class KubePodLabeler final : public platform::prom::Collector {
 public:
  KubePodLabeler(platform::prom::Labels labels, std::shared_ptr<platform::prom::GaugeVec> metric)
      : labels_(std::move(labels)), metric_(std::move(metric)) {}

  void Describe(const platform::prom::DescSink& out) override { metric_->Describe(out); }
  void Collect(const platform::prom::MetricSink& out) override;

  const platform::prom::Labels& labels() const { return labels_; }

 private:
  const platform::prom::Labels labels_;
  std::shared_ptr<platform::prom::GaugeVec> metric_;
};

struct PodLabelCollector {
  std::shared_ptr<KubePodLabeler> collector;
  platform::prom::Labels labels;
};

// The pod-label collector of this pod: the twelve-label vector when the pod
// carries the distributed group label (even empty), else the nine-label one.
// Throws the fetcher's error.
PodLabelCollector SetupPodLabels(const podmeta::PodMetaFetcher& pod, const std::string& project_id,
                                 const std::string& resource_id);

struct SQLMetricsTarget {
  // The local database, as the exporters connect to it (before the choice of
  // the exporter role).
  db::ConnConfig connection;
  // Filled into the definitions' database placeholder.
  std::string application_db_name;
  // "name=value,..." of the pod.
  std::string const_labels;
  // Added after the exporters of every registry when `emulate_kube_pod_labels`.
  std::shared_ptr<platform::prom::Collector> pod_labels;
  bool emulate_kube_pod_labels = false;
};

// Builds, registers and serves the exporter registries of `configs` on
// `handler`, and returns one receiver setting per served registry, in
// configuration order: "localhost:<push port>", the served path, the
// configuration's interval, plain HTTP. Throws what an exporter's
// construction throws, and sentrel::Error naming the path of a registry that
// refuses a collector or cannot be served.
std::vector<otelcol::PrometheusSimpleConfig> BuildPrometheusConfigs(
    const Context& ctx, const std::vector<config::SQLMetricsConfig>& configs,
    const SQLMetricsTarget& target, const config::MetricsConfiguration& metrics_settings,
    metrics::SwappableHandler& handler);

}  // namespace sentrel::ingestion::sidecar
