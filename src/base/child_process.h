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
#include <utility>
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

  // Captured output (CommandOptions::capture_stdout / capture_stderr), cut at
  // the capture limit; *_truncated tells that more was written.
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

struct CommandOptions {
  // The program to run. An absolute path is run as it is, without the
  // search path; empty means args[0] looked up on the search path.
  std::string program;
  // Variables set in the child's environment on top of this process's,
  // replacing any of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Written to the child's standard input, which is closed after it.
  // Without it the child reads /dev/null.
  std::optional<std::string> stdin_data;
  bool capture_stdout = false;
  bool capture_stderr = false;
  // Bytes kept of each captured stream.
  std::size_t capture_limit = 1 << 20;
};

CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& args,
                         Duration time_limit);
CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& args,
                         const CommandOptions& options, Duration time_limit);

}  // namespace sentrel
