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
// The store holds at most `max_series` series, and series whose exposition
// text takes at most `max_bytes`: one long label value makes a series as
// large as many short ones, in the store and in every scrape. Past either
// limit, points of new series are dropped with one warning per metric
// (until expiry brings the store back under its limits); known series are
// still updated. The text of a scrape is thus bounded by `max_bytes` too.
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
  // The same room in exposition text, where such a series takes about 150
  // bytes.
  static constexpr size_t kDefaultMaxBytes = size_t{32} << 20;

  struct Options {
    std::string namespace_;
    std::map<std::string, std::string> const_labels;
    bool send_timestamps = false;
    size_t max_series = kDefaultMaxSeries;
    size_t max_bytes = kDefaultMaxBytes;
    log::Logger log;  // where the warnings go
  };

  explicit SeriesStore(Options options);

  void Update(const ::opentelemetry::proto::metrics::v1::MetricsData& data, TimePoint now);
  // Families with the series updated at or after `oldest`; older series are
  // forgotten.
  std::vector<prom::MetricFamily> Families(TimePoint oldest);
  // The exposition text of the series updated at or after `oldest` (older
  // ones are forgotten), written from the store without a copy of it, and
  // the version of the store it shows.
  std::string Text(TimePoint oldest, uint64_t* version = nullptr);
  // Forgets the series updated before `oldest`; how many it forgot.
  size_t Expire(TimePoint oldest);
  // Series held, and the bytes of their text (an upper bound).
  size_t size() const;
  size_t bytes() const;
  // Changes with every update or expiry that changes what a scrape shows.
  uint64_t version() const;

 private:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  struct Series {
    prom::Metric metric;  // without its labels: they are the key
    TimePoint updated;
    // Whether the value adds up delta points; the end of the last point
    // taken (Unix ns, 0 when the sender left it out).
    bool delta = false;
    uint64_t last_ns = 0;
    // The text of its labels, and of all its lines.
    size_t label_bytes = 0;
    size_t bytes = 0;
  };
  struct FamilyState {
    prom::MetricType type;
    std::string help;
    std::map<Labels, Series> series;
    size_t head_bytes = 0;  // of its HELP and TYPE lines
  };

  size_t ExpireLocked(TimePoint oldest);
  // Whether `metric` is new to `warned`, which takes a bounded number of
  // names (past it, nothing more is said).
  static bool FirstWarning(std::set<std::string>& warned, const std::string& metric);

  const Options o_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, FamilyState> families_;
  size_t size_ = 0;   // series in families_
  size_t bytes_ = 0;  // of their text, heads included
  uint64_t version_ = 0;
  std::set<std::string> over_limit_warned_;  // cleared when the store is back under its limit
  std::set<std::string> delta_gauge_warned_;
};

}  // namespace sentrel::platform::otelcol
