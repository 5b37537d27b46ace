#include "unit/sql_metrics.h"

#include <fmt/format.h>

#include <exception>

#include "base/crc32.h"
#include "base/error.h"
#include "log/log.h"
#include "metrics/pgexporter/pgexporter.h"
#include "metrics/sqlexporter/exporter.h"
#include "platform/prom/registry.h"

namespace sentrel::unit {
namespace {

constexpr int kExporterConnectTimeoutMs = 5000;

}  // namespace

std::vector<metrics::collector::PrometheusSimpleConfig> BuildPrometheusConfigs(
    const Context& ctx, const std::vector<config::SQLMetricsConfig>& configs,
    const SQLMetricsTarget& target, const config::MetricsConfiguration& metrics_settings,
    metrics::SwappableHandler& handler) {
  const std::string dsn =
      metrics::pgexporter::SelectExporterUser(ctx, db::URLFromConfig(target.connection));
  std::vector<metrics::collector::PrometheusSimpleConfig> out;
  for (size_t i = 0; i < configs.size(); ++i) {
    const config::SQLMetricsConfig& conf = configs[i];
    const char position = static_cast<char>(static_cast<unsigned char>(i));
    uint32_t checksum = Crc32(std::string_view(&position, 1));
    std::vector<std::shared_ptr<platform::prom::Collector>> exporters;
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
          {metrics::sqlexporter::WithConstLabels(
               fmt::format("{},{}={:x}", target.const_labels, "path_hash", checksum)),
           metrics::sqlexporter::WithCacheDisabled(false),
           metrics::sqlexporter::WithIntroDisabled(false), metrics::sqlexporter::WithFailFast(true),
           metrics::sqlexporter::WithNamespace("pgexporter"),
           metrics::sqlexporter::WithConnectTimeout(kExporterConnectTimeoutMs)});
      if (built.error) std::rethrow_exception(built.error);
      exporters.push_back(std::move(built.collector));
    }
    if (exporters.empty()) continue;

    const std::string served = fmt::format("/{:x}", checksum);
    auto registry = std::make_shared<platform::prom::Registry>();
    try {
      for (auto& e : exporters) registry->Register(std::move(e));
      if (target.emulate_kube_pod_labels && target.pod_labels) {
        registry->Register(target.pod_labels);
      }
      handler.RegisterHandler(served, registry);
    } catch (const std::exception& e) {
      throw Error(fmt::format("failed to serve the SQL metrics on {}: {}", served, e.what()));
    }
    metrics::collector::PrometheusSimpleConfig receiver;
    receiver.endpoint = fmt::format("localhost:{}", metrics_settings.push.port);
    receiver.metrics_path = served;
    receiver.collection_interval = conf.collection_interval;
    receiver.tls.insecure = true;
    out.push_back(std::move(receiver));
  }
  return out;
}

}  // namespace sentrel::unit
