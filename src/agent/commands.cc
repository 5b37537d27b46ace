#include "agent/commands.h"

#include <ostream>
#include <sstream>

#include "base/error.h"
#include "config/agent_configuration_io.h"
#include "config/generate.h"
#include "log/log.h"

namespace sentrel::agent {

const char* const kAgentVersion = SENTREL_AGENT_VERSION;

namespace {

config::AgentConfiguration LoadConfiguration(const AgentFlags& flags) {
  config::LoadOptions options;
  options.explicit_path = flags.config_path;
  options.search_paths = config::DefaultConfigLookupPaths();
  try {
    return config::LoadAgentConfiguration(options);
  } catch (const std::exception&) {
    throw Wrap("error loading configuration");
  }
}

void ConfigureLogging(const config::AgentConfiguration& cfg) {
  try {
    log::Configure(cfg.general.logging.level, cfg.general.dev);
  } catch (const std::exception& e) {
    log::Fatal().Err(e).Msg("could not parse log level");
  }
}

}  // namespace

void RunAgent(const CancelableContext& root, const AgentFlags& flags) {
  config::AgentConfiguration cfg = LoadConfiguration(flags);
  ConfigureLogging(cfg);
  log::Info().Str("version", kAgentVersion).Msg("starting sentrel agent");

  if (cfg.agent.sentrel_server.empty()) {
    if (cfg.general.metrics.push.enabled) {
      log::Info().Msg("sentrels server is not defined, running in standalone mode");
    }
    log::Info().Msg("agent fully initialized, waiting for signal");
    root.Wait();
    log::Info().Msg("agent stopped");
    return;
  }
  throw Error("connecting to a sentrel server is not supported by this build yet");
}

void RunSetup(const SetupFlags& flags, std::ostream& out) {
  config::AgentConfiguration cfg;
  std::ostringstream yaml;
  config::GenerateConfigForAny(cfg, yaml);
  if (flags.output == "-") {
    out << yaml.str();
    return;
  }
  try {
    config::WritePrivateFile(flags.output, yaml.str(), flags.force);
  } catch (const std::exception&) {
    throw Wrap("failed to write configuration");
  }
  out << "configuration written to " << flags.output << "\n";
}

}  // namespace sentrel::agent
