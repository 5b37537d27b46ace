// OTLP metrics as Prometheus series, for the prometheus exporter.
//
// Names: every character outside [a-zA-Z0-9_:] becomes "_" (so dots become
// underscores), a leading digit gets a "_" in front, the namespace (when set)
// is the prefix joined with "_", and monotonic sums get the suffix "_total"
// unless they have it. Label names are cleaned alike. Gauges and
// non-monotonic sums are gauges, monotonic sums counters, histograms and
// summaries keep their type. The resource's "service.name" and
// "service.instance.id" become the labels "job" and "instance".
//
// Thread-safety: `SeriesStore` may be updated and read from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/otelcol/telemetry.h"
#include "platform/prom/collector.h"

namespace sentrel::platform::otelcol {

std::string PrometheusName(std::string_view name, std::string_view namespace_, bool monotonic_sum);
std::string PrometheusLabelName(std::string_view name);

// "host:port" → host and port; an empty host is "0.0.0.0". Throws
// sentrel::Error for a malformed endpoint.
std::pair<std::string, int> SplitHostPort(const std::string& endpoint);

class SeriesStore {
 public:
  SeriesStore(std::string namespace_, std::map<std::string, std::string> const_labels,
              bool send_timestamps);

  void Update(const otlp_metrics::MetricsData& data, TimePoint now);
  // Families with the series updated after `oldest`; older series are
  // forgotten.
  std::vector<prom::MetricFamily> Families(TimePoint oldest);

 private:
  struct Series {
    prom::Metric metric;
    TimePoint updated;
  };
  struct FamilyState {
    prom::MetricType type;
    std::string help;
    std::map<std::vector<std::pair<std::string, std::string>>, Series> series;
  };

  std::string namespace_;
  std::map<std::string, std::string> const_labels_;
  bool send_timestamps_;
  std::mutex mu_;  // guards families_
  std::map<std::string, FamilyState> families_;
};

}  // namespace sentrel::platform::otelcol
