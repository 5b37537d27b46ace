// Label and field selectors as the fake API server applies them to lists and
// watches.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"

namespace sentrel::testing {

// A selector text that does not parse.
class SelectorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text form: requirements joined by commas, each `k`, `!k`, `k=v`,
// `k==v`, `k!=v`, `k in (v1,v2)` or `k notin (v1,v2)`.
class LabelSelector {
 public:
  // Everything matches the empty selector.
  static LabelSelector Parse(std::string_view text);

  // `labels` is a metadata.labels object (or null).
  bool Matches(const json::Json& labels) const;

 private:
  enum class Op { kExists, kNotExists, kEquals, kNotEquals, kIn, kNotIn };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };
  std::vector<Requirement> requirements_;
};

// `field=value`, `field==value` and `field!=value`, joined by commas.
class FieldSelector {
 public:
  static FieldSelector Parse(std::string_view text);

  // The fields named, to check them against those the kind supports.
  std::vector<std::string> Fields() const;

  // `value_of` gives a field's value (nullopt: absent, compared as "").
  bool Matches(const std::function<std::optional<std::string>(std::string_view)>& value_of) const;

 private:
  struct Requirement {
    std::string field;
    bool equals;
    std::string value;
  };
  std::vector<Requirement> requirements_;
};

}  // namespace sentrel::testing
