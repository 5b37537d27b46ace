/*
 * Runs the agent executable as a child process for end-to-end tests. The constructor writes the
 * configuration to a temporary directory and launches the agent there. Tests then wait for
 * readiness, query the probe port, search the log lines on stderr and end the process with a
 * signal.
 */
#include "testing/agent_process.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/agent_configuration_io.h"
#include "testing/free_port.h"

#ifndef SENTREL_AGENT_BINARY
#error "SENTREL_AGENT_BINARY must name the agent executable"
#endif

namespace sentrel::testing {
namespace {

using namespace std::chrono_literals;

// Returns a connected socket that the caller must close, or -1 when nothing accepts the
// connection.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Accepts(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

// Returns 0 for every failure: no connection, no answer in time, or a reply that does not begin
// with an HTTP version.
int HttpGetStatus(int port, std::string_view path) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  // The limit applies to each recv, not to the whole exchange.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  // The status line may arrive in pieces, so reading goes on until its line end. A closed
  // connection, a timeout or an error ends the loop early.
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 200 OK"
  std::istringstream line(got.substr(0, got.find("\r\n")));
  // From "HTTP/1.1 503 Service Unavailable" the status is 503. An empty reply leaves the version
  // empty and gives 0.
  std::string version;
  int status = 0;
  line >> version >> status;
  return version.starts_with("HTTP/") ? status : 0;
}

config::AgentConfiguration AgentProcess::Configuration() {
  config::AgentConfiguration cfg;
  cfg.general.http.listen_port = FreePort();
  cfg.general.metrics.port = FreePort();
  cfg.general.metrics.push.port = FreePort();
  cfg.general.metrics.push.prometheus.port = FreePort();
  cfg.webhook.port = FreePort();
  cfg.dispatcher.listen_port = FreePort();
  return cfg;
}

AgentProcess::Options AgentProcess::OnPremRunners(const std::string& server,
                                                  const std::string& location,
                                                  const std::string& access_key) {
  Options o;
  auto& c = o.config;
  c.general.logging.level = "debug";
  c.agent.sentrel_server = server;
  c.agent.plaintext = true;
  c.agent.project_id = "p1";
  c.agent.access_key = access_key;
  c.agent.providers = {"onprem"};
  c.agent.batch.size = 1;
  c.dispatcher.enabled = true;
  c.dispatcher.location_id = location;
  auto& onprem = c.provider.onprem;
  onprem.host.skip_data_source = true;
  onprem.runner.enabled = true;
  // Points the runner at this agent's own dispatcher. The address is fixed here, so a test that
  // changes the listen port afterwards must change it as well.
  onprem.runner.dispatcher_server = fmt::format("127.0.0.1:{}", c.dispatcher.listen_port);
  // Launch moves HOME to a temporary directory, where the default password file would not be
  // found, so the variable is carried over explicitly.
  if (const char* pass = std::getenv("PGPASSFILE")) o.env["PGPASSFILE"] = pass;
  return o;
}

Process::Options AgentProcess::Launch(Options& options, const std::string& dir,
                                      const std::string& config_path) {
  std::ostringstream yaml;
  config::GenerateConfigForAny(options.config, yaml);
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the process starts.
  std::ofstream(config_path, std::ios::binary | std::ios::trunc) << yaml.str();
  Process::Options launch;
  // The prefix precedes the executable, which lets another command run the agent.
  launch.args = options.prefix;
  launch.args.push_back(SENTREL_AGENT_BINARY);
  launch.args.insert(launch.args.end(), options.args.begin(), options.args.end());
  if (options.with_config) launch.args.insert(launch.args.end(), {"-c", config_path});
  launch.env = {{"HOME", dir}, {"TMPDIR", dir}};
  // Applied after the defaults, so a test can replace HOME or TMPDIR.
  for (auto& [k, v] : options.env) launch.env[k] = v;
  launch.unset_env = options.unset_env;
  launch.cwd = dir;
  return launch;
}

// Launch uses the directory and the config path, so those members must be declared before
// process_.
AgentProcess::AgentProcess(Options options)
    : dir_("sentrel-agent-e2e"),
      dir_str_(dir_.str()),
      config_(options.config),
      config_path_(dir_str_ + "/sentrel_agent.yaml"),
      process_(Launch(options, dir_str_, config_path_)) {}

// Ready means that the probe port accepts, the metrics port accepts unless it is 0 or less, and
// the readiness path answers 200. Patience is checked between rounds, so a slow answer can run
// past it.
bool AgentProcess::WaitReady(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  const int metrics = config_.general.metrics.port;
  while (std::chrono::steady_clock::now() < until) {
    if (Accepts(probe_port()) && (metrics <= 0 || Accepts(metrics)) &&
        HttpGetStatus(probe_port(), config_.general.probes.readiness_path) == 200) {
      return true;
    }
    // An agent that ended is never ready.
    if (process_.Wait(0ms).has_value()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int AgentProcess::Get(std::string_view path) const { return HttpGetStatus(probe_port(), path); }

// Sends SIGTERM once and nothing stronger. The result is empty when the process has not ended
// within the patience.
std::optional<int> AgentProcess::Stop(std::chrono::milliseconds patience) {
  process_.Signal(SIGTERM);
  return process_.Wait(patience);
}

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds patience) {
  return process_.Wait(patience);
}

bool AgentProcess::WaitForLog(std::string_view msg, std::chrono::milliseconds patience) {
  return process_
      .WaitForStderr([msg](const std::string& l) { return IsLogEntry(l, msg); }, patience)
      .has_value();
}

size_t AgentProcess::CountLog(std::string_view msg) {
  size_t n = 0;
  // Each matching line adds 1, among the stderr lines collected up to this call.
  for (const auto& l : process_.StderrLines()) n += IsLogEntry(l, msg);
  return n;
}

}  // namespace sentrel::testing
