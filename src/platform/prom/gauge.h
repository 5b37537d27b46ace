// Gauges: values that go up and down (queue lengths, temperatures, sizes),
// and their label vectors.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>

#include "platform/prom/metric.h"
#include "platform/prom/metric_vec.h"

namespace sentrel::platform::prom {

class Gauge : public ValueMetric {
 public:
  explicit Gauge(const Opts& opts);
  Gauge(const DescPtr& desc, std::vector<std::string> label_values);

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  // Seconds since the Unix epoch.
  void SetToCurrentTime();
  double Value() const { return value_.load(std::memory_order_relaxed); }

  CollectedMetric Write() const override;

 private:
  std::atomic<double> value_{0};
};

class GaugeVec : public MetricVec<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);
};

}  // namespace sentrel::platform::prom
