// A child process for tests of whole executables: its output is collected
// line by line, it can be signalled, and it is killed and reaped when the
// object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sentrel::testing {

// Whether `line`, one line of a process's JSON log, is an entry whose
// "msg" is `msg`.
bool IsLogEntry(std::string_view line, std::string_view msg);

class Process {
 public:
  struct Options {
    std::vector<std::string> args;           // args[0] is the executable
    std::map<std::string, std::string> env;  // added to (or replacing) the parent's
    std::vector<std::string> unset_env;      // removed from the parent's
    std::string cwd;
  };

  explicit Process(Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);

  // Waits up to `timeout` for a line of standard error (or output) that
  // matches; returns it.
  std::optional<std::string> WaitForStderr(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);
  std::optional<std::string> WaitForStdout(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);

  // Waits for the exit and for the last of its output; returns the exit
  // status (128 + signal for a signal), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::vector<std::string> StderrLines();
  std::vector<std::string> StdoutLines();

 private:
  void Reader(int fd, std::vector<std::string>* lines);
  std::optional<std::string> WaitFor(std::vector<std::string>* lines,
                                     const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  std::jthread out_reader_, err_reader_;
};

}  // namespace sentrel::testing
