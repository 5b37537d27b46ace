// Stop signals of the agent process.
//
// The first SIGINT or SIGTERM cancels the root context that every task
// watches; a second one ends the process at once with status 1. Construct the
// watcher before any other thread starts, so that the signals are blocked in
// every thread and delivered only to the watcher.
#pragma once

#include <thread>

#include "base/context.h"

namespace sentrel::agent {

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
