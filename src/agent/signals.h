// Stop signals of the agent process.
//
// The first SIGINT or SIGTERM cancels the root context that every task
// watches; a second one ends the process at once with status 1.
//
// The executable blocks the stop signals before any of its code runs
// (BlockStopSignals, from main.cc), so that every thread inherits the blocked
// mask and a signal that arrives while the process is still starting stays
// pending until the watcher takes it. Commands without an orderly shut-down
// give the signals back with RestoreSignalMask.
#pragma once

#include <thread>

#include "base/context.h"

namespace sentrel::agent {

// Blocks SIGINT and SIGTERM in the calling thread and remembers the mask it
// had. Call it once, while the process has a single thread. Async-signal-safe
// and free of static initialisation, so it may run before main.
void BlockStopSignals();

// Sets the calling thread's mask back to what BlockStopSignals found; a
// pending stop signal then takes its default effect.
void RestoreSignalMask();

class SignalWatcher {
 public:
  explicit SignalWatcher(CancelableContext root);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Run();

  CancelableContext root_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::jthread thread_;
};

}  // namespace sentrel::agent
