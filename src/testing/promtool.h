// Debian's `promtool check metrics` for the tests of every metrics exposition
// the agent serves: the text format and the naming lint of the monitoring
// system's own tool, not a re-implementation of its rules.
#pragma once

#include <string>
#include <vector>

namespace sentrel::testing {

struct PromtoolResult {
  // promtool's exit status: 0 when it finds nothing, 3 when it finds only
  // lint problems, another value for a text it cannot parse; -1 when it did
  // not end within 30 seconds.
  int status = -1;
  // Its standard output, then its standard error, a line each ending in
  // "\n"; empty when it finds nothing.
  std::string output;
};

// Runs promtool on the text exposition `exposition`.
PromtoolResult PromtoolCheckMetrics(const std::string& exposition);

// The lines of a lint-only result (status 3) that are not the naming lint on
// metric names (suffixes, type names inside names), which query definitions
// fix and dashboards read as they are.
std::vector<std::string> FindingsBeyondNaming(const PromtoolResult& result);

}  // namespace sentrel::testing
