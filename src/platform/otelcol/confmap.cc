/*
 * Turns YAML locations or a single text into one JSON map with its `${...}` references replaced.
 * ResolveConfig reads and merges the files first, and only then does Expanded walk the merged
 * tree; ResolveConfigText skips the merging but shares the reading and the expansion. Because
 * expansion comes last, a reference in a value that a later file overrides is never looked up and
 * cannot fail.
 */
#include "platform/otelcol/confmap.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/file.h"

namespace sentrel::platform::otelcol {
namespace {

bool ValidEnvName(std::string_view n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Recurses through arrays and object values, replacing strings in place; numbers, booleans and
// nulls stay as they are. An expanded string remains a string, even when it reads "8080".
void ExpandTree(json::Json& j,
                const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  if (j.is_string()) {
    j = ExpandReferences(j.get_ref<const std::string&>(), lookup);
  } else if (j.is_array() || j.is_object()) {
    for (auto& v : j) ExpandTree(v, lookup);
  }
}

void Merge(json::Json& into, const json::Json& from) {
  // Only two maps are merged key by key; for anything else the later value wins whole. So
  // {"a":{"x":1,"l":[1,2]}} merged with {"a":{"l":[3]}} gives {"a":{"x":1,"l":[3]}}, and a later
  // null replaces an earlier map.
  if (!into.is_object() || !from.is_object()) {
    into = from;
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (into.contains(it.key())) {
      Merge(into[it.key()], it.value());
    } else {
      into[it.key()] = it.value();
    }
  }
}

}  // namespace

std::string ExpandReferences(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A "$" at the very end of the text has nothing to introduce and is kept.
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    // Both characters are consumed here, so "$${env:A}" yields the literal "${env:A}" instead of a
    // lookup.
    if (text[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (text[i + 1] != '{') {
      out += c;
      ++i;
      continue;
    }
    // The first "}" closes the reference, so a default cannot contain one and references do not
    // nest.
    size_t end = text.find('}', i + 2);
    if (end == std::string_view::npos) {
      throw Error(fmt::format("unterminated reference in {:?}", std::string(text)));
    }
    std::string_view ref = text.substr(i + 2, end - i - 2);
    size_t colon = ref.find(':');
    std::string_view scheme = ref.substr(0, colon);
    if (colon == std::string_view::npos || scheme != "env") {
      throw Error(fmt::format("unsupported reference ${{{}}}: only env references are allowed",
                              std::string(ref)));
    }
    std::string_view name = ref.substr(colon + 1);
    std::optional<std::string_view> fallback;
    // Splits at the first ":-": "env:A:-b:-c" has name "A" and default "b:-c". This must precede
    // the name check, which rejects ":" and "-".
    if (size_t d = name.find(":-"); d != std::string_view::npos) {
      fallback = name.substr(d + 2);
      name = name.substr(0, d);
    }
    if (!ValidEnvName(name)) {
      throw Error(fmt::format("invalid environment variable name {:?}", std::string(name)));
    }
    auto value = lookup(std::string(name));
    // A variable set to "" counts as unset here, so the default applies to it as well.
    if (value && !value->empty()) {
      out += *value;
    } else if (fallback) {
      out += *fallback;
    }
    i = end + 1;
  }
  return out;
}

namespace {

json::Json ReadDocument(std::string_view text, const YamlLimits& limits) {
  YamlReadOptions opts;
  opts.limits = limits;
  json::Json doc = YamlToJson(text, opts);
  // Null, as from an empty document, passes through; both callers handle it themselves.
  if (!doc.is_null() && !doc.is_object()) throw Error("the configuration must be a map");
  return doc;
}

json::Json Expanded(json::Json merged, const ConfmapSettings& settings) {
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    // An entry in `env` ends the search even when its value is empty, which hides a process
    // variable of the same name.
    if (auto it = settings.env.find(name); it != settings.env.end()) return it->second;
    if (settings.process_environment) {
      if (const char* v = std::getenv(name.c_str())) return std::string(v);
    }
    return std::nullopt;
  };
  ExpandTree(merged, lookup);
  return merged;
}

}  // namespace

json::Json ResolveConfig(const ConfmapSettings& settings) {
  if (settings.uris.empty()) throw Error("no configuration location given");
  json::Json merged = json::Json::object();
  for (const auto& uri : settings.uris) {
    std::string path = uri;
    if (path.rfind("file:", 0) == 0) path = path.substr(5);
    if (path.find("://") != std::string::npos || path.empty()) {
      throw Error(fmt::format("unsupported configuration location {:?}", uri));
    }
    try {
      json::Json doc =
          ReadDocument(ReadFileWithin(path, settings.limits.max_input_bytes), settings.limits);
      // Merging a null would replace everything gathered so far, so an empty file is skipped.
      if (!doc.is_null()) Merge(merged, doc);
    } catch (const std::exception& e) {
      throw Error(fmt::format("cannot read the configuration {:?}: {}", path, e.what()));
    }
  }
  return Expanded(std::move(merged), settings);
}

json::Json ResolveConfigText(std::string_view text, const ConfmapSettings& settings) {
  json::Json doc;
  try {
    doc = ReadDocument(text, settings.limits);
  } catch (const std::exception& e) {
    throw Error(fmt::format("cannot read the configuration: {}", e.what()));
  }
  // An empty text becomes an empty map, so callers get an object either way.
  return Expanded(doc.is_null() ? json::Json::object() : std::move(doc), settings);
}

}  // namespace sentrel::platform::otelcol
