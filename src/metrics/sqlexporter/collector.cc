#include "metrics/sqlexporter/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/type_names.h"
#include "metrics/sqlexporter/logger.h"
#include "metrics/sqlexporter/server.h"

namespace sentrel::metrics::sqlexporter {

namespace prom = platform::prom;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A float as Go's strconv reads one: the whole text, an optional sign,
// decimal or exponent form, inf/infinity and nan in any case.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Go gives ±Inf (or 0) with an error; the value is not a number here.
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

double Seconds(sentrel::Duration d) { return std::chrono::duration<double>(d).count(); }

// Floor division for timestamps before the epoch, as Go's Unix() does.
int64_t UnixSecondsFloor(const db::Timestamp& t) {
  auto us = t.time_since_epoch().count();
  int64_t s = us / 1'000'000;
  if (us % 1'000'000 < 0) --s;
  return s;
}

std::string ValueText(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return fmt::format("[{}]", fmt::join(x, " "));
        } else if constexpr (std::is_same_v<T, json::Json>) {
          return x.dump();
        } else {
          return "?";
        }
      },
      v.get());
}

// Go's %v of a float64: the shortest digits, in exponent form when the
// decimal exponent is below -4 or above 20... for 'g' with shortest digits,
// above 5 (one million gives 1e+06).
std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;  // "1e+06", "1.5e-05"
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

double castFloat64(const db::Value& value, const std::string& scale,
                   const std::string& default_text) {
  double factor = 1;
  if (!scale.empty()) {
    if (auto f = ParseFloat(scale)) {
      factor = *f;
    } else {
      logWarnf("invalid column scale: {} ", scale);
    }
  }
  const auto& v = value.get();
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i) * factor;
  if (auto* d = std::get_if<double>(&v)) return *d * factor;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* bytes = std::get_if<db::Bytes>(&v)) {
    if (auto f = ParseFloat(bytes->data)) return *f * factor;
    logWarnf("fail casting []byte to float64: {}", bytes->data);
    return kNaN;
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto f = ParseFloat(*s)) return *f * factor;
    logWarnf("fail casting string to float64: {}", *s);
    return kNaN;
  }
  if (auto* t = std::get_if<db::Timestamp>(&v)) return static_cast<double>(UnixSecondsFloor(*t));
  if (value.is_null()) {
    if (default_text.empty()) return kNaN;
    if (auto f = ParseFloat(default_text)) return *f;
    logWarnf("invalid column default: {}", default_text);
    return kNaN;
  }
  logWarnf("fail casting unknown to float64: {}", ValueText(value));
  return kNaN;
}

std::string castString(const db::Value& value) {
  const auto& v = value.get();
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* d = std::get_if<double>(&v)) return FormatFloatG(*d);
  if (auto* bytes = std::get_if<db::Bytes>(&v)) return bytes->data;
  if (auto* t = std::get_if<db::Timestamp>(&v)) return std::to_string(UnixSecondsFloor(*t));
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (value.is_null()) return "";
  logWarnf("fail casting unknown to string: {}", ValueText(value));
  return "";
}

std::shared_ptr<const DescriptorMap> MakeDescriptors(const Query& query,
                                                     const prom::Labels& labels) {
  auto out = std::make_shared<DescriptorMap>();
  std::vector<std::string> label_names = query.LabelList();
  for (const auto& name : query.metric_names) {
    const Column* c = query.FindColumn(name);
    if (c == nullptr) continue;
    (*out)[name] = prom::NewDesc(fmt::format("{}_{}", query.name, c->ExposedName()), c->desc,
                                 label_names, labels);
  }
  return out;
}

std::shared_ptr<const DescriptorMap> DescriptorSet::For(const QueryPtr& query) {
  std::lock_guard lock(mu_);
  auto& slot = by_query_[query];
  if (!slot) slot = MakeDescriptors(*query, labels_);
  return slot;
}

Collector::Collector(QueryPtr query, Server* server) : query_(std::move(query)), server_(server) {}

void Collector::makeDescMap() {
  std::shared_ptr<const DescriptorMap> descriptors = server_->Descriptors(query_);
  std::lock_guard lock(mu_);
  descriptors_ = std::move(descriptors);
  metric_descs_.clear();
  metric_types_.clear();
  for (const auto& name : query_->metric_names) {
    auto d = descriptors_->find(name);
    metric_descs_.push_back(d == descriptors_->end() ? nullptr : d->second);
    const Column* c = query_->FindColumn(name);
    metric_types_.push_back(c == nullptr ? prom::MetricType::kUntyped : c->PrometheusValueType());
  }
}

void Collector::Describe(const prom::DescSink& out) {
  std::lock_guard lock(mu_);
  if (!descriptors_) return;
  for (const auto& [name, desc] : *descriptors_) out(desc);
}

void Collector::Collect(const Context& ctx, const prom::MetricSink& out) {
  std::lock_guard lock(mu_);
  Clock& clock = server_->clock();
  scrape_begin_ = clock.Now();
  auto age = server_->scrape_begin() - last_scrape_;
  auto ttl = sentrel::Duration(static_cast<int64_t>(query_->ttl * 1e9));
  // Nothing is cached before the first execution, however near the
  // clock's epoch (a machine's boot) the scrape is.
  if (!executed_ || age > ttl || server_->disable_cache()) {
    execute(ctx);
    executed_ = true;
    cache_hit_ = false;
    scrape_done_ = clock.Now();
    scrape_duration_ = scrape_done_ - scrape_begin_;
    last_scrape_ = server_->scrape_begin();
  } else {
    cache_hit_ = true;
    scrape_done_ = clock.Now();
  }
  // Checked when the result was read, so making the samples cannot fail.
  for (const Sample& s : samples_) {
    out(prom::NewConstMetric(metric_descs_[s.metric], metric_types_[s.metric], s.value,
                             rows_[s.row]));
  }
}

double Collector::cacheTTL() const {
  std::lock_guard lock(mu_);
  return query_->ttl - Seconds(server_->scrape_begin() - last_scrape_);
}

size_t Collector::ResultSize() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

std::exception_ptr Collector::Error() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<std::string> Collector::PredicateSkip() const {
  std::lock_guard lock(mu_);
  if (predicate_skip_.empty()) return std::nullopt;
  return predicate_skip_;
}

double Collector::Duration() const {
  std::lock_guard lock(mu_);
  return Seconds(scrape_done_ - scrape_begin_);
}

double Collector::ScrapeDuration() const {
  std::lock_guard lock(mu_);
  return Seconds(scrape_duration_);
}

bool Collector::CacheHit() const {
  std::lock_guard lock(mu_);
  return cache_hit_;
}

void Collector::execute(const Context& parent) {
  rows_.clear();
  samples_.clear();
  err_ = nullptr;
  const Query& q = *query_;
  const std::string server_name = server_->scrape_database();
  CancelableContext ctx =
      q.timeout != 0 ? WithTimeout(parent, q.TimeoutDuration()) : WithCancel(parent);
  if (q.timeout != 0) {
    logDebugf("query [{}] @ server [{}] executing begin with time limit: {}", q.name, server_name,
              FormatDuration(q.TimeoutDuration()));
  } else {
    logDebugf("query [{}] @ server [{}] executing begin", q.name, server_name);
  }
  auto elapsed = [&] { return FormatDuration(server_->clock().Now() - scrape_begin_); };

  if (!executePredicateQueries(ctx)) return;

  db::Rows rows;
  try {
    rows = server_->RunQuery(ctx, q.sql);
  } catch (...) {
    if (ctx.DeadlineExceeded()) {
      Fail(std::make_exception_ptr(
          sentrel::Error(fmt::format("query [{}] timeout because duration {} exceed limit {}",
                                     q.name, elapsed(), FormatDuration(q.TimeoutDuration())))));
    } else {
      Fail(std::make_exception_ptr(Wrap(fmt::format("query [{}] failed", q.name))));
    }
    return;
  }

  std::map<std::string, int, std::less<>> index;
  const auto& fields = rows.FieldDescriptions();
  for (size_t i = 0; i < fields.size(); ++i) index.emplace(fields[i].name, static_cast<int>(i));
  if (fields.size() != q.column_at.size()) {
    logWarnf("query [{}] column count not match, result {} ≠ config {}", q.name, fields.size(),
             q.column_at.size());
  }

  // Where each label and metric column sits in the result; -1 when missing.
  std::vector<int> label_pos, metric_pos;
  std::vector<const Column*> metric_cols;
  for (const auto& name : q.label_names) {
    auto it = index.find(name);
    label_pos.push_back(it == index.end() ? -1 : it->second);
  }
  for (const auto& name : q.metric_names) {
    auto it = index.find(name);
    metric_pos.push_back(it == index.end() ? -1 : it->second);
    metric_cols.push_back(q.FindColumn(name));
  }

  std::vector<std::string> label_values(label_pos.size());
  while (true) {
    try {
      if (!rows.Next()) break;
    } catch (...) {
      Fail(std::make_exception_ptr(Wrap(fmt::format("query [{}] row iteration failed", q.name))));
      rows.Close();
      return;
    }
    std::vector<db::Value> values;
    try {
      values = rows.Values();
    } catch (...) {
      Fail(std::make_exception_ptr(Wrap("fail scanning rows")));
      rows.Close();
      return;
    }
    for (size_t i = 0; i < label_pos.size(); ++i) {
      if (label_pos[i] < 0) {
        logWarnf("missing label {}.{}", q.name, q.label_names[i]);
        label_values[i].clear();
      } else {
        label_values[i] = castString(values[label_pos[i]]);
      }
    }
    bool row_stored = false;  // in rows_, once one of its samples is kept
    for (size_t i = 0; i < metric_pos.size(); ++i) {
      if (metric_pos[i] < 0) {
        logWarnf("missing metric column {}.{} in result", q.name, q.metric_names[i]);
        continue;
      }
      const Column& c = *metric_cols[i];
      double v = castFloat64(values[metric_pos[i]], c.scale, c.default_value);
      try {
        prom::CheckConstMetric(metric_descs_[i], metric_types_[i], label_values);
      } catch (const std::exception& e) {
        // A label text that is not UTF-8, or a name the exposition refuses:
        // the sample is left out, the rest of the row still counts.
        logWarnf("query [{}] sample {} dropped: {}", q.name, q.metric_names[i], e.what());
        continue;
      }
      if (!row_stored) {
        rows_.push_back(label_values);
        row_stored = true;
      }
      samples_.push_back({static_cast<uint32_t>(rows_.size() - 1), static_cast<uint32_t>(i), v});
    }
  }
  rows.Close();
  logDebugf("query [{}] executing complete in {}, metrics count: {}", q.name, elapsed(),
            samples_.size());
}

bool Collector::executePredicateQueries(const Context& ctx) {
  const Query& q = *query_;
  const std::string server_name = server_->scrape_database();
  for (size_t i = 0; i < q.predicate_queries.size(); ++i) {
    const PredicateQuery& p = q.predicate_queries[i];
    predicate_skip_ = p.name.empty() ? std::to_string(i) : p.name;
    const std::string prefix = fmt::format("predicate query [{}] for query [{}] @ server [{}]",
                                           predicate_skip_, q.name, server_name);
    logDebugf("{} executing predicate query", prefix);
    auto fail = [&](std::string text) {
      Fail(std::make_exception_ptr(sentrel::Error(std::move(text))));
      return false;
    };
    db::Rows rows;
    try {
      rows = server_->RunQuery(ctx, p.sql);
    } catch (...) {
      if (ctx.DeadlineExceeded()) {
        return fail(fmt::format("{} timeout because duration {} exceed limit {}", prefix,
                                FormatDuration(server_->clock().Now() - scrape_begin_),
                                FormatDuration(q.TimeoutDuration())));
      }
      Fail(std::make_exception_ptr(Wrap(fmt::format("{} failed", prefix))));
      return false;
    }
    const auto& fields = rows.FieldDescriptions();
    if (fields.size() != 1) {
      return fail(fmt::format("{} failed because it returned {} columns, expected 1", prefix,
                              fields.size()));
    }
    auto type_name = db::BuiltinTypeName(
        fields[0].type_oid, std::max(server_->scrape_version(), db::kBuiltinTypesSinceVersion));
    std::string type =
        type_name ? AsciiUpper(*type_name) : fmt::format("OID{}", fields[0].type_oid);
    if (type != "BOOL") {
      return fail(
          fmt::format("{} failed because it returned a column of type {}, expect bool. consider a "
                      "cast(colname as boolean) or colname::boolean in the query",
                      prefix, type));
    }
    std::optional<bool> value;
    bool have_row = false;
    try {
      have_row = rows.Next();
    } catch (...) {
      Fail(std::make_exception_ptr(Wrap(fmt::format("{} failed during row iteration", prefix))));
      return false;
    }
    if (have_row) {
      try {
        rows.Scan(value);
      } catch (...) {
        Fail(std::make_exception_ptr(Wrap(fmt::format(
            "{} failed scanning in expected 1-row 1-column nullable boolean result", prefix))));
        return false;
      }
      bool more = false;
      try {
        more = rows.Next();
      } catch (...) {
        Fail(std::make_exception_ptr(Wrap(fmt::format("{} failed during row iteration", prefix))));
        return false;
      }
      if (more) return fail(fmt::format("{} failed because it returned more than one row", prefix));
    }
    rows.Close();
    if (value.value_or(false)) {
      logDebugf("{} returned true", prefix);
      continue;
    }
    logDebugf("{} returned false, null or zero rows, skipping query", prefix);
    return false;
  }
  predicate_skip_.clear();
  return true;
}

}  // namespace sentrel::metrics::sqlexporter
