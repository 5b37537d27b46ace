/*
 * Counts each observation in one per-bucket atomic and adds the counts up only when a sample is
 * written, which keeps Observe down to a search and two atomic additions. Bounds taken from
 * options go through CheckBuckets first, because the binary search relies on their order. A vector
 * checks its bounds once and shares that one list with all its children.
 */
#include "platform/prom/histogram.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace sentrel::platform::prom {

namespace {

constexpr char kBucketLabel[] = "le";

Opts ToOpts(const HistogramOpts& o) { return {o.ns, o.subsystem, o.name, o.help, o.const_labels}; }

// Covers both sources of labels: constant ones from the options and variable ones from a vector. A
// standalone histogram passes an empty list for the latter.
void CheckReservedLabel(const HistogramOpts& opts, const std::vector<std::string>& label_names) {
  bool reserved =
      opts.const_labels.contains(kBucketLabel) ||
      std::find(label_names.begin(), label_names.end(), kBucketLabel) != label_names.end();
  if (reserved) throw Error("\"le\" is not allowed as label name in histograms");
}

}  // namespace

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1) throw Error("LinearBuckets needs a positive count");
  std::vector<double> out;
  // Multiplies instead of adding up, so rounding errors do not accumulate: start 1, width 2, count
  // 3 gives 1, 3, 5. The width is not checked here; CheckBuckets refuses a list that does not
  // increase.
  for (int i = 0; i < count; ++i) out.push_back(start + width * i);
  return out;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) throw Error("ExponentialBuckets needs a positive count");
  if (start <= 0) throw Error("ExponentialBuckets needs a positive start value");
  // Together with a positive start, this makes every step grow; a zero or negative start would
  // not.
  if (factor <= 1) throw Error("ExponentialBuckets needs a factor greater than 1");
  std::vector<double> out;
  double v = start;
  for (int i = 0; i < count; ++i, v *= factor) out.push_back(v);
  return out;
}

std::vector<double> Histogram::CheckBuckets(std::vector<double> buckets) {
  // The +Inf bucket has its own slot in counts_, so a given one is dropped. An empty list is
  // accepted and leaves just that slot.
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  for (size_t i = 0; i < buckets.size(); ++i) {
    // Must come before the order check, since comparisons with NaN are false and would let it
    // through.
    if (std::isnan(buckets[i])) throw Error("histogram bucket bounds must be numbers");
    if (i > 0 && buckets[i - 1] >= buckets[i]) {
      throw Error(fmt::format("histogram buckets must be in increasing order: {} >= {}",
                              buckets[i - 1], buckets[i]));
    }
  }
  return buckets;
}

Histogram::Histogram(const HistogramOpts& opts)
    : Histogram(DescFromOpts(ToOpts(opts)),
                std::make_shared<const std::vector<double>>(CheckBuckets(opts.buckets)), {}) {
  CheckReservedLabel(opts, {});
}

// upper_bounds_ must stay declared before counts_, whose size is read from the member after the
// parameter has been moved from.
Histogram::Histogram(const DescPtr& desc, std::shared_ptr<const std::vector<double>> upper_bounds,
                     std::vector<std::string> label_values)
    : ValueMetric(desc, label_values),
      upper_bounds_(std::move(upper_bounds)),
      counts_(new std::atomic<uint64_t>[upper_bounds_->size() + 1]) {
  for (size_t i = 0; i <= upper_bounds_->size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  const auto& bounds = *upper_bounds_;
  // The first bound >= v; NaN compares false everywhere and lands in +Inf.
  size_t i = bounds.size();
  // Without this test lower_bound would return the first bucket for NaN.
  if (!std::isnan(v)) {
    // With bounds 1, 2, 5 the value 2 gives index 1, and 7 gives index 3, the +Inf slot.
    i = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A NaN observation makes the sum NaN from then on.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

CollectedMetric Histogram::Write() const {
  CollectedMetric m = NewSample(MetricType::kHistogram);
  const auto& bounds = *upper_bounds_;
  uint64_t cumulative = 0;
  m.metric.buckets.reserve(bounds.size());
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.metric.buckets.push_back({bounds[i], cumulative});
  }
  // The total comes from the same loads as the buckets, not from a separate counter, so it cannot
  // be below the last bucket. Slots 2, 2, 1, 1 give buckets 2, 4, 5 and a count of 6.
  cumulative += counts_[bounds.size()].load(std::memory_order_relaxed);
  m.metric.sample_count = cumulative;
  m.metric.sample_sum = sum_.load(std::memory_order_relaxed);
  return m;
}

// label_names is copied into the descriptor, not moved, because the body still reads it.
HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names)
    : MetricVec<Histogram>(DescFromOpts(ToOpts(opts), label_names),
                           [bounds = std::make_shared<const std::vector<double>>(
                                Histogram::CheckBuckets(opts.buckets))](
                               const DescPtr& desc, std::vector<std::string> values) {
                             return std::make_shared<Histogram>(desc, bounds, std::move(values));
                           }) {
  CheckReservedLabel(opts, label_names);
}

}  // namespace sentrel::platform::prom
