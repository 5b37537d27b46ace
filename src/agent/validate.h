// The `validate` command: checks the configuration (every refusal start-up
// would make from it and the environment, StartupRefusals), every configured
// database and the server, and prints a report. Secrets never appear in it
// (DSNs are masked, the access key is not shown).
#pragma once

#include <ostream>
#include <string>

#include "base/duration.h"
#include "config/configuration.h"

namespace sentrel::agent {

struct ValidateFlags {
  std::string config_path;                      // --config / -c
  bool color = false;                           // colour the verdicts (a terminal)
  Duration timeout = std::chrono::seconds(10);  // per network check
};

// Returns the exit status: 0 when every check passed, 1 otherwise.
int RunValidate(const ValidateFlags& flags, std::ostream& out);

// Connects to `address` with the configuration's transport settings (TLS
// handshake included) and calls Me. Returns an empty text on success, else
// what failed.
std::string CheckServerAnswers(const config::AgentConfiguration& cfg, const std::string& address,
                               Duration timeout);

}  // namespace sentrel::agent
