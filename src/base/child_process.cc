#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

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
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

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

// One end of a pipe the parent reads a child's output from.
struct OutputPipe {
  Fd read_end;
  std::string* into = nullptr;
  bool* truncated = nullptr;
  bool open() const { return read_end.get() >= 0 && into != nullptr; }
};

// Creates a pipe whose ends are closed on exec; `parent_end` of the two gets
// O_NONBLOCK. Returns false when the pipe could not be made.
bool MakePipe(int fds[2], int parent_end) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  int flags = ::fcntl(fds[parent_end], F_GETFL);
  ::fcntl(fds[parent_end], F_SETFL, flags | O_NONBLOCK);
  return true;
}

// Reads what is available; false at end of file or on error.
bool Drain(int fd, std::string* into, bool* truncated, std::size_t limit) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n),
                                               limit > into->size() ? limit - into->size() : 0);
      into->append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) *truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Writes what the pipe takes without blocking. SIGPIPE from a child that
// closed its input is held back and discarded, so it never reaches this
// process. Returns false when nothing more can be written.
bool Feed(int fd, const std::string& data, std::size_t* written) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool more = true;
  while (*written < data.size()) {
    ssize_t n = ::write(fd, data.data() + *written, data.size() - *written);
    if (n > 0) {
      *written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EPIPE) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    more = false;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return more && *written < data.size();
}

// The child's environment: this process's, with `extra` set on top.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || name == k;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& args,
                         Duration time_limit) {
  return RunCommand(ctx, args, CommandOptions{}, time_limit);
}

CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& args,
                         const CommandOptions& options, Duration time_limit) {
  CommandResult result;
  if (args.empty() || (args[0].empty() && options.program.empty())) {
    result.error = "no executable given";
    return result;
  }
  if (!options.program.empty() && options.program.front() != '/') {
    result.error = "program path is not absolute: " + options.program;
    return result;
  }
  for (const auto& [k, v] : options.env) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
      result.error = "bad environment variable name: " + k;
      return result;
    }
  }
  if (ctx.Done()) {
    result.outcome = CommandResult::Outcome::kCanceled;
    return result;
  }

  // Pipes: [0] read end, [1] write end. The child's ends are closed in the
  // parent once the child has started.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto fail_pipe = [&result] {
    result.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  };
  if (options.stdin_data && !MakePipe(in_pipe, 1)) return fail_pipe();
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (options.capture_stdout && !MakePipe(out_pipe, 0)) return fail_pipe();
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (options.capture_stderr && !MakePipe(err_pipe, 0)) return fail_pipe();
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  const int child_ends[3] = {in_read.get(), out_write.get(), err_write.get()};
  for (int fd : {0, 1, 2}) {
    if (child_ends[fd] >= 0) {
      posix_spawn_file_actions_adddup2(&setup.actions_, child_ends[fd], fd);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null",
                                       fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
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
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!options.env.empty()) {
    env_strings = ChildEnvironment(options.env);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  pid_t pid = -1;
  int rc = options.program.empty()
               ? posix_spawnp(&pid, argv[0], &setup.actions_, &setup.attr_, argv.data(), child_env)
               : posix_spawn(&pid, options.program.c_str(), &setup.actions_, &setup.attr_,
                             argv.data(), child_env);
  if (rc != 0) {
    result.error = std::strerror(rc);
    return result;
  }
  // The parent keeps only its own ends, so end of file shows when the
  // child (and whatever it started) has closed the streams.
  in_read = Fd();
  out_write = Fd();
  err_write = Fd();

  const TimePoint deadline = SteadyClock::now() + time_limit;
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto on_cancel = ctx.OnCancel([fd = wake.get()] {
    if (fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  });

  OutputPipe outputs[2];
  if (out_read.get() >= 0)
    outputs[0] = {Fd(out_read.release()), &result.out, &result.out_truncated};
  if (err_read.get() >= 0)
    outputs[1] = {Fd(err_read.release()), &result.err, &result.err_truncated};
  std::size_t fed = 0;
  if (in_write.get() >= 0 && !Feed(in_write.get(), *options.stdin_data, &fed)) in_write = Fd();

  auto kill_for = [&](CommandResult::Outcome why) {
    KillAndReap(pid);
    result.outcome = why;
    return result;
  };

  int status = 0;
  bool reaped = false;
  while (true) {
    if (!reaped && TryReap(pid, &status)) {
      reaped = true;
      // Children the child left behind in its group go with it; then the
      // pipes reach end of file.
      ::kill(-pid, SIGKILL);
      in_write = Fd();
    }
    bool reading = outputs[0].open() || outputs[1].open();
    if (reaped && !reading) break;
    if (ctx.Done()) {
      if (reaped) {
        result.outcome = CommandResult::Outcome::kCanceled;
        return result;
      }
      return kill_for(CommandResult::Outcome::kCanceled);
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      // Past the limit after the child exited (something outside its group
      // holds a stream open): what was read is what there is.
      if (reaped) break;
      return kill_for(CommandResult::Outcome::kTimedOut);
    }
    int timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    if (!reaped && (exited.get() < 0 || wake.get() < 0)) {
      // Without a process descriptor, look again shortly.
      timeout_ms = std::min(timeout_ms, 10);
    }
    pollfd fds[5];
    int n = 0;
    fds[n++] = {reaped ? -1 : exited.get(), POLLIN, 0};
    fds[n++] = {wake.get(), POLLIN, 0};
    fds[n++] = {in_write.get(), POLLOUT, 0};
    for (auto& o : outputs) fds[n++] = {o.open() ? o.read_end.get() : -1, POLLIN, 0};
    ::poll(fds, n, timeout_ms);
    if (in_write.get() >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) &&
        !Feed(in_write.get(), *options.stdin_data, &fed)) {
      in_write = Fd();
    }
    for (int i = 0; i < 2; ++i) {
      auto& o = outputs[i];
      if (o.open() && (fds[3 + i].revents & (POLLIN | POLLERR | POLLHUP)) &&
          !Drain(o.read_end.get(), o.into, o.truncated, options.capture_limit)) {
        o.read_end = Fd();
      }
    }
  }

  if (WIFEXITED(status)) {
    result.outcome = CommandResult::Outcome::kExited;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.outcome = CommandResult::Outcome::kSignaled;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace sentrel
