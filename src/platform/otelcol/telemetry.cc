#include "platform/otelcol/telemetry.h"

namespace sentrel::platform::otelcol {

std::string_view SignalName(Signal s) { return s == Signal::kMetrics ? "metrics" : "logs"; }

size_t DataPoints(const otlp_metrics::Metric& m) {
  switch (m.data_case()) {
    case otlp_metrics::Metric::kGauge:
      return m.gauge().data_points_size();
    case otlp_metrics::Metric::kSum:
      return m.sum().data_points_size();
    case otlp_metrics::Metric::kHistogram:
      return m.histogram().data_points_size();
    case otlp_metrics::Metric::kExponentialHistogram:
      return m.exponential_histogram().data_points_size();
    case otlp_metrics::Metric::kSummary:
      return m.summary().data_points_size();
    case otlp_metrics::Metric::DATA_NOT_SET:
      return 0;
  }
  return 0;
}

size_t Telemetry::Items() const {
  size_t n = 0;
  if (signal == Signal::kMetrics) {
    for (const auto& rm : metrics.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) n += DataPoints(m);
      }
    }
  } else {
    for (const auto& rl : logs.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) n += sl.log_records_size();
    }
  }
  return n;
}

size_t Telemetry::Bytes() const {
  return signal == Signal::kMetrics ? metrics.ByteSizeLong() : logs.ByteSizeLong();
}

}  // namespace sentrel::platform::otelcol
