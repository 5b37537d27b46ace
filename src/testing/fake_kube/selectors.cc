#include "testing/fake_kube/selectors.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace sentrel::testing {
namespace {

// Commas outside parentheses separate requirements.
std::vector<std::string_view> SplitTop(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    if (text[i] == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '/';
}

bool ValidValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

[[noreturn]] void Fail(std::string_view text, std::string_view why) {
  throw SelectorError("unable to parse requirement " + std::string(text) + ": " + std::string(why));
}

}  // namespace

LabelSelector LabelSelector::Parse(std::string_view text) {
  LabelSelector selector;
  if (TrimSpace(text).empty()) return selector;
  for (std::string_view raw : SplitTop(text)) {
    std::string_view part = TrimSpace(raw);
    if (part.empty()) Fail(text, "empty requirement");
    Requirement r;
    if (part.front() == '!') {
      r.key = std::string(TrimSpace(part.substr(1)));
      r.op = Op::kNotExists;
      if (r.key.empty() || !std::all_of(r.key.begin(), r.key.end(), IsKeyChar)) {
        Fail(part, "invalid key");
      }
      selector.requirements_.push_back(std::move(r));
      continue;
    }
    size_t i = 0;
    while (i < part.size() && IsKeyChar(part[i])) ++i;
    r.key = std::string(part.substr(0, i));
    if (r.key.empty()) Fail(part, "invalid key");
    std::string_view rest = TrimSpace(part.substr(i));
    if (rest.empty()) {
      r.op = Op::kExists;
    } else if (rest.starts_with("!=") || rest.starts_with("==") || rest.starts_with("=")) {
      r.op = rest.starts_with("!=") ? Op::kNotEquals : Op::kEquals;
      size_t skip = rest.starts_with("=") && !rest.starts_with("==") ? 1 : 2;
      std::string_view value = TrimSpace(rest.substr(skip));
      if (!ValidValue(value)) Fail(part, "invalid value");
      r.values.emplace_back(value);
    } else if (rest.starts_with("in") || rest.starts_with("notin")) {
      bool not_in = rest.starts_with("notin");
      r.op = not_in ? Op::kNotIn : Op::kIn;
      std::string_view set = TrimSpace(rest.substr(not_in ? 5 : 2));
      if (set.size() < 2 || set.front() != '(' || set.back() != ')') Fail(part, "expected a set");
      set = set.substr(1, set.size() - 2);
      size_t start = 0;
      while (true) {
        size_t comma = set.find(',', start);
        std::string_view v = TrimSpace(set.substr(start, comma - start));
        if (!ValidValue(v)) Fail(part, "invalid value");
        r.values.emplace_back(v);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else {
      Fail(part, "unknown operator");
    }
    selector.requirements_.push_back(std::move(r));
  }
  return selector;
}

bool LabelSelector::Matches(const json::Json& labels) const {
  for (const Requirement& r : requirements_) {
    std::optional<std::string> value;
    if (labels.is_object()) {
      auto it = labels.find(r.key);
      if (it != labels.end() && it->is_string()) value = it->get<std::string>();
    }
    bool in = value && std::find(r.values.begin(), r.values.end(), *value) != r.values.end();
    switch (r.op) {
      case Op::kExists:
        if (!value) return false;
        break;
      case Op::kNotExists:
        if (value) return false;
        break;
      case Op::kEquals:
      case Op::kIn:
        if (!in) return false;
        break;
      case Op::kNotEquals:
      case Op::kNotIn:
        if (in) return false;
        break;
    }
  }
  return true;
}

FieldSelector FieldSelector::Parse(std::string_view text) {
  FieldSelector selector;
  if (TrimSpace(text).empty()) return selector;
  for (std::string_view raw : SplitTop(text)) {
    std::string_view part = TrimSpace(raw);
    Requirement r;
    size_t op = part.find_first_of("!=");
    if (op == std::string_view::npos || op == 0) Fail(part, "expected field=value");
    r.field = std::string(TrimSpace(part.substr(0, op)));
    std::string_view rest = part.substr(op);
    if (rest.starts_with("!=")) {
      r.equals = false;
      rest.remove_prefix(2);
    } else if (rest.starts_with("==")) {
      r.equals = true;
      rest.remove_prefix(2);
    } else if (rest.starts_with("=")) {
      r.equals = true;
      rest.remove_prefix(1);
    } else {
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
    if ((value == r.value) != r.equals) return false;
  }
  return true;
}

}  // namespace sentrel::testing
