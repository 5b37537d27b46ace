// Durations as the configuration and the protocol write them.
//
// The text form is the one of the agent's peers: a sequence of decimal
// numbers, each with an optional fraction and a unit ("300ms", "1.5h",
// "2h45m", "-1m"), units "ns", "us" (or "µs"/"μs"), "ms", "s", "m", "h"; a bare
// "0" is zero. Formatting writes the canonical form ("1h30m0s", "1.5s", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sentrel {

using Duration = std::chrono::nanoseconds;

class DurationParseError : public Error {
 public:
  using Error::Error;
};

// Parses a duration text; throws DurationParseError naming the text.
Duration ParseDuration(std::string_view text);

// The canonical text of `d`.
std::string FormatDuration(Duration d);

}  // namespace sentrel
