/*
 * Builds gauge samples and connects labelled gauges to their vector. A standalone gauge is a gauge
 * with an empty list of label values, while GaugeVec hands MetricVec the factory that makes its
 * children.
 */
#include "platform/prom/gauge.h"

#include <chrono>

namespace sentrel::platform::prom {

Gauge::Gauge(const Opts& opts) : Gauge(DescFromOpts(opts), {}) {}

Gauge::Gauge(const DescPtr& desc, std::vector<std::string> label_values)
    : ValueMetric(desc, label_values) {}

void Gauge::SetToCurrentTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

CollectedMetric Gauge::Write() const {
  CollectedMetric m = NewSample(MetricType::kGauge);
  m.metric.value = Value();
  return m;
}

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec<Gauge>(DescFromOpts(opts, std::move(label_names)),
                       [](const DescPtr& desc, std::vector<std::string> values) {
                         // Runs while the vector holds its mutex, so it must not call back into
                         // the vector.
                         return std::make_shared<Gauge>(desc, std::move(values));
                       }) {}

}  // namespace sentrel::platform::prom
