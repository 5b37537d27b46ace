// Fuzz targets of the configuration: the loader (file, environment,
// expansion) and the field-table codec of the whole record.
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/yaml.h"
#include "config/agent_configuration_io.h"
#include "config/configuration.h"
#include "config/loader.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "testing/temp_dir.h"

namespace sentrel::fuzz {
namespace {

using json::Json;

// The directory of the configuration file of each input, for the whole
// process (libFuzzer runs inputs one after another on one thread).
const testing::TempDir& ScratchDir() {
  static const testing::TempDir dir("sentrel-fuzz-config");
  return dir;
}

std::map<std::string, std::string> ParseEnv(std::string_view text) {
  std::map<std::string, std::string> env;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return env;
}

// What the codec gives back for `cfg` must be `cfg` again: the agent writes
// configurations (setup, configure-onprem-dbs) and reads them back.
void CheckReencodes(const config::AgentConfiguration& cfg) {
  Json encoded = config::EncodeConfiguration(cfg);
  config::AgentConfiguration again;
  try {
    again = config::DecodeConfiguration(encoded);
  } catch (const Error& e) {
    std::fprintf(stderr, "re-decoding failed: %s\n", e.what());
    SENTREL_FUZZ_CHECK(false, "an encoded configuration decodes");
  }
  SENTREL_FUZZ_CHECK(again == cfg, "an encoded configuration decodes to itself");
}

}  // namespace

int FuzzConfigLoader(const uint8_t* data, size_t size) {
  std::string_view input = AsText(data, size);
  if (input.empty()) return 0;
  bool as_json = input[0] == 'j';
  input.remove_prefix(1);
  size_t nul = input.find('\0');
  std::string_view file = input.substr(0, nul);
  std::string_view env_text = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  config::LoadOptions options;
  options.explicit_path =
      ScratchDir().Write(as_json ? "sentrel_agent.json" : "sentrel_agent.yaml", std::string(file));
  options.search_paths = {};
  options.env = [env = ParseEnv(env_text)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  config::AgentConfiguration cfg;
  try {
    cfg = config::LoadAgentConfiguration(options);
  } catch (const Error&) {
    return 0;
  }
  CheckReencodes(cfg);
  // What `setup` writes for this configuration must read back as YAML.
  std::ostringstream yaml;
  config::GenerateConfigForAny(cfg, yaml);
  (void)YamlToJson(yaml.str());
  return 0;
}

int FuzzConfigCodec(const uint8_t* data, size_t size) {
  Json tree = Json::parse(AsText(data, size), nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) return 0;
  for (bool weak : {false, true}) {
    json::DecodeOptions options;
    options.weak_types = weak;
    config::AgentConfiguration cfg;
    try {
      cfg = config::DecodeConfiguration(tree, options);
    } catch (const Error&) {
      continue;
    }
    CheckReencodes(cfg);
  }
  return 0;
}

}  // namespace sentrel::fuzz
