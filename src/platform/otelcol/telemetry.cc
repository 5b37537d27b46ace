/*
 * Measures OTLP metric and log batches and accounts for memory against a budget. Item counts are
 * summed down the nesting, from resource to scope to metric or log record, with the signal
 * choosing which payload is read. A charge pairs a budget pointer with a byte count. Moving or
 * splitting a charge hands bytes over without touching the budget's total, while resetting gives
 * them back.
 */
#include "platform/otelcol/telemetry.h"

#include <algorithm>
#include <utility>

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_logs = ::opentelemetry::proto::logs::v1;

std::string_view SignalName(Signal s) { return s == Signal::kMetrics ? "metrics" : "logs"; }

size_t DataPoints(const otlp_metrics::Metric& m) {
  switch (m.data_case()) {
    case otlp_metrics::Metric::kGauge:
      return m.gauge().data_points_size();
    case otlp_metrics::Metric::kSum:
      return m.sum().data_points_size();
    case otlp_metrics::Metric::kHistogram:
      return m.histogram().data_points_size();
    case otlp_metrics::Metric::kExponentialHistogram:
      return m.exponential_histogram().data_points_size();
    case otlp_metrics::Metric::kSummary:
      return m.summary().data_points_size();
    case otlp_metrics::Metric::DATA_NOT_SET:
      // A metric with no data set counts as zero points, not as one item.
      return 0;
  }
  return 0;
}

size_t DataPoints(const otlp_metrics::ScopeMetrics& sm) {
  size_t n = 0;
  for (const auto& m : sm.metrics()) n += DataPoints(m);
  return n;
}

size_t DataPoints(const otlp_metrics::ResourceMetrics& rm) {
  size_t n = 0;
  for (const auto& sm : rm.scope_metrics()) n += DataPoints(sm);
  return n;
}

size_t LogRecords(const otlp_logs::ResourceLogs& rl) {
  size_t n = 0;
  for (const auto& sl : rl.scope_logs()) n += static_cast<size_t>(sl.log_records_size());
  return n;
}

size_t Telemetry::Items() const {
  size_t n = 0;
  if (signal == Signal::kMetrics) {
    for (const auto& rm : metrics.resource_metrics()) n += DataPoints(rm);
  } else {
    for (const auto& rl : logs.resource_logs()) n += LogRecords(rl);
  }
  return n;
}

// SpaceUsedLong estimates the in-memory footprint, not the serialized size, so even an empty
// payload reports more than zero.
size_t Telemetry::Bytes() const {
  return signal == Signal::kMetrics ? metrics.SpaceUsedLong() : logs.SpaceUsedLong();
}

bool MemoryBudget::TryAdd(size_t bytes) {
  int64_t n = static_cast<int64_t>(bytes);
  int64_t used = used_.load();
  do {
    // With a limit of 100 and 70 used, 30 fits and 31 is refused. If the limit has dropped below
    // the usage, the difference is negative and even a zero-byte request fails.
    if (n > limit_.load() - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  // A failed exchange reloads used, so the check runs again on fresh values before anything is
  // added.
  return true;
}

// Only ever lowers the limit: concurrent calls with 80 and 60 on a limit of 100 end at 60 in
// either order.
void MemoryBudget::LimitTo(int64_t bytes) {
  int64_t cur = limit_.load();
  while (bytes < cur && !limit_.compare_exchange_weak(cur, bytes)) {
  }
}

MemoryCharge MemoryCharge::Add(MemoryBudget* budget, size_t bytes) {
  budget->Add(bytes);
  return MemoryCharge(budget, bytes);
}

std::optional<MemoryCharge> MemoryCharge::TryAdd(MemoryBudget* budget, size_t bytes) {
  if (!budget->TryAdd(bytes)) return std::nullopt;
  return MemoryCharge(budget, bytes);
}

// Assigning from another charge copies no bytes; the target just releases its own and ends up
// empty.
MemoryCharge& MemoryCharge::operator=(const MemoryCharge& other) {
  if (this != &other) Reset();
  return *this;
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_) {
  // Emptying the source keeps the same bytes from being released twice.
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void MemoryCharge::Merge(MemoryCharge&& other) {
  if (!other) return;
  if (!budget_) {
    *this = std::move(other);
    return;
  }
  if (other.budget_ != budget_) {
    // One collector has one budget; should two meet, each stays exact.
    budget_->Add(other.bytes_);
    other.Reset();
  } else {
    // Both share a budget that already counts these bytes, so ownership moves without a release.
    other.budget_ = nullptr;
  }
  bytes_ += std::exchange(other.bytes_, 0);
}

MemoryCharge MemoryCharge::Split(size_t bytes) {
  if (!budget_) return {};
  // Clamped to what is held: from 100 bytes, asking for 30 leaves 70, and asking for 150 yields
  // 100 and leaves 0.
  bytes = std::min(bytes, bytes_);
  bytes_ -= bytes;
  return MemoryCharge(budget_, bytes);
}

// Charges the budget a second time for the same byte count, through Add, so there is no refusal to
// handle.
MemoryCharge MemoryCharge::Duplicate() const {
  if (!budget_) return {};
  return Add(budget_, bytes_);
}

void MemoryCharge::Reset() {
  if (budget_) budget_->Release(bytes_);
  // Clearing both fields makes a repeated Reset harmless.
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace sentrel::platform::otelcol
