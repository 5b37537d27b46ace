#include "config/agent_configuration_io.h"

#include <fmt/format.h>

#include "config/generate.h"
#include "config/validation.h"

namespace sentrel::config {

json::Json EncodeConfiguration(const AgentConfiguration& cfg) { return json::Encode(cfg); }

AgentConfiguration DecodeConfiguration(const json::Json& tree, const json::DecodeOptions& opts) {
  return json::Decode<AgentConfiguration>(tree, opts);
}

std::shared_ptr<const json::Shape> ConfigurationShape() {
  return json::ShapeOf<AgentConfiguration>();
}

AgentConfiguration LoadAgentConfiguration(const LoadOptions& options) {
  json::Json tree =
      LoadTree(EncodeConfiguration(AgentConfiguration{}), *ConfigurationShape(), options);
  json::DecodeOptions decode;
  decode.weak_types = true;
  AgentConfiguration cfg;
  try {
    cfg = DecodeConfiguration(tree, decode);
  } catch (const json::DecodeError& e) {
    throw ConfigError(e.what());
  }
  if (auto problems = ValidateConfiguration(cfg); !problems.empty()) {
    throw ConfigError(fmt::format("{}", fmt::join(problems, "; ")));
  }
  ApplyDerivedSettings(cfg);
  return cfg;
}

void GenerateConfigForAny(const AgentConfiguration& cfg, std::ostream& out) {
  out << JsonToYaml(EncodeConfiguration(cfg), ConfigurationShape().get());
  if (!out) throw Error("failed to write configuration");
}

}  // namespace sentrel::config
