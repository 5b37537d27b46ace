/*
 * Parses the text one line at a time into protobuf metrics and throws on the first bad line, so a
 * caller gets the whole result or nothing. HELP and TYPE lines fill in a Family by name; a sample
 * line goes through ParseSample, is matched to a family and lands in that family's metric. The
 * families, the index into the output and each family's point map tie together samples spread over
 * several lines. A TYPE line must precede its samples, because the first sample fixes the metric's
 * shape. A last pass completes the histogram buckets once the counts are known.
 */
#include "platform/otelcol/prom_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/text.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace {

enum class PromKind { kCounter, kGauge, kHistogram, kSummary, kUntyped };

struct Sample {
  std::string name;
  // Unescaped values, in the order the line lists them.
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  // Optional rather than 0 when left out, so that an explicit time stamp of 0 is kept and not
  // replaced by the scrape time.
  std::optional<int64_t> timestamp_ms;
};

// The cast is needed because std::isalpha is undefined for a negative char, which a byte of 0x80
// or above can be.
bool NameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool NameChar(char c) { return NameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Also reads the bounds in le and quantile labels, so those take the same spellings as sample
// values. Returns nullopt for text that is empty, out of range or followed by other characters,
// such as "1x".
std::optional<double> ParseValue(std::string_view s) {
  if (s == "NaN" || s == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (s == "+Inf" || s == "Inf" || s == "+inf" || s == "inf") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-Inf" || s == "-inf") return -std::numeric_limits<double>::infinity();
  // std::from_chars does not accept a leading plus sign, so "+5" is read as "5".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

// A histogram's or summary's count, or a bucket's: converting a value an
// unsigned integer cannot hold (NaN, an infinity, a negative number, 2^64
// and above) would be undefined.
uint64_t CountOf(double v) {
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too.
  // The bound is 2^64 because a double holds it exactly, unlike the largest uint64_t. A fraction
  // passes and is cut off: 2.7 counts as 2.
  if (!(v >= 0 && v < 0x1p64)) {
    throw Error(fmt::format("count {} is not a finite, non-negative number below 2^64", v));
  }
  return static_cast<uint64_t>(v);
}

// Walks the line once with the cursor i: name, optional label block, value, optional time stamp.
// The caller has trimmed the line, and adds its number to the errors thrown here.
Sample ParseSample(std::string_view line, const PromTextLimits& limits) {
  Sample s;
  size_t i = 0;
  if (line.empty() || !NameStart(line[0])) throw Error("invalid metric name");
  while (i < line.size() && NameChar(line[i])) ++i;
  s.name = std::string(line.substr(0, i));
  auto skip_space = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip_space();
  if (i < line.size() && line[i] == '{') {
    ++i;
    for (;;) {
      skip_space();
      // Tested at the top of each round, so both an empty block "{}" and a comma before the
      // closing brace, as in {a="1",}, are accepted.
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      size_t start = i;
      // NameStart allows a colon for metric names; label names may not contain one, hence the
      // extra test here and in the loop below.
      if (i >= line.size() || !NameStart(line[i]) || line[i] == ':') {
        throw Error("invalid label name");
      }
      while (i < line.size() && NameChar(line[i]) && line[i] != ':') ++i;
      std::string name(line.substr(start, i - start));
      skip_space();
      if (i >= line.size() || line[i] != '=') throw Error("expected \"=\" after a label name");
      ++i;
      skip_space();
      if (i >= line.size() || line[i] != '"') throw Error("expected a quoted label value");
      ++i;
      std::string value;
      // Runs to the first unescaped quote, so braces, commas and spaces inside the quotes are part
      // of the value.
      for (;;) {
        if (i >= line.size()) throw Error("unterminated label value");
        char c = line[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= line.size()) throw Error("unterminated label value");
          // Backslash and n give a newline; another escaped character stands for itself, which
          // covers the quote and the backslash.
          char e = line[i++];
          value += e == 'n' ? '\n' : e;
        } else {
          value += c;
        }
      }
      // Protobuf string fields must hold UTF-8, so a bad value is refused here, while the line it
      // came from is still known.
      if (!IsValidUTF8(value)) throw Error("label value is not UTF-8");
      // Checked before the append: with a limit of 1, the first label is stored and the second
      // throws.
      if (s.labels.size() >= limits.max_labels) {
        throw Error(fmt::format("more than the limit of {} labels", limits.max_labels));
      }
      s.labels.emplace_back(std::move(name), std::move(value));
      skip_space();
      if (i < line.size() && line[i] == ',') {
        ++i;
        continue;
      }
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      throw Error("expected \",\" or \"}\" in the labels");
    }
  }
  skip_space();
  size_t start = i;
  while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  // A line that ends after its name or labels yields an empty token here, which ParseValue
  // rejects.
  auto v = ParseValue(line.substr(start, i - start));
  if (!v) throw Error("invalid sample value");
  s.value = *v;
  skip_space();
  if (i < line.size()) {
    std::string_view ts = line.substr(i);
    ts = TrimSpace(ts);
    int64_t ms = 0;
    auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), ms);
    // The rest of the line has to be one whole integer, so "1.5" or a second number after the time
    // stamp is an error.
    if (ec != std::errc() || p != ts.data() + ts.size()) throw Error("invalid time stamp");
    s.timestamp_ms = ms;
  }
  return s;
}

// What is known of one metric name. An entry can exist without a TYPE line, made by a HELP line or
// by a sample; its kind is then kUntyped.
struct Family {
  PromKind kind = PromKind::kUntyped;
  bool typed = false;  // a TYPE line was read
  // Copied into the metric when that is created, so it has to be read before the family's first
  // sample.
  std::string help;
  otlp_metrics::Metric* metric = nullptr;
  // Histogram and summary points by their label set (without le/quantile).
  std::map<std::vector<std::pair<std::string, std::string>>, int> points;
};

// Appends the labels in the order given. Values stay strings, even numeric ones such as
// code="200".
void SetAttributes(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* out,
                   const std::vector<std::pair<std::string, std::string>>& labels) {
  for (const auto& [k, v] : labels) {
    auto* kv = out->Add();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
}

}  // namespace

std::vector<otlp_metrics::Metric> ParsePromText(std::string_view text, uint64_t now_unix_nano,
                                                const PromTextLimits& limits) {
  if (text.size() > limits.max_bytes) {
    throw Error(fmt::format("exposition larger than the limit of {} bytes", limits.max_bytes));
  }
  std::vector<otlp_metrics::Metric> out;
  // Metrics are built in place; `out` is reserved by family count below, so
  // indices are kept instead of pointers while it grows.
  std::unordered_map<std::string, Family> families;
  // Position in `out` by family name, filled at the first sample. A family with no samples
  // therefore yields no metric, and an entry here tells that a TYPE line comes too late.
  std::unordered_map<std::string, size_t> index;
  size_t samples = 0;
  size_t line_no = 0;
  size_t pos = 0;

  // Returns the family's metric, creating it from the kind and help known at that moment. The
  // reference holds only until a later call adds a metric, since growing `out` may move its
  // elements; the loop fetches it anew for each sample.
  auto metric_for = [&](const std::string& name, Family& f) -> otlp_metrics::Metric& {
    auto it = index.find(name);
    if (it != index.end()) return out[it->second];
    index[name] = out.size();
    auto& m = out.emplace_back();
    m.set_name(name);
    m.set_description(f.help);
    switch (f.kind) {
      case PromKind::kCounter:
        m.mutable_sum()->set_is_monotonic(true);
        m.mutable_sum()->set_aggregation_temporality(
            otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        break;
      case PromKind::kHistogram:
        m.mutable_histogram()->set_aggregation_temporality(
            otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        break;
      case PromKind::kSummary:
        // Selects the summary member of the metric's oneof, even before there is a point to add.
        m.mutable_summary();
        break;
      case PromKind::kGauge:
      case PromKind::kUntyped:
        m.mutable_gauge();
        break;
    }
    return m;
  };

  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a newline this is one past the end, which ends the loop.
    pos = end + 1;
    // Counted before blank lines and comments are skipped, so that errors give the line's place in
    // the text.
    ++line_no;
    try {
      if (line.size() > limits.max_line_bytes) {
        throw Error(fmt::format("line longer than the limit of {} bytes", limits.max_line_bytes));
      }
      line = TrimSpace(line);
      if (line.empty()) continue;
      if (line[0] == '#') {
        std::string_view rest = TrimSpace(line.substr(1));
        bool help = rest.substr(0, 5) == "HELP ";
        bool type = rest.substr(0, 5) == "TYPE ";
        // Other comments are ignored, whatever they hold.
        if (!help && !type) continue;
        rest = TrimSpace(rest.substr(5));
        size_t sp = rest.find_first_of(" \t");
        std::string name(rest.substr(0, sp));
        std::string_view arg = sp == std::string_view::npos ? "" : TrimSpace(rest.substr(sp));
        Family& f = families[name];
        if (help) {
          std::string h;
          for (size_t i = 0; i < arg.size(); ++i) {
            // A lone backslash at the end of the text has nothing to escape and is kept as it is.
            if (arg[i] == '\\' && i + 1 < arg.size()) {
              h += arg[i + 1] == 'n' ? '\n' : arg[i + 1];
              ++i;
            } else {
              h += arg[i];
            }
          }
          f.help = std::move(h);
        } else if (f.typed || index.contains(name)) {
          // Its metric was built for the first type: a second one would
          // reach its points through the wrong kind.
          throw Error(fmt::format("second TYPE line for {:?}, or one after its samples", name));
        } else if (arg == "counter") {
          f.kind = PromKind::kCounter;
        } else if (arg == "gauge") {
          f.kind = PromKind::kGauge;
        } else if (arg == "histogram") {
          f.kind = PromKind::kHistogram;
        } else if (arg == "summary") {
          f.kind = PromKind::kSummary;
        } else if (arg == "untyped") {
          f.kind = PromKind::kUntyped;
        } else {
          throw Error(fmt::format("unknown metric type {:?}", std::string(arg)));
        }
        // Set only after the type was recognised; a HELP line leaves it false, so HELP may come
        // before or after TYPE.
        if (type) f.typed = true;
        continue;
      }
      Sample s = ParseSample(line, limits);
      if (++samples > limits.max_samples) {
        throw Error(fmt::format("more than the limit of {} samples", limits.max_samples));
      }
      // Milliseconds to nanoseconds: 1700000000000 becomes 1700000000000000000.
      uint64_t ts =
          s.timestamp_ms ? static_cast<uint64_t>(*s.timestamp_ms) * 1'000'000 : now_unix_nano;
      // Which family the sample belongs to.
      std::string family_name = s.name;
      std::string suffix;
      auto fit = families.find(s.name);
      // A name declared as a counter or gauge is taken as it stands, even if it ends in "_count"
      // or "_sum". Otherwise the suffix is cut off, but only if the rest names a declared
      // histogram or summary: lat_sum joins lat once "# TYPE lat histogram" was read, and is a
      // gauge of its own without it.
      if (fit == families.end() || fit->second.kind == PromKind::kHistogram ||
          fit->second.kind == PromKind::kSummary) {
        for (std::string_view suf : {"_bucket", "_sum", "_count"}) {
          if (s.name.size() > suf.size() && s.name.ends_with(suf)) {
            auto base = s.name.substr(0, s.name.size() - suf.size());
            auto bit = families.find(base);
            if (bit != families.end() && (bit->second.kind == PromKind::kHistogram ||
                                          bit->second.kind == PromKind::kSummary)) {
              family_name = base;
              suffix = suf;
              break;
            }
          }
        }
      }
      Family& f = families[family_name];
      otlp_metrics::Metric& m = metric_for(family_name, f);
      // Each sample becomes its own point here; lines with equal labels are not merged.
      if (f.kind != PromKind::kHistogram && f.kind != PromKind::kSummary) {
        auto* dp = f.kind == PromKind::kCounter ? m.mutable_sum()->add_data_points()
                                                : m.mutable_gauge()->add_data_points();
        SetAttributes(dp->mutable_attributes(), s.labels);
        dp->set_time_unix_nano(ts);
        dp->set_as_double(s.value);
        continue;
      }
      // Histogram or summary: one point per label set without le/quantile.
      std::string special = f.kind == PromKind::kHistogram ? "le" : "quantile";
      std::optional<std::string> special_value;
      std::vector<std::pair<std::string, std::string>> key;
      for (auto& l : s.labels) {
        if (l.first == special) {
          special_value = l.second;
        } else {
          key.push_back(l);
        }
      }
      // Sorted so that the same labels in another order find the same point.
      std::sort(key.begin(), key.end());
      // The 0 is a placeholder; when the key is new, the branch below replaces it with the index
      // of the point it adds. That point keeps the time of the first sample that reached it.
      auto [pit, fresh] = f.points.try_emplace(key, 0);
      if (f.kind == PromKind::kHistogram) {
        auto* h = m.mutable_histogram();
        if (fresh) {
          pit->second = h->data_points_size();
          auto* dp = h->add_data_points();
          SetAttributes(dp->mutable_attributes(), key);
          dp->set_time_unix_nano(ts);
        }
        auto* dp = h->mutable_data_points(pit->second);
        if (suffix == "_sum") {
          dp->set_sum(s.value);
        } else if (suffix == "_count") {
          dp->set_count(CountOf(s.value));
        } else if (suffix == "_bucket") {
          if (!special_value) throw Error("bucket without le label");
          auto bound = ParseValue(*special_value);
          if (!bound) throw Error("invalid le label");
          // No explicit bound is added for the infinite bucket. Its value is the total, so a
          // histogram without a `_count` line still gets its count.
          if (std::isinf(*bound)) {
            dp->set_count(CountOf(s.value));
          } else {
            // Buckets arrive cumulative and ascending; OTLP counts per bucket.
            uint64_t cumulative = CountOf(s.value);
            uint64_t before = 0;
            for (auto c : dp->bucket_counts()) before += c;
            dp->add_explicit_bounds(*bound);
            // With le="0.1" at 2 and le="1" at 5, the second bucket gets 5 - 2 = 3. A total that
            // falls below the earlier ones gives 0, as the unsigned subtraction would wrap.
            dp->add_bucket_counts(cumulative >= before ? cumulative - before : 0);
          }
        } else {
          // Reached by a sample with the histogram's bare name, such as "lat 3".
          throw Error("histogram sample without a known suffix");
        }
      } else {
        auto* sm = m.mutable_summary();
        if (fresh) {
          pit->second = sm->data_points_size();
          auto* dp = sm->add_data_points();
          SetAttributes(dp->mutable_attributes(), key);
          dp->set_time_unix_nano(ts);
        }
        auto* dp = sm->mutable_data_points(pit->second);
        if (suffix == "_sum") {
          dp->set_sum(s.value);
        } else if (suffix == "_count") {
          dp->set_count(CountOf(s.value));
        } else {
          if (!special_value) throw Error("summary sample without quantile label");
          auto q = ParseValue(*special_value);
          if (!q) throw Error("invalid quantile label");
          auto* qv = dp->add_quantile_values();
          qv->set_quantile(*q);
          qv->set_value(s.value);
        }
      }
    } catch (const std::exception& e) {
      // Adds the line number to whatever the steps above threw, which they do not know themselves.
      throw Error(fmt::format("line {}: {}", line_no, e.what()));
    }
  }
  // Histograms: the +Inf bucket is the count; OTLP lists it as the last
  // bucket count beyond the explicit bounds.
  for (auto& m : out) {
    if (!m.has_histogram()) continue;
    for (auto& dp : *m.mutable_histogram()->mutable_data_points()) {
      uint64_t listed = 0;
      for (auto c : dp.bucket_counts()) listed += c;
      // Done after all lines because the count may arrive after the buckets. Counts 2 and 3 with a
      // total of 6 leave 1 for the last bucket, and there is then one more count than there are
      // bounds.
      dp.add_bucket_counts(dp.count() >= listed ? dp.count() - listed : 0);
    }
  }
  return out;
}

}  // namespace sentrel::platform::otelcol
