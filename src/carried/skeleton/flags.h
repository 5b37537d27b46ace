// The process-wide flag set of services built on the shared library. Packages
// register their flags at start; the service's main parses the command line
// once. The agent's own command line never goes through it.
//
// Flags are written "--name=value", "--name value", "-name=value" or
// "-name value"; parsing stops at "--" or at the first argument that is not a
// flag. Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::skeleton::flags {

// Registers a text flag; registering a name twice keeps the first.
void RegisterString(std::string name, std::string default_value, std::string usage);

// Parses `args` (without the program name). Throws sentrel::Error for an
// unknown flag or a missing value; the flags keep their values then.
void Parse(const std::vector<std::string>& args);

bool Parsed();

// The flag's value, nullopt for an unregistered name.
std::optional<std::string> String(std::string_view name);

// Back to the registered defaults and not parsed; for tests.
void ResetForTest();

}  // namespace sentrel::skeleton::flags
