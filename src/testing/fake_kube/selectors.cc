/*
 * Parses a field selector into a list of requirements and tests them against values that the
 * caller looks up. Parse cuts the text at commas and each part at its first operator, and throws
 * SelectorError on a part it cannot read. Matches needs every requirement to hold, so an empty
 * selector matches any object.
 */
#include "testing/fake_kube/selectors.h"

#include "base/text.h"

namespace sentrel::testing {
namespace {

// Commas separate requirements.
std::vector<std::string_view> SplitTop(std::string_view text) {
  // Commas cannot be escaped. Empty parts are kept: "a=1,,b=2" gives three, and Parse rejects the
  // middle one.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

[[noreturn]] void Fail(std::string_view text, std::string_view why) {
  throw SelectorError("unable to parse requirement " + std::string(text) + ": " + std::string(why));
}

}  // namespace

FieldSelector FieldSelector::Parse(std::string_view text) {
  FieldSelector selector;
  if (TrimSpace(text).empty()) return selector;
  for (std::string_view raw : SplitTop(text)) {
    std::string_view part = TrimSpace(raw);
    Requirement r;
    size_t op = part.find_first_of("!=");
    // Position 0 means that the field name is missing, as in "=x".
    if (op == std::string_view::npos || op == 0) Fail(part, "expected field=value");
    r.field = std::string(TrimSpace(part.substr(0, op)));
    std::string_view rest = part.substr(op);
    if (rest.starts_with("!=")) {
      r.equals = false;
      // "==" has to be tried before "="; otherwise "a==b" would get the value "=b".
      rest.remove_prefix(2);
    } else if (rest.starts_with("==")) {
      r.equals = true;
      rest.remove_prefix(2);
    } else if (rest.starts_with("=")) {
      r.equals = true;
      rest.remove_prefix(1);
    } else {
      // Reached for a '!' without '=' after it, as in "a!b".
      Fail(part, "unknown operator");
    }
    r.value = std::string(TrimSpace(rest));
    selector.requirements_.push_back(std::move(r));
  }
  return selector;
}

std::vector<std::string> FieldSelector::Fields() const {
  std::vector<std::string> fields;
  for (const Requirement& r : requirements_) fields.push_back(r.field);
  return fields;
}

bool FieldSelector::Matches(
    const std::function<std::optional<std::string>(std::string_view)>& value_of) const {
  for (const Requirement& r : requirements_) {
    std::string value = value_of(r.field).value_or("");
    // An absent field counts as "", so a!=x holds for an object without the field a.
    if ((value == r.value) != r.equals) return false;
  }
  return true;
}

}  // namespace sentrel::testing
