#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace sentrel {

namespace {

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Kills the child's process group and reaps the child.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reaps the child when it has exited; true when it had.
bool TryReap(pid_t pid, int* status) {
  while (true) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& args,
                         Duration time_limit) {
  CommandResult result;
  if (args.empty() || args[0].empty()) {
    result.error = "no executable given";
    return result;
  }
  if (ctx.Done()) {
    result.outcome = CommandResult::Outcome::kCanceled;
    return result;
  }

  SpawnSetup setup;
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null",
                                     fd == 0 ? O_RDONLY : O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  posix_spawnattr_setsigdefault(&setup.attr_, &all);
  // A group of its own, so that a time-out reaches the child's children too.
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) {
    result.error = std::strerror(rc);
    return result;
  }

  const TimePoint deadline = SteadyClock::now() + time_limit;
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto on_cancel = ctx.OnCancel([fd = wake.get()] {
    if (fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  });

  int status = 0;
  while (true) {
    if (TryReap(pid, &status)) break;
    if (ctx.Done()) {
      KillAndReap(pid);
      result.outcome = CommandResult::Outcome::kCanceled;
      return result;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      KillAndReap(pid);
      result.outcome = CommandResult::Outcome::kTimedOut;
      return result;
    }
    int timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    if (exited.get() < 0 || wake.get() < 0) {
      // Without a process descriptor, look again shortly.
      timeout_ms = std::min(timeout_ms, 10);
    }
    pollfd fds[2] = {{exited.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
  }

  if (WIFEXITED(status)) {
    result.outcome = CommandResult::Outcome::kExited;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.outcome = CommandResult::Outcome::kSignaled;
    result.signal = WTERMSIG(status);
  }
  // Children the child left behind in its group go with it.
  ::kill(-pid, SIGKILL);
  return result;
}

}  // namespace sentrel
