// A subset of the telemetry transformation language (OTTL) used by the filter
// and transform processors.
//
// Supported, and nothing else (anything else fails parsing, naming what it
// met):
//   - paths: `name`, `metric.name`, `instrumentation_scope.name`,
//     `attributes` and `attributes["k"]`, `resource.attributes` and
//     `resource.attributes["k"]`; which of them a context offers is listed at
//     `ContextKind`;
//   - literals: double-quoted texts, integers, floating-point numbers, true,
//     false, nil, and lists of texts (`["a", "b"]`, for keep_keys);
//   - conditions: `==`, `!=`, `and`, `or`, parentheses and the converter
//     `IsMatch(value, "RE2 pattern")`;
//   - editors: `delete_key(attributes, "k")`,
//     `delete_matching_keys(attributes, "RE2 pattern")`,
//     `keep_keys(attributes, ["k", ...])` and `set(path, value)`, each with an
//     optional `where` condition.
//
// Comparison follows OTTL: nil equals only nil, integers and floating-point
// numbers compare by value. Attributes scraped from the text exposition are
// texts, so a text that reads as a number also compares equal to that number
// (`attributes["forward_metric"] == 0` holds for the label value "0").
//
// Limits: a text of at most `kMaxTextBytes`, at most `kMaxDepth` nested
// parentheses. Patterns are compiled when parsed; RE2 runs in linear time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/otelcol/telemetry.h"

namespace sentrel::platform::otelcol::ottl {

inline constexpr size_t kMaxTextBytes = 64 << 10;
inline constexpr int kMaxDepth = 32;

// The context a condition or statement runs in, and the paths it offers:
//   kResource:  attributes (the resource's), resource.attributes
//   kScope:     attributes (the scope's), name, instrumentation_scope.name,
//               resource.attributes
//   kMetric:    name, metric.name, instrumentation_scope.name,
//               resource.attributes
//   kDataPoint: attributes (the point's), metric.name,
//               instrumentation_scope.name, resource.attributes
enum class ContextKind { kResource, kScope, kMetric, kDataPoint };

// "resource", "scope", "metric", "datapoint"; throws sentrel::Error for other
// names ("unknown context").
ContextKind ParseContextKind(std::string_view name);

// What a condition or statement reads and edits. Members not offered by the
// context may be null.
struct Env {
  ::opentelemetry::proto::resource::v1::Resource* resource = nullptr;
  ::opentelemetry::proto::common::v1::InstrumentationScope* scope = nullptr;
  ::opentelemetry::proto::metrics::v1::Metric* metric = nullptr;
  google::protobuf::RepeatedPtrField<::opentelemetry::proto::common::v1::KeyValue>*
      point_attributes = nullptr;
};

class Condition {
 public:
  struct Node;
  // Throws sentrel::Error naming the problem.
  static Condition Parse(std::string_view text, ContextKind context);
  bool Eval(const Env& env) const;
  ~Condition();
  Condition(Condition&&) noexcept;
  Condition& operator=(Condition&&) noexcept;

 private:
  friend class Statement;
  Condition() = default;
  std::unique_ptr<Node> root_;
  ContextKind context_ = ContextKind::kDataPoint;
};

class Statement {
 public:
  struct Impl;
  // Throws sentrel::Error naming the problem.
  static Statement Parse(std::string_view text, ContextKind context);
  // Runs the editor when its where condition (if any) holds.
  void Execute(const Env& env) const;
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;

 private:
  Statement() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sentrel::platform::otelcol::ottl
