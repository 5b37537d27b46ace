// The Prometheus text exposition format, version 0.0.4, and the scrape
// response that serves it.
//
// Families are written in the order given, each as "# HELP", "# TYPE" and one
// line per sample; histograms add their cumulative `_bucket{le=...}` lines
// (ending with +Inf), `_sum` and `_count`; summaries their
// `{quantile=...}` lines, `_sum` and `_count`. Families without samples are
// left out. Help texts escape backslash and newline; label values also the
// double quote. Numbers are written in their shortest exact form, with
// "+Inf", "-Inf" and "NaN" for the special values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/collector.h"
#include "platform/prom/registry.h"

namespace sentrel::platform::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string EncodeText(const std::vector<MetricFamily>& families);
// Appends the text of `family` to `out`, without its HELP and TYPE lines
// unless `head`, so that a long family may be written a part at a time.
void AppendText(std::string& out, const MetricFamily& family, bool head = true);

// The shortest text that reads back as exactly `v`.
std::string FormatFloat(double v);

struct ScrapeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Gathers and encodes. When the gatherer reports errors the response is a
// 500 whose plain-text body lists them, so that a scraper sees the failure
// instead of a silently incomplete exposition.
ScrapeResponse Scrape(Gatherer& gatherer);

}  // namespace sentrel::platform::prom
