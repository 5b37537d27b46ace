// sentrel-agent: the agent and its operator commands.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "agent/commands.h"
#include "agent/signals.h"

int main(int argc, char** argv) {
  using namespace sentrel;
  CLI::App app{"sentrel agent: database inventory, metrics and remote execution"};
  app.require_subcommand(1);

  agent::AgentFlags agent_flags;
  auto* agent_cmd = app.add_subcommand("agent", "Run the agent");
  agent_cmd->add_option("-c,--config", agent_flags.config_path, "Configuration file");

  agent::SetupFlags setup_flags;
  auto* setup_cmd = app.add_subcommand("setup", "Write a starter configuration file");
  setup_cmd
      ->add_option("-o,--output", setup_flags.output, "File to write (\"-\" for standard output)")
      ->capture_default_str();
  setup_cmd->add_flag("-f,--force", setup_flags.force, "Overwrite an existing file");

  auto* version_cmd = app.add_subcommand("version", "Print the agent's version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  try {
    if (*version_cmd) {
      std::cout << agent::kAgentVersion << "\n";
      return 0;
    }
    if (*setup_cmd) {
      agent::RunSetup(setup_flags, std::cout);
      return 0;
    }
    if (*agent_cmd) {
      CancelableContext root = WithCancel(Context::Background());
      agent::SignalWatcher signals(root);
      agent::RunAgent(root, agent_flags);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << fmt::format("Error: {}\n", e.what());
    return 1;
  }
  return 0;
}
