// Fuzz targets of the telemetry collector's parsers: the scraped text
// exposition, the OTTL subset of its filter and transform settings, and the
// OTLP receiver's decoding of request bodies, protobuf and JSON.
#include <string>

#include "base/error.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "platform/otelcol/otlp_decode.h"
#include "platform/otelcol/otlp_json.h"
#include "platform/otelcol/ottl.h"
#include "platform/otelcol/prom_text.h"

namespace sentrel::fuzz {

namespace oc = platform::otelcol;

// Refused text ends the run quietly, while a failed check still aborts, since the catch takes only
// Error. For example, a histogram point with the bounds 1 and 5 needs three counts, the last for
// values above 5.
int FuzzPromText(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& m : oc::ParsePromText(text, 1)) {
      SENTREL_FUZZ_CHECK(m.data_case() != ::opentelemetry::proto::metrics::v1::Metric::DATA_NOT_SET,
                         "every metric has a type");
      if (m.has_histogram()) {
        for (const auto& dp : m.histogram().data_points()) {
          SENTREL_FUZZ_CHECK(dp.bucket_counts_size() == dp.explicit_bounds_size() + 1,
                             "one bucket count more than bounds");
        }
      }
    }
  } catch (const Error&) {
  }
  return 0;
}

// No property of the result is checked: an Error is an accepted outcome, and a finding is a crash,
// a sanitizer report or another exception. The fixture is built anew on each call, so what a
// statement changes does not carry over to the next input.
int FuzzOttl(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool statement = data[0] % 2 == 1;
  // The remainder keeps the value within 0 to 3, so byte 6 picks context 2; a kind numbered above
  // 3 would not be reached.
  auto ctx = static_cast<oc::ottl::ContextKind>(data[1] % 4);
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  ::opentelemetry::proto::resource::v1::Resource resource;
  auto* kv = resource.add_attributes();
  kv->set_key("a");
  kv->mutable_value()->set_string_value("0");
  ::opentelemetry::proto::common::v1::InstrumentationScope scope;
  scope.set_name("host");
  ::opentelemetry::proto::metrics::v1::Metric metric;
  metric.set_name("m");
  ::opentelemetry::proto::metrics::v1::NumberDataPoint point;
  *point.mutable_attributes() = resource.attributes();
  // The environment holds pointers to these locals, so they have to outlive the run below. The
  // point has its own copy of the attributes, separate from the resource's.
  oc::ottl::Env env{&resource, &scope, &metric, point.mutable_attributes()};
  try {
    if (statement) {
      oc::ottl::Statement::Parse(text, ctx).Execute(env);
    } else {
      (void)oc::ottl::Condition::Parse(text, ctx).Eval(env);
    }
  } catch (const Error&) {
  }
  return 0;
}

// The two low bits of byte 0 combine: 0 is plain metrics, 1 plain logs, 2 gzipped metrics and 3
// gzipped logs.
int FuzzOtlpReceiver(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto signal = data[0] & 1 ? oc::Signal::kLogs : oc::Signal::kMetrics;
  bool gzip = (data[0] & 2) != 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Declared outside the branch because body becomes a view of it and is read until the parse
  // below.
  std::string inflated;
  if (gzip) {
    constexpr size_t kMax = 1 << 20;
    try {
      inflated = oc::Gunzip(body, kMax);
    } catch (const Error&) {
      return 0;
    }
    SENTREL_FUZZ_CHECK(inflated.size() <= kMax, "an inflated body stays within the limit");
    body = inflated;
  }
  // Reckoned before parsing, but judged only afterwards: a body that protobuf refuses may have no
  // reckoning.
  std::optional<size_t> bytes = oc::DecodedBytes(signal, body);
  oc::Telemetry t;
  t.signal = signal;
  bool parsed = signal == oc::Signal::kMetrics
                    ? t.metrics.ParseFromArray(body.data(), static_cast<int>(body.size()))
                    : t.logs.ParseFromArray(body.data(), static_cast<int>(body.size()));
  if (!parsed) return 0;
  SENTREL_FUZZ_CHECK(bytes.has_value(), "what protobuf parses is reckoned");
  SENTREL_FUZZ_CHECK(*bytes >= t.Bytes(), "the reckoning covers what the parsed data holds");
  // The parsed data written out again can differ in bytes from the body received, so it is
  // reckoned as an input of its own.
  std::string again =
      signal == oc::Signal::kMetrics ? t.metrics.SerializeAsString() : t.logs.SerializeAsString();
  SENTREL_FUZZ_CHECK(oc::DecodedBytes(signal, again).has_value(),
                     "the parsed data's encoding is reckoned");
  return 0;
}

// Unlike in FuzzOtlpReceiver, a failed protobuf parse is a finding here, because the bytes come
// from the transcoder and not from the input.
int FuzzOtlpJson(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto signal = data[0] & 1 ? oc::Signal::kLogs : oc::Signal::kMetrics;
  std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t kMax = 1 << 20;
  std::string wire;
  try {
    wire = oc::OtlpJsonToProto(signal, json, kMax);
  } catch (const Error&) {
    return 0;
  }
  SENTREL_FUZZ_CHECK(wire.size() <= kMax, "the encoding stays within the limit");
  std::optional<size_t> bytes = oc::DecodedBytes(signal, wire);
  // This has to stay ahead of the comparison below, which dereferences the optional.
  SENTREL_FUZZ_CHECK(bytes.has_value(), "what the transcoder writes is reckoned");
  oc::Telemetry t;
  t.signal = signal;
  bool parsed = signal == oc::Signal::kMetrics ? t.metrics.ParseFromString(wire)
                                               : t.logs.ParseFromString(wire);
  SENTREL_FUZZ_CHECK(parsed, "what the transcoder writes parses");
  SENTREL_FUZZ_CHECK(*bytes >= t.Bytes(), "the reckoning covers what the parsed data holds");
  return 0;
}

}  // namespace sentrel::fuzz
