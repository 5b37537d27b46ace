#include "config/loader.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/json_parse.h"
#include "base/text.h"
#include "base/yaml.h"
#include "log/log.h"

namespace sentrel::config {
namespace {

using json::Json;
using json::Shape;

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsSpecialVar(char c) {
  return c == '*' || c == '#' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

// The whole file, at most kMaxConfigFileBytes.
std::string ReadFile(const std::string& path) {
  try {
    return ReadFileWithin(path, kMaxConfigFileBytes);
  } catch (const Error& e) {
    throw ConfigError(e.what());
  }
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Json ParseFile(const std::string& path) {
  std::string text = ReadFile(path);
  try {
    if (EndsWith(path, ".json")) return json::Parse(text);
    return YamlToJson(text, {.strict = true});
  } catch (const Error& e) {
    throw ConfigError(fmt::format("{}: {}", path, e.what()));
  }
}

// The declared field of `key`: spelt exactly, else without case.
const std::pair<std::string, std::shared_ptr<const Shape>>* FindField(const Shape& record,
                                                                      const std::string& key) {
  for (const auto& field : record.fields) {
    if (field.first == key) return &field;
  }
  for (const auto& field : record.fields) {
    if (AsciiEqualFold(field.first, key)) return &field;
  }
  return nullptr;
}

void Merge(Json& base, const Json& over);

// Gives the keys of records in `v` their declared spelling (they match
// without case) and reports each key that its record does not declare, with
// its path as the file spells it. Keys of maps and of free-form values are
// anyone's; values of the wrong kind are left to the decoder.
void CanonicalizeKeys(Json& v, const Shape& shape, const std::string& path,
                      const std::function<void(const std::string&)>& unknown) {
  switch (shape.kind) {
    case Shape::kObject: {
      if (!v.is_object()) return;
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string child_path = path.empty() ? it.key() : path + "." + it.key();
        const auto* field = FindField(shape, it.key());
        if (field == nullptr) {
          unknown(child_path);
          out[it.key()] = std::move(it.value());
          continue;
        }
        CanonicalizeKeys(it.value(), *field->second, child_path, unknown);
        // Two spellings of one key merge in the order written.
        if (auto seen = out.find(field->first); seen != out.end()) {
          Merge(*seen, it.value());
        } else {
          out[field->first] = std::move(it.value());
        }
      }
      v = std::move(out);
      return;
    }
    case Shape::kList:
      if (!v.is_array()) return;
      for (size_t i = 0; i < v.size(); ++i) {
        CanonicalizeKeys(v[i], *shape.element, fmt::format("{}[{}]", path, i), unknown);
      }
      return;
    case Shape::kMap:
      if (!v.is_object()) return;
      for (auto it = v.begin(); it != v.end(); ++it) {
        CanonicalizeKeys(it.value(), *shape.element, path + "." + it.key(), unknown);
      }
      return;
    case Shape::kScalar:
    case Shape::kAny:
      return;
  }
}

// Lays `over` onto `base`: objects merge key by key, anything else replaces.
void Merge(Json& base, const Json& over) {
  if (!over.is_object() || !base.is_object()) {
    base = over;
    return;
  }
  for (auto it = over.begin(); it != over.end(); ++it) {
    auto existing = base.find(it.key());
    if (existing != base.end() && existing->is_object() && it.value().is_object()) {
      Merge(*existing, it.value());
    } else {
      base[it.key()] = it.value();
    }
  }
}

// Appends "_KEY" for `key` to a variable name: upper case, with "." and "-"
// as "_".
void AppendEnvName(std::string& name, std::string_view key) {
  name += '_';
  for (char c : key) {
    if (c == '.' || c == '-') {
      name += '_';
    } else {
      name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
}

// `name` holds the variable name of `tree`'s own path; each field's name is
// appended to it and cut off again, so that the walk over every key of the
// record (hundreds) builds no name from scratch and looks each key up once.
void ApplyEnv(Json& tree, const Shape& shape, std::string& name, const EnvLookup& env) {
  for (const auto& [key, child] : shape.fields) {
    const size_t mark = name.size();
    AppendEnvName(name, key);
    if (child->kind == Shape::kObject) {
      auto present = tree.find(key);
      if (present != tree.end() && present->is_object()) {
        ApplyEnv(*present, *child, name, env);
      } else {
        // An absent optional record appears only when a variable below it
        // is set.
        Json sub = Json::object();
        ApplyEnv(sub, *child, name, env);
        if (!sub.empty()) tree[key] = std::move(sub);
      }
    } else if (auto value = env(name)) {
      bool scalar_list = child->kind == Shape::kList && child->element->kind == Shape::kScalar;
      if (child->kind == Shape::kScalar || scalar_list) {
        tree[key] = *value;  // decoded leniently: numbers, booleans, comma lists
      } else {
        // Lists of records and maps come as JSON text.
        try {
          tree[key] = json::Parse(*value);
        } catch (const json::ParseError& e) {
          throw ConfigError(fmt::format("{}: expected JSON text: {}", name, e.what()));
        }
      }
    }
    name.resize(mark);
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

ConfigError::ConfigError(const std::string& text) : Error(EscapeUnprintable(text)) {}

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

std::string EscapeEnv(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '$') out += '$';
    out += c;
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

Json LoadTree(Json defaults, const Shape& shape, const LoadOptions& options) {
  Json tree = std::move(defaults);
  std::string path = FindConfigFile(options);
  if (!path.empty()) {
    Json file = ParseFile(path);
    if (!file.is_null()) {
      if (!file.is_object())
        throw ConfigError(fmt::format("{}: expected a mapping at the top", path));
      auto unknown = options.on_unknown_key;
      if (!unknown) {
        unknown = [&path](const std::string& key) {
          log::Warn().Str("key", key).Str("file", path).Msg("unknown configuration key");
        };
      }
      CanonicalizeKeys(file, shape, "", unknown);
      Merge(tree, file);
    }
  }
  std::string env_name;
  for (char c : options.env_prefix) env_name += c == '.' || c == '-' ? '_' : c;
  ApplyEnv(tree, shape, env_name, options.env);
  ExpandStrings(tree, options.env);
  return tree;
}

}  // namespace sentrel::config
