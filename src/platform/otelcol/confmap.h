// Reading the collector's configuration: locations, providers and
// `${...}` references.
//
// Locations are "file:PATH" or a plain path (the file provider); several are
// merged in order, later maps overriding earlier keys. Each file is read with
// the bounded YAML reader (size, depth, node and text limits).
//
// Every text value is then expanded once, left to right: "$$" stands for one
// "$", and "${env:NAME}" (or "${env:NAME:-default}") for the value of NAME,
// looked up first in `ConfmapSettings::env` and then, when
// `process_environment` is set, in the process environment; an unset name
// expands to "" (or to the default). Expanded values are not expanded again,
// so a value may carry "$" and "${" safely. Any other "${scheme:...}"
// reference fails. Keys are not expanded.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/yaml.h"

namespace sentrel::platform::otelcol {

struct ConfmapSettings {
  std::vector<std::string> uris;
  // Values of "${env:...}" references resolved in-process, ahead of the
  // process environment (which the collector never changes).
  std::map<std::string, std::string> env;
  bool process_environment = true;
  YamlLimits limits;
};

// The merged, expanded configuration. Throws sentrel::Error naming the
// location, the limit or the reference.
json::Json ResolveConfig(const ConfmapSettings& settings);

// The configuration of one YAML text, read and expanded as one location of
// ResolveConfig is (`settings.uris` is not used).
json::Json ResolveConfigText(std::string_view text, const ConfmapSettings& settings);

// One text expanded as above; `lookup` returns nullopt for unset names.
std::string ExpandReferences(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

}  // namespace sentrel::platform::otelcol
