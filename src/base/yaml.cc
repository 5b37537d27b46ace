#include "base/yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace sentrel {
namespace {

using json::Json;
using json::Shape;

Json ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex kInt("^[-+]?[0-9]+$");
  static const std::regex kHex("^0x[0-9a-fA-F]+$");
  static const std::regex kOct("^0o[0-7]+$");
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (std::regex_match(s, kInt)) {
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
  if (std::regex_match(s, kHex))
    return static_cast<int64_t>(std::strtoll(s.c_str() + 2, nullptr, 16));
  if (std::regex_match(s, kOct))
    return static_cast<int64_t>(std::strtoll(s.c_str() + 2, nullptr, 8));
  if (std::regex_match(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  return s;
}

Json Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
      return ResolvePlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& e : node) a.push_back(Convert(e));
      return a;
    }
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : node) {
        o[kv.first.as<std::string>()] = Convert(kv.second);
      }
      return o;
    }
  }
  return nullptr;
}

bool PlainKey(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  // Keys that would read back as another type are quoted.
  Json resolved = ResolvePlainScalar(k);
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

Json YamlToJson(std::string_view text) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  try {
    return Convert(node);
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
