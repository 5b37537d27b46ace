// The `validate` command: checks the configuration, every configured
// database and the server, and prints a report. Secrets never appear in it
// (DSNs are masked, the access key is not shown).
#pragma once

#include <ostream>
#include <string>

#include "base/duration.h"

namespace sentrel::agent {

struct ValidateFlags {
  std::string config_path;                      // --config / -c
  bool color = false;                           // colour the verdicts (a terminal)
  Duration timeout = std::chrono::seconds(10);  // per network check
};

// Returns the exit status: 0 when every check passed, 1 otherwise.
int RunValidate(const ValidateFlags& flags, std::ostream& out);

}  // namespace sentrel::agent
