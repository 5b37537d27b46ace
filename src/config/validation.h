// Checks of configuration values that decoding cannot make. The loader of
// the whole record (LoadAgentConfiguration) runs them, so that every command
// that reads the configuration refuses the same values.
#pragma once

#include <string>
#include <vector>

#include "config/configuration.h"

namespace sentrel::config {

// One text per problem, naming the key path and the value
// ("general.http.listen_port: 70000 is not a valid port (1-65535)"); empty
// when there is none. Every port key must hold a TCP port, 1 to 65535; 0 is
// allowed only where it turns the endpoint off (the OTLP receiver ports, and
// general.metrics.port, where any value below 1 does).
std::vector<std::string> ValidateConfiguration(const AgentConfiguration& cfg);

}  // namespace sentrel::config
