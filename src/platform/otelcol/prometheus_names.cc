#include "platform/otelcol/prometheus_names.h"

#include <fmt/format.h>

#include <charconv>

namespace sentrel::platform::otelcol {
namespace {

std::string Clean(std::string_view name, bool colon_ok) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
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
      return v.ShortDebugString();
  }
}

}  // namespace

std::string PrometheusName(std::string_view name, std::string_view namespace_, bool monotonic_sum) {
  std::string out = Clean(name, true);
  if (!namespace_.empty()) out = Clean(namespace_, true) + "_" + out;
  if (monotonic_sum && !out.ends_with("_total")) out += "_total";
  return out;
}

std::string PrometheusLabelName(std::string_view name) { return Clean(name, false); }

std::pair<std::string, int> SplitHostPort(const std::string& endpoint) {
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
  if (ec != std::errc() || ptr != p.data() + p.size() || port < 0 || port > 65535) {
    throw Error(fmt::format("endpoint {:?} has an invalid port", endpoint));
  }
  return {host, port};
}

SeriesStore::SeriesStore(std::string namespace_, std::map<std::string, std::string> const_labels,
                         bool send_timestamps)
    : namespace_(std::move(namespace_)),
      const_labels_(std::move(const_labels)),
      send_timestamps_(send_timestamps) {}

void SeriesStore::Update(const otlp_metrics::MetricsData& data, TimePoint now) {
  std::lock_guard lock(mu_);
  for (const auto& rm : data.resource_metrics()) {
    std::map<std::string, std::string> base;
    for (const auto& [k, v] : const_labels_) base[PrometheusLabelName(k)] = v;
    for (const auto& kv : rm.resource().attributes()) {
      if (kv.key() == "service.name") base["job"] = AnyText(kv.value());
      if (kv.key() == "service.instance.id") base["instance"] = AnyText(kv.value());
    }
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) {
        prom::MetricType type;
        bool monotonic = false;
        switch (m.data_case()) {
          case otlp_metrics::Metric::kGauge:
            type = prom::MetricType::kGauge;
            break;
          case otlp_metrics::Metric::kSum:
            monotonic = m.sum().is_monotonic();
            type = monotonic ? prom::MetricType::kCounter : prom::MetricType::kGauge;
            break;
          case otlp_metrics::Metric::kHistogram:
            type = prom::MetricType::kHistogram;
            break;
          case otlp_metrics::Metric::kSummary:
            type = prom::MetricType::kSummary;
            break;
          default:
            continue;  // exponential histograms have no text form here
        }
        std::string name = PrometheusName(m.name(), namespace_, monotonic);
        auto [fit, fresh] = families_.try_emplace(name);
        FamilyState& f = fit->second;
        if (fresh) {
          f.type = type;
          f.help = m.description().empty() ? m.name() : m.description();
        } else if (f.type != type) {
          continue;  // a family keeps its first type
        }
        auto labels_of = [&](const auto& attrs) {
          std::map<std::string, std::string> l = base;
          for (const auto& kv : attrs) l[PrometheusLabelName(kv.key())] = AnyText(kv.value());
          std::vector<std::pair<std::string, std::string>> out(l.begin(), l.end());
          return out;
        };
        auto put = [&](const auto& attrs, uint64_t time_ns, auto fill) {
          auto labels = labels_of(attrs);
          Series& s = f.series[labels];
          s.metric = prom::Metric{};
          for (auto& [k, v] : labels) s.metric.labels.push_back(prom::LabelPair{k, v});
          if (send_timestamps_ && time_ns > 0) {
            s.metric.timestamp_ms = static_cast<int64_t>(time_ns / 1'000'000);
          }
          fill(s.metric);
          s.updated = now;
        };
        auto number = [](const otlp_metrics::NumberDataPoint& dp) {
          return dp.value_case() == otlp_metrics::NumberDataPoint::kAsInt
                     ? static_cast<double>(dp.as_int())
                     : dp.as_double();
        };
        if (m.has_gauge() || m.has_sum()) {
          const auto& points = m.has_gauge() ? m.gauge().data_points() : m.sum().data_points();
          for (const auto& dp : points) {
            put(dp.attributes(), dp.time_unix_nano(),
                [&](prom::Metric& pm) { pm.value = number(dp); });
          }
        } else if (m.has_histogram()) {
          for (const auto& dp : m.histogram().data_points()) {
            put(dp.attributes(), dp.time_unix_nano(), [&](prom::Metric& pm) {
              pm.sample_count = dp.count();
              pm.sample_sum = dp.sum();
              uint64_t cumulative = 0;
              for (int i = 0; i < dp.explicit_bounds_size(); ++i) {
                if (i < dp.bucket_counts_size()) cumulative += dp.bucket_counts(i);
                pm.buckets.push_back(prom::Bucket{dp.explicit_bounds(i), cumulative});
              }
            });
          }
        } else {
          for (const auto& dp : m.summary().data_points()) {
            put(dp.attributes(), dp.time_unix_nano(), [&](prom::Metric& pm) {
              pm.sample_count = dp.count();
              pm.sample_sum = dp.sum();
              for (const auto& q : dp.quantile_values()) {
                pm.quantiles.push_back(prom::Quantile{q.quantile(), q.value()});
              }
            });
          }
        }
      }
    }
  }
}

std::vector<prom::MetricFamily> SeriesStore::Families(TimePoint oldest) {
  std::lock_guard lock(mu_);
  std::vector<prom::MetricFamily> out;
  for (auto fit = families_.begin(); fit != families_.end();) {
    FamilyState& f = fit->second;
    prom::MetricFamily mf;
    mf.name = fit->first;
    mf.help = f.help;
    mf.type = f.type;
    for (auto it = f.series.begin(); it != f.series.end();) {
      if (it->second.updated < oldest) {
        it = f.series.erase(it);
        continue;
      }
      mf.metrics.push_back(it->second.metric);
      ++it;
    }
    if (f.series.empty()) {
      fit = families_.erase(fit);
      continue;
    }
    out.push_back(std::move(mf));
    ++fit;
  }
  return out;
}

}  // namespace sentrel::platform::otelcol
