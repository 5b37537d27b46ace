// OTLP's JSON encoding into protobuf: what senders write (camelCase, hex
// ids, 64-bit integers as strings, enum values as integers) against the same
// data built as protobuf, the mapping's other forms, and what is refused.
#include "platform/otelcol/otlp_json.h"

#include <gmock/gmock.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_logs = ::opentelemetry::proto::logs::v1;
namespace {

// Parses the output back, so a test compares fields and not wire bytes. EXPECT and not ASSERT,
// because gtest's ASSERT macros need a function that returns void. A refusal throws through to the
// test.
otlp_metrics::MetricsData Metrics(const std::string& json, size_t max = 1 << 20) {
  otlp_metrics::MetricsData d;
  EXPECT_TRUE(d.ParseFromString(OtlpJsonToProto(Signal::kMetrics, json, max)));
  return d;
}

otlp_logs::LogsData Logs(const std::string& json) {
  otlp_logs::LogsData d;
  EXPECT_TRUE(d.ParseFromString(OtlpJsonToProto(Signal::kLogs, json, 1 << 20)));
  return d;
}

// Logs as the JS SDK's JSON exporter writes them, with an unknown field at
// several levels and a nested attribute value.
constexpr char kSdkLogs[] = R"({"resourceLogs":[{
  "resource":{"attributes":[{"key":"service.name","value":{"stringValue":"svc"}}],
              "droppedAttributesCount":0},
  "scopeLogs":[{"scope":{"name":"lib","version":"1.0.0"},"futureField":{"a":[1,{"b":null}]},
    "logRecords":[{
      "timeUnixNano":"1700000000123456789","observedTimeUnixNano":1700000000123456790,
      "severityNumber":13,"severityText":"WARN",
      "body":{"stringValue":"disk \"sda\" almost full \u00e9\ud83d\ude00"},
      "attributes":[{"key":"n","value":{"intValue":"-42"}},
                    {"key":"zero","value":{"intValue":0}},
                    {"key":"ok","value":{"boolValue":true}},
                    {"key":"ratio","value":{"doubleValue":0.25}},
                    {"key":"raw","value":{"bytesValue":"AAEC/w=="}},
                    {"key":"list","value":{"arrayValue":{"values":[{"stringValue":"x"},
                      {"kvlistValue":{"values":[{"key":"k","value":{"intValue":"7"}}]}}]}}}],
      "droppedAttributesCount":0,"flags":1,
      "traceId":"5B8EFFF798038103D269B633813FC60C","spanId":"eee19b7ec3c1b174",
      "eventName":"","unknown":[[[]]]
    }]}]}]})";

TEST(OtlpJsonTest, ReadsWhatSendersWrite) {
  otlp_logs::LogsData want;
  auto* rl = want.add_resource_logs();
  auto* ra = rl->mutable_resource()->add_attributes();
  ra->set_key("service.name");
  ra->mutable_value()->set_string_value("svc");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("lib");
  sl->mutable_scope()->set_version("1.0.0");
  auto* r = sl->add_log_records();
  // The input gives this time as a string and the next as a bare number. Doubles of this size lie
  // 256 apart, so either would lose its last digits if it were read through a double.
  r->set_time_unix_nano(1700000000123456789u);
  r->set_observed_time_unix_nano(1700000000123456790u);
  r->set_severity_number(otlp_logs::SEVERITY_NUMBER_WARN);
  r->set_severity_text("WARN");
  r->mutable_body()->set_string_value("disk \"sda\" almost full \u00e9\U0001F600");
  // Attributes are added in the order of the JSON, since the serialized forms compared below
  // depend on it.
  auto attr = [&](const char* k) {
    auto* kv = r->add_attributes();
    kv->set_key(k);
    return kv->mutable_value();
  };
  attr("n")->set_int_value(-42);
  // Sets the oneof though the value is zero, so the expected bytes hold an int value here.
  attr("zero")->set_int_value(0);
  attr("ok")->set_bool_value(true);
  attr("ratio")->set_double_value(0.25);
  // The explicit length is needed because the first byte is NUL, which would end a plain C string.
  // The input pads its base64 with "==".
  attr("raw")->set_bytes_value(std::string("\x00\x01\x02\xff", 4));
  auto* list = attr("list")->mutable_array_value();
  list->add_values()->set_string_value("x");
  auto* kv = list->add_values()->mutable_kvlist_value()->add_values();
  kv->set_key("k");
  kv->mutable_value()->set_int_value(7);
  r->set_flags(1);
  // Written in upper-case hex in the input, while the span id below is in lower case, so both
  // digit ranges are read.
  r->set_trace_id(
      std::string("\x5b\x8e\xff\xf7\x98\x03\x81\x03\xd2\x69\xb6\x33\x81\x3f\xc6\x0c", 16));
  r->set_span_id(std::string("\xee\xe1\x9b\x7e\xc3\xc1\xb1\x74", 8));

  otlp_logs::LogsData got = Logs(kSdkLogs);
  // Both sides are serialized from parsed messages. The transcoder writes out the zero
  // droppedAttributesCount, and parsing and serializing again drops it, which is why `want` need
  // not set it. Unknown fields must leave nothing behind, or the bytes would differ.
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << got.DebugString();
  // An int value of zero is still an int value.
  EXPECT_TRUE(
      got.resource_logs(0).scope_logs(0).log_records(0).attributes(1).value().has_int_value());
}

TEST(OtlpJsonTest, DeclaredNamesEnumNamesAndNumberForms) {
  // Mixes declared and camelCase names within one request, and bare and quoted numbers within one
  // array.
  otlp_metrics::MetricsData d = Metrics(R"({"resource_metrics":[{"scope_metrics":[{"metrics":[
    {"name":"s","sum":{"aggregation_temporality":"AGGREGATION_TEMPORALITY_CUMULATIVE",
      "isMonotonic":true,"dataPoints":[{"asInt":"9223372036854775807","startTimeUnixNano":"1e3"},
                                       {"as_double":"NaN"},{"asDouble":"-Infinity"},{"asDouble":1.5e2},
                                       {"asInt":-9223372036854775808}]}},
    {"name":"h","histogram":{"aggregationTemporality":1,"dataPoints":[{"count":"3","sum":2.5,
      "bucketCounts":["1",2,0],"explicitBounds":[1,2.5],"min":null,
      "exemplars":[{"asDouble":1,"spanId":"0102030405060708","trace_id":""}]}]}}]}]}]})");
  const auto& ms = d.resource_metrics(0).scope_metrics(0).metrics();
  ASSERT_EQ(ms.size(), 2);
  const auto& sum = ms[0].sum();
  EXPECT_EQ(sum.aggregation_temporality(), otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  EXPECT_TRUE(sum.is_monotonic());
  ASSERT_EQ(sum.data_points_size(), 5);
  // The largest int64 has to come through exactly, which it does only if it is parsed as an
  // integer.
  EXPECT_EQ(sum.data_points(0).as_int(), INT64_MAX);
  // "1e3" is no integer to from_chars, which stops at the 'e', so this takes the path through
  // WholeDouble.
  EXPECT_EQ(sum.data_points(0).start_time_unix_nano(), 1000u);
  // NaN equals nothing, itself included, so EXPECT_EQ would fail here.
  EXPECT_TRUE(std::isnan(sum.data_points(1).as_double()));
  EXPECT_EQ(sum.data_points(2).as_double(), -INFINITY);
  EXPECT_EQ(sum.data_points(3).as_double(), 150);
  // The lower end of the range, written as a bare number.
  EXPECT_EQ(sum.data_points(4).as_int(), INT64_MIN);
  const auto& h = ms[1].histogram();
  // Given as the integer 1, where the first metric gives the value's name.
  EXPECT_EQ(h.aggregation_temporality(), otlp_metrics::AGGREGATION_TEMPORALITY_DELTA);
  const auto& p = h.data_points(0);
  EXPECT_EQ(p.count(), 3u);
  // Given as "1", 2 and 0. The zero must stay, because in a repeated field each element counts.
  EXPECT_THAT(p.bucket_counts(), ::testing::ElementsAre(1, 2, 0));
  EXPECT_THAT(p.explicit_bounds(), ::testing::ElementsAre(1, 2.5));
  // min was null in the input, and has_min tells a field left out from one set to zero.
  EXPECT_FALSE(p.has_min());
  EXPECT_EQ(p.exemplars(0).span_id(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(p.exemplars(0).trace_id(), "");
}

TEST(OtlpJsonTest, RefusesWhatIsNoRequest) {
  std::string deep_values;
  // Each round adds three JSON levels but two messages. The body is at level 8 and message 5, so
  // the 41st round reaches level 129 at message 86: the JSON limit is met before the message
  // limit.
  for (int i = 0; i < 200; ++i) deep_values += R"({"arrayValue":{"values":[)";
  std::string deep = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":)" + deep_values;
  // Goes through Skip, as "x" is unknown. The root is level 1, so the 128th bracket is level 129
  // and is refused, with the rest unread.
  std::string deep_unknown = R"({"x":)" + std::string(100000, '[');
  struct Case {
    const char* name;
    std::string json;
    // A part of the expected message, enough to show that the text was refused for the reason its
    // case names.
    const char* error;
  } cases[] = {
      {"base64 trace id",
       R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"traceId":"W47/95gDgQPSabYzgT/GDA=="}]}]}]})",
       "hex"},
      {"odd hex", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"spanId":"abc"}]}]}]})", "hex"},
      {"bad base64",
       R"({"resourceLogs":[{"resource":{"attributes":[{"key":"b","value":{"bytesValue":"a*"}}]}}]})",
       "base64"},
      {"int out of range",
       R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"severityNumber":2147483648}]}]}]})",
       "range"},
      {"fraction for an int",
       R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"flags":1.5}]}]}]})", "integer"},
      {"negative unsigned",
       R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":"-1"}]}]}]})",
       "non-negative"},
      {"unknown enum name",
       R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"severityNumber":"LOUD"}]}]}]})", "enum"},
      {"string for a bool",
       R"({"resourceLogs":[{"resource":{"attributes":[{"key":"b","value":{"boolValue":"true"}}]}}]})",
       "true or false"},
      {"object for a repeated field", R"({"resourceLogs":{}})", "'['"},
      {"lone surrogate", R"({"resourceLogs":[{"scopeLogs":[{"scope":{"name":"\ud800"}}]}]})",
       "surrogate"},
      {"not UTF-8", "{\"resourceLogs\":[{\"scopeLogs\":[{\"scope\":{\"name\":\"\xc3\x28\"}}]}]}",
       "UTF-8"},
      {"raw control character",
       "{\"resourceLogs\":[{\"scopeLogs\":[{\"scope\":{\"name\":\"a\nb\"}}]}]}", "control"},
      {"unterminated", R"({"resourceLogs":[{"scopeLogs":[{"scope":{"name":"a)", "unterminated"},
      {"trailing text", R"({"resourceLogs":[]} {})", "after"},
      {"no object", R"([])", "'{'"},
      {"empty", "", "'{'"},
      {"deep values", deep, "nested deeper"},
      {"deep unknown field", deep_unknown, "nested deeper"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure reported in this round of the loop.
    SCOPED_TRACE(c.name);
    try {
      OtlpJsonToProto(Signal::kLogs, c.json, 1 << 20);
      // Reached only if nothing was thrown.
      ADD_FAILURE() << "accepted";
    } catch (const BodyTooLargeError& e) {
      // A refusal for size counts as a failure: these texts must be turned away for their form,
      // not because their encoding passed the limit.
      ADD_FAILURE() << e.what();
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
    }
  }
}

TEST(OtlpJsonTest, HoldsTheEncodingToItsLimit) {
  // Short JSON numbers become eight bytes each.
  std::string counts =
      R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"histogram":{"dataPoints":[{"bucketCounts":[)";
  // Two characters of text for each count against eight bytes of output, so the input stays well
  // under the 4000 bytes that its encoding passes.
  for (int i = 0; i < 1000; ++i) counts += i ? ",0" : "0";
  counts += "]}]}}]}]}]}";
  // The counts alone would take 8000 bytes; the throw comes about halfway, while the array is
  // still being read.
  EXPECT_THROW(OtlpJsonToProto(Signal::kMetrics, counts, 4000), BodyTooLargeError);
  // 9000 leaves room for the 8000 bytes of counts and the few bytes of tags and lengths around
  // them, so the same text now passes whole.
  EXPECT_EQ(Metrics(counts, 9000)
                .resource_metrics(0)
                .scope_metrics(0)
                .metrics(0)
                .histogram()
                .data_points(0)
                .bucket_counts_size(),
            1000);
}

TEST(OtlpJsonTest, StatusInBothEncodings) {
  std::string message = "refused \"now\"\n";
  // The quotes and the newline take both kinds of escape in the JSON form, while the protobuf form
  // carries them as they are.
  google::protobuf::UnknownFieldSet fields;
  // Reads the wire format without the Status type, so field numbers and wire types are checked as
  // such.
  ASSERT_TRUE(fields.ParseFromString(StatusProto(14, message)));
  ASSERT_EQ(fields.field_count(), 2);
  EXPECT_EQ(fields.field(0).number(), 1);
  EXPECT_EQ(fields.field(0).varint(), 14u);
  EXPECT_EQ(fields.field(1).number(), 2);
  EXPECT_EQ(fields.field(1).length_delimited(), message);
  auto json = nlohmann::json::parse(StatusJson(14, message));
  // Compares parsed JSON, so the order of members and the way characters are escaped do not
  // matter.
  EXPECT_EQ(json, (nlohmann::json{{"code", 14}, {"message", message}}));
}

}  // namespace
}  // namespace sentrel::platform::otelcol
