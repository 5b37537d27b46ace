// The Prometheus text exposition format (0.0.4) read into OTLP metrics, for
// the scrape receiver.
//
// Families follow their "# TYPE" line: counters become monotonic cumulative
// sums, gauges and untyped samples gauges, histograms (`_bucket` with `le`,
// `_sum`, `_count`) histograms and summaries (samples with `quantile`,
// `_sum`, `_count`) summaries; a sample without a TYPE line is a gauge. Label
// pairs become point attributes; "# HELP" the description.
//
// The text comes from another process, so it is bounded: its size, the
// number of samples, the labels per sample and the length of a line; a limit
// that is hit fails the whole scrape with an error naming it and the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/otelcol/telemetry.h"

namespace sentrel::platform::otelcol {

struct PromTextLimits {
  size_t max_bytes = size_t{16} << 20;
  size_t max_samples = 500'000;
  size_t max_labels = 64;
  size_t max_line_bytes = 64 << 10;
};

// The metrics of `text`, in the order their families first appear. Samples
// without a time stamp get `now_unix_nano`. Throws sentrel::Error
// ("line 3: ...").
std::vector<::opentelemetry::proto::metrics::v1::Metric> ParsePromText(
    std::string_view text, uint64_t now_unix_nano, const PromTextLimits& limits = {});

}  // namespace sentrel::platform::otelcol
