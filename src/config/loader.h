// Loading of configuration records from defaults, a file and the environment.
//
// Precedence, lowest first: the record's in-class defaults, the configuration
// file, then one environment variable per key (prefix + key path upper-cased
// with "." replaced by "_", e.g. SENTREL_GENERAL_LOGGING_LEVEL). Every string
// value is then expanded: `$NAME` and `${NAME}` take the environment's value
// (empty when unset) and `$$` stands for one literal `$`. Values are decoded
// leniently: texts convert to numbers, booleans and durations ("30s"), and a
// text where a list stands is split at commas. Keys of records match the
// file's keys without regard to case (in records inside lists too); a key
// that no record declares is reported once, with its path (a warning unless
// the caller asks otherwise), and ignored. Keys of maps and of free-form
// values are never unknown.
//
// The file is the one named explicitly (it must be a readable file, not a
// directory), or the first `<name>.yaml`, `<name>.yml` or `<name>.json` found
// on the search path; none found is no error. JSON files are read as JSON,
// every other file as YAML, both within limits: at most kMaxConfigFileBytes,
// nesting at most 256 levels deep, and for YAML the expansion limits of
// base/yaml.h. A YAML file holds one document, and a mapping names each key
// once: anything else is an error with its line.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"

namespace sentrel::config {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The largest configuration file read.
inline constexpr size_t kMaxConfigFileBytes = size_t{4} << 20;

// The process environment.
EnvLookup ProcessEnv();

// The search path of the agent's configuration file.
std::vector<std::string> DefaultConfigLookupPaths();

struct LoadOptions {
  std::string explicit_path;                                           // --config; empty: search
  std::vector<std::string> search_paths = DefaultConfigLookupPaths();  // "$HOME" expanded
  std::string file_name = "sentrel_agent";
  std::string env_prefix = "SENTREL";
  EnvLookup env = ProcessEnv();
  // Called with the path of each unknown key of the file
  // ("general.http.listen_prot", "provider.onprem.databases[0].dsnn"); when
  // empty, each is logged as a warning "unknown configuration key".
  std::function<void(const std::string& key)> on_unknown_key;
};

// Its text may quote the file or the environment; a control character in
// it is escaped ("\x1b"), so that printing the error cannot drive a terminal.
class ConfigError : public Error {
 public:
  explicit ConfigError(const std::string& text);
};

// The file that Load would read: the explicit path, the first match on the
// search path, or empty.
std::string FindConfigFile(const LoadOptions& options);

// Expands `$NAME`, `${NAME}` and `$$` in `text`.
std::string ExpandEnv(std::string_view text, const EnvLookup& env);

// The text that ExpandEnv turns back into `text` whatever the environment
// holds (every `$` doubled): for values written into a configuration file
// that must load as they are.
std::string EscapeEnv(std::string_view text);

// The merged, expanded tree of defaults, file and environment for records of
// the given shape; throws ConfigError.
json::Json LoadTree(json::Json defaults, const json::Shape& shape, const LoadOptions& options);

template <json::Record T>
T LoadRecord(const LoadOptions& options) {
  T defaults{};
  json::Json tree = LoadTree(json::Encode(defaults), *json::ShapeOf<T>(), options);
  json::DecodeOptions decode;
  decode.weak_types = true;
  try {
    return json::Decode<T>(tree, decode);
  } catch (const json::DecodeError& e) {
    throw ConfigError(e.what());
  }
}

}  // namespace sentrel::config
