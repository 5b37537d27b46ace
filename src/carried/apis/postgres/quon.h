// Whether the QUON server edition of Postgres is installed on this host.
//
// The probe runs the edition's server executable, `vtl-postgres`, found
// through the executable search path, once with the single argument
// "--help" (no shell, output discarded) and counts the edition as available
// when it starts and exits with status 0. A child that fails, cannot start
// or does not finish within the time limit counts as not available; one that
// hangs is killed and reaped at the limit, or as soon as the caller's Context
// ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/duration.h"

namespace sentrel::apis::postgres {

inline constexpr const char* kQUONServerExecutable = "vtl-postgres";
inline constexpr Duration kQUONProbeTimeLimit = std::chrono::seconds(10);

// Runs the probe now. Throws the Context's error (CanceledError,
// DeadlineExceededError) when `ctx` ends before the probe has an answer.
bool ProbeQUON(const Context& ctx, Duration time_limit = kQUONProbeTimeLimit);

// The probe's answer, computed on the first call that lets the probe finish
// and kept afterwards. One probe runs at a time, whatever the number of
// callers: the others wait for its answer within their own Context. A probe
// cut short by its caller's Context is not kept (that caller gets the
// Context's error); the next caller probes again.
//
// Thread-safety: Get may be called from any thread.
class QUONAvailability {
 public:
  explicit QUONAvailability(Duration time_limit = kQUONProbeTimeLimit) : time_limit_(time_limit) {}
  QUONAvailability(const QUONAvailability&) = delete;
  QUONAvailability& operator=(const QUONAvailability&) = delete;

  // Blocks for at most the time limit (or until `ctx` ends) on the first
  // call; answers at once afterwards.
  bool Get(const Context& ctx);

 private:
  const Duration time_limit_;
  std::mutex mu_;  // guards the two below
  std::condition_variable_any cv_;
  std::optional<bool> answer_;
  bool probing_ = false;
};

// The process's answer: QUONAvailability::Get on one process-wide instance.
bool IsQUONAvailable(const Context& ctx);

}  // namespace sentrel::apis::postgres
