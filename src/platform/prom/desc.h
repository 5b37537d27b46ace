// Descriptors of metrics: the name, help text and label names that every
// sample of one metric shares.
//
// A `Desc` is immutable and shared (`std::shared_ptr<const Desc>`) by the
// metric that owns it and by everything the metric produces. Building one never
// fails: a descriptor with an invalid name or label set carries the reason in
// `error()`, and the registry refuses it at registration. Two descriptors are
// the same metric when their fully-qualified names and constant label values
// are equal (`id()`); a registry further demands that every descriptor of one
// name has the same help text and label names (`dim_hash()`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::platform::prom {

// Label names to values; ordered, so that iteration is by label name.
using Labels = std::map<std::string, std::string>;

struct LabelPair {
  std::string name;
  std::string value;
  auto operator<=>(const LabelPair&) const = default;
};

// Joins the non-empty parts with "_": ("kvo_sentrel", "stream", "x") gives
// "kvo_sentrel_stream_x"; an empty name gives "".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]* and not beginning with "__" (reserved).
bool IsValidLabelName(std::string_view name);
bool IsValidUtf8(std::string_view text);

class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
       Labels const_labels = {});

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  // In the order the metric's label values are given.
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Sorted by name.
  const std::vector<LabelPair>& const_labels() const { return const_labels_; }

  // Empty for a valid descriptor, else why it is invalid.
  const std::string& error() const { return error_; }
  // Identity: fully-qualified name and constant label values.
  uint64_t id() const { return id_; }
  // Help text and the set of all label names.
  uint64_t dim_hash() const { return dim_hash_; }

  // The label pairs of one sample: constant labels and `values` (one per
  // variable label, in order) together, sorted by name. The caller has
  // checked the number of values.
  std::vector<LabelPair> LabelPairs(const std::vector<std::string>& values) const;

  // Desc{fqName: "x", help: "h", constLabels: {a="1"}, variableLabels: [b]}
  std::string String() const;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<LabelPair> const_labels_;
  std::string error_;
  uint64_t id_ = 0;
  uint64_t dim_hash_ = 0;
};

using DescPtr = std::shared_ptr<const Desc>;

DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                Labels const_labels = {});

// The options every metric is built from. The metric's name is
// BuildFQName(ns, subsystem, name).
struct Opts {
  std::string ns;  // namespace
  std::string subsystem;
  std::string name;
  std::string help;
  Labels const_labels;
};

}  // namespace sentrel::platform::prom
