// sentrel-agent: the agent and its operator commands.
#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "agent/commands.h"
#include "agent/configure_onprem_dbs.h"
#include "agent/signals.h"
#include "agent/validate.h"
#include "base/text.h"

namespace {

// Entries of .preinit_array run right after the dynamic loader is done and
// before any shared library's initialisers or main: the earliest the
// executable's own code can run. From then on a stop signal stays pending
// until the agent's watcher takes it (an orderly shut-down with its log),
// instead of ending a process that has not set up its log yet.
void TakeOverStopSignals(int, char**, char**) { sentrel::agent::BlockStopSignals(); }

// The agent runs many short tasks on many threads (scrapes, pool upkeep, the
// telemetry pipeline); glibc gives each thread that allocates an arena of its
// own, up to eight per core, and memory freed in one of them is not reused by
// the others. A few shared arenas keep the resident size close to what is
// live. An operator's own choice (MALLOC_ARENA_MAX, GLIBC_TUNABLES) stands.
// The environment is read from the loader's `envp`: this runs before the C
// library's own initialiser has set up what getenv reads.
constexpr int kMallocArenaMax = 2;
void LimitMallocArenas(int, char**, char** envp) {
  if (sentrel::agent::OperatorTunesMalloc(envp)) return;
  mallopt(M_ARENA_MAX, kMallocArenaMax);
}

[[gnu::used,
  gnu::section(".preinit_array")]] void (*const kLimitMallocArenas)(int, char**,
                                                                    char**) = &LimitMallocArenas;

[[gnu::used, gnu::section(".preinit_array")]] void (*const kTakeOverStopSignals)(
    int, char**, char**) = &TakeOverStopSignals;

}  // namespace

int main(int argc, char** argv) {
  using namespace sentrel;
  // Abseil's mutexes (under gRPC) look for lock-order cycles on every lock
  // unless the library was built with NDEBUG, which Debian's is not: a graph
  // walk per acquisition on the hot paths of every call. A cycle would be a
  // gRPC bug that this process could not act on anyway.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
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
  setup_cmd->add_option("--server", setup_flags.server, "Server address to write and check");
  setup_cmd->add_flag("--plaintext", setup_flags.plaintext,
                      "Talk to the server without TLS (unsafe: the access key travels in clear)");

  agent::ValidateFlags validate_flags;
  auto* validate_cmd =
      app.add_subcommand("validate", "Check the configuration, the databases and the server");
  validate_cmd->add_option("-c,--config", validate_flags.config_path, "Configuration file");

  auto* version_cmd = app.add_subcommand("version", "Print the agent's version");

  agent::OnpremDBsFlags dbs_flags;
  auto* dbs_cmd =
      app.add_subcommand("configure-onprem-dbs", "Import database entries into the configuration");
  dbs_cmd
      ->add_option("--source-type", dbs_flags.source_type, "Source of the entries: csv, tns or rds")
      ->required()
      ->check(CLI::IsMember({"csv", "tns", "rds"}));
  dbs_cmd->add_option("--input", dbs_flags.input, "Input file (CSV or tnsnames.ora)");
  dbs_cmd->add_option("--output-yaml", dbs_flags.output_yaml, "Configuration file to update")
      ->capture_default_str();
  dbs_cmd->add_flag("--interactive", dbs_flags.interactive,
                    "Ask for missing user names and passwords");
  dbs_cmd->add_option("--profile", dbs_flags.profile, "AWS profile (rds)");
  dbs_cmd->add_option("--region", dbs_flags.region, "AWS region (rds)");
  dbs_cmd->add_option("--rds-engine", dbs_flags.rds_engine, "RDS engine filter (rds)");
  dbs_cmd->add_option("--tag-filter", dbs_flags.tag_filter, "RDS tag filter (rds)");
  dbs_cmd->add_flag("--include-all-statuses", dbs_flags.include_all_statuses,
                    "Include RDS instances in every status (rds)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    agent::RestoreSignalMask();
    return app.exit(e);
  }
  // Only the agent shuts down in order; the other commands end on a stop
  // signal as any program does (the password prompt restores the terminal
  // first).
  if (!*agent_cmd) agent::RestoreSignalMask();

  try {
    if (*version_cmd) {
      std::cout << agent::kAgentVersion << "\n";
      return 0;
    }
    if (*validate_cmd) {
      validate_flags.color = isatty(STDOUT_FILENO) == 1;
      return agent::RunValidate(validate_flags, std::cout);
    }
    if (*dbs_cmd) {
      agent::RunConfigureOnpremDBs(dbs_flags, std::cin, std::cout);
      return 0;
    }
    if (*setup_cmd) {
      return agent::RunSetup(setup_flags, std::cout);
    }
    if (*agent_cmd) {
      CancelableContext root = WithCancel(Context::Background());
      agent::SignalWatcher signals(root);
      agent::RunAgent(root, agent_flags);
      return 0;
    }
  } catch (const std::exception& e) {
    // The text may quote a file or an answer: no control character of it
    // reaches the terminal.
    std::cerr << fmt::format("Error: {}\n", EscapeUnprintable(e.what()));
    return 1;
  }
  return 0;
}
