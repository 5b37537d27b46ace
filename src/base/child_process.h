// Running a short-lived child process and waiting for its exit status.
//
// RunCommand starts `args[0]` through the executable search path (no shell),
// with the arguments as given, standard input, output and error on
// /dev/null, the default signal dispositions and an empty signal mask, in a
// process group of its own. It waits until the child exits, the time limit
// passes or `ctx` ends; in the last two cases it kills the whole process
// group (SIGKILL) and reaps the child before returning. Whatever is left of
// the group when the child has exited is killed too, so nothing the call
// started outlives it and no zombie is left behind.
//
// Thread-safety: any thread may call RunCommand; each call owns its child.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace sentrel {

struct CommandResult {
  enum class Outcome {
    kNotStarted,  // no such executable, or it could not be started
    kExited,      // exited by itself; see exit_status
    kSignaled,    // ended by a signal it did not get from us; see signal
    kTimedOut,    // killed at the time limit
    kCanceled,    // killed because the Context ended
  };
  Outcome outcome = Outcome::kNotStarted;
  int exit_status = 0;
  int signal = 0;
  // Why the child could not be started (kNotStarted only).
  std::string error;

  bool Succeeded() const { return outcome == Outcome::kExited && exit_status == 0; }
};

CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& args,
                         Duration time_limit);

}  // namespace sentrel
