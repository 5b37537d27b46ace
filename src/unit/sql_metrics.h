// The SQL metrics of one database: query-driven exporters of the database,
// served on extra paths of the push-metrics server.
//
// Every configured set of definition files becomes one registry of
// exporters (one exporter per readable file), served on "/" followed by the
// lower-case hexadecimal CRC-32 of the set: the checksum starts from the one
// byte of the set's position in the list and runs over the bytes of each
// readable path, in order. Every exporter metric carries the target's constant
// labels and `path_hash`, the running checksum after its own file. A file
// that cannot be read is skipped with the warning "failed to read config for
// metrics collection" and stays out of the checksum; a set without readable
// files serves nothing. A registry that refuses one of its collectors is not
// served, and the failure names the path it would have had.
//
// Thread-safety: BuildPrometheusConfigs runs on the caller's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "db/dsn.h"
#include "metrics/collector/otel_config.h"
#include "metrics/swappable_handler.h"
#include "platform/prom/collector.h"

namespace sentrel::unit {

struct SQLMetricsTarget {
  // The database, as the exporters connect to it (before the choice of the
  // exporter role).
  db::ConnConfig connection;
  // Filled into the definitions' database placeholder.
  std::string application_db_name;
  // "name=value,..." on every exporter metric.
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
std::vector<metrics::collector::PrometheusSimpleConfig> BuildPrometheusConfigs(
    const Context& ctx, const std::vector<config::SQLMetricsConfig>& configs,
    const SQLMetricsTarget& target, const config::MetricsConfiguration& metrics_settings,
    metrics::SwappableHandler& handler);

}  // namespace sentrel::unit
