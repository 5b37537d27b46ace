// Waits until another thread of this process is parked in a blocking wait,
// for tests whose event is "that thread now waits" (on a lock, a condition
// variable, a channel) and that cannot be told so by the code under test.
//
// The kernel reports a thread parked in a wait as sleeping ("S" in
// /proc/self/task/<tid>/stat). The thread under test hands its id over
// (`ThisThreadId`, through a latch) just before the call that is to block;
// between the two it must not wait on anything else, or the first wait is the
// one seen.
//
// Linux only, like the agent.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace sentrel::testing {

// The calling thread's kernel id.
inline pid_t ThisThreadId() { return gettid(); }

// Waits until thread `tid` of this process sleeps in the kernel. False when the
// thread ended, or did not block within `limit`, first.
inline bool WaitUntilBlocked(pid_t tid,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat(path);
    std::string text;
    if (!std::getline(stat, text)) return false;  // the thread is gone
    // "tid (name) S ...": the name may hold spaces and parentheses.
    size_t end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos || end_of_name + 2 >= text.size()) return false;
    char state = text[end_of_name + 2];
    if (state == 'S') return true;
    if (state == 'Z' || state == 'X') return false;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace sentrel::testing
