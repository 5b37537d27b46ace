// Reading and writing the whole `AgentConfiguration`.
//
// The codec templates for the full record are instantiated once, in
// agent_configuration_io.cc; every other translation unit goes through these
// functions, which keeps the build fast.
#pragma once

#include <memory>
#include <ostream>

#include "base/json_codec.h"
#include "config/configuration.h"
#include "config/loader.h"

namespace sentrel::config {

json::Json EncodeConfiguration(const AgentConfiguration& cfg);
AgentConfiguration DecodeConfiguration(const json::Json& tree,
                                       const json::DecodeOptions& opts = {});
std::shared_ptr<const json::Shape> ConfigurationShape();

// Loads the configuration from defaults, file and environment (see
// loader.h), checks its values (see validation.h) and applies the derived
// settings; throws ConfigError.
AgentConfiguration LoadAgentConfiguration(const LoadOptions& options);

// Writes the record as documented YAML, keys sorted; under an empty list of
// databases or clusters of `provider.onprem`, a commented example entry
// (comments only: the file loads as the record).
void GenerateConfigForAny(const AgentConfiguration& cfg, std::ostream& out);

}  // namespace sentrel::config
