// Field selectors as the fake API server applies them to lists and watches
// (label selectors are apis/meta's, as the client's).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"

namespace sentrel::testing {

// A field selector text that does not parse.
class SelectorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
