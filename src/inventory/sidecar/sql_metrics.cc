#include "inventory/sidecar/sql_metrics.h"

#include <fmt/format.h>

#include <exception>

#include "base/crc32.h"
#include "base/error.h"
#include "metrics/sqlexporter/exporter.h"
#include "inventory/sidecar/pod_labels.h"
#include "log/log.h"
#include "metrics/pgexporter/pgexporter.h"
#include "platform/prom/registry.h"

namespace sentrel::ingestion::sidecar {
namespace {

namespace prom = platform::prom;

constexpr int kSidecarExporterConnectTimeoutMs = 5000;

const std::vector<std::string>& PsrLabelNames() {
  static const auto* names = new std::vector<std::string>{"sentrel_clusterwrapper_name",
                                                          "sentrel_project_id",
                                                          "sentrel_resource_id",
                                                          "cnpg_cluster_id",
                                                          "cnpg_instance_id",
                                                          "cnpg_instance_role",
                                                          "namespace",
                                                          "pod",
                                                          "uid"};
  return *names;
}

std::shared_ptr<prom::GaugeVec> NewPodLabelsVec(std::vector<std::string> names) {
  return std::make_shared<prom::GaugeVec>(
      prom::Opts{.ns = "kube",
                 .subsystem = "pod",
                 .name = "labels",
                 .help = "Kubernetes labels converted to Prometheus labels."},
      std::move(names));
}

}  // namespace

std::shared_ptr<prom::GaugeVec> PsrPodLabels() {
  static const auto* vec = new std::shared_ptr<prom::GaugeVec>(NewPodLabelsVec(PsrLabelNames()));
  return *vec;
}

std::shared_ptr<prom::GaugeVec> MvkPodLabels() {
  static const auto* vec = new std::shared_ptr<prom::GaugeVec>([] {
    std::vector<std::string> names = PsrLabelNames();
    names.insert(names.end(), {"mvk_cluster", "mvk_group", "mvk_workload_type"});
    return NewPodLabelsVec(std::move(names));
  }());
  return *vec;
}

void KubePodLabeler::Collect(const prom::MetricSink& out) {
  metric_->With(labels_)->Set(1);
  metric_->Collect(out);
}

PodLabelCollector SetupPodLabels(const podmeta::PodMetaFetcher& pod, const std::string& project_id,
                                 const std::string& resource_id) {
  PodLabelSet set = PodMetricLabels(pod, project_id, resource_id);
  auto collector =
      std::make_shared<KubePodLabeler>(set.labels, set.mvk ? MvkPodLabels() : PsrPodLabels());
  return {std::move(collector), std::move(set.labels)};
}

std::vector<otelcol::PrometheusSimpleConfig> BuildPrometheusConfigs(
    const Context& ctx, const std::vector<config::SQLMetricsConfig>& configs,
    const SQLMetricsTarget& target, const config::MetricsConfiguration& metrics_settings,
    metrics::SwappableHandler& handler) {
  const std::string dsn =
      metrics::pgexporter::SelectExporterUser(ctx, db::URLFromConfig(target.connection));
  std::vector<otelcol::PrometheusSimpleConfig> out;
  for (size_t i = 0; i < configs.size(); ++i) {
    const config::SQLMetricsConfig& conf = configs[i];
    const char position = static_cast<char>(static_cast<unsigned char>(i));
    uint32_t checksum = Crc32(std::string_view(&position, 1));
    std::vector<std::shared_ptr<prom::Collector>> exporters;
    for (const std::string& path : conf.paths) {
      std::string definitions;
      try {
        definitions = metrics::pgexporter::ReadConfig(path);
      } catch (const std::exception& e) {
        log::Warn().Err(e).Str("path", path).Msg("failed to read config for metrics collection");
        continue;
      }
      checksum = Crc32(path, checksum);
      metrics::pgexporter::NewResult built = metrics::pgexporter::NewWithDatabase(
          ctx, dsn, definitions, target.application_db_name,
          {exporter::WithConstLabels(
               fmt::format("{},{}={:x}", target.const_labels, "path_hash", checksum)),
           exporter::WithCacheDisabled(false), exporter::WithIntroDisabled(false),
           exporter::WithFailFast(true), exporter::WithNamespace("pgexporter"),
           exporter::WithConnectTimeout(kSidecarExporterConnectTimeoutMs)});
      if (built.error) std::rethrow_exception(built.error);
      exporters.push_back(std::move(built.collector));
    }
    if (exporters.empty()) continue;

    const std::string served = fmt::format("/{:x}", checksum);
    auto registry = std::make_shared<prom::Registry>();
    try {
      for (auto& e : exporters) registry->Register(std::move(e));
      if (target.emulate_kube_pod_labels && target.pod_labels) {
        registry->Register(target.pod_labels);
      }
      handler.RegisterHandler(served, registry);
    } catch (const std::exception& e) {
      throw Error(fmt::format("failed to serve the SQL metrics on {}: {}", served, e.what()));
    }
    otelcol::PrometheusSimpleConfig receiver;
    receiver.endpoint = fmt::format("localhost:{}", metrics_settings.push.port);
    receiver.metrics_path = served;
    receiver.collection_interval = conf.collection_interval;
    receiver.tls.insecure = true;
    out.push_back(std::move(receiver));
  }
  return out;
}

}  // namespace sentrel::ingestion::sidecar
