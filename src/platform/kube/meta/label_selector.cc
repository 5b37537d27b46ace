#include "platform/kube/meta/label_selector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace sentrel::platform::kube::meta {

namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Empty when `s` is a label name (the part of a key after the prefix, or a
// non-empty value); else what is wrong with it.
std::string NameProblem(std::string_view s, std::string_view what) {
  if (s.size() > 63) return fmt::format("{} must be no more than 63 characters", what);
  bool ok = !s.empty() && IsAlnum(s.front()) && IsAlnum(s.back()) &&
            std::all_of(s.begin(), s.end(),
                        [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
  if (!ok)
    return fmt::format(
        "{} must consist of alphanumeric characters, '-', '_' or '.', and must start and end "
        "with an alphanumeric character",
        what);
  return "";
}

std::string PrefixProblem(std::string_view s) {
  if (s.empty()) return "prefix part must be non-empty";
  if (s.size() > 253) return "prefix part must be no more than 253 characters";
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    bool ok =
        !label.empty() && lower_alnum(label.front()) && lower_alnum(label.back()) &&
        std::all_of(label.begin(), label.end(), [&](char c) { return lower_alnum(c) || c == '-'; });
    if (!ok)
      return "prefix part must be a lowercase DNS subdomain: labels of lower-case alphanumeric "
             "characters or '-', starting and ending alphanumeric, separated by '.'";
    if (dot == std::string_view::npos) return "";
    start = dot + 1;
  }
}

std::string KeyProblem(std::string_view key) {
  std::string problem;
  auto slash = key.find('/');
  if (slash == std::string_view::npos) {
    problem = key.empty() ? "name part must be non-empty" : NameProblem(key, "name part");
  } else if (key.find('/', slash + 1) != std::string_view::npos) {
    problem = "must be a name with an optional DNS subdomain prefix and '/'";
  } else {
    problem = PrefixProblem(key.substr(0, slash));
    if (problem.empty()) {
      auto name = key.substr(slash + 1);
      problem = name.empty() ? "name part must be non-empty" : NameProblem(name, "name part");
    }
  }
  if (problem.empty()) return "";
  return fmt::format("invalid label key \"{}\": {}", key, problem);
}

std::string ValueProblem(std::string_view value) {
  if (value.empty()) return "";
  auto problem = NameProblem(value, "a label value");
  if (problem.empty()) return "";
  return fmt::format("invalid label value \"{}\": {}", value, problem);
}

std::optional<int64_t> ParseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string RequirementProblem(std::string_view key, SelectorOperator op,
                               const std::vector<std::string>& values) {
  if (auto p = KeyProblem(key); !p.empty()) return p;
  switch (op) {
    case SelectorOperator::kIn:
    case SelectorOperator::kNotIn:
      if (values.empty())
        return fmt::format("key \"{}\": the value set of 'in' and 'notin' must not be empty", key);
      break;
    case SelectorOperator::kEquals:
    case SelectorOperator::kDoubleEquals:
    case SelectorOperator::kNotEquals:
      if (values.size() != 1)
        return fmt::format("key \"{}\": an exact match takes exactly one value", key);
      break;
    case SelectorOperator::kExists:
    case SelectorOperator::kDoesNotExist:
      if (!values.empty()) return fmt::format("key \"{}\": an existence test takes no values", key);
      break;
    case SelectorOperator::kGreaterThan:
    case SelectorOperator::kLessThan:
      if (values.size() != 1 || !ParseInteger(values[0]))
        return fmt::format("key \"{}\": '>' and '<' take exactly one integer value", key);
      return "";
  }
  for (const auto& v : values)
    if (auto p = ValueProblem(v); !p.empty()) return p;
  return "";
}

// ---- the text form ----------------------------------------------------------

enum class Tok {
  kEnd,
  kIdentifier,
  kNot,  // "!"
  kEquals,
  kDoubleEquals,
  kNotEquals,
  kIn,
  kNotIn,
  kGreaterThan,
  kLessThan,
  kOpen,
  kClose,
  kComma,
};

struct Token {
  Tok tok;
  std::string_view text;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpecial(char c) {
  return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}

std::vector<Token> Scan(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) break;
    char c = s[i];
    if (IsSpecial(c)) {
      std::string_view two = s.substr(i, 2);
      if (two == "!=" || two == "==") {
        out.push_back({two == "!=" ? Tok::kNotEquals : Tok::kDoubleEquals, two});
        i += 2;
        continue;
      }
      Tok t = c == '='   ? Tok::kEquals
              : c == '!' ? Tok::kNot
              : c == '(' ? Tok::kOpen
              : c == ')' ? Tok::kClose
              : c == ',' ? Tok::kComma
              : c == '>' ? Tok::kGreaterThan
                         : Tok::kLessThan;
      out.push_back({t, s.substr(i, 1)});
      ++i;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i]) && !IsSpecial(s[i])) ++i;
    std::string_view word = s.substr(start, i - start);
    Tok t = word == "in" ? Tok::kIn : word == "notin" ? Tok::kNotIn : Tok::kIdentifier;
    out.push_back({t, word});
  }
  out.push_back({Tok::kEnd, ""});
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), tokens_(Scan(text)) {}

  std::vector<Requirement> Parse() {
    std::vector<Requirement> out;
    for (;;) {
      Token t = Peek(true);
      if (t.tok == Tok::kEnd) return out;
      if (t.tok != Tok::kIdentifier && t.tok != Tok::kNot) Fail(t, "!, identifier, or end of text");
      out.push_back(ParseRequirement());
      t = Next(true);
      if (t.tok == Tok::kEnd) return out;
      if (t.tok != Tok::kComma) Fail(t, "',' or end of text");
      t = Peek(true);
      if (t.tok != Tok::kIdentifier && t.tok != Tok::kNot) Fail(t, "identifier after ','");
    }
  }

 private:
  // In value position the keywords are plain words ("in" may be a value).
  Token Peek(bool values) const {
    Token t = tokens_[pos_];
    if (values && (t.tok == Tok::kIn || t.tok == Tok::kNotIn)) t.tok = Tok::kIdentifier;
    return t;
  }
  Token Next(bool values) {
    Token t = Peek(values);
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }

  [[noreturn]] void Fail(const Token& t, std::string_view expected) const {
    std::string found = t.tok == Tok::kEnd ? "end of text" : fmt::format("'{}'", t.text);
    throw LabelSelectorError(fmt::format("invalid label selector \"{}\": found {}, expected: {}",
                                         text_, found, expected));
  }

  Requirement Make(std::string key, SelectorOperator op, std::vector<std::string> values) const {
    if (auto p = RequirementProblem(key, op, values); !p.empty())
      throw LabelSelectorError(fmt::format("invalid label selector \"{}\": {}", text_, p));
    return Requirement(std::move(key), op, std::move(values));
  }

  Requirement ParseRequirement() {
    Token t = Next(true);
    bool negated = t.tok == Tok::kNot;
    if (negated) t = Next(true);
    if (t.tok != Tok::kIdentifier) Fail(t, "identifier");
    std::string key(t.text);
    Tok after = Peek(true).tok;
    if (negated || after == Tok::kEnd || after == Tok::kComma)
      return Make(key, negated ? SelectorOperator::kDoesNotExist : SelectorOperator::kExists, {});
    t = Next(false);
    SelectorOperator op;
    switch (t.tok) {
      case Tok::kIn:
        op = SelectorOperator::kIn;
        break;
      case Tok::kNotIn:
        op = SelectorOperator::kNotIn;
        break;
      case Tok::kEquals:
        op = SelectorOperator::kEquals;
        break;
      case Tok::kDoubleEquals:
        op = SelectorOperator::kDoubleEquals;
        break;
      case Tok::kNotEquals:
        op = SelectorOperator::kNotEquals;
        break;
      case Tok::kGreaterThan:
        op = SelectorOperator::kGreaterThan;
        break;
      case Tok::kLessThan:
        op = SelectorOperator::kLessThan;
        break;
      default:
        Fail(t, "in, notin, =, ==, !=, >, <");
    }
    if (op == SelectorOperator::kIn || op == SelectorOperator::kNotIn)
      return Make(key, op, ParseValueSet());
    // An exact value may be empty ("a=" selects an empty label).
    t = Peek(true);
    if (t.tok == Tok::kEnd || t.tok == Tok::kComma) return Make(key, op, {""});
    t = Next(true);
    if (t.tok != Tok::kIdentifier) Fail(t, "identifier");
    return Make(key, op, {std::string(t.text)});
  }

  // "(" [value] ("," [value])* ")"; empty entries stand for the empty value.
  std::vector<std::string> ParseValueSet() {
    Token t = Next(true);
    if (t.tok != Tok::kOpen) Fail(t, "'('");
    std::vector<std::string> values;
    bool expect_value = true;
    for (;;) {
      t = Next(true);
      switch (t.tok) {
        case Tok::kIdentifier:
          if (!expect_value) Fail(t, "',' or ')'");
          values.emplace_back(t.text);
          expect_value = false;
          break;
        case Tok::kComma:
          if (expect_value) values.emplace_back("");
          expect_value = true;
          break;
        case Tok::kClose:
          if (expect_value) values.emplace_back("");
          return values;
        default:
          Fail(t, expect_value ? "',', ')' or identifier" : "',' or ')'");
      }
    }
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

}  // namespace

Requirement::Requirement(std::string key, SelectorOperator op, std::vector<std::string> values)
    : key_(std::move(key)), op_(op), values_(std::move(values)) {
  if (auto p = RequirementProblem(key_, op_, values_); !p.empty())
    throw LabelSelectorError(fmt::format("invalid label selector requirement: {}", p));
  std::sort(values_.begin(), values_.end());
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
}

bool Requirement::Matches(const Labels& labels) const {
  auto it = labels.find(key_);
  bool has = it != labels.end();
  auto in_values = [&] { return std::binary_search(values_.begin(), values_.end(), it->second); };
  switch (op_) {
    case SelectorOperator::kEquals:
    case SelectorOperator::kDoubleEquals:
    case SelectorOperator::kIn:
      return has && in_values();
    case SelectorOperator::kNotEquals:
    case SelectorOperator::kNotIn:
      return !has || !in_values();
    case SelectorOperator::kExists:
      return has;
    case SelectorOperator::kDoesNotExist:
      return !has;
    case SelectorOperator::kGreaterThan:
    case SelectorOperator::kLessThan: {
      if (!has) return false;
      auto have = ParseInteger(it->second);
      if (!have) return false;
      int64_t want = *ParseInteger(values_[0]);
      return op_ == SelectorOperator::kGreaterThan ? *have > want : *have < want;
    }
  }
  return false;
}

std::string Requirement::String() const {
  auto joined = [&] { return fmt::format("{}", fmt::join(values_, ",")); };
  switch (op_) {
    case SelectorOperator::kEquals:
      return key_ + "=" + values_[0];
    case SelectorOperator::kDoubleEquals:
      return key_ + "==" + values_[0];
    case SelectorOperator::kNotEquals:
      return key_ + "!=" + values_[0];
    case SelectorOperator::kIn:
      return key_ + " in (" + joined() + ")";
    case SelectorOperator::kNotIn:
      return key_ + " notin (" + joined() + ")";
    case SelectorOperator::kExists:
      return key_;
    case SelectorOperator::kDoesNotExist:
      return "!" + key_;
    case SelectorOperator::kGreaterThan:
      return key_ + ">" + values_[0];
    case SelectorOperator::kLessThan:
      return key_ + "<" + values_[0];
  }
  return key_;
}

Selector::Selector(std::vector<Requirement> requirements) : requirements_(std::move(requirements)) {
  std::stable_sort(requirements_.begin(), requirements_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key() < b.key(); });
}

Selector Selector::Parse(std::string_view text) { return Selector(Parser(text).Parse()); }

Selector Selector::FromSet(const Labels& labels) {
  std::vector<Requirement> reqs;
  for (const auto& [k, v] : labels)
    reqs.emplace_back(k, SelectorOperator::kEquals, std::vector<std::string>{v});
  return Selector(std::move(reqs));
}

bool Selector::Matches(const Labels& labels) const {
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

std::string Selector::String() const {
  std::string out;
  for (const auto& r : requirements_) {
    if (!out.empty()) out += ',';
    out += r.String();
  }
  return out;
}

Selector LabelSelector::AsSelector() const {
  std::vector<Requirement> reqs;
  for (const auto& [k, v] : match_labels)
    reqs.emplace_back(k, SelectorOperator::kEquals, std::vector<std::string>{v});
  for (const auto& e : match_expressions) {
    SelectorOperator op;
    if (e.operator_ == "In") {
      op = SelectorOperator::kIn;
    } else if (e.operator_ == "NotIn") {
      op = SelectorOperator::kNotIn;
    } else if (e.operator_ == "Exists") {
      op = SelectorOperator::kExists;
    } else if (e.operator_ == "DoesNotExist") {
      op = SelectorOperator::kDoesNotExist;
    } else {
      throw LabelSelectorError(
          fmt::format("\"{}\" is not a valid label selector operator", e.operator_));
    }
    reqs.emplace_back(e.key, op, e.values);
  }
  return Selector(std::move(reqs));
}

}  // namespace sentrel::platform::kube::meta
