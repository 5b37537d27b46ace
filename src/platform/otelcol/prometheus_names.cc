/*
 * Turns OTLP metrics into named, labelled Prometheus series and keeps them, under one mutex, until
 * they expire. Update builds each series' labels and family name, finds or makes the series, sets
 * or adds the point's value and then stamps it with its time and text size. The helpers at the top
 * estimate that text size, so that new series can be refused before the text of a scrape grows
 * past the limit. Text and Families first expire old series, then write out what is left under the
 * same lock. The name and endpoint functions hold no state.
 */
#include "platform/otelcol/prometheus_names.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/prom/text_format.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace {

// Metric names remembered per kind of warning; past that, the store stops
// naming further metrics rather than hold or log without bound.
constexpr size_t kMaxWarnedMetrics = 1000;

// The most one line of a series takes beside its name and labels: the
// value and a time stamp, and for histograms and summaries a suffix and the
// label of a bucket or a quantile.
constexpr size_t kValueLineBytes = 48;
constexpr size_t kPartLineBytes = 96;
// Series written to the text at a time.
constexpr size_t kTextBatch = 256;

// The length of `s` once escaped in the text.
size_t EscapedSize(std::string_view s) {
  size_t n = s.size();
  // The comparison counts as 0 or 1, since each of these characters gains one backslash: a"b has
  // size 3 and takes 4.
  for (char c : s) n += c == '\\' || c == '"' || c == '\n';
  return n;
}

// Counts a comma after the last label too, so the result errs on the high side: job="api" gives 2
// + 3 + 4 + 3 = 12, while {job="api"} takes 11.
size_t LabelBytes(const std::vector<std::pair<std::string, std::string>>& labels) {
  if (labels.empty()) return 0;
  size_t n = 2;                                                          // the braces
  for (const auto& [k, v] : labels) n += k.size() + 4 + EscapedSize(v);  // k="v",
  return n;
}

// The lines the text of a series takes.
size_t Lines(prom::MetricType type, const prom::Metric& m) {
  switch (type) {
    case prom::MetricType::kHistogram:
      // The buckets held have finite bounds from the point; the +Inf line is counted here without
      // being stored. Two bounds give 5 lines.
      return m.buckets.size() + 3;  // +Inf, _sum, _count
    case prom::MetricType::kSummary:
      return m.quantiles.size() + 2;
    default:
      return 1;
  }
}

// Name and labels recur on every line of a series, so their sizes are multiplied. A histogram of 5
// lines with a name of 10 bytes and labels of 12 is counted as 5 * (10 + 12 + 96) = 590.
size_t SeriesBytes(prom::MetricType type, size_t name_bytes, size_t label_bytes, size_t lines) {
  bool parts = type == prom::MetricType::kHistogram || type == prom::MetricType::kSummary;
  return lines * (name_bytes + label_bytes + (parts ? kPartLineBytes : kValueLineBytes));
}

size_t HeadBytes(std::string_view name, std::string_view help) {
  // With spaces, line ends and the word "histogram" the fixed parts come to 27 bytes, within the
  // 32.
  return 2 * name.size() + EscapedSize(help) + 32;  // "# HELP ", "# TYPE ", the type
}

double NumberValue(const otlp_metrics::NumberDataPoint& dp) {
  // Integers beyond 2^53 are rounded to the nearest double. A point with no value set reads as 0.
  return dp.value_case() == otlp_metrics::NumberDataPoint::kAsInt ? static_cast<double>(dp.as_int())
                                                                  : dp.as_double();
}

// What a delta point does to the sum a series holds.
enum class DeltaStep { kAdd, kRestart, kDrop };

// Places a delta point against the last one taken, given last_ns = 200: a point over 200 to 300 is
// added, one over 100 to 300 restarts the sum, and one that ends at 200 is dropped. The drop test
// comes first, so a repeated point does not reset the series.
DeltaStep StepOf(bool fresh, bool was_delta, uint64_t last_ns, uint64_t start_ns,
                 uint64_t time_ns) {
  // A series whose last value was cumulative has no delta sum to go on from, so the point replaces
  // it.
  if (fresh || !was_delta) return DeltaStep::kRestart;
  // Without times the order cannot be told; the point is taken as next.
  if (time_ns != 0 && last_ns != 0 && time_ns <= last_ns) return DeltaStep::kDrop;
  if (start_ns != 0 && last_ns != 0 && start_ns < last_ns) return DeltaStep::kRestart;
  return DeltaStep::kAdd;  // the next interval, or one after a gap
}

// Turns OTLP's separate bucket counts into Prometheus' running totals. Bounds {1, 5} with counts
// {2, 3, 4} give 2 at 1 and 5 at 5; the last 4 lie above all bounds and show only in sample_count,
// 9.
void FillHistogram(prom::Metric& pm, const otlp_metrics::HistogramDataPoint& dp) {
  pm.sample_count = dp.count();
  pm.sample_sum = dp.sum();
  pm.buckets.clear();
  uint64_t cumulative = 0;
  for (int i = 0; i < dp.explicit_bounds_size(); ++i) {
    // A point may carry bounds without counts; its buckets then stay at 0.
    if (i < dp.bucket_counts_size()) cumulative += dp.bucket_counts(i);
    pm.buckets.push_back(prom::Bucket{dp.explicit_bounds(i), cumulative});
  }
}

bool SameBounds(const prom::Metric& pm, const otlp_metrics::HistogramDataPoint& dp) {
  if (pm.buckets.size() != static_cast<size_t>(dp.explicit_bounds_size())) return false;
  for (int i = 0; i < dp.explicit_bounds_size(); ++i) {
    // Bounds are compared exactly, as the same sender is expected to repeat them bit for bit; a
    // difference only restarts the series.
    if (pm.buckets[i].upper_bound != dp.explicit_bounds(i)) return false;
  }
  return true;
}

// Needs SameBounds to hold, since it indexes the held buckets by the point's bounds. Adding
// running totals gives the running total of the sums: held {2, 5} plus a point with counts {1, 1,
// 0}, which runs to {1, 2}, makes {3, 7}.
void AddHistogram(prom::Metric& pm, const otlp_metrics::HistogramDataPoint& dp) {
  pm.sample_count += dp.count();
  pm.sample_sum += dp.sum();
  uint64_t cumulative = 0;
  for (int i = 0; i < dp.explicit_bounds_size(); ++i) {
    if (i < dp.bucket_counts_size()) cumulative += dp.bucket_counts(i);
    pm.buckets[i].cumulative_count += cumulative;
  }
}

// Works byte by byte, so a character of several bytes can become several underscores. Different
// names can come out alike: "a.b" and "a_b" both give "a_b" and then share a family or a label.
std::string Clean(std::string_view name, bool colon_ok) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    // The cast is needed because isalnum is undefined for negative char values.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (colon_ok && c == ':');
    out += ok ? c : '_';
  }
  if (!out.empty() && std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(0, "_");
  return out;
}

std::string AnyText(const otlp_common::AnyValue& v) {
  switch (v.value_case()) {
    case otlp_common::AnyValue::kStringValue:
      return v.string_value();
    case otlp_common::AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case otlp_common::AnyValue::kIntValue:
      return std::to_string(v.int_value());
    case otlp_common::AnyValue::kDoubleValue:
      return fmt::format("{}", v.double_value());
    default:
      // Arrays, maps and bytes become protobuf's one-line debug text; a value that is not set
      // gives an empty string.
      return v.ShortDebugString();
  }
}

}  // namespace

// "http.requests" in namespace "app" as a monotonic sum becomes "app_http_requests_total". Both
// parts are cleaned before they are joined, so "2xx" becomes "app__2xx".
std::string PrometheusName(std::string_view name, std::string_view namespace_, bool monotonic_sum) {
  std::string out = Clean(name, true);
  if (!namespace_.empty()) out = Clean(namespace_, true) + "_" + out;
  // Tested on the cleaned name, so "requests.total" gets no second suffix.
  if (monotonic_sum && !out.ends_with("_total")) out += "_total";
  return out;
}

// Unlike in metric names, a colon is replaced here too: "a:b" becomes "a_b".
std::string PrometheusLabelName(std::string_view name) { return Clean(name, false); }

std::pair<std::string, int> SplitHostPort(const std::string& endpoint) {
  // The last colon is the one before the port, so that "[::1]:4317" splits into "[::1]" and 4317;
  // the brackets then come off.
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) {
    throw Error(fmt::format("endpoint {:?} lacks a port", endpoint));
  }
  std::string host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  std::string_view p(endpoint.data() + colon + 1, endpoint.size() - colon - 1);
  int port = -1;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole rest must be a number: an empty port, "80x", "-1" and "70000" are all refused, while
  // port 0 is accepted.
  if (ec != std::errc() || ptr != p.data() + p.size() || port < 0 || port > 65535) {
    throw Error(fmt::format("endpoint {:?} has an invalid port", endpoint));
  }
  return {host, port};
}

SeriesStore::SeriesStore(Options options) : o_(std::move(options)) {}

bool SeriesStore::FirstWarning(std::set<std::string>& warned, const std::string& metric) {
  // Once the set is full, even a new name returns false, which bounds both the memory and the log
  // lines.
  if (warned.size() >= kMaxWarnedMetrics) return false;
  return warned.insert(metric).second;
}

void SeriesStore::Update(const otlp_metrics::MetricsData& data, TimePoint now) {
  // Held for the whole message, so a scrape sees all of it or none.
  std::lock_guard lock(mu_);
  for (const auto& rm : data.resource_metrics()) {
    std::map<std::string, std::string> base;
    // Constant labels go in first: the resource's job and instance overwrite them, and a point's
    // own attributes overwrite both.
    for (const auto& [k, v] : o_.const_labels) base[PrometheusLabelName(k)] = v;
    for (const auto& kv : rm.resource().attributes()) {
      if (kv.key() == "service.name") base["job"] = AnyText(kv.value());
      if (kv.key() == "service.instance.id") base["instance"] = AnyText(kv.value());
    }
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) {
        prom::MetricType type;
        bool monotonic = false;
        bool delta = false;
        switch (m.data_case()) {
          case otlp_metrics::Metric::kGauge:
            type = prom::MetricType::kGauge;
            break;
          case otlp_metrics::Metric::kSum:
            monotonic = m.sum().is_monotonic();
            delta =
                m.sum().aggregation_temporality() == otlp_metrics::AGGREGATION_TEMPORALITY_DELTA;
            type = monotonic ? prom::MetricType::kCounter : prom::MetricType::kGauge;
            break;
          case otlp_metrics::Metric::kHistogram:
            delta = m.histogram().aggregation_temporality() ==
                    otlp_metrics::AGGREGATION_TEMPORALITY_DELTA;
            type = prom::MetricType::kHistogram;
            break;
          case otlp_metrics::Metric::kSummary:
            type = prom::MetricType::kSummary;
            break;
          default:
            // Goes on to the next metric, which also skips one with no data set; past the switch,
            // type is always set.
            continue;  // exponential histograms have no text form here
        }
        if (m.has_sum() && delta && !monotonic) {
          // Changes of a value that may go down add up to nothing Prometheus
          // can show: a gauge of the last change would mislead.
          if (FirstWarning(delta_gauge_warned_, m.name())) {
            o_.log.Warn()
                .Str("metric", m.name())
                .Msg("Dropping a non-monotonic delta sum: Prometheus has no type for it");
          }
          continue;
        }
        std::string name = PrometheusName(m.name(), o_.namespace_, monotonic);
        // Shared by all points of this metric: series_of sets it when it creates the family, so
        // later points find the family without another lookup.
        auto fit = families_.find(name);
        if (fit != families_.end() && fit->second.type != type) {
          // The type is free to change once all series of the family have expired and the family
          // is gone.
          continue;  // a family keeps its first type
        }
        std::string help = m.description().empty() ? m.name() : m.description();
        // The series of `attrs`, made when there is room for it (for text
        // of `lines` lines); null when there is not.
        auto series_of = [&](const auto& attrs, size_t lines, bool& fresh) -> Series* {
          std::map<std::string, std::string> l = base;
          for (const auto& kv : attrs) l[PrometheusLabelName(kv.key())] = AnyText(kv.value());
          // Coming from a sorted map, the labels are in key order, so points that list the same
          // attributes in another order reach the same series.
          Labels labels(l.begin(), l.end());
          if (fit != families_.end()) {
            auto it = fit->second.series.find(labels);
            if (it != fit->second.series.end()) {
              fresh = false;
              return &it->second;
            }
          }
          // Checked only after the lookup failed, so that known series keep being updated at the
          // limit.
          if (size_ >= o_.max_series) {
            if (FirstWarning(over_limit_warned_, m.name())) {
              o_.log.Warn()
                  .Str("metric", m.name())
                  .Uint("max_series", o_.max_series)
                  .Msg("Series limit reached; dropping the points of new series of the metric");
            }
            return nullptr;
          }
          size_t label_bytes = LabelBytes(labels);
          // An estimate from the line count the caller expects, as the value is not set yet; stamp
          // puts the real size in its place.
          size_t bytes = SeriesBytes(type, name.size(), label_bytes, lines);
          // The HELP and TYPE lines are charged once, to the series that brings the family into
          // being.
          size_t head = fit == families_.end() ? HeadBytes(name, help) : 0;
          if (bytes_ + bytes + head > o_.max_bytes) {
            if (FirstWarning(over_limit_warned_, m.name())) {
              o_.log.Warn()
                  .Str("metric", m.name())
                  .Uint("max_bytes", o_.max_bytes)
                  .Msg(
                      "Series byte limit reached; dropping the points of new series of the "
                      "metric");
            }
            return nullptr;
          }
          if (fit == families_.end()) {
            // Keeps the head's size so that expiry gives back exactly what was charged.
            fit = families_.emplace(name, FamilyState{type, help, {}, head}).first;
          }
          fresh = true;
          ++size_;
          bytes_ += bytes + head;
          Series fresh_series;
          fresh_series.label_bytes = label_bytes;
          fresh_series.bytes = bytes;
          // Map nodes stay where they are on insertion, so the pointer remains good while other
          // series are added.
          return &fit->second.series.emplace(std::move(labels), std::move(fresh_series))
                      .first->second;
        };
        // Records the point's time on `s`, now that its value is set.
        auto stamp = [&](Series& s, uint64_t time_ns) {
          // Clears the time of an earlier point, which would otherwise stay on a value whose point
          // has none.
          s.metric.timestamp_ms.reset();
          if (o_.send_timestamps && time_ns > 0) {
            s.metric.timestamp_ms = static_cast<int64_t>(time_ns / 1'000'000);
          }
          // Must follow StepOf, which reads the delta and last_ns of the previous point.
          s.delta = delta;
          s.last_ns = time_ns;
          // The time of arrival, not the point's own: expiry goes by when a series was last heard
          // from.
          s.updated = now;
          size_t bytes = SeriesBytes(type, name.size(), s.label_bytes, Lines(type, s.metric));
          // Swaps the series' old share of the total for the new one, since a point may bring more
          // or fewer buckets or quantiles.
          bytes_ = bytes_ - s.bytes + bytes;
          s.bytes = bytes;
          ++version_;
        };
        if (m.has_gauge() || m.has_sum()) {
          const auto& points = m.has_gauge() ? m.gauge().data_points() : m.sum().data_points();
          for (const auto& dp : points) {
            bool fresh = false;
            Series* s = series_of(dp.attributes(), 1, fresh);
            if (s == nullptr) continue;
            double v = NumberValue(dp);
            if (!delta) {
              // Cumulative points are taken in the order they arrive; their times are not
              // compared.
              s->metric.value = v;
            } else {
              switch (StepOf(fresh, s->delta, s->last_ns, dp.start_time_unix_nano(),
                             dp.time_unix_nano())) {
                case DeltaStep::kDrop:
                  // Leaves the switch and skips stamp as well, so a dropped point neither keeps
                  // the series alive nor changes the version.
                  continue;
                case DeltaStep::kRestart:
                  s->metric.value = v;
                  break;
                case DeltaStep::kAdd:
                  s->metric.value += v;
                  break;
              }
            }
            stamp(*s, dp.time_unix_nano());
          }
        } else if (m.has_histogram()) {
          for (const auto& dp : m.histogram().data_points()) {
            bool fresh = false;
            // Bounds plus 3 matches what Lines counts once FillHistogram has stored one bucket per
            // bound.
            Series* s = series_of(dp.attributes(), dp.explicit_bounds_size() + 3, fresh);
            if (s == nullptr) continue;
            // Cumulative histograms take the restart path, which replaces the held value.
            DeltaStep step = delta ? StepOf(fresh, s->delta, s->last_ns, dp.start_time_unix_nano(),
                                            dp.time_unix_nano())
                                   : DeltaStep::kRestart;
            // Counts over other bounds cannot be added to what is held.
            if (step == DeltaStep::kAdd && !SameBounds(s->metric, dp)) step = DeltaStep::kRestart;
            switch (step) {
              case DeltaStep::kDrop:
                continue;
              case DeltaStep::kRestart:
                FillHistogram(s->metric, dp);
                break;
              case DeltaStep::kAdd:
                AddHistogram(s->metric, dp);
                break;
            }
            stamp(*s, dp.time_unix_nano());
          }
        } else {
          for (const auto& dp : m.summary().data_points()) {
            bool fresh = false;
            Series* s = series_of(dp.attributes(), dp.quantile_values_size() + 2, fresh);
            if (s == nullptr) continue;
            s->metric.sample_count = dp.count();
            s->metric.sample_sum = dp.sum();
            s->metric.quantiles.clear();
            for (const auto& q : dp.quantile_values()) {
              s->metric.quantiles.push_back(prom::Quantile{q.quantile(), q.value()});
            }
            stamp(*s, dp.time_unix_nano());
          }
        }
      }
    }
  }
}

// The caller holds mu_. Every size subtracted here was added by Update, so the unsigned totals
// cannot wrap.
size_t SeriesStore::ExpireLocked(TimePoint oldest) {
  size_t forgotten = 0;
  for (auto fit = families_.begin(); fit != families_.end();) {
    auto& series = fit->second.series;
    for (auto it = series.begin(); it != series.end();) {
      if (it->second.updated < oldest) {
        bytes_ -= it->second.bytes;
        it = series.erase(it);
        ++forgotten;
      } else {
        ++it;
      }
    }
    if (series.empty()) {
      bytes_ -= fit->second.head_bytes;
      fit = families_.erase(fit);
    } else {
      ++fit;
    }
  }
  size_ -= forgotten;
  if (forgotten > 0) ++version_;
  // Both totals must be strictly below their limits; after that, a metric that runs into a limit
  // again is warned about again.
  if (size_ < o_.max_series && bytes_ < o_.max_bytes) over_limit_warned_.clear();
  return forgotten;
}

size_t SeriesStore::Expire(TimePoint oldest) {
  std::lock_guard lock(mu_);
  return ExpireLocked(oldest);
}

size_t SeriesStore::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

size_t SeriesStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

uint64_t SeriesStore::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::string SeriesStore::Text(TimePoint oldest, uint64_t* version) {
  std::lock_guard lock(mu_);
  ExpireLocked(oldest);
  // Read after the expiry, which may raise it, and under the same lock as the text, so the two
  // belong together.
  if (version != nullptr) *version = version_;
  std::string out;
  // An upper bound: the pages it leaves unwritten are never touched.
  out.reserve(bytes_);
  prom::MetricFamily part;
  for (const auto& [name, f] : families_) {
    part.name = name;
    part.help = f.help;
    part.type = f.type;
    bool head = true;
    // Writes the batch and empties it for the next one or the next family. 600 series go out as
    // 256, 256 and 88, with the HELP and TYPE lines only before the first.
    auto flush = [&] {
      prom::AppendText(out, part, head);
      head = false;
      part.metrics.clear();
    };
    for (const auto& [labels, s] : f.series) {
      // Copies the value alone and fills in the labels from the map key, so at most one batch of
      // copies exists at a time.
      prom::Metric& pm = part.metrics.emplace_back(s.metric);
      pm.labels.reserve(labels.size());
      for (const auto& [k, v] : labels) pm.labels.push_back(prom::LabelPair{k, v});
      if (part.metrics.size() == kTextBatch) flush();
    }
    // Skipped when the last batch was exactly full.
    if (!part.metrics.empty()) flush();
  }
  return out;
}

// Copies the whole store into families, sorted by name, which the caller can use without the lock.
std::vector<prom::MetricFamily> SeriesStore::Families(TimePoint oldest) {
  std::lock_guard lock(mu_);
  ExpireLocked(oldest);
  std::vector<prom::MetricFamily> out;
  out.reserve(families_.size());
  for (const auto& [name, f] : families_) {
    prom::MetricFamily mf;
    mf.name = name;
    mf.help = f.help;
    mf.type = f.type;
    mf.metrics.reserve(f.series.size());
    for (const auto& [labels, s] : f.series) {
      prom::Metric& pm = mf.metrics.emplace_back(s.metric);
      pm.labels.reserve(labels.size());
      for (const auto& [k, v] : labels) pm.labels.push_back(prom::LabelPair{k, v});
    }
    out.push_back(std::move(mf));
  }
  return out;
}

}  // namespace sentrel::platform::otelcol
