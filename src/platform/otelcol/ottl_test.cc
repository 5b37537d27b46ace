/*
 * Checks parsing and execution together by running condition and statement texts against a small
 * set of protobuf messages. Each test walks a table of cases, and SCOPED_TRACE adds the text of
 * the failing case to the output. Cases that evaluate or execute something get a new Fixture, so
 * an edit made by one cannot affect the next. Refusals are checked by looking for part of the
 * error message.
 */
#include "platform/otelcol/ottl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sentrel::platform::otelcol::ottl {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_resource = ::opentelemetry::proto::resource::v1;

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace {

using ::testing::HasSubstr;

// Appends without looking for an existing key, so the order of the calls is the order that Keys
// later reports.
void Put(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* attrs, const std::string& k,
         const std::string& v) {
  auto* kv = attrs->Add();
  kv->set_key(k);
  kv->mutable_value()->set_string_value(v);
}

// Keeps the map order, so comparing the result checks the positions of the keys as well as their
// presence.
std::vector<std::string> Keys(const google::protobuf::RepeatedPtrField<otlp_common::KeyValue>& a) {
  std::vector<std::string> out;
  for (const auto& kv : a) out.push_back(kv.key());
  return out;
}

// A small fixture: one resource, scope, metric and point.
struct Fixture {
  otlp_resource::Resource resource;
  otlp_common::InstrumentationScope scope;
  otlp_metrics::Metric metric;
  otlp_metrics::NumberDataPoint point;
  Fixture() {
    Put(resource.mutable_attributes(), "host.name", "db1");
    Put(resource.mutable_attributes(), "app.kubernetes.io/name", "pg");
    Put(resource.mutable_attributes(), "k8s.volume.type", "emptyDir");
    scope.set_name("otelcol/hostmetricsreceiver/cpu");
    metric.set_name("system.network.io");
    Put(point.mutable_attributes(), "device", "lo");
    Put(point.mutable_attributes(), "forward_metric", "0");
    // The one attribute that is not a text: it lets `attributes["count"] == 3.0` compare an
    // integer with a floating-point literal.
    auto* kv = point.mutable_attributes()->Add();
    kv->set_key("count");
    kv->mutable_value()->set_int_value(3);
  }
  // The pointers lead into this object, so the fixture must outlive the Env and any Execute call
  // that edits through it.
  Env env() { return Env{&resource, &scope, &metric, point.mutable_attributes()}; }
};

TEST(OttlTest, Conditions) {
  // The context is part of each case because it decides which paths parse: `name` is used with
  // kMetric and `metric.name` with kDataPoint.
  struct Case {
    const char* text;
    ContextKind ctx;
    bool want;
  } cases[] = {
      {R"(metric.name == "system.network.io")", ContextKind::kDataPoint, true},
      {R"(name == "system.network.io")", ContextKind::kMetric, true},
      {R"(name != "system.network.io")", ContextKind::kMetric, false},
      {R"(attributes["device"] == "lo")", ContextKind::kDataPoint, true},
      {R"(attributes["missing"] == nil)", ContextKind::kDataPoint, true},
      {R"(attributes["device"] == nil)", ContextKind::kDataPoint, false},
      // A scraped label "0" equals the number 0; nil does not.
      {R"(attributes["forward_metric"] != nil and attributes["forward_metric"] == 0)",
       ContextKind::kDataPoint, true},
      {R"(attributes["count"] == 3.0)", ContextKind::kDataPoint, true},
      {R"(attributes["device"] == 0)", ContextKind::kDataPoint, false},
      {R"o(IsMatch(metric.name, "^(system\\.network\\.|k8s\\.pod\\.network\\.)") and attributes["device"] == "lo")o",
       ContextKind::kDataPoint, true},
      {R"(IsMatch(attributes["missing"], ".*"))", ContextKind::kDataPoint, false},
      {R"(IsMatch(instrumentation_scope.name, "hostmetricsreceiver"))", ContextKind::kDataPoint,
       true},
      {R"(resource.attributes["k8s.volume.type"] != "persistentVolumeClaim")",
       ContextKind::kDataPoint, true},
      {R"(metric.name == "x" or (metric.name == "system.network.io" and attributes["device"] == "lo"))",
       ContextKind::kDataPoint, true},
      {R"(metric.name == "x" or metric.name == "y" and true)", ContextKind::kDataPoint, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    EXPECT_EQ(Condition::Parse(c.text, c.ctx).Eval(f.env()), c.want);
  }
}

// Every case lists the keys of both maps, so an edit that reached the wrong one would show. Kept
// keys stay in map order: the keep_keys case names `k8s.volume.type` first, yet `host.name` still
// leads the result.
TEST(OttlTest, Statements) {
  struct Case {
    const char* text;
    ContextKind ctx;
    std::vector<std::string> resource_keys;
    std::vector<std::string> point_keys;
  } cases[] = {
      {R"(delete_key(attributes, "host.name"))",
       ContextKind::kResource,
       {"app.kubernetes.io/name", "k8s.volume.type"},
       {"device", "forward_metric", "count"}},
      {R"(delete_matching_keys(attributes, "(?i)APP.kubernetes.io/.*"))",
       ContextKind::kResource,
       {"host.name", "k8s.volume.type"},
       {"device", "forward_metric", "count"}},
      {R"(keep_keys(attributes, ["k8s.volume.type", "host.name"]))",
       ContextKind::kResource,
       {"host.name", "k8s.volume.type"},
       {"device", "forward_metric", "count"}},
      {R"(delete_key(attributes, "device") where metric.name == "other")",
       ContextKind::kDataPoint,
       {"host.name", "app.kubernetes.io/name", "k8s.volume.type"},
       {"device", "forward_metric", "count"}},
      {R"(set(attributes["sentrel_resource_id"], "h\"1") where IsMatch(instrumentation_scope.name, "hostmetricsreceiver"))",
       ContextKind::kDataPoint,
       {"host.name", "app.kubernetes.io/name", "k8s.volume.type"},
       {"device", "forward_metric", "count", "sentrel_resource_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    Statement::Parse(c.text, c.ctx).Execute(f.env());
    EXPECT_EQ(Keys(f.resource.attributes()), c.resource_keys);
    EXPECT_EQ(Keys(f.point.attributes()), c.point_keys);
  }
  Fixture f;
  // The raw string keeps the backslash, so the statement itself holds an escaped quote and the
  // stored value must come out without the backslash.
  Statement::Parse(R"(set(attributes["sentrel_resource_id"], "h\"1"))", ContextKind::kDataPoint)
      .Execute(f.env());
  // The fixture fills positions 0 to 2, so the newly set key is at 3.
  EXPECT_EQ(f.point.attributes(3).value().string_value(), "h\"1");
}

// Statements are parsed for kResource and conditions for kMetric, which is why `attributes` is an
// unknown path in the condition case.
TEST(OttlTest, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    bool statement;
    // Only a fragment, since Parse puts the source text in front of the cause.
    const char* error;
  } cases[] = {
      {R"(replace_pattern(attributes["a"], "x", "y"))", true,
       "unknown function \"replace_pattern\""},
      {R"(delete_key(span.attributes, "a"))", true, "unknown path \"span.attributes\""},
      {R"(Concat(name, "x") == "y")", false, "unknown converter \"Concat\""},
      {R"(metric.unit == "By")", false, "unknown path \"metric.unit\""},
      {R"(attributes["a"] == "b")", false, "unknown path \"attributes\" in context metric"},
      {R"(IsMatch(name, "(unclosed"))", false, "invalid regular expression"},
      {R"(name == )", false, "expected a value"},
      {R"(name "up")", false, "expected \"==\" or \"!=\""},
      {R"(delete_key(attributes, "a") extra)", true, "unexpected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      if (c.statement) {
        Statement::Parse(c.text, ContextKind::kResource);
      } else {
        Condition::Parse(c.text, ContextKind::kMetric);
      }
      // Reached only when Parse did not throw. The handler takes Error alone, so another exception
      // type would fail the test.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  // One level more than allowed: 33 opening parentheses, of which the last is met at depth 32 and
  // throws. The text is otherwise well formed, so the depth is the only reason to refuse it.
  std::string deep(kMaxDepth + 1, '(');
  deep += R"(name == "a")" + std::string(kMaxDepth + 1, ')');
  try {
    Condition::Parse(deep, ContextKind::kMetric);
    ADD_FAILURE() << "parsed";
  } catch (const Error& e) {
    // The number is written out here, so a change of kMaxDepth has to be repeated in this text.
    EXPECT_THAT(e.what(), HasSubstr("deeper than 32 levels"));
  }
}

}  // namespace
}  // namespace sentrel::platform::otelcol::ottl
