// The unit of data that flows through the collector's pipelines.
//
// A `Telemetry` value holds one signal's data in its OTLP form together with
// the request metadata it arrived with (gRPC metadata or HTTP headers, names
// in lower case; kept only where the receiver includes metadata). Components
// hand values on by moving them: a value has one owner at a time.
//
// Memory: the collector's `MemoryBudget` counts the bytes of telemetry it
// holds, decoded where it is held decoded. A value that came from outside
// carries a `MemoryCharge` of its decoded size, taken before it was decoded;
// the charge moves with the data (through processors, into batches) and is
// given back when the value that holds it goes.
//
// `Consumer` is what every pipeline stage offers to the stage before it.
// `Consume` may be called from several threads at once. It throws
// `RefusedError` when the data is refused (memory limit, full queue); the
// receiver reports that to its sender.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"

namespace sentrel::platform::otelcol {

enum class Signal { kMetrics, kLogs };

std::string_view SignalName(Signal s);

// Request metadata: lower-case names, each with its values in arrival order.
using Metadata = std::map<std::string, std::vector<std::string>>;

// Bytes of telemetry held by the collector: decoded data in receivers,
// processors and batches, encoded data in export queues, and the room an
// HTTP receiver keeps for its request bodies. The memory limiter
// compares them with its limit; receivers count a request within the limit
// before they decode it. Thread-safe.
class MemoryBudget {
 public:
  // Counts bytes that are held already, whatever the limit.
  void Add(size_t bytes) { used_.fetch_add(static_cast<int64_t>(bytes)); }
  void Release(size_t bytes) { used_.fetch_sub(static_cast<int64_t>(bytes)); }
  // Counts `bytes` unless the held bytes would then pass the limit; returns
  // false, counting nothing, when they would.
  bool TryAdd(size_t bytes);
  // Lowers the limit that TryAdd keeps to (each memory limiter sets its soft
  // limit; without one there is none).
  void LimitTo(int64_t bytes);
  int64_t used() const { return used_.load(); }
  int64_t limit() const { return limit_.load(); }

 private:
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> limit_{std::numeric_limits<int64_t>::max()};
};

// Bytes counted in a MemoryBudget on behalf of the data that holds the
// charge; released when the charge goes. A charge moves with its data; a
// copy of a charge is empty, since a copy of the data is a new holding that
// its holder counts (see Duplicate).
class MemoryCharge {
 public:
  MemoryCharge() = default;
  // Counts `bytes` in `budget` whatever its limit.
  static MemoryCharge Add(MemoryBudget* budget, size_t bytes);
  // Counts `bytes` in `budget` within its limit; nullopt when they do not fit.
  static std::optional<MemoryCharge> TryAdd(MemoryBudget* budget, size_t bytes);

  MemoryCharge(const MemoryCharge&) noexcept {}
  MemoryCharge& operator=(const MemoryCharge& other);
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  ~MemoryCharge() { Reset(); }

  // Takes over the bytes of `other` (data merged into this charge's data).
  void Merge(MemoryCharge&& other);
  // Hands `bytes` of this charge (all of them at most) to a new charge in the
  // same budget, for a part of the data that goes its own way; the budget
  // counts the same bytes as before. Empty for an empty charge.
  MemoryCharge Split(size_t bytes);
  // The same bytes counted once more in the same budget, for a copy of the
  // data; empty for an empty charge.
  MemoryCharge Duplicate() const;
  void Reset();

  size_t bytes() const { return bytes_; }
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  MemoryCharge(MemoryBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
  MemoryBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

struct Telemetry {
  Signal signal = Signal::kMetrics;
  ::opentelemetry::proto::metrics::v1::MetricsData metrics;  // signal kMetrics
  ::opentelemetry::proto::logs::v1::LogsData logs;           // signal kLogs
  Metadata metadata;
  // The data's bytes in the collector's budget; empty until a receiver or
  // the first processor that counts memory counts them.
  MemoryCharge charge;

  // Data points (metrics) or log records (logs).
  size_t Items() const;
  // Bytes the decoded data takes in memory (protobuf's own count of its
  // objects, strings and arrays), as the memory limiter and batches count
  // data that carries no charge. It walks the whole tree.
  size_t Bytes() const;
  bool Empty() const { return Items() == 0; }
};

class RefusedError : public Error {
 public:
  using Error::Error;
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void Consume(const Context& ctx, Telemetry data) = 0;
};

// Data points of one metric, whatever its type, and of a scope's or a
// resource's metrics; log records of a resource.
size_t DataPoints(const ::opentelemetry::proto::metrics::v1::Metric& m);
// Calls `fn` with the accessor of `m`'s kind of data points (a function from
// a metric to its mutable repeated points of that kind); not at all for a
// metric without data.
template <typename Fn>
void VisitPointKind(const ::opentelemetry::proto::metrics::v1::Metric& m, Fn fn) {
  using M = ::opentelemetry::proto::metrics::v1::Metric;
  switch (m.data_case()) {
    case M::kGauge:
      return fn([](M& x) { return x.mutable_gauge()->mutable_data_points(); });
    case M::kSum:
      return fn([](M& x) { return x.mutable_sum()->mutable_data_points(); });
    case M::kHistogram:
      return fn([](M& x) { return x.mutable_histogram()->mutable_data_points(); });
    case M::kExponentialHistogram:
      return fn([](M& x) { return x.mutable_exponential_histogram()->mutable_data_points(); });
    case M::kSummary:
      return fn([](M& x) { return x.mutable_summary()->mutable_data_points(); });
    case M::DATA_NOT_SET:
      return;
  }
}
size_t DataPoints(const ::opentelemetry::proto::metrics::v1::ScopeMetrics& sm);
size_t DataPoints(const ::opentelemetry::proto::metrics::v1::ResourceMetrics& rm);
size_t LogRecords(const ::opentelemetry::proto::logs::v1::ResourceLogs& rl);

}  // namespace sentrel::platform::otelcol
