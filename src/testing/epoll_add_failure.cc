/*
 * Defines epoll_ctl in the executable itself, steered by process-wide atomics that the scoped
 * object sets and the replacement reads on each addition.
 */
#include "testing/epoll_add_failure.h"

#include <dlfcn.h>
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using EpollCtl = int (*)(int, int, int, epoll_event*);

std::atomic<bool> g_armed{false};
std::atomic<int> g_let_through{0};
std::atomic<int> g_refused{0};

// RTLD_NEXT looks past this definition, so that forwarding does not call itself.
EpollCtl RealEpollCtl() {
  static const auto real = reinterpret_cast<EpollCtl>(dlsym(RTLD_NEXT, "epoll_ctl"));
  if (real == nullptr) std::abort();
  return real;
}

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) __THROW {
  // fetch_sub returns the old count: with let_through 1, the first addition sees 1 and passes, the
  // second sees 0 and fails.
  if (op == EPOLL_CTL_ADD && g_armed.load() && g_let_through.fetch_sub(1) <= 0) {
    g_refused.fetch_add(1);
    errno = ENOSPC;
    return -1;
  }
  return RealEpollCtl()(epfd, op, fd, event);
}

namespace sentrel::testing {

ScopedEpollAddFailure::ScopedEpollAddFailure(int let_through) {
  g_refused.store(0);
  g_let_through.store(let_through);
  // Armed last, so that no addition is judged by old counts.
  g_armed.store(true);
}

ScopedEpollAddFailure::~ScopedEpollAddFailure() { g_armed.store(false); }

int ScopedEpollAddFailure::refused() const { return g_refused.load(); }

}  // namespace sentrel::testing
