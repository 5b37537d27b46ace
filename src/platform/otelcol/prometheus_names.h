// OTLP metrics as Prometheus series, for the prometheus exporter.
//
// Names: every character outside [a-zA-Z0-9_:] becomes "_" (so dots become
// underscores), a leading digit gets a "_" in front, the namespace (when set)
// is the prefix joined with "_", and monotonic sums get the suffix "_total"
// unless they have it. Label names are cleaned alike. Gauges and
// non-monotonic sums are gauges, monotonic sums counters, histograms and
// summaries keep their type. The resource's "service.name" and
// "service.instance.id" become the labels "job" and "instance".
//
// Prometheus knows cumulative values only. Cumulative points are kept as they
// come (the latest wins). Delta points of monotonic sums and of histograms
// are added up per series into a cumulative value: a point that ends no
// later than the last one added is a repeat or out of order and is dropped;
// a point whose start lies before the end of the last one added overlaps
// what was counted (its sender started over) and starts the series over, as
// a counter reset. Non-monotonic delta sums have no Prometheus form: they
// are dropped with one warning per metric.
//
// The store holds at most `max_series` series. Past that, points of new
// series are dropped with one warning per metric (until expiry brings the
// store back under the limit); known series are still updated.
//
// Thread-safety: `SeriesStore` may be updated and read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "log/log.h"
#include "platform/otelcol/telemetry.h"
#include "platform/prom/collector.h"

namespace sentrel::platform::otelcol {

std::string PrometheusName(std::string_view name, std::string_view namespace_, bool monotonic_sum);
std::string PrometheusLabelName(std::string_view name);

// "host:port" → host and port; an empty host is "0.0.0.0". Throws
// sentrel::Error for a malformed endpoint.
std::pair<std::string, int> SplitHostPort(const std::string& endpoint);

class SeriesStore {
 public:
  // Room for a scrape of the largest exporters the agent runs twice over; a
  // series takes a few hundred bytes.
  static constexpr size_t kDefaultMaxSeries = 200'000;

  struct Options {
    std::string namespace_;
    std::map<std::string, std::string> const_labels;
    bool send_timestamps = false;
    size_t max_series = kDefaultMaxSeries;
    log::Logger log;  // where the warnings go
  };

  explicit SeriesStore(Options options);

  void Update(const otlp_metrics::MetricsData& data, TimePoint now);
  // Families with the series updated at or after `oldest`; older series are
  // forgotten.
  std::vector<prom::MetricFamily> Families(TimePoint oldest);
  // Forgets the series updated before `oldest`; how many it forgot.
  size_t Expire(TimePoint oldest);
  // Series held.
  size_t size() const;

 private:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  struct Series {
    prom::Metric metric;  // without its labels: they are the key
    TimePoint updated;
    // Whether the value adds up delta points; the end of the last point
    // taken (Unix ns, 0 when the sender left it out).
    bool delta = false;
    uint64_t last_ns = 0;
  };
  struct FamilyState {
    prom::MetricType type;
    std::string help;
    std::map<Labels, Series> series;
  };

  size_t ExpireLocked(TimePoint oldest);
  // Whether `metric` is new to `warned`, which takes a bounded number of
  // names (past it, nothing more is said).
  static bool FirstWarning(std::set<std::string>& warned, const std::string& metric);

  const Options o_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, FamilyState> families_;
  size_t size_ = 0;                          // series in families_
  std::set<std::string> over_limit_warned_;  // cleared when the store is back under its limit
  std::set<std::string> delta_gauge_warned_;
};

}  // namespace sentrel::platform::otelcol
