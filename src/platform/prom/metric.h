// Base of the metrics that the program updates itself (counters, gauges,
// histograms, summaries), standalone or as children of a vector.
//
// Such a metric is its own collector: it describes its one descriptor and
// collects its one current sample. Its label values are fixed when it is made.
#pragma once

#include <string>
#include <vector>

#include "platform/prom/collector.h"

namespace sentrel::platform::prom {

class ValueMetric : public Collector {
 public:
  ValueMetric(const ValueMetric&) = delete;
  ValueMetric& operator=(const ValueMetric&) = delete;

  const DescPtr& desc() const { return desc_; }

  // The current sample.
  virtual CollectedMetric Write() const = 0;

  void Describe(const DescSink& out) override { out(desc_); }
  void Collect(const MetricSink& out) override { out(Write()); }

 protected:
  // Throws sentrel::Error when `label_values` does not fit the descriptor.
  // An invalid descriptor is accepted here and refused at registration.
  ValueMetric(DescPtr desc, const std::vector<std::string>& label_values);

  // A sample of this metric's descriptor and labels, without values.
  CollectedMetric NewSample(MetricType type) const;

 private:
  DescPtr desc_;
  std::vector<LabelPair> labels_;
};

// The descriptor of a metric without variable labels.
DescPtr DescFromOpts(const Opts& opts, std::vector<std::string> variable_labels = {});

}  // namespace sentrel::platform::prom
