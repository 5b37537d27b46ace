/*
 * Turns gathered families into exposition text by appending to one string. Scrape gathers and then
 * either lists the errors or has EncodeText call AppendText for each family, which picks the lines
 * for the metric type and writes each through AppendSample. Nothing is sorted here, so the order
 * of the output is the order of the input.
 */
#include "platform/prom/text_format.h"

#include <charconv>
#include <cmath>

namespace sentrel::platform::prom {

namespace {

// `quote` affects only the double quote, which is escaped in label values but stays as it is in
// help texts.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

void AppendLabels(std::string& out, const std::vector<LabelPair>& labels,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  // Without labels the braces are left out altogether, as in "size_bytes_sum 100".
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& p : labels) {
    if (!first) out += ',';
    first = false;
    out += p.name;
    out += "=\"";
    AppendEscaped(out, p.value, true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    // Not escaped, so callers must pass text that needs no escaping, such as a formatted number or
    // "+Inf".
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                  const std::string& value, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  AppendLabels(out, m.labels, extra_name, extra_value);
  out += ' ';
  out += value;
  if (m.timestamp_ms) {
    out += ' ';
    out += std::to_string(*m.timestamp_ms);
  }
  out += '\n';
}

}  // namespace

std::string FormatFloat(double v) {
  // The special values are handled first because to_chars would write them as "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer cannot run out and `ec` needs no check.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

void AppendText(std::string& out, const MetricFamily& f, bool head) {
  if (f.metrics.empty()) return;
  if (head) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
  }
  for (const auto& m : f.metrics) {
    switch (f.type) {
      case MetricType::kCounter:
      case MetricType::kGauge:
      case MetricType::kUntyped:
        AppendSample(out, f.name, "", m, FormatFloat(m.value));
        break;
      case MetricType::kSummary:
        for (const auto& q : m.quantiles) {
          AppendSample(out, f.name, "", m, FormatFloat(q.value), "quantile",
                       FormatFloat(q.quantile));
        }
        AppendSample(out, f.name, "_sum", m, FormatFloat(m.sample_sum));
        // Counts are written as plain integers, since FormatFloat would turn 1000000 into "1e+06".
        AppendSample(out, f.name, "_count", m, std::to_string(m.sample_count));
        break;
      case MetricType::kHistogram:
        for (const auto& b : m.buckets) {
          AppendSample(out, f.name, "_bucket", m, std::to_string(b.cumulative_count), "le",
                       FormatFloat(b.upper_bound));
        }
        // This line comes from the total count, so `buckets` must hold only finite bounds; an
        // infinite one would make the "+Inf" line appear twice.
        AppendSample(out, f.name, "_bucket", m, std::to_string(m.sample_count), "le", "+Inf");
        AppendSample(out, f.name, "_sum", m, FormatFloat(m.sample_sum));
        AppendSample(out, f.name, "_count", m, std::to_string(m.sample_count));
        break;
    }
  }
}

std::string EncodeText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) AppendText(out, f);
  return out;
}

ScrapeResponse Scrape(Gatherer& gatherer) {
  GatherResult gathered = gatherer.Gather();
  ScrapeResponse r;
  // A single error replaces the whole exposition, including the families that were gathered
  // without trouble.
  if (!gathered.errors.empty()) {
    r.status = 500;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "An error has occurred while serving metrics:\n\n";
    for (const auto& e : gathered.errors) r.body += e + "\n";
    return r;
  }
  r.content_type = std::string(kTextContentType);
  r.body = EncodeText(gathered.families);
  return r;
}

}  // namespace sentrel::platform::prom
