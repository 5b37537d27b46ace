// The real agent executable for end-to-end tests: its configuration built
// from the configuration record itself (the fields the test sets, free
// ports for every port it could listen on) and written by the agent's own
// YAML writer, so that a test names fields, never keys in a text; its start;
// its readiness as the agent's users see it (its HTTP ports accept and the
// readiness probe answers 200, never a log line); its log; its stop.
//
// A test of a refused start starts it and reads its exit and its log.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::testing {

class AgentProcess {
 public:
  // The record's defaults with a free port for every port of the agent's:
  // the probe and metrics servers, the push metrics server and its
  // exporter, the webhook and the runner server.
  static config::AgentConfiguration Configuration();

  struct Options {
    config::AgentConfiguration config = Configuration();
    // Added to (or replacing) the test's environment; HOME and TMPDIR are
    // the agent's own directory unless given.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    // The command and what follows it; "-c <file>" is added after them
    // unless the command reads no configuration (`configure-onprem-dbs`).
    std::vector<std::string> args = {"agent"};
    bool with_config = true;
    // Runs the agent through this prefix (prlimit, ...).
    std::vector<std::string> prefix;
  };

  // The on-premises provider with a runner for every database, on the
  // agent's own dispatcher, reporting in plaintext to the server at
  // `server` for `location` with `access_key` (project "p1", batches of one,
  // debug log, no host data source), and PGPASSFILE passed on: where the
  // end-to-end tests of the on-premises road start. The databases are the
  // test's to add.
  static Options OnPremRunners(const std::string& server, const std::string& location,
                               const std::string& access_key);

  explicit AgentProcess(Options options);
  AgentProcess() : AgentProcess(Options{}) {}
  // Kills a process still running (see Stop).
  ~AgentProcess() = default;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Whether, within `patience`, the probe port (and the metrics port, when
  // it serves) accept and the readiness path answers 200.
  bool WaitReady(std::chrono::milliseconds patience = std::chrono::seconds(60));
  // The status of GET `path` on the probe port; 0 when nothing answers.
  int Get(std::string_view path) const;
  // SIGTERM, then the exit status within `patience` (nullopt: none).
  std::optional<int> Stop(std::chrono::milliseconds patience = std::chrono::seconds(30));
  // The exit status within `patience`, for a start the agent refuses.
  std::optional<int> WaitExit(std::chrono::milliseconds patience = std::chrono::seconds(30));

  // The log: standard error, one JSON entry a line.
  std::vector<std::string> Log() { return process_.StderrLines(); }
  // Whether an entry whose "msg" is `msg` appears within `patience`.
  bool WaitForLog(std::string_view msg,
                  std::chrono::milliseconds patience = std::chrono::seconds(30));
  // The number of entries whose "msg" is `msg`.
  size_t CountLog(std::string_view msg);

  Process& process() { return process_; }
  const config::AgentConfiguration& config() const { return config_; }
  const std::string& config_path() const { return config_path_; }
  const std::string& dir() const { return dir_str_; }
  int probe_port() const { return config_.general.http.listen_port; }

 private:
  static Process::Options Launch(Options& options, const std::string& dir,
                                 const std::string& config_path);

  TempDir dir_;
  std::string dir_str_;
  config::AgentConfiguration config_;
  std::string config_path_;
  Process process_;
};

// The status line's code of GET `path` on 127.0.0.1:`port`, 0 when the port
// refuses or nothing answers within five seconds.
int HttpGetStatus(int port, std::string_view path);

}  // namespace sentrel::testing
