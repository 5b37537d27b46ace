// Whether the QUON server edition of Postgres is installed on this host.
//
// The probe runs the edition's server executable, `vtl-postgres`, found
// through the executable search path, once with the single argument
// "--help" (no shell, output discarded) and counts the edition as available
// when it starts and exits with status 0. A child that fails, cannot start
// or does not finish within the time limit counts as not available; one that
// hangs is killed and reaped at the limit.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/duration.h"

namespace sentrel::apis::postgres {

inline constexpr const char* kQUONServerExecutable = "vtl-postgres";
inline constexpr Duration kQUONProbeTimeLimit = std::chrono::seconds(10);

// Runs the probe now.
bool ProbeQUON(const Context& ctx, Duration time_limit = kQUONProbeTimeLimit);

// The probe's answer, computed on the first call (exactly once, whatever the
// number of callers) and kept for the life of the process. The first call
// blocks for at most kQUONProbeTimeLimit.
bool IsQUONAvailable();

}  // namespace sentrel::apis::postgres
