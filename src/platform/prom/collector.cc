/*
 * Builds single samples from values that a collector has at hand, and checks them against their
 * descriptor. Each constructor goes through Start, which refuses an invalid descriptor or unfit
 * label values before any sample exists, and then fills in the fields that belong to its metric
 * type. Failures are thrown as Error, so no half-made sample reaches a caller.
 */
#include "platform/prom/collector.h"

#include <fmt/format.h>

#include <cmath>

#include "base/error.h"
#include "base/text.h"

namespace sentrel::platform::prom {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      return "untyped";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only for a value outside the enumerators; it keeps the function from running off its
  // end.
  return "untyped";
}

void CheckLabelValues(const Desc& desc, const std::vector<std::string>& values) {
  // Values are matched to label names by position, so the counts must agree: two variable labels
  // and one value throw "expected 2 label values but got 1".
  if (values.size() != desc.variable_labels().size()) {
    throw Error(
        fmt::format("inconsistent label cardinality: expected {} label values but got {} "
                    "for metric {}",
                    desc.variable_labels().size(), values.size(), Quote(desc.fq_name())));
  }
  for (const auto& v : values) {
    if (!IsValidUtf8(v)) {
      throw Error(fmt::format("label value {} is not valid UTF-8", Quote(v)));
    }
  }
}

namespace {

CollectedMetric Start(const DescPtr& desc, MetricType type,
                      const std::vector<std::string>& label_values) {
  // The descriptor's own error comes first, so a bad name or label set is reported rather than a
  // label mismatch that follows from it.
  if (!desc->error().empty()) throw Error(desc->error());
  CheckLabelValues(*desc, label_values);
  CollectedMetric m;
  m.desc = desc;
  m.type = type;
  m.metric.labels = desc->LabelPairs(label_values);
  return m;
}

}  // namespace

// Makes the same checks in the same order as NewConstMetric, so that a caller sees the same error
// early.
void CheckConstMetric(const DescPtr& desc, MetricType type,
                      const std::vector<std::string>& label_values) {
  if (type == MetricType::kHistogram || type == MetricType::kSummary) {
    throw Error("NewConstMetric makes counters, gauges and untyped metrics only");
  }
  if (!desc) throw Error("a sample needs a descriptor");
  if (!desc->error().empty()) throw Error(desc->error());
  CheckLabelValues(*desc, label_values);
}

CollectedMetric NewConstMetric(const DescPtr& desc, MetricType type, double value,
                               const std::vector<std::string>& label_values) {
  if (type == MetricType::kHistogram || type == MetricType::kSummary) {
    throw Error("NewConstMetric makes counters, gauges and untyped metrics only");
  }
  CollectedMetric m = Start(desc, type, label_values);
  m.metric.value = value;
  return m;
}

CollectedMetric NewConstHistogram(const DescPtr& desc, uint64_t count, double sum,
                                  const std::map<double, uint64_t>& buckets,
                                  const std::vector<std::string>& label_values) {
  CollectedMetric m = Start(desc, MetricType::kHistogram, label_values);
  m.metric.sample_count = count;
  m.metric.sample_sum = sum;
  for (const auto& [bound, cumulative] : buckets) {
    // The +Inf bucket is implied by `sample_count`. With count 7 and buckets {0.5: 2, 1: 5, +Inf:
    // 7}, only the bounds 0.5 and 1 are stored.
    if (std::isinf(bound) && bound > 0) continue;
    m.metric.buckets.push_back({bound, cumulative});
  }
  return m;
}

CollectedMetric NewConstSummary(const DescPtr& desc, uint64_t count, double sum,
                                const std::map<double, double>& quantiles,
                                const std::vector<std::string>& label_values) {
  CollectedMetric m = Start(desc, MetricType::kSummary, label_values);
  m.metric.sample_count = count;
  m.metric.sample_sum = sum;
  // The map iterates by key, which gives the ascending order that Metric asks for.
  for (const auto& [q, v] : quantiles) m.metric.quantiles.push_back({q, v});
  return m;
}

}  // namespace sentrel::platform::prom
