/*
 * Runs scripts/test-postgres as a child process, once per command, and finds the shared server
 * through environment variables. A cluster is known to the script by its temporary directory,
 * which the constructor creates and later commands pass again. The last line printed on start
 * becomes the DSN, and the port is read out of it.
 */
#include "testing/postgres.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "testing/process.h"

namespace sentrel::testing {

namespace {

constexpr auto kScriptTimeout = std::chrono::minutes(2);

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Runs scripts/test-postgres with the tree in `pg_bin` (Debian's when
// empty); returns its standard output.
std::vector<std::string> RunScriptWith(const std::string& pg_bin, std::vector<std::string> args) {
  // With the script's path in front, args[1] in the error below is the subcommand, such as
  // "start".
  args.insert(args.begin(), SENTREL_TEST_POSTGRES_SCRIPT);
  Process::Options options{.args = args};
  if (!pg_bin.empty()) options.env["SENTREL_PG_BIN"] = pg_bin;
  Process p(std::move(options));
  std::optional<int> status = p.Wait(kScriptTimeout);
  // No status means the script ran past the time-out; leaving this scope then kills it.
  if (!status || *status != 0) {
    throw std::runtime_error("scripts/test-postgres " + args[1] + " failed:\n" +
                             Join(p.StderrLines()));
  }
  return p.StdoutLines();
}

}  // namespace

std::vector<std::string> PostgresCluster::RunScript(std::vector<std::string> args) const {
  return RunScriptWith(pg_bin_, std::move(args));
}

TestPostgresEnv SharedTestPostgres() {
  TestPostgresEnv env;
  const char* dsn = std::getenv("SENTREL_TEST_PG_DSN");
  const char* required = std::getenv("SENTREL_TEST_PG_REQUIRED");
  env.required = required != nullptr && std::string(required) == "1";
  // A variable that is set but empty counts as no DSN.
  if (dsn != nullptr && *dsn != '\0') {
    env.dsn = dsn;
  } else {
    env.message =
        "SENTREL_TEST_PG_DSN is not set: run the tests with `make test` (scripts/run-tests), or "
        "export the DSN that `scripts/test-postgres start DIR` prints";
  }
  return env;
}

PostgresCluster::PostgresCluster(Options options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sentrel-test-pg.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Set before the first RunScript, which reads it. A standby takes its primary's tree, whatever
  // options.pg_bin says.
  pg_bin_ = options.standby_of != nullptr ? options.standby_of->pg_bin_ : options.pg_bin;
  std::vector<std::string> args = {"start", dir_};
  if (options.standby_of != nullptr) {
    args = {"standby", dir_, options.standby_of->dir_};
  } else {
    for (const auto& s : options.settings) {
      args.push_back("-c");
      args.push_back(s);
    }
    if (!options.shared_preload_libraries.empty()) {
      std::string libs;
      for (const auto& l : options.shared_preload_libraries) libs += (libs.empty() ? "" : ",") + l;
      args.push_back("-c");
      args.push_back("shared_preload_libraries=" + libs);
    }
  }
  std::vector<std::string> out;
  try {
    out = RunScript(args);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the stop happens here. Its own
    // failure is swallowed so that the start error is the one reported.
    try {
      RunScript({"stop", dir_});
    } catch (...) {
    }
    throw;
  }
  if (out.empty()) throw std::runtime_error("scripts/test-postgres printed no DSN");
  dsn_ = out.back();
  size_t at = dsn_.find("@127.0.0.1:");
  if (at != std::string::npos) port_ = std::atoi(dsn_.c_str() + at + 11);
  if (options.standby_of != nullptr) {
    // The primary's DSN, with its password, on the standby's port.
    const std::string& primary = options.standby_of->dsn_;
    // The closing slash makes the whole port match, so 543 is not found inside 5432.
    std::string from = "@127.0.0.1:" + std::to_string(options.standby_of->port_) + "/";
    size_t p = primary.find(from);
    if (p == std::string::npos) throw std::runtime_error("unexpected primary DSN");
    dsn_ = primary.substr(0, p) + "@127.0.0.1:" + std::to_string(port_) + "/" +
           primary.substr(p + from.size());
  }
}

PostgresCluster::~PostgresCluster() {
  // An exception leaving a destructor would end the test binary.
  try {
    RunScript({"stop", dir_});
  } catch (...) {
  }
}

void PostgresCluster::Restart() { RunScript({"restart", dir_}); }

void PostgresCluster::Halt() { RunScript({"halt", dir_}); }

void PostgresCluster::Resume() { RunScript({"resume", dir_}); }

}  // namespace sentrel::testing
