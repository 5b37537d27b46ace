// What collectors produce and the collector contract.
//
// A `Collector` describes the metrics it can produce (`Describe`) and produces
// their current samples when asked (`Collect`). The registry calls `Describe`
// once, at registration, to check the collector against everything already
// registered, and `Collect` on every gather. A collector that describes
// nothing is "unchecked": it may produce anything, and only the consistency of
// the gathered result is checked.
//
// `Collect` may run on several threads at once (concurrent scrapes), and the
// sinks handed to it may be called from several threads at once (a collector
// may fan out to children), so both must be thread-safe.
//
// `MetricFamily` and `Metric` are the gathered, plain-data form that the text
// exposition writes and that wrappers may edit (add labels, drop samples).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/desc.h"

namespace sentrel::platform::prom {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram };

// "counter", "gauge", "summary", "untyped", "histogram".
std::string_view TypeName(MetricType type);

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

// One sample set of a family: its labels and its value(s).
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name
  // Counters, gauges and untyped metrics.
  double value = 0;
  // Histograms and summaries.
  uint64_t sample_count = 0;
  double sample_sum = 0;
  // Histograms: ascending upper bounds; the +Inf bucket is `sample_count` and
  // is not listed.
  std::vector<Bucket> buckets;
  // Summaries: ascending quantiles.
  std::vector<Quantile> quantiles;
  std::optional<int64_t> timestamp_ms;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;  // sorted by labels
};

// A metric as a collector hands it over: its descriptor, type and sample.
struct CollectedMetric {
  DescPtr desc;
  MetricType type = MetricType::kUntyped;
  Metric metric;
};

using DescSink = std::function<void(DescPtr)>;
using MetricSink = std::function<void(CollectedMetric)>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& out) = 0;
  virtual void Collect(const MetricSink& out) = 0;
};

// Samples produced at collection time from values the collector has just
// read. Each throws sentrel::Error when `desc` is invalid or the number of
// label values does not match its variable labels.
CollectedMetric NewConstMetric(const DescPtr& desc, MetricType type, double value,
                               const std::vector<std::string>& label_values = {});
// `buckets` maps upper bounds to cumulative counts; a +Inf entry is ignored.
CollectedMetric NewConstHistogram(const DescPtr& desc, uint64_t count, double sum,
                                  const std::map<double, uint64_t>& buckets,
                                  const std::vector<std::string>& label_values = {});
// `quantiles` maps quantiles (0..1) to their values.
CollectedMetric NewConstSummary(const DescPtr& desc, uint64_t count, double sum,
                                const std::map<double, double>& quantiles,
                                const std::vector<std::string>& label_values = {});

// Throws sentrel::Error unless `values` fits the descriptor's variable labels
// (count and UTF-8).
void CheckLabelValues(const Desc& desc, const std::vector<std::string>& values);

// Throws what NewConstMetric would throw for these arguments (also for a null
// descriptor), without making the sample: for callers that keep the values
// and make their samples later.
void CheckConstMetric(const DescPtr& desc, MetricType type,
                      const std::vector<std::string>& label_values);

}  // namespace sentrel::platform::prom
