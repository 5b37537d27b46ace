// Label selectors: the structured form objects carry (`LabelSelector`, as in
// a Deployment's `spec.selector`) and the text form of list requests and of
// the agent's configuration ("app=web,tier!=cache,env in (prod,stage),!old").
//
// Text grammar, as the API server reads it:
//   selector    := "" | requirement ("," requirement)*
//   requirement := "!" key | key | key ("=" | "==" | "!=") value
//                | key ("in" | "notin") "(" value ("," value)* ")"
//                | key (">" | "<") integer
// Whitespace between tokens is ignored. Keys are label keys (an optional DNS
// subdomain prefix and "/", then a name of at most 63 characters of
// alphanumerics, "-", "_" and "." that starts and ends alphanumeric); values
// are empty or of the same form as a name. A malformed text or an invalid
// key or value fails with LabelSelectorError naming the text and the fault.
//
// A Selector holds its requirements sorted by key and prints them in that
// order, value sets sorted ("b=1,a in (y,x)" prints "a in (x,y),b=1"). The
// empty selector matches every label set.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"

namespace sentrel::platform::kube::meta {

class LabelSelectorError : public Error {
 public:
  using Error::Error;
};

enum class SelectorOperator {
  kEquals,        // "="
  kDoubleEquals,  // "=="
  kNotEquals,     // "!="
  kIn,
  kNotIn,
  kExists,
  kDoesNotExist,
  kGreaterThan,  // ">"
  kLessThan,     // "<"
};

class Requirement {
 public:
  // Validates the key, the values and their number for the operator; throws
  // LabelSelectorError.
  Requirement(std::string key, SelectorOperator op, std::vector<std::string> values = {});

  const std::string& key() const { return key_; }
  SelectorOperator op() const { return op_; }
  // Sorted, without duplicates.
  const std::vector<std::string>& values() const { return values_; }

  // Negative operators (!=, notin, !key) match label sets without the key;
  // ">" and "<" match only labels whose value is an integer.
  bool Matches(const Labels& labels) const;
  std::string String() const;

  bool operator==(const Requirement&) const = default;

 private:
  std::string key_;
  SelectorOperator op_;
  std::vector<std::string> values_;
};

class Selector {
 public:
  // The empty selector, which matches everything.
  Selector() = default;
  explicit Selector(std::vector<Requirement> requirements);

  // Parses the text form; throws LabelSelectorError.
  static Selector Parse(std::string_view text);
  // One equality requirement per label.
  static Selector FromSet(const Labels& labels);

  bool Matches(const Labels& labels) const;
  bool Empty() const { return requirements_.empty(); }
  // The text form; "" for the empty selector.
  std::string String() const;
  const std::vector<Requirement>& requirements() const { return requirements_; }

  bool operator==(const Selector&) const = default;

 private:
  std::vector<Requirement> requirements_;
};

struct LabelSelectorRequirement {
  std::string key;
  // "In", "NotIn", "Exists" or "DoesNotExist".
  std::string operator_;
  std::vector<std::string> values;

  bool operator==(const LabelSelectorRequirement&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"key", &LabelSelectorRequirement::key},
      json::Field{"operator", &LabelSelectorRequirement::operator_},
      json::Field{"values", &LabelSelectorRequirement::values, json::kOmitEmpty},
  };
};

// The structured selector: every label of `matchLabels` must be equal and
// every expression must hold. An empty one matches everything.
struct LabelSelector {
  std::map<std::string, std::string> match_labels;
  std::vector<LabelSelectorRequirement> match_expressions;

  // Throws LabelSelectorError for an unknown operator, a wrong number of
  // values or an invalid key or value.
  Selector AsSelector() const;
  bool Matches(const Labels& labels) const { return AsSelector().Matches(labels); }

  bool operator==(const LabelSelector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"matchLabels", &LabelSelector::match_labels, json::kOmitEmpty},
      json::Field{"matchExpressions", &LabelSelector::match_expressions, json::kOmitEmpty},
  };
};

}  // namespace sentrel::platform::kube::meta
