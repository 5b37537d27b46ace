/*
 * Turns SIGINT and SIGTERM into data read from a descriptor, so that an ordinary thread reacts to
 * them and may log and cancel contexts, which an asynchronous handler could not do freely. The
 * signals have to be blocked first, or their default action would end the process before signalfd
 * could report them. The watcher's thread then sleeps in poll on two descriptors: one carries the
 * signals, the other lets the destructor end the thread.
 */
#include "agent/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "log/log.h"

namespace sentrel::agent {

namespace {

// Written once by BlockStopSignals, before any other thread exists.
sigset_t g_original_mask;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &g_original_mask);
}

void RestoreSignalMask() { pthread_sigmask(SIG_SETMASK, &g_original_mask, nullptr); }

SignalWatcher::SignalWatcher(CancelableContext root) : root_(std::move(root)) {
  sigset_t set = StopSignals();
  // The old mask is not saved here, so RestoreSignalMask still goes back to the one that
  // BlockStopSignals found.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) throw Error("failed to block stop signals");
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    throw Error(std::string("failed to watch stop signals: ") + std::strerror(errno));
  }
  // Started last, because Run uses both descriptors and root_ straight away.
  thread_ = std::jthread([this] { Run(); });
}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The thread is joined before the descriptors are closed; otherwise Run could poll a closed
  // number, or one already reused for another file.
  if (thread_.joinable()) thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void SignalWatcher::Run() {
  int received = 0;
  while (true) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A signal that arrived before the owner's stop is still handled: a
    // second stop signal means "exit now" even when shut-down is finishing.
    if (!(fds[0].revents & POLLIN)) {
      if (fds[1].revents & POLLIN) return;
      continue;
    }
    signalfd_siginfo info;
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // Both signals share one count: a SIGINT followed by a SIGTERM makes 2 and takes the exit
    // branch.
    if (++received == 1) {
      log::Info()
          .Str("signal", strsignal(static_cast<int>(info.ssi_signo)))
          .Msg("received stop signal, shutting down");
      root_.Cancel();
    } else {
      log::Warn().Msg("received second stop signal, exiting");
      ::_exit(1);
    }
  }
}

}  // namespace sentrel::agent
