// The commands of the sentrel-agent executable.
#pragma once

#include <iosfwd>
#include <string>

#include "base/context.h"

namespace sentrel::agent {

// The agent's version: three dotted numbers.
extern const char* const kAgentVersion;

struct AgentFlags {
  std::string config_path;  // --config / -c
};

// Runs the agent until `root` is cancelled, then shuts it down within one
// budget. Start-up errors are thrown, after what had started is stopped. A
// shut-down whose stops do not all end within the budget (and a short grace)
// ends the process at once with status 1: threads still in those stops
// cannot be joined.
void RunAgent(const CancelableContext& root, const AgentFlags& flags);

// Whether the environment `envp` sets the allocator's arenas (or any of its
// tunables): an operator's choice, which the agent's own settings leave
// standing. Safe to call before the C library's own initialisers have run.
bool OperatorTunesMalloc(char** envp);

struct SetupFlags {
  std::string output = "sentrel_agent.yaml";
  bool force = false;
  std::string server;  // written to agent.sentrel_server and checked
  bool plaintext = false;
};

// Writes a starter configuration with every key at its default (and the
// server when given); with a server, checks that it answers. Returns the
// exit status: 1 when the server check failed (the file is written anyway).
int RunSetup(const SetupFlags& flags, std::ostream& out);

}  // namespace sentrel::agent
