// Makes the starts of std::thread and std::jthread fail as they do when the
// system has no thread to give (pthread_create returning EAGAIN, which the
// standard library throws as std::system_error), for tests of the code that
// must turn that failure into an error instead of a crash.
//
// Linked into a test executable, thread_start_failure.cc takes the place of
// pthread_create for the whole process and forwards every call to the C
// library's, except, while a `ScopedThreadStartFailure` lives, the starts of
// standard-library threads after the first `let_through`. Threads that other
// libraries start themselves (gRPC's own) are never refused, so the rest of
// the process keeps working.
#pragma once

namespace sentrel::testing {

class ScopedThreadStartFailure {
 public:
  explicit ScopedThreadStartFailure(int let_through = 0);
  ~ScopedThreadStartFailure();
  ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
  ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;

  // The starts refused so far.
  int refused() const;
};

}  // namespace sentrel::testing
