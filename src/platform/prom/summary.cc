/*
 * Records observations in one of two ways, chosen by whether objectives are set. Without them
 * Observe and Write touch only two atomics. With them, values collect in a buffer under a mutex,
 * and FlushLocked merges the buffer into all streams and then resets those that have expired, so
 * that the stream at `head_` has the longest history and answers the quantiles.
 */
#include "platform/prom/summary.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace sentrel::platform::prom {

namespace {

constexpr char kQuantileLabel[] = "quantile";

// The fields are matched by position, so their order here must follow the declaration of Opts.
Opts ToOpts(const SummaryOpts& o) { return {o.ns, o.subsystem, o.name, o.help, o.const_labels}; }

void CheckReservedLabel(const SummaryOpts& opts, const std::vector<std::string>& label_names) {
  bool reserved =
      opts.const_labels.contains(kQuantileLabel) ||
      std::find(label_names.begin(), label_names.end(), kQuantileLabel) != label_names.end();
  if (reserved) throw Error("\"quantile\" is not allowed as label name in summaries");
}

}  // namespace

void Summary::CheckOpts(const SummaryOpts& opts) {
  for (const auto& [q, eps] : opts.objectives) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    if (!(q > 0 && q < 1)) throw Error("summary objectives must be quantiles between 0 and 1");
    if (!(eps >= 0 && eps < 1)) throw Error("summary objective errors must be between 0 and 1");
  }
  if (opts.max_age <= Duration::zero()) throw Error("summary max_age must be positive");
  if (opts.age_buckets < 1) throw Error("summary age_buckets must be positive");
  if (opts.buf_cap < 1) throw Error("summary buf_cap must be positive");
}

// The comma operators run both checks before the other constructor starts, which divides by
// `age_buckets` and so must not see zero.
Summary::Summary(const SummaryOpts& opts)
    : Summary((CheckOpts(opts), CheckReservedLabel(opts, {}), DescFromOpts(ToOpts(opts))), opts,
              {}) {}

Summary::Summary(const DescPtr& desc, const SummaryOpts& opts,
                 std::vector<std::string> label_values)
    : ValueMetric(desc, label_values),
      objectives_(opts.objectives),
      clock_(opts.clock != nullptr ? *opts.clock : RealClock()),
      stream_duration_(opts.max_age / opts.age_buckets),
      buf_cap_(opts.buf_cap) {
  if (objectives_.empty()) return;
  streams_.assign(static_cast<size_t>(opts.age_buckets), QuantileStream(objectives_));
  buffer_.reserve(buf_cap_);
  TimePoint now = clock_.Now();
  hot_expires_ = now + stream_duration_;
  // The first stream expires after one step, not after `max_age`: with 10 minutes and 5 buckets,
  // after 2 minutes. This staggers the resets from the start.
  head_expires_ = hot_expires_;
}

void Summary::Observe(double v) {
  if (objectives_.empty()) {
    count_.fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  // Older values must be merged before the new one is buffered; otherwise the new value would go
  // into streams that the same flush then resets, and be lost from them.
  if (now > hot_expires_) FlushLocked(now);
  buffer_.push_back(v);
  ++locked_count_;
  locked_sum_ += v;
  if (buffer_.size() >= buf_cap_) FlushLocked(now);
}

void Summary::FlushLocked(TimePoint now) const {
  if (!buffer_.empty()) {
    for (auto& s : streams_) s.Insert(buffer_);
    buffer_.clear();
  }
  while (now > hot_expires_) hot_expires_ += stream_duration_;
  // Every stream saw every value since it was last reset; the head is the
  // oldest. Streams whose window has passed are reset in turn.
  while (head_expires_ != hot_expires_) {
    // With 2-minute steps, a first flush 5 minutes after creation moves `hot_expires_` from 2 to
    // 6, so streams 0 and 1 are reset and stream 2 becomes the head. Both times advance by the
    // same step from the same start, so they meet exactly.
    streams_[head_].Reset();
    head_ = (head_ + 1) % streams_.size();
    head_expires_ += stream_duration_;
  }
}

CollectedMetric Summary::Write() const {
  CollectedMetric m = NewSample(MetricType::kSummary);
  if (objectives_.empty()) {
    m.metric.sample_count = count_.load(std::memory_order_relaxed);
    m.metric.sample_sum = sum_.load(std::memory_order_relaxed);
    return m;
  }
  std::lock_guard lock(mu_);
  // Brings in values still in the buffer and drops expired windows even if nothing was observed
  // lately.
  FlushLocked(clock_.Now());
  // Count and sum are never reset: they cover the summary's whole life, while the quantiles cover
  // only the window.
  m.metric.sample_count = locked_count_;
  m.metric.sample_sum = locked_sum_;
  for (const auto& [q, eps] : objectives_) {
    m.metric.quantiles.push_back({q, streams_[head_].Query(q)});
  }
  return m;
}

SummaryVec::SummaryVec(const SummaryOpts& opts, std::vector<std::string> label_names)
    : MetricVec<Summary>((Summary::CheckOpts(opts), CheckReservedLabel(opts, label_names),
                          DescFromOpts(ToOpts(opts), label_names)),
                         [opts](const DescPtr& desc, std::vector<std::string> values) {
                           // The lambda holds its own copy of the options because summaries may be
                           // created after the caller's are gone; a clock set there must still
                           // outlive them.
                           return std::make_shared<Summary>(desc, opts, std::move(values));
                         }) {}

}  // namespace sentrel::platform::prom
