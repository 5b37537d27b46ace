// Summaries: observations reported as their count, sum and, optionally,
// streaming quantiles over a sliding time window, and their label vectors.
//
// Each objective is a quantile with its allowed rank error (0.99 → 0.001
// means the reported value's rank lies within 0.989..0.991). The quantiles
// cover the observations of the last `max_age`, kept in `age_buckets`
// overlapping streams that are rotated in turn; memory stays bounded however
// many values are observed. Without objectives only count and sum are kept,
// at the cost of two atomic updates per observation. The label name
// "quantile" is reserved.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "platform/prom/metric.h"
#include "platform/prom/metric_vec.h"
#include "platform/prom/quantile_stream.h"

namespace sentrel::platform::prom {

struct SummaryOpts {
  std::string ns;  // namespace
  std::string subsystem;
  std::string name;
  std::string help;
  Labels const_labels;
  // Quantile → allowed rank error. Empty: count and sum only.
  std::map<double, double> objectives;
  Duration max_age = std::chrono::minutes(10);
  int age_buckets = 5;
  // Observations buffered before they are merged into the streams.
  size_t buf_cap = 500;
  Clock* clock = nullptr;  // the real clock when null
};

class Summary : public ValueMetric {
 public:
  explicit Summary(const SummaryOpts& opts);
  // `opts` already checked (see CheckOpts); only its quantile settings and
  // clock are used.
  Summary(const DescPtr& desc, const SummaryOpts& opts, std::vector<std::string> label_values);

  void Observe(double v);

  CollectedMetric Write() const override;

  // Throws sentrel::Error for objectives outside (0, 1), a non-positive
  // max_age or age_buckets.
  static void CheckOpts(const SummaryOpts& opts);

 private:
  // Merges the buffered observations into every stream; rotates the
  // streams whose window has passed. Holds mu_.
  void FlushLocked(TimePoint now) const;

  const std::map<double, double> objectives_;
  Clock& clock_;
  const Duration stream_duration_;  // max_age / age_buckets
  const size_t buf_cap_;

  // Count and sum without objectives.
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};

  mutable std::mutex mu_;  // guards everything below
  mutable std::vector<double> buffer_;
  mutable std::vector<QuantileStream> streams_;
  mutable size_t head_ = 0;         // the oldest stream: it covers the whole window
  mutable TimePoint hot_expires_;   // when the buffer's window ends
  mutable TimePoint head_expires_;  // when the head stream's window ends
  mutable uint64_t locked_count_ = 0;
  mutable double locked_sum_ = 0;
};

class SummaryVec : public MetricVec<Summary> {
 public:
  SummaryVec(const SummaryOpts& opts, std::vector<std::string> label_names);
};

}  // namespace sentrel::platform::prom
