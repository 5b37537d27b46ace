// Shared by the DDL extraction sources only.
#pragma once

#include <string>

#include "base/child_process.h"

namespace sentrel::inspect {

// Why a child process did not succeed: "exit status 1", "timed out", ...
std::string CommandFailureText(const CommandResult& r);

}  // namespace sentrel::inspect
