// The unit of data that flows through the collector's pipelines.
//
// A `Telemetry` value holds one signal's data in its OTLP form together with
// the request metadata it arrived with (gRPC metadata or HTTP headers, names
// in lower case; kept only where the receiver includes metadata). Components
// hand values on by moving them: a value has one owner at a time.
//
// `Consumer` is what every pipeline stage offers to the stage before it.
// `Consume` may be called from several threads at once. It throws
// `RefusedError` when the data is refused (memory limit, full queue); the
// receiver reports that to its sender.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"

namespace sentrel::platform::otelcol {

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;
namespace otlp_logs = ::opentelemetry::proto::logs::v1;
namespace otlp_resource = ::opentelemetry::proto::resource::v1;

enum class Signal { kMetrics, kLogs };

std::string_view SignalName(Signal s);

// Request metadata: lower-case names, each with its values in arrival order.
using Metadata = std::map<std::string, std::vector<std::string>>;

struct Telemetry {
  Signal signal = Signal::kMetrics;
  otlp_metrics::MetricsData metrics;  // signal kMetrics
  otlp_logs::LogsData logs;           // signal kLogs
  Metadata metadata;

  // Data points (metrics) or log records (logs).
  size_t Items() const;
  // Bytes of the encoded data, as the memory limiter counts them.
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

// Data points of one metric, whatever its type.
size_t DataPoints(const otlp_metrics::Metric& m);

}  // namespace sentrel::platform::otelcol
