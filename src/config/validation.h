// Checks of configuration values that decoding cannot make. The loader of
// the whole record (LoadAgentConfiguration) runs them, so that every command
// that reads the configuration refuses the same values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "config/configuration.h"

namespace sentrel::config {

// One text per problem, naming the key path and the value
// ("general.http.listen_port: 70000 is not a valid port (1-65535)"); empty
// when there is none. Every port key must hold a TCP port, 1 to 65535; 0 is
// allowed only where it turns the endpoint off (the OTLP receiver ports, and
// general.metrics.port, where any value below 1 does). Each estate provider
// listed in agent.providers must have the positive intervals it refuses to
// start without (see IntervalProblem).
std::vector<std::string> ValidateConfiguration(const AgentConfiguration& cfg);

// "provider.onprem.poll_interval: 0s is not positive" when `value` is zero
// or negative, else empty. Such an interval paces a loop that it would make
// spin: the providers refuse it at start with this text, and
// ValidateConfiguration reports it for the providers that are listed.
std::string IntervalProblem(std::string_view key, Duration value);

}  // namespace sentrel::config
