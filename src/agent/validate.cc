/*
 * Loads the configuration first and stops if that fails, since the later checks take their
 * settings from it. Configuration problems, the databases and the server addresses follow in that
 * order. Each verdict goes through one Report, which writes its line at once and remembers
 * failures; that memory decides the closing line and the exit status. CheckServerAnswers hands
 * back exceptions from opening the channel and from the call as text, so a failed server check
 * does not stop the next one.
 */
#include "agent/validate.h"

#include <fmt/color.h>
#include <fmt/format.h>

#include <sstream>

#include "agent/server_connection.h"
#include "agent/startup_checks.h"
#include "base/text.h"
#include "config/agent_configuration_io.h"
#include "link/grpcclient/dial.h"

namespace sentrel::agent {
namespace {

class Report {
 public:
  Report(std::ostream& out, bool color) : out_(out), color_(color) {}

  void Ok(std::string_view what, std::string_view detail = {}) {
    Line("ok", fmt::color::green, what, detail);
  }
  void Fail(std::string_view what, std::string_view detail) {
    // Set here and nowhere cleared, so a later Ok cannot hide an earlier failure.
    failed_ = true;
    Line("FAILED", fmt::color::red, what, detail);
  }
  // Leaves failed_ alone: a skipped check does not change the exit status.
  void Skip(std::string_view what, std::string_view detail) {
    Line("skipped", fmt::color::yellow, what, detail);
  }
  bool failed() const { return failed_; }

 private:
  // What and detail quote the configuration and the answers of databases
  // and servers: their control characters are escaped, so that only the
  // verdict's colour reaches the terminal.
  void Line(std::string_view verdict, fmt::color c, std::string_view what,
            std::string_view detail) {
    std::string v = color_ ? fmt::format(fmt::fg(c) | fmt::emphasis::bold, "{}", verdict)
                           : std::string(verdict);
    // An empty detail drops its separator too: "server" with verdict "ok" gives "server: ok", and
    // with a detail "server: ok: detail".
    out_ << fmt::format("{}: {}{}{}\n", EscapeUnprintable(what), v, detail.empty() ? "" : ": ",
                        EscapeUnprintable(detail));
  }
  std::ostream& out_;
  bool color_;
  bool failed_ = false;
};

void CheckServer(const config::AgentConfiguration& cfg, const std::string& address,
                 const std::string& what, Duration timeout, Report& report) {
  std::string problem = CheckServerAnswers(cfg, address, timeout);
  if (problem.empty()) {
    report.Ok(what, fmt::format("{} answers", address));
  } else {
    report.Fail(what, problem);
  }
}

}  // namespace

std::string CheckServerAnswers(const config::AgentConfiguration& cfg, const std::string& address,
                               Duration timeout) {
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = OpenServerChannel(cfg, address);
  } catch (const std::exception& e) {
    return e.what();
  }
  // The cast gives the sum the clock's own time point type, whatever tick Duration has.
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  // Waiting before the call tells a transport failure apart from an error answered to Me.
  if (!link::grpcclient::WaitForFirstConnection(*channel, deadline)) {
    return fmt::format("cannot connect to {} (connection or TLS handshake failed)", address);
  }
  try {
    // The timeout starts anew here: with the default of 10 seconds, waiting and calling together
    // may take about 20.
    CancelableContext ctx = WithTimeout(Context::Background(), timeout);
    NewGrpcIngestClient(channel)->Me(ctx);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

int RunValidate(const ValidateFlags& flags, std::ostream& out) {
  Report report(out, flags.color);
  config::AgentConfiguration cfg;
  config::LoadOptions options;
  options.explicit_path = flags.config_path;
  // Looked up separately so that the report can name the file; an empty result selects the other
  // text below.
  std::string file = config::FindConfigFile(options);
  try {
    cfg = config::LoadAgentConfiguration(options);
    report.Ok("configuration", file.empty() ? "no file found, defaults and environment" : file);
  } catch (const std::exception& e) {
    report.Fail("configuration", e.what());
    return 1;
  }
  // Cleared when a problem carries the check's name, so that a check reported as failed does not
  // get an ok line as well.
  bool tools_ok = true, collector_ok = true;
  for (const ConfigurationProblem& p : ConfigurationProblems(cfg, ClientToolsValidator())) {
    report.Fail(p.what, p.detail);
    tools_ok &= p.what != kPgBinPathCheck;
    collector_ok &= p.what != kMetricsCollectorCheck;
  }
  if (collector_ok && RunsOnPremMetricsCollector(cfg)) report.Ok(kMetricsCollectorCheck);
  if (tools_ok) report.Ok(kPgBinPathCheck);

  // Database checks print their own lines; silence their log lines here.
  std::ostringstream lines;
  auto results =
      CheckDatabasesDSN(Context::Background(), cfg.provider.onprem, lines, flags.timeout);
  for (const auto& r : results) {
    std::string what = fmt::format("database {} ({})", r.resource_id, r.masked_dsn);
    switch (r.status) {
      case DSNCheckResult::kOk:
        report.Ok(what);
        break;
      case DSNCheckResult::kFailed:
        report.Fail(what, r.detail);
        break;
    }
  }

  const std::string& server = cfg.agent.sentrel_server;
  // Both special values are valid settings, hence a skip and not a failure.
  if (server.empty()) {
    report.Skip("server", "agent.sentrel_server is empty: the agent runs standalone");
  } else if (server == kStdoutServer) {
    report.Skip("server", "agent.sentrel_server is \"stdout\": nothing is sent");
  } else {
    CheckServer(cfg, server, "server", flags.timeout, report);
  }
  // Checked even when the main server was skipped or failed; an empty address prints no line.
  if (!cfg.agent.sentrel_internal_server.empty()) {
    CheckServer(cfg, cfg.agent.sentrel_internal_server, "internal server", flags.timeout, report);
  }
  out << (report.failed() ? "some checks failed\n" : "all checks passed\n");
  return report.failed() ? 1 : 0;
}

}  // namespace sentrel::agent
