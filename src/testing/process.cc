/*
 * Starts a child with its standard output and error on two pipes, each drained by a thread that
 * cuts the bytes into lines. The line lists are shared under mu_, and cv_ wakes callers waiting
 * for a matching line. Wait reaps the child, keeps its status and joins both readers, so the lists
 * are complete once it has returned a status.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

extern char** environ;

namespace sentrel::testing {

bool IsLogEntry(std::string_view line, std::string_view msg) {
  // With exceptions off, a line that is not JSON parses to a discarded value, which is not an
  // object.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("msg");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == msg;
}

Process::Process(Options options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile; a stray write
  // end there would hold back the end of file. The dup2 copies below do not inherit the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes first, so a name in both unset_env and env ends up set.
  for (const auto& k : options.unset_env) env.erase(k);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env_text is full, since growing it could move the strings.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options.args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The arrays are ready by now because the child of a threaded process should make only
  // async-signal-safe calls before execve.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Signals blocked in the test's threads must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // execve does not search PATH, so args[0] must be a path. If it fails, the parent sees exit
    // status 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its reader would never see the end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_reader_ = std::jthread([this, fd = out_pipe[0]] { Reader(fd, &out_); });
  err_reader_ = std::jthread([this, fd = err_pipe[0]] { Reader(fd, &err_); });
}

Process::~Process() {
  // An unset status means the child has not been reaped, so its pid still belongs to it and can be
  // signalled.
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::Signal(int sig) { kill(pid_, sig); }

void Process::Reader(int fd, std::vector<std::string>* lines) {
  std::string partial;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may end in mid-line: "ab\ncd" stores "ab" and keeps "cd" for the next read.
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines->push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Output that ends without a newline still counts as a line.
  if (!partial.empty()) lines->push_back(partial);
  cv_.notify_all();
  close(fd);
}

std::optional<std::string> Process::WaitFor(std::vector<std::string>* lines,
                                            const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Starting at 0 lets lines that came before the call match too. Later wake-ups go on from here,
  // so a line is tested once. `match` runs with mu_ held and must not call back into this object's
  // line methods.
  size_t seen = 0;
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (; seen < lines->size(); ++seen) {
      if (match((*lines)[seen])) {
        found = (*lines)[seen];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> Process::WaitForStderr(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  return WaitFor(&err_, match, timeout);
}

std::optional<std::string> Process::WaitForStdout(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  return WaitFor(&out_, match, timeout);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A reaped pid cannot be waited for again, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by signal 9 gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The exited child's pipes are at their end: collect the last lines
      // before the caller reads them.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    // Checked after waitpid, so even a zero time-out polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> Process::StderrLines() {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> Process::StdoutLines() {
  std::lock_guard lock(mu_);
  return out_;
}

}  // namespace sentrel::testing
