// Counters: values that only go up (requests served, errors seen), and their
// label vectors.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>

#include "platform/prom/metric.h"
#include "platform/prom/metric_vec.h"

namespace sentrel::platform::prom {

class Counter : public ValueMetric {
 public:
  explicit Counter(const Opts& opts);
  Counter(const DescPtr& desc, std::vector<std::string> label_values);

  void Inc() { Add(1); }
  // Throws sentrel::Error for a negative `v`: a counter cannot decrease.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

  CollectedMetric Write() const override;

 private:
  std::atomic<double> value_{0};
};

class CounterVec : public MetricVec<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> label_names);
};

}  // namespace sentrel::platform::prom
