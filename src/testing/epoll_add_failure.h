// Makes epoll_ctl's additions fail as they do when the user's watch limit
// (fs.epoll.max_user_watches) is reached, for tests of the code that must
// turn that failure into an error instead of a descriptor never heard.
//
// Linked into a test executable, epoll_add_failure.cc takes the place of
// epoll_ctl for the whole process and forwards every call to the C
// library's, except, while a `ScopedEpollAddFailure` lives, the EPOLL_CTL_ADD
// calls after the first `let_through`, which fail with ENOSPC.
#pragma once

namespace sentrel::testing {

class ScopedEpollAddFailure {
 public:
  explicit ScopedEpollAddFailure(int let_through = 0);
  ~ScopedEpollAddFailure();
  ScopedEpollAddFailure(const ScopedEpollAddFailure&) = delete;
  ScopedEpollAddFailure& operator=(const ScopedEpollAddFailure&) = delete;

  // The additions refused so far.
  int refused() const;
};

}  // namespace sentrel::testing
