#include "base/yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace sentrel {
namespace {

using json::Json;
using json::Shape;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The number of characters from `i` on that satisfy `pred`.
template <typename Pred>
size_t Span(std::string_view s, size_t i, Pred pred) {
  size_t n = 0;
  while (i + n < s.size() && pred(s[i + n])) ++n;
  return n;
}

size_t SignLength(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+'); }

// [-+]?[0-9]+
bool IsDecimalInteger(std::string_view s) {
  size_t sign = SignLength(s);
  size_t digits = Span(s, sign, IsDigit);
  return digits > 0 && sign + digits == s.size();
}

// `prefix` followed by one or more characters of `pred`.
template <typename Pred>
bool IsPrefixedInteger(std::string_view s, std::string_view prefix, Pred pred) {
  if (!s.starts_with(prefix)) return false;
  size_t digits = Span(s, prefix.size(), pred);
  return digits > 0 && prefix.size() + digits == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalNumber(std::string_view s) {
  size_t i = SignLength(s);
  size_t whole = Span(s, i, IsDigit);
  i += whole;
  if (whole == 0) {
    if (i >= s.size() || s[i] != '.') return false;
    size_t fraction = Span(s, i + 1, IsDigit);
    if (fraction == 0) return false;
    i += 1 + fraction;
  } else if (i < s.size() && s[i] == '.') {
    i += 1 + Span(s, i + 1, IsDigit);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exponent = Span(s, i, IsDigit);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

bool IsNullForm(const std::string& s) {
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Turns the parser's node graph into a tree within the limits. An alias is
// a second reference to the anchored node, so every use is converted (and
// counted) again; a node that contains its own alias is cut off by the depth
// limit.
class Converter {
 public:
  explicit Converter(const YamlReadOptions& options) : options_(options) {}

  Json Convert(const YAML::Node& node, int depth) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        Count(node, 0);
        return nullptr;
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        Enter(node, depth);
        Json a = Json::array();
        for (const auto& e : node) a.push_back(Convert(e, depth + 1));
        return a;
      }
      case YAML::NodeType::Map: {
        Enter(node, depth);
        Json o = Json::object();
        for (const auto& kv : node) {
          if (kv.first.IsSequence() || kv.first.IsMap()) {
            throw Error(
                fmt::format("yaml: line {}: a key that is not a text", kv.first.Mark().line + 1));
          }
          // A null key ("null", "~") reads as the text "null".
          std::string key = kv.first.IsScalar() ? Text(kv.first) : kv.first.as<std::string>();
          Count(kv.first, key.size());
          if (options_.strict && o.contains(key)) {
            throw Error(fmt::format("yaml: line {}: key {} given twice", kv.first.Mark().line + 1,
                                    Quote(key)));
          }
          o[std::move(key)] = Convert(kv.second, depth + 1);
        }
        return o;
      }
    }
    return nullptr;
  }

 private:
  // The text of a scalar, which must be UTF-8 like the rest of the tree:
  // writing it out again (JSON, YAML) would fail otherwise.
  static const std::string& Text(const YAML::Node& node) {
    const std::string& s = node.Scalar();
    if (!IsValidUTF8(s)) {
      throw Error(fmt::format("yaml: line {}: invalid UTF-8", node.Mark().line + 1));
    }
    return s;
  }

  Json Scalar(const YAML::Node& node) {
    const std::string& s = Text(node);
    Count(node, s.size());
    // Quoted scalars carry the tag "!".
    if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return s;
    if (options_.scalars == YamlScalars::kTexts) {
      if (IsNullForm(s)) return nullptr;
      return s;
    }
    return ResolveYamlScalar(s);
  }

  // A container inside `depth` others.
  void Enter(const YAML::Node& node, int depth) {
    Count(node, 0);
    if (depth >= options_.limits.max_depth) {
      throw Error(fmt::format("yaml: line {}: nesting deeper than {} levels", node.Mark().line + 1,
                              options_.limits.max_depth));
    }
  }

  void Count(const YAML::Node& node, size_t text_bytes) {
    const YamlLimits& limits = options_.limits;
    if (++nodes_ > limits.max_nodes) {
      throw Error(fmt::format("yaml: line {}: more than {} nodes (aliases counted at every use)",
                              node.Mark().line + 1, limits.max_nodes));
    }
    text_bytes_ += text_bytes;
    if (text_bytes_ > limits.max_text_bytes) {
      throw Error(
          fmt::format("yaml: line {}: more than {} bytes of text (aliases counted at every use)",
                      node.Mark().line + 1, limits.max_text_bytes));
    }
  }

  const YamlReadOptions& options_;
  size_t nodes_ = 0;
  size_t text_bytes_ = 0;
};

// Where the documents of a text start, for the strict reader.
class DocumentStarts : public YAML::EventHandler {
 public:
  const std::vector<YAML::Mark>& marks() const { return marks_; }
  void OnDocumentStart(const YAML::Mark& mark) override { marks_.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::vector<YAML::Mark> marks_;
};

// The first document of `text`; in strict mode the text must hold no other.
// The check reads at most two documents: on a token that starts no value
// (a "," at the top) the parser makes no progress and would return the same
// empty document for ever, which is how YAML::LoadAll loops.
YAML::Node LoadDocument(const std::string& text, bool strict) {
  YAML::Node node = YAML::Load(text);
  if (!strict) return node;
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts starts;
  for (int i = 0; i < 2 && parser.HandleNextDocument(starts); ++i) {
  }
  if (starts.marks().size() > 1) {
    const YAML::Mark& second = starts.marks()[1];
    if (second.pos == starts.marks()[0].pos) {
      throw Error(fmt::format("yaml: line {}: text that starts no value", second.line + 1));
    }
    throw Error(fmt::format("yaml: line {}: more than one document", second.line + 1));
  }
  return node;
}

bool PlainKey(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  // Keys that would read back as another type are quoted.
  Json resolved = ResolveYamlScalar(k);
  return resolved.is_string();
}

std::string Scalar(const Json& v) {
  if (v.is_string()) return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (v.is_null()) return "null";
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    if (std::isnan(d)) return ".nan";
  }
  return v.dump();
}

const Shape* FieldShape(const Shape* shape, const std::string& key) {
  if (shape == nullptr || shape->kind != Shape::kObject) {
    if (shape != nullptr && shape->kind == Shape::kMap) return shape->element.get();
    return nullptr;
  }
  for (const auto& [k, s] : shape->fields) {
    if (k == key) return s.get();
  }
  return nullptr;
}

bool Inline(const Json& v) {
  return !(v.is_object() && !v.empty()) && !(v.is_array() && !v.empty());
}

void WriteValue(std::string& out, const Json& v, const Shape* shape, int indent);

void WriteComment(std::string& out, const Shape* shape, int indent) {
  if (shape == nullptr || shape->doc.empty()) return;
  out += fmt::format("{:{}}# {}\n", "", indent, shape->doc);
}

void WriteObject(std::string& out, const Json& v, const Shape* shape, int indent,
                 bool first_inline) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  bool first = true;
  for (const auto& k : keys) {
    const Json& child = v[k];
    const Shape* cs = FieldShape(shape, k);
    std::string key = PlainKey(k) ? k : Json(k).dump();
    bool on_dash_line = first && first_inline;
    if (!on_dash_line) WriteComment(out, cs, indent);
    if (!on_dash_line) out += fmt::format("{:{}}", "", indent);
    first = false;
    if (Inline(child)) {
      out += key + ": " +
             (child.is_object()  ? "{}"
              : child.is_array() ? "[]"
                                 : Scalar(child)) +
             "\n";
    } else {
      out += key + ":\n";
      WriteValue(out, child, cs, indent + 4);
    }
  }
}

void WriteValue(std::string& out, const Json& v, const Shape* shape, int indent) {
  if (v.is_object()) {
    WriteObject(out, v, shape, indent, false);
    return;
  }
  const Shape* element = shape != nullptr ? shape->element.get() : nullptr;
  for (const auto& e : v) {
    out += fmt::format("{:{}}-", "", indent);
    if (Inline(e)) {
      out += " " + (e.is_object() ? "{}" : e.is_array() ? "[]" : Scalar(e)) + "\n";
    } else if (e.is_object() && (element == nullptr || element->kind != Shape::kObject)) {
      out += " ";
      WriteObject(out, e, element, indent + 2, true);
    } else {
      // Documented records start on the next line so that every key keeps
      // its comment.
      out += "\n";
      WriteValue(out, e, element, indent + 2);
    }
  }
}

}  // namespace

Json ResolveYamlScalar(const std::string& s) {
  if (s.empty() || IsNullForm(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (IsDecimalInteger(s)) {
    errno = 0;
    char* end = nullptr;
    if (s[0] == '-') {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0) return static_cast<int64_t>(v);
    } else {
      unsigned long long v = std::strtoull(s.c_str(), &end, 10);
      if (errno == 0) {
        if (v <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<int64_t>(v);
        return static_cast<uint64_t>(v);
      }
    }
    return s;  // out of range: keep the text
  }
  if (IsPrefixedInteger(s, "0x", IsHexDigit))
    return static_cast<int64_t>(std::strtoll(s.c_str() + 2, nullptr, 16));
  if (IsPrefixedInteger(s, "0o", IsOctalDigit))
    return static_cast<int64_t>(std::strtoll(s.c_str() + 2, nullptr, 8));
  if (IsDecimalNumber(s)) return std::strtod(s.c_str(), nullptr);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  return s;
}

Json YamlToJson(std::string_view text, const YamlReadOptions& options) {
  if (text.size() > options.limits.max_input_bytes) {
    throw Error(fmt::format("yaml: input of {} bytes is larger than the limit of {} bytes",
                            text.size(), options.limits.max_input_bytes));
  }
  YAML::Node node;
  try {
    node = LoadDocument(std::string(text), options.strict);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own guard, which holds at about 500 levels.
    throw Error(fmt::format("yaml: line {}: nesting deeper than {} levels", e.mark.line + 1,
                            options.limits.max_depth));
  } catch (const YAML::Exception& e) {
    throw Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  try {
    return Converter(options).Convert(node, 0);
  } catch (const YAML::Exception& e) {
    throw Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

std::string JsonToYaml(const Json& tree, const Shape* shape) {
  std::string out;
  if (Inline(tree)) {
    return (tree.is_object() ? "{}" : tree.is_array() ? "[]" : Scalar(tree)) + "\n";
  }
  WriteValue(out, tree, shape, 0);
  return out;
}

}  // namespace sentrel
