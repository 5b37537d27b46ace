// Shared by the DDL extraction sources only.
#pragma once

#include <string>

#include "base/child_process.h"

namespace sentrel::schema::ddl {

// Why a child process did not succeed: "exit status 1", "timed out", ...
std::string CommandFailureText(const CommandResult& r);

}  // namespace sentrel::schema::ddl
