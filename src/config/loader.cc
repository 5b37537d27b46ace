#include "config/loader.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "base/yaml.h"

namespace sentrel::config {
namespace {

using json::Json;
using json::Shape;

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsSpecialVar(char c) {
  return c == '*' || c == '#' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw ConfigError(fmt::format("read {}: {}", path, std::strerror(errno)));
  return s.str();
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Json ParseFile(const std::string& path) {
  std::string text = ReadFile(path);
  if (EndsWith(path, ".json")) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) throw ConfigError(fmt::format("{}: invalid JSON", path));
    return j;
  }
  try {
    return YamlToJson(text);
  } catch (const Error& e) {
    throw ConfigError(fmt::format("{}: {}", path, e.what()));
  }
}

// Lays `over` onto `base`: objects merge key by key, anything else replaces.
// Keys of records are matched to their declared spelling without case.
void Merge(Json& base, const Json& over, const Shape* shape) {
  if (!over.is_object() || !base.is_object()) {
    base = over;
    return;
  }
  for (auto it = over.begin(); it != over.end(); ++it) {
    std::string key = it.key();
    const Shape* child = nullptr;
    if (shape != nullptr && shape->kind == Shape::kObject) {
      for (const auto& [k, s] : shape->fields) {
        if (k == key || AsciiEqualFold(k, key)) {
          key = k;
          child = s.get();
          break;
        }
      }
    } else if (shape != nullptr && shape->kind == Shape::kMap) {
      child = shape->element.get();
    }
    if (base.contains(key) && base[key].is_object() && it.value().is_object()) {
      Merge(base[key], it.value(), child);
    } else {
      base[key] = it.value();
    }
  }
}

std::string EnvName(const std::string& prefix, const std::vector<std::string>& path) {
  std::string name = prefix;
  for (const auto& p : path) {
    name += '_';
    name += AsciiUpper(p);
  }
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return name;
}

void ApplyEnv(Json& tree, const Shape& shape, const std::string& prefix,
              std::vector<std::string>& path, const EnvLookup& env) {
  for (const auto& [key, child] : shape.fields) {
    path.push_back(key);
    if (child->kind == Shape::kObject) {
      if (tree.contains(key) && tree[key].is_object()) {
        ApplyEnv(tree[key], *child, prefix, path, env);
      } else {
        // An absent optional record appears only when a variable below it
        // is set.
        Json sub = Json::object();
        ApplyEnv(sub, *child, prefix, path, env);
        if (!sub.empty()) tree[key] = std::move(sub);
      }
    } else if (auto value = env(EnvName(prefix, path))) {
      bool scalar_list = child->kind == Shape::kList && child->element->kind == Shape::kScalar;
      if (child->kind == Shape::kScalar || scalar_list) {
        tree[key] = *value;  // decoded leniently: numbers, booleans, comma lists
      } else {
        // Lists of records and maps come as JSON text.
        Json parsed = Json::parse(*value, nullptr, false);
        if (parsed.is_discarded()) {
          throw ConfigError(fmt::format("{}: expected JSON text", EnvName(prefix, path)));
        }
        tree[key] = parsed;
      }
    }
    path.pop_back();
  }
}

void ExpandStrings(Json& v, const EnvLookup& env) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.find('$') != std::string::npos) v = ExpandEnv(s, env);
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) ExpandStrings(e, env);
  }
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::vector<std::string> DefaultConfigLookupPaths() {
  return {"/etc/sentrel", "$HOME/.sentrel", "."};
}

std::string ExpandEnv(std::string_view s, const EnvLookup& env) {
  std::string out;
  out.reserve(s.size());
  auto lookup = [&](const std::string& name) { return env(name).value_or(""); };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char next = s[i + 1];
    if (next == '$') {  // "$$": a literal dollar sign
      out += '$';
      i += 1;
    } else if (next == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.append(s.substr(i));  // unterminated: kept as written
        break;
      }
      out += lookup(std::string(s.substr(i + 2, close - i - 2)));
      i = close;
    } else if (IsSpecialVar(next)) {
      out += lookup(std::string(1, next));
      i += 1;
    } else if (IsNameChar(next)) {
      size_t end = i + 1;
      while (end < s.size() && IsNameChar(s[end])) ++end;
      out += lookup(std::string(s.substr(i + 1, end - i - 1)));
      i = end - 1;
    } else {
      out += '$';
    }
  }
  return out;
}

std::string FindConfigFile(const LoadOptions& options) {
  if (!options.explicit_path.empty()) return options.explicit_path;
  std::string home = options.env("HOME").value_or("");
  for (std::string dir : options.search_paths) {
    if (dir.rfind("$HOME", 0) == 0) {
      if (home.empty()) continue;
      dir = home + dir.substr(5);
    }
    for (const char* ext : {".yaml", ".yml", ".json"}) {
      std::filesystem::path p = std::filesystem::path(dir) / (options.file_name + ext);
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) return p.string();
    }
  }
  return "";
}

Json LoadTree(const Json& defaults, const Shape& shape, const LoadOptions& options) {
  Json tree = defaults;
  std::string path = FindConfigFile(options);
  if (!path.empty()) {
    Json file = ParseFile(path);
    if (!file.is_null()) {
      if (!file.is_object())
        throw ConfigError(fmt::format("{}: expected a mapping at the top", path));
      Merge(tree, file, &shape);
    }
  }
  std::vector<std::string> key_path;
  ApplyEnv(tree, shape, options.env_prefix, key_path, options.env);
  ExpandStrings(tree, options.env);
  return tree;
}

}  // namespace sentrel::config
