// Histograms: observations (durations, sizes) counted in configurable
// buckets, with their sum and count, and their label vectors.
//
// Buckets are upper bounds, inclusive ("le"), strictly increasing; a +Inf
// bucket is always exposed and need not be given. The label name "le" is
// reserved. Invalid buckets or labels are programming errors: the
// constructors throw sentrel::Error.
//
// Thread-safety: every operation may be called from any thread. A sample
// written while observations go on is consistent in its bucket counts and
// count; its sum may lag or lead by the observations in flight.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/prom/metric.h"
#include "platform/prom/metric_vec.h"

namespace sentrel::platform::prom {

// .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10 (seconds).
std::vector<double> DefBuckets();
// `count` buckets: start, start + width, ...
std::vector<double> LinearBuckets(double start, double width, int count);
// `count` buckets: start, start * factor, ...
std::vector<double> ExponentialBuckets(double start, double factor, int count);

struct HistogramOpts {
  std::string ns;  // namespace
  std::string subsystem;
  std::string name;
  std::string help;
  Labels const_labels;
  std::vector<double> buckets = DefBuckets();
};

class Histogram : public ValueMetric {
 public:
  explicit Histogram(const HistogramOpts& opts);
  // `upper_bounds` already checked (see CheckBuckets).
  Histogram(const DescPtr& desc, std::shared_ptr<const std::vector<double>> upper_bounds,
            std::vector<std::string> label_values);

  void Observe(double v);

  CollectedMetric Write() const override;

  // The bounds without a trailing +Inf; throws sentrel::Error unless they
  // strictly increase.
  static std::vector<double> CheckBuckets(std::vector<double> buckets);

 private:
  std::shared_ptr<const std::vector<double>> upper_bounds_;
  // One per bound plus the +Inf bucket; not cumulative.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

class HistogramVec : public MetricVec<Histogram> {
 public:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);
};

}  // namespace sentrel::platform::prom
