// Tests of the real executable: commands, exit codes and log lines.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/text.h"
#include "config/agent_configuration_io.h"
#include "config/domains.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "platform/http/client.h"
#include "testing/agent_process.h"
#include "testing/db/service_tables.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/free_port.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/promtool.h"
#include "testing/runner/retrying_run_call.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "testing/threads.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::Process;

// A loopback socket bound to a port the kernel picked; the port stays taken
// while the socket is open (and listening when asked).
class BoundPort {
 public:
  explicit BoundPort(bool listening = false) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listening) listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BoundPort() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using testing::FreePort;

// The file names ("libc.so.6") of the shared objects mapped into process `pid`.
std::set<std::string> MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.rfind('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
      names.insert(line.substr(slash + 1));
    }
  }
  return names;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the executable with an empty HOME, so that no configuration file of
  // the machine is found. The agent command alone reads `config_`; a command
  // given a file of the test's reads that.
  testing::AgentProcess::Options Opts(std::vector<std::string> args,
                                      std::map<std::string, std::string> env = {}) {
    testing::AgentProcess::Options o;
    o.config = config_;
    o.with_config = args == std::vector<std::string>{"agent"};
    o.args = std::move(args);
    env["HOME"] = dir_;
    // The agent's endpoints listen on every interface: keep clear of the
    // default ports, which other agents and tests may hold. A file of the
    // test's is given the record's, so that readiness is read where it is.
    if (!o.with_config) {
      env.try_emplace("SENTREL_GENERAL_METRICS_PORT", std::to_string(config_.general.metrics.port));
      env.try_emplace("SENTREL_GENERAL_HTTP_LISTEN_PORT",
                      std::to_string(config_.general.http.listen_port));
    }
    o.env = std::move(env);
    return o;
  }

  std::string dir_;
  // The configuration of the agent command, with free ports.
  config::AgentConfiguration config_ = testing::AgentProcess::Configuration();
};

TEST_F(AgentProcessTest, StandaloneAgentLogsStartAndExitsCleanlyOnSigterm) {
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  auto start = p.WaitForStderr(
      [](auto& l) { return testing::IsLogEntry(l, "starting sentrel agent"); }, 10s);
  ASSERT_TRUE(start) << "no start line";
  auto j = nlohmann::json::parse(*start);
  EXPECT_EQ(j["level"], "info");
  EXPECT_TRUE(j["time"].is_number_integer());
  EXPECT_TRUE(std::regex_match(j["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  ASSERT_TRUE(p_run.WaitReady(10s));
  EXPECT_TRUE(p_run.WaitForLog("agent fully initialized, waiting for signal", 10s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST_F(AgentProcessTest, SigintStopsTooAndDevModeLogsToStdout) {
  config_.general.dev = true;
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(10s));
  auto line = p.WaitForStdout(
      [](auto& l) {
        return l.find("agent fully initialized, waiting for signal") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_search(*line, std::regex(R"(^\d\d:\d\d:\d\d INF )"))) << *line;
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST_F(AgentProcessTest, StartupErrorsExitWithStatusOne) {
  std::string bad_port = dir_ + "/bad_port.yaml";
  std::ofstream(bad_port) << "dispatcher:\n  listen_port: 70000\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"unreadable --config",
       {"agent", "-c", "/nonexistent/sentrel_agent.yaml"},
       {},
       "Error: error loading configuration: open /nonexistent/sentrel_agent.yaml"},
      {"directory as --config",
       {"agent", "-c", dir_},
       {},
       "Error: error loading configuration: read " + dir_ + ": is a directory"},
      // The server would bind the port modulo 65536.
      {"port over 65535",
       {"agent"},
       {{"SENTREL_GENERAL_HTTP_LISTEN_PORT", "70000"}},
       "Error: error loading configuration: general.http.listen_port: 70000 is not a valid port "
       "(1-65535)"},
      {"port over 65535 in the file",
       {"agent", "-c", bad_port},
       {},
       "Error: error loading configuration: dispatcher.listen_port: 70000 is not a valid port "
       "(1-65535)"},
      {"wrong type in environment",
       {"agent"},
       {{"SENTREL_GENERAL_METRICS_PORT", "ninety"}},
       "Error: error loading configuration: json: general.metrics.port"},
      {"bad log level",
       {"agent"},
       {{"SENTREL_GENERAL_LOGGING_LEVEL", "loud"}},
       R"("msg":"could not parse log level")"},
      // The provider would refuse it once the server answered.
      {"onprem poll interval that is not positive",
       {"agent"},
       {{"SENTREL_AGENT_PROVIDERS", "onprem"}, {"SENTREL_PROVIDER_ONPREM_POLL_INTERVAL", "0s"}},
       "Error: error loading configuration: provider.onprem.poll_interval: 0s is not positive"},
      {"relative pg_bin_path",
       {"agent"},
       {{"SENTREL_PROVIDER_ONPREM_DATABASES",
         R"([{"resource_id":"db1","dsn":"postgres://u@h/db","pg_bin_path":"bin"}])"}},
       "Error: invalid pg_bin_path configuration: resource_id \"db1\": invalid pg_bin_path: "
       "pg_bin_path must be an absolute path: bin"},
  };
  for (const auto& c : cases) {
    testing::AgentProcess p_run(Opts(c.args, c.env));
    Process& p = p_run.process();
    EXPECT_EQ(p.Wait(10s), 1) << c.name;
    auto lines = p.StderrLines();
    bool found = false;
    for (const auto& l : lines) found = found || l.find(c.want) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": " << (lines.empty() ? "" : lines.back());
  }
}

// A misspelt key is logged once, with its path (a misspelt section once as a
// whole), and the agent starts.
TEST_F(AgentProcessTest, UnknownConfigurationKeysAreLoggedAndStartUpGoesOn) {
  std::string path = dir_ + "/typo.yaml";
  std::ofstream(path)
      << "general:\n  http:\n    listen_prot: 8080\n  metrix: {port: 1, path: /m}\n";
  testing::AgentProcess p_run(Opts({"agent", "-c", path}));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(10s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  std::vector<std::string> keys;
  for (const auto& l : p.StderrLines()) {
    if (!testing::IsLogEntry(l, "unknown configuration key")) continue;
    auto j = nlohmann::json::parse(l);
    EXPECT_EQ(j["level"], "warn") << l;
    keys.push_back(j.value("key", ""));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"general.http.listen_prot", "general.metrix"}));
}

// What the agent refuses to start with, validate reports as a failed check.
TEST_F(AgentProcessTest, ValidateFailsOnWhatStartUpRefuses) {
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  };
  std::string bad_port =
      file("bad_port.yaml", "general:\n  metrics:\n    push:\n      port: 70000\n");
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {dir_, "configuration: FAILED: read " + dir_ + ": is a directory"},
      {bad_port,
       "configuration: FAILED: general.metrics.push.port: 70000 is not a valid port (1-65535)"},
      {file("poll.yaml",
            "agent: {providers: [onprem]}\nprovider:\n  onprem: {poll_interval: -1m}\n"),
       "configuration: FAILED: provider.onprem.poll_interval: -1m0s is not positive"},
      {file("resync.yaml",
            "agent: {providers: [appdb]}\n"
            "provider:\n  appdb: {resync_interval: 0s, resync_jitter: 0s}\n"),
       "configuration: FAILED: provider.appdb.resync_interval: 0s is not positive"},
      {file("twice.yaml", "agent:\n  project_id: p1\n  project_id: p2\n"),
       "configuration: FAILED: " + dir_ +
           "/twice.yaml: yaml: line 3: key \"project_id\" given twice"},
      {file("two.yaml", "agent: {project_id: p1}\n---\nagent: {project_id: p2}\n"),
       "configuration: FAILED: " + dir_ + "/two.yaml: yaml: line 2: more than one document"},
      {file("escape.yaml", "agent: {project_id: \"\\\x1b\"}\n"),
       "configuration: FAILED: " + dir_ +
           "/escape.yaml: yaml: line 1: unknown escape character: \\x1b"},
  };
  for (const auto& c : cases) {
    testing::AgentProcess p_run(Opts({"validate", "-c", c.config}));
    Process& p = p_run.process();
    EXPECT_EQ(p.Wait(10s), 1) << c.config;
    auto out = p.StdoutLines();
    EXPECT_EQ(out, std::vector<std::string>{c.want});
  }
}

// What start-up refuses from the configuration and the environment alone
// (here: no Kubernetes API, neither a pod's service account nor a
// kubeconfig) it refuses before it binds a port or contacts anything, and
// validate fails on it with the same message.
TEST_F(AgentProcessTest, WhatTheConfigurationAloneForbidsIsRefusedBeforeAnyPortAndByValidate) {
  const std::string server = "agent:\n  sentrel_server: stdout\n";
  const std::string dispatcher =
      "dispatcher:\n  enabled: true\n  location_id: l1\n  capabilities:\n    provisioning:\n";
  const std::string discovery =
      "      images:\n        enable_discovery: true\n"
      "        discovery: {registry: {url: \"https://registry.example\"}}\n";
  struct Case {
    std::string yaml;
    std::string check;  // what validate names
    std::string want;   // the message of both
  } cases[] = {
      {server + dispatcher + discovery, "dispatcher.capabilities.provisioning.images",
       "image discovery needs access to the Kubernetes API: unable to load in-cluster "
       "configuration"},
      {server + dispatcher + "      images: {enable_discovery: true}\n",
       "dispatcher.capabilities.provisioning.images",
       "image discovery is enabled but no registry URL is configured"},
      {server + dispatcher + "      managed_by_label: \"bad label\"\n",
       "dispatcher.capabilities.provisioning.managed_by_label",
       "invalid managed_by_label \"bad label\""},
      {server + dispatcher + "  kubernetes: {in_cluster: true}\n",
       "dispatcher.kubernetes.in_cluster",
       "dispatcher.kubernetes.in_cluster is set but no internal server is configured"},
      {server + "  providers: [k8s]\n", "kubernetes access",
       "the k8s provider needs access to the Kubernetes API: unable to load in-cluster"},
      {server + "operator: {enabled: true}\n", "operator",
       "the controllers need access to the Kubernetes API"},
      {server +
           "webhook: {enabled: true}\ncontainer: {local_dsn: \"host=/run user=u password=pw\"}\n",
       "container.local_dsn", "container.local_dsn carries a password"},
      {server + "  providers: [onprem, nosuch]\n", "agent.providers",
       "could not find provider for id \"nosuch\""},
      {server + "  providers: [aws]\n", "general.db.dsn",
       "failed to open the service database pool: DSN is empty"},
      {server + "  schema_providers: [nosuch-schema]\n", "agent.schema_providers",
       "could not find schema provider for id \"nosuch-schema\""},
      {server + "  providers: [aws]\ngeneral: {db: {dsn: \"host=/nonexistent\"}}\n"
                "provider:\n  aws: {mode: constant}\n",
       "provider.aws.constant.project_id",
       "no project ID configured for aws provider in constant mode"},
      {server + "provider:\n  onprem:\n    databases:\n"
                "      - {resource_id: d1, dsn: \"mysql://u:pw@h/d\", schema: {enabled: true}}\n",
       "schema export",
       "resource_id \"d1\": failed to parse scheme from dsn: mysql://u:xxxxx@h/d (unknown)"},
      // Standalone too: the client-tools directories.
      {"provider:\n  onprem:\n    databases:\n"
       "      - {resource_id: d1, dsn: \"postgres://u@h/db\", pg_bin_path: /nonexistent/bin}\n",
       "pg_bin_path settings", "invalid pg_bin_path configuration: resource_id \"d1\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string path = dir_ + "/refused" + std::to_string(n++) + ".yaml";
    std::ofstream(path) << c.yaml;
    auto opts = [&](const std::string& command) {
      testing::AgentProcess::Options o = Opts({command, "-c", path});
      o.unset_env = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "KUBECONFIG"};
      return o;
    };

    testing::AgentProcess validate_run(opts("validate"));
    Process& validate = validate_run.process();
    EXPECT_EQ(validate.Wait(30s), 1);
    auto out = validate.StdoutLines();
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [&](const std::string& l) {
      return l.starts_with(c.check + ": FAILED: " + c.want);
    })) << ::testing::PrintToString(out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "some checks failed");

    testing::AgentProcess agent_run(opts("agent"));
    Process& agent = agent_run.process();
    EXPECT_EQ(agent.Wait(30s), 1);
    auto err = agent.StderrLines();
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(err.back().starts_with("Error: " + c.want)) << err.back();
    // Every server logs where it listens as it starts: none started.
    for (const auto& l : err) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_object() && j.contains("listen")) << l;
    }
  }
}

// The embedded metrics collector's configuration: validate makes start-up's
// own check of it, which start-up makes before it binds or contacts
// anything, and both fail with the collector's message.
TEST_F(AgentProcessTest, ValidateChecksTheMetricsCollectorAsStartUpDoes) {
  auto file = [&](const std::string& name, const std::string& push) {
    std::ofstream(dir_ + "/" + name) << "general:\n  metrics:\n    push:\n      enabled: true\n"
                                     << push;
    return dir_ + "/" + name;
  };
  std::map<std::string, std::string> env = {
      {"SENTREL_GENERAL_METRICS_PUSH_PORT", std::to_string(FreePort())}};
  const std::string message = "service::pipelines::metrics: must have at least one exporter";
  std::string nowhere = file("nowhere.yaml", "");
  testing::AgentProcess validate_run(Opts({"validate", "-c", nowhere}, env));
  Process& validate = validate_run.process();
  EXPECT_EQ(validate.Wait(10s), 1);
  auto out = validate.StdoutLines();
  EXPECT_NE(std::find(out.begin(), out.end(), "metrics collector: FAILED: " + message), out.end())
      << (out.empty() ? "" : out.front());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "some checks failed");

  testing::AgentProcess agent_run(Opts({"agent", "-c", nowhere}, env));
  Process& agent = agent_run.process();
  EXPECT_EQ(agent.Wait(10s), 1);
  auto err = agent.StderrLines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "Error: " + message);
  for (const auto& l : err) {
    EXPECT_FALSE(testing::IsLogEntry(l, "starting push metrics server")) << l;
  }

  for (const std::string& push :
       {std::string("      push_endpoint: localhost:4317\n"),
        std::string("      prometheus: {enabled: true, port: 9999, disable_tls: true}\n")}) {
    testing::AgentProcess good_run(Opts({"validate", "-c", file("good.yaml", push)}, env));
    Process& good = good_run.process();
    EXPECT_EQ(good.Wait(10s), 0) << push;
    auto lines = good.StdoutLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "metrics collector: ok"), lines.end()) << push;
  }
}

// The messages of validate and of a command's error quote the
// configuration, but never a control character of it.
TEST_F(AgentProcessTest, ReportsEscapeControlCharactersOfTheConfiguration) {
  std::string path = dir_ + "/odd.yaml";
  std::ofstream(path) << "general:\n  logging: {level: \"loud\\e[2J\"}\n"
                      << "provider:\n  onprem:\n    databases:\n"
                      << "      - {resource_id: \"db\\e]0;x\\a\", dsn: \"mysql://h\\e[31m/x\"}\n";
  testing::AgentProcess validate_run(Opts({"validate", "-c", path}));
  Process& validate = validate_run.process();
  EXPECT_EQ(validate.Wait(30s), 1);
  std::string all;
  for (const auto& l : validate.StdoutLines()) all += l + "\n";
  EXPECT_NE(all.find("general.logging.level: FAILED: unknown level \"loud\\x1b[2J\""),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("database db\\x1b]0;x\\a (mysql://h\\x1b[31m/x): FAILED"), std::string::npos)
      << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;

  // A configuration that configure-onprem-dbs cannot read: main prints the
  // error.
  std::string csv = dir_ + "/dbs.csv";
  std::ofstream(csv) << "resource_id,host\norders,db1\n";
  std::string out = dir_ + "/out.yaml";
  std::ofstream(out) << "agent: {project_id: \"\\\x1b[2J\"}\n";
  testing::AgentProcess import_run(
      Opts({"configure-onprem-dbs", "--source-type", "csv", "--input", csv, "--output-yaml", out}));
  Process& import = import_run.process();
  EXPECT_EQ(import.Wait(10s), 1);
  auto err = import.StderrLines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "Error: " + out + ": yaml: line 1: unknown escape character: \\x1b");
}

TEST_F(AgentProcessTest, ConfigureOnpremDBsImportsCsvIntoAPrivateFile) {
  std::string csv = dir_ + "/dbs.csv";
  std::ofstream(csv) << "resource_id,host,port,database,user,password\n"
                     << "orders,db1.example.com,5432,orders,sentrel,p@ss\n";
  std::string out = dir_ + "/sentrel_agent.yaml";
  testing::AgentProcess p_run(
      Opts({"configure-onprem-dbs", "--source-type", "csv", "--input", csv, "--output-yaml", out}));
  Process& p = p_run.process();
  ASSERT_EQ(p.Wait(10s), 0);
  for (const auto& l : p.StdoutLines()) EXPECT_EQ(l.find("p@ss"), std::string::npos) << l;
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  config::LoadOptions opts;
  opts.explicit_path = out;
  opts.env = [](const std::string&) { return std::nullopt; };
  auto cfg = config::LoadAgentConfiguration(opts);
  ASSERT_EQ(cfg.provider.onprem.databases.size(), 1u);
  EXPECT_EQ(cfg.provider.onprem.databases[0].resource_id, "orders");

  testing::AgentProcess bad_run(
      Opts({"configure-onprem-dbs", "--source-type", "xls", "--input", csv}));
  Process& bad = bad_run.process();
  EXPECT_NE(bad.Wait(10s), 0);
}

TEST_F(AgentProcessTest, VersionPrintsThreeDottedNumbers) {
  testing::AgentProcess p_run(Opts({"version"}));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(10s), 0);
  auto out = p.StdoutLines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(\d+\.\d+\.\d+)"))) << out[0];
}

TEST_F(AgentProcessTest, SetupWritesPrivateFileThatReloadsToDefaults) {
  std::string path = dir_ + "/sentrel_agent.yaml";
  {
    testing::AgentProcess p_run(Opts({"setup", "-o", path}));
    Process& p = p_run.process();
    ASSERT_EQ(p.Wait(10s), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  config::LoadOptions opts;
  opts.explicit_path = path;
  opts.env = [](const std::string&) { return std::nullopt; };
  EXPECT_TRUE(config::LoadAgentConfiguration(opts) == config::AgentConfiguration{});

  // An existing file is kept unless --force, and the error says so.
  testing::AgentProcess again_run(Opts({"setup", "-o", path}));
  Process& again = again_run.process();
  EXPECT_EQ(again.Wait(10s), 1);
  auto err = again.StderrLines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "Error: failed to write configuration: open " + path +
                            ": File exists; use --force to overwrite");
  testing::AgentProcess forced_run(Opts({"setup", "-o", path, "--force"}));
  Process& forced = forced_run.process();
  EXPECT_EQ(forced.Wait(10s), 0);
}

// setup --force through a link that a deployment manages: the link stays,
// and the file it leads to is replaced keeping its mode, owner and group
// (the group where the test may give it: as root).
TEST_F(AgentProcessTest, SetupForcedThroughALinkReplacesItsTargetKeepingItsMode) {
  std::filesystem::create_directory(dir_ + "/etc");
  std::string target = dir_ + "/etc/agent.yaml";
  std::ofstream(target) << "agent: {project_id: p1}\n";
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  bool root = geteuid() == 0;
  if (root) ASSERT_EQ(chown(target.c_str(), 0, 1), 0);
  std::string link = dir_ + "/sentrel_agent.yaml";
  std::filesystem::create_symlink("etc/agent.yaml", link);

  testing::AgentProcess p_run(Opts({"setup", "-o", link, "--force"}));
  Process& p = p_run.process();
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_EQ(p.StdoutLines(), std::vector<std::string>{"configuration written to " + link});
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "etc/agent.yaml");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 1u);
  }
  config::LoadOptions opts;
  opts.explicit_path = target;
  opts.env = [](const std::string&) { return std::nullopt; };
  EXPECT_TRUE(config::LoadAgentConfiguration(opts) == config::AgentConfiguration{});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/etc"), {}), 1);
}

// Another user's link to a directory, in a shared sticky directory, is not
// written through by either command that writes a configuration, while the
// process's own link there is. Needs root to give the link another owner.
TEST_F(AgentProcessTest, WritersRefuseAnotherUsersLinkInADirectoryOfThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  namespace fs = std::filesystem;
  const std::string elsewhere = dir_ + "/elsewhere", shared = dir_ + "/shared";
  fs::create_directory(elsewhere);
  std::string victim = elsewhere + "/victim.yaml";
  std::ofstream(victim) << "theirs\n";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  fs::create_directory_symlink(elsewhere, shared + "/d");
  ASSERT_EQ(lchown((shared + "/d").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(elsewhere, shared + "/mine");
  std::string csv = dir_ + "/dbs.csv";
  std::ofstream(csv) << "resource_id,host,port,database,user,password\n"
                     << "orders,db1.example.com,5432,orders,sentrel,p@ss\n";
  const std::string refusal =
      "refusing to follow " + shared + "/d: it is a symbolic link owned by nobody (uid 65534)";

  testing::AgentProcess setup_run(Opts({"setup", "-o", shared + "/d/victim.yaml", "-f"}));
  Process& setup = setup_run.process();
  EXPECT_EQ(setup.Wait(10s), 1);
  auto err = setup.StderrLines();
  ASSERT_FALSE(err.empty());
  EXPECT_NE(err.back().find(refusal), std::string::npos) << err.back();
  testing::AgentProcess import_run(Opts({"configure-onprem-dbs", "--source-type", "csv", "--input",
                                         csv, "--output-yaml", shared + "/d/agent.yaml"}));
  Process& import = import_run.process();
  EXPECT_EQ(import.Wait(10s), 1);
  err = import.StderrLines();
  ASSERT_FALSE(err.empty());
  EXPECT_NE(err.back().find(refusal), std::string::npos) << err.back();
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1);

  testing::AgentProcess own_run(Opts({"setup", "-o", shared + "/mine/victim.yaml", "-f"}));
  Process& own = own_run.process();
  EXPECT_EQ(own.Wait(10s), 0);
  config::LoadOptions opts;
  opts.explicit_path = victim;
  opts.env = [](const std::string&) { return std::nullopt; };
  EXPECT_TRUE(config::LoadAgentConfiguration(opts) == config::AgentConfiguration{});
}

// A stop signal that arrives while the process is still starting, before
// main (sent by a preloaded library's initialiser), waits for the agent's
// watcher: the agent starts, shuts down in order with its log lines and
// exits 0. The other commands have no orderly shut-down: they end by the
// signal instead of ignoring it.
TEST_F(AgentProcessTest, StopSignalWhileStartingIsHandledLikeALaterOne) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    testing::AgentProcess p_run(
        Opts({"agent"}, {{"LD_PRELOAD", SENTREL_EARLY_SIGNAL_PRELOAD},
                         {"SENTREL_TEST_EARLY_SIGNAL", std::to_string(sig)}}));
    Process& p = p_run.process();
    EXPECT_EQ(p.Wait(10s), 0);
    std::vector<std::string> msgs;
    for (const auto& l : p.StderrLines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_object()) continue;
      msgs.push_back(j.value("msg", ""));
      if (msgs.back() == "received stop signal, shutting down") {
        EXPECT_EQ(j.value("signal", ""), strsignal(sig));
      }
    }
    for (const char* msg :
         {"starting sentrel agent", "received stop signal, shutting down", "agent stopped"}) {
      EXPECT_NE(std::find(msgs.begin(), msgs.end(), msg), msgs.end()) << msg;
    }
  }

  testing::AgentProcess version_run(
      Opts({"version"}, {{"LD_PRELOAD", SENTREL_EARLY_SIGNAL_PRELOAD},
                         {"SENTREL_TEST_EARLY_SIGNAL", std::to_string(SIGTERM)}}));
  Process& version = version_run.process();
  EXPECT_EQ(version.Wait(10s), 128 + SIGTERM);
  EXPECT_TRUE(version.StdoutLines().empty());
}

// ---- The standalone agent's endpoints ------------------------------------

class StandaloneAgentTest : public AgentProcessTest {
 protected:
  // The agent on the test's ports, its metrics server on `metrics_port`, its
  // push metrics server on its own path and, when `push`, pushing.
  testing::AgentProcess::Options Standalone(int metrics_port, bool push) {
    testing::AgentProcess::Options o = Opts({"agent"});
    auto& metrics = o.config.general.metrics;
    metrics.port = metrics_port;
    metrics.push.enabled = push;
    metrics.push.path = "/push";
    if (push) {
      // Pushing needs a destination; nothing listens there.
      metrics.push.push_endpoint = "127.0.0.1:1";
      metrics.push.plaintext = true;
    }
    return o;
  }

  static platform::http::ClientResponse Get(int port, const std::string& path) {
    return platform::http::Client().Do(Context(),
                                       {.url = "http://127.0.0.1:" + std::to_string(port) + path});
  }

  static bool HasLine(Process& p, const std::string& msg) {
    for (const auto& l : p.StderrLines()) {
      if (testing::IsLogEntry(l, msg)) return true;
    }
    return false;
  }

  const int metrics_port_ = config_.general.metrics.port;
  const int probe_port_ = config_.general.http.listen_port;
  const int push_port_ = config_.general.metrics.push.port;
};

TEST_F(StandaloneAgentTest, ServesProbesAndMetricsOnBothPortsAndStopsOnSigterm) {
  testing::AgentProcess p_run(Standalone(metrics_port_, /*push=*/true));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(10s));

  for (int port : {metrics_port_, probe_port_}) {
    EXPECT_EQ(Get(port, "/readyz").status, 200) << port;
    EXPECT_EQ(Get(port, "/healthz").status, 200) << port;
    auto metrics = Get(port, "/metrics");
    EXPECT_EQ(metrics.status, 200) << port;
    EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics.body.find("\nprocess_resident_memory_bytes "), std::string::npos)
        << metrics.body;

    // Debian's promtool accepts the exposition.
    testing::PromtoolResult promtool = testing::PromtoolCheckMetrics(metrics.body);
    EXPECT_EQ(promtool.status, 0) << promtool.output << metrics.body;
    EXPECT_EQ(promtool.output, "");
  }
  // The push port serves the internal registry on its path.
  EXPECT_EQ(Get(push_port_, "/push").status, 200);
  EXPECT_EQ(Get(push_port_, "/metrics").status, 404);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  for (const char* msg :
       {"starting sentrel agent", "starting metrics server", "starting push metrics server",
        "starting probe server", "sentrels server is not defined, running in standalone mode",
        "agent fully initialized, waiting for signal", "received stop signal, shutting down",
        "agent stopped"}) {
    EXPECT_TRUE(HasLine(p, msg)) << msg;
  }
}

TEST_F(StandaloneAgentTest, MetricsServerIsOffForPortZeroAndPushOnlyWhenEnabled) {
  testing::AgentProcess p_run(Standalone(0, /*push=*/false));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(10s));
  EXPECT_EQ(Get(probe_port_, "/readyz").status, 200);
  EXPECT_EQ(Get(probe_port_, "/metrics").status, 200);  // the probe port still serves it
  EXPECT_FALSE(HasLine(p, "starting metrics server"));
  EXPECT_FALSE(HasLine(p, "starting push metrics server"));
  EXPECT_FALSE(HasLine(p, "sentrels server is not defined, running in standalone mode"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST_F(StandaloneAgentTest, SecondSignalDuringShutdownExitsWithStatusOne) {
  testing::AgentProcess p_run(Standalone(metrics_port_, /*push=*/false));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(10s));

  // Both signals are pending before the agent runs again, so the second one
  // is there while the first one's shut-down runs, however quick that is.
  p.Signal(SIGSTOP);
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  p.Signal(SIGCONT);
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_TRUE(HasLine(p, "received stop signal, shutting down"));
  EXPECT_TRUE(HasLine(p, "received second stop signal, exiting"));
  EXPECT_FALSE(HasLine(p, "agent stopped"));
}

// libpq and libcurl (and the thirty libraries under them) are loaded on
// first use: an agent with no database and no HTTP client call to make, ready
// and scraped, has mapped neither.
TEST_F(StandaloneAgentTest, MapsNeitherLibpqNorLibcurlUntilItNeedsThem) {
  testing::AgentProcess p_run(Standalone(metrics_port_, /*push=*/false));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(10s));
  ASSERT_EQ(Get(probe_port_, "/readyz").status, 200);
  ASSERT_EQ(Get(metrics_port_, "/metrics").status, 200);
  auto libraries = MappedLibraries(p.pid());
  ASSERT_TRUE(libraries.contains("libc.so.6")) << "the maps were not read";
  for (const auto& name : libraries) {
    EXPECT_FALSE(name.starts_with("libpq.so")) << name;
    EXPECT_FALSE(name.starts_with("libcurl.so")) << name;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST_F(StandaloneAgentTest, PortInUseEndsTheAgentThroughFatal) {
  BoundPort taken(/*listening=*/true);
  testing::AgentProcess p_run(Standalone(taken.port(), /*push=*/false));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(10s), 1);
  bool fatal = false;
  for (const auto& l : p.StderrLines()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "metrics server could not start") {
      fatal = j["level"] == "fatal" &&
              j.value("error", "").find("Address already in use") != std::string::npos;
    }
  }
  EXPECT_TRUE(fatal);
  EXPECT_FALSE(HasLine(p, "agent fully initialized, waiting for signal"));
}

}  // namespace
}  // namespace sentrel::agent

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::HeaderValue;

class ServerAgentTest : public AgentProcessTest {
 protected:
  ServerAgentTest() {
    config_.agent.sentrel_server = server_.address();
    config_.agent.plaintext = true;
    config_.agent.project_id = "p1";
    config_.agent.access_key = "k-secret";
  }
  FakeServer server_;
};

TEST_F(ServerAgentTest, WaitsForMeLoadsFlagsAndBecomesReady) {
  sentrel_ingest::v1::FeatureFlagsResponse flags;
  (*flags.mutable_flags())["sentrel-appdb-enabled-projects"] = R"(["p1"])";
  server_.feature_flags().Respond(flags);
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(10s));
  auto me = server_.me().Calls();
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(HeaderValue(me[0].headers, "x-auth-scope"), "p1");
  EXPECT_EQ(HeaderValue(me[0].headers, "x-access-key"), "k-secret");
  EXPECT_EQ(server_.feature_flags().Calls().size(), 1u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  for (const auto& l : p.StderrLines()) EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
}

// A server that takes the start-up calls and never answers costs each
// attempt its call timeout: the wait for Me tries again, and a feature flag
// fetch that never ends counts as a failed first fetch.
TEST_F(ServerAgentTest, EachStartUpCallEndsAtTheCallTimeout) {
  server_.me().Stall();
  server_.feature_flags().Stall();
  config_.general.client.call_timeout = 300ms;
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  Context bg;
  ASSERT_TRUE(server_.me().WaitForCalls(WithTimeout(bg, 10s), 1));
  server_.me().Respond({});  // the next attempt is answered
  ASSERT_TRUE(p_run.WaitReady(20s));
  EXPECT_EQ(server_.me().Calls().size(), 2u);
  EXPECT_EQ(server_.feature_flags().Calls().size(), 1u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  bool flags_failed = false;
  for (const auto& l : p.StderrLines()) {
    flags_failed = flags_failed || testing::IsLogEntry(l, "failed to fetch feature flags");
  }
  EXPECT_TRUE(flags_failed);
}

TEST_F(ServerAgentTest, KillSwitchEndsStartup) {
  sentrel_ingest::v1::FeatureFlagsResponse flags;
  (*flags.mutable_flags())["sentrel-kill-switch"] = "true";
  server_.feature_flags().Respond(flags);
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(10s), 1);
  auto lines = p.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Error: project_id \"p1\" has been disabled, please reach out to support for more "
            "information");
}

// The fake provider through the real executable, with a small batch size so
// that flushes come by size: with partitioning every Send is scoped to one
// of its two projects; without, each internal Send of a flush carries at
// most those two. A stop signal ends the agent at once with status 0.
TEST_F(ServerAgentTest, FakeProviderBatchesHoldAtMostTwoProjects) {
  auto echo = [](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  };
  server_.send().Handle(echo);
  server_.internal_send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& s : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = s.ingestion();
    return grpc::Status::OK;
  });
  const std::set<std::string> fake_projects{"fake_proj_0", "fake_proj_1"};
  for (bool partitioned : {true, false}) {
    SCOPED_TRACE(partitioned ? "partitioned" : "one internal call");
    config_.agent.providers = {"fake"};
    config_.agent.batch.size = 4;
    if (!partitioned) {
      config_.agent.batch.disable_partitioning = true;
      config_.agent.sentrel_internal_server = server_.address();
    }
    testing::AgentProcess p_run(Opts({"agent"}));
    Process& p = p_run.process();
    ASSERT_TRUE(p.WaitForStderr(
        [](auto& l) { return testing::IsLogEntry(l, "successfully ingested"); }, 30s));
    if (partitioned) {
      auto calls = server_.send().Calls();
      ASSERT_FALSE(calls.empty());
      for (const auto& call : calls) {
        auto scope = HeaderValue(call.headers, "x-auth-scope");
        ASSERT_TRUE(scope.has_value());
        EXPECT_EQ(fake_projects.count(*scope), 1u) << *scope;
        for (const auto& ing : call.request.ingestions()) EXPECT_EQ(ing.type(), "dummy");
      }
    } else {
      auto calls = server_.internal_send().Calls();
      ASSERT_FALSE(calls.empty());
      for (const auto& call : calls) {
        std::set<std::string> projects;
        for (const auto& s : call.request.ingestions()) projects.insert(s.project_id());
        EXPECT_TRUE(std::includes(fake_projects.begin(), fake_projects.end(), projects.begin(),
                                  projects.end()));
      }
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
    bool registered = false;
    for (const auto& l : p.StderrLines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("msg", "") == "registering ingestion worker in pool")
        registered = j.value("provider_id", "") == "fake";
    }
    EXPECT_TRUE(registered);
  }
}

// gRPC sizes its event engine's pool and its callback queue's threads per
// CPU: an agent that may use one CPU of a larger machine gets the pools of
// one CPU, not of the machine.
TEST_F(ServerAgentTest, GrpcPoolsFollowTheCpusTheAgentMayUse) {
  const long machine = sysconf(_SC_NPROCESSORS_CONF);
  if (machine < 6) GTEST_SKIP() << "too few CPUs to tell the pools apart: " << machine;
  config_.dispatcher.enabled = true;
  config_.dispatcher.location_id = "loc-e2e";
  // The child inherits the CPU mask of the thread that starts it.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const cpu_set_t one = testing::OneCpuOf(all);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  testing::AgentProcess p_run(Opts({"agent"}));
  Process* p = &p_run.process();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  Context bg;
  auto t = WithTimeout(bg, 10s);
  auto stream = server_.AcceptDispatch(t);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Receive(t));  // the first heartbeat: the stream's callbacks run
  ASSERT_TRUE(p_run.WaitReady(10s));
  // Two of each at one CPU (gRPC keeps at least two); the machine's count
  // would give one event engine thread per CPU and one callback thread per
  // two. Threads started for a burst of work leave when it is over.
  std::map<std::string, int> names;
  for (int i = 0; i < 50; ++i) {
    names = testing::ThreadsByName(p->pid());
    if (names["event_engine"] <= 3 && names["nexting_thread"] <= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string listed = testing::ListedThreads(names);
  EXPECT_GE(names["event_engine"], 1) << listed;
  EXPECT_LE(names["event_engine"], 3) << listed;
  EXPECT_LE(names["nexting_thread"], 2) << listed;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST_F(ServerAgentTest, DispatcherKeepsTheStreamAndServesRunners) {
  const int run_port = config_.dispatcher.listen_port;
  config_.dispatcher.enabled = true;
  config_.dispatcher.location_id = "loc-e2e";
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  Context bg;
  auto t = WithTimeout(bg, 10s);
  auto stream = server_.AcceptDispatch(t);
  ASSERT_TRUE(stream);
  EXPECT_EQ(HeaderValue(stream->headers(), "x-access-key"), "k-secret");
  auto hb = stream->Receive(t);
  ASSERT_TRUE(hb && hb->location_message().has_heartbeat());
  const auto& beat0 = hb->location_message().heartbeat();
  EXPECT_EQ(beat0.location_id(), "loc-e2e");
  // Image discovery is off by default, and the heartbeat says so.
  ASSERT_EQ(beat0.location_status().conditions_size(), 1);
  EXPECT_EQ(beat0.location_status().conditions(0).type(), "ImageDiscoveryReady");
  EXPECT_EQ(beat0.location_status().conditions(0).status(), "False");
  EXPECT_EQ(beat0.location_status().conditions(0).reason(), "ImageDiscoveryDisabled");

  // A runner with the access key is served and appears in the next
  // heartbeat; an echo through the dispatcher reaches it. The dispatcher may
  // not know its first heartbeat written yet and refuse the runner, asking
  // it to come back: it does, as the runner client would.
  sentrel_stream::v1::RunnerMessage beat;
  beat.mutable_heartbeat()->add_capabilities()->mutable_sql()->set_privilege(
      sentrel_stream::v1::SQLPRIVILEGE_READ);
  testing::RetryingRunCall run(
      t,
      grpc::CreateChannel("127.0.0.1:" + std::to_string(run_port),
                          grpc::InsecureChannelCredentials()),
      {{"x-resource-id", "db-1"}, {"x-runner-id", "r1"}, {"x-access-key", "k-secret"}}, {beat});
  sentrel_stream::v1::ServerMessage echo;
  auto* r = echo.mutable_runner_message();
  r->set_message_id("m1");
  r->set_correlation_id("c1");
  r->set_target_resource("db-1");
  r->mutable_selector()->mutable_by_id()->set_id("db-1:r1");
  r->mutable_echo()->set_content("hi");
  // The runner may still be on its way back, its heartbeat too: retry until
  // routed.
  bool routed = false;
  while (!routed && !t.Done()) {
    ASSERT_TRUE(stream->Send(echo));
    for (;;) {
      auto m = stream->Receive(t);
      ASSERT_TRUE(m);
      int status = m->location_message().ack().status();
      if (status == sentrel_stream::v1::STATUS_DISPATCHED) routed = true;
      if (status == sentrel_stream::v1::STATUS_DISPATCHED ||
          status == sentrel_stream::v1::STATUS_ERROR) {
        break;
      }
    }
    if (!routed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(routed);
  auto in = run.Read(t);
  ASSERT_TRUE(in) << run.Refusals() << " refusals";
  EXPECT_EQ(in->echo().content(), "hi");

  // Outside a pod, server-sent objects are refused with the reason.
  sentrel_stream::v1::ServerMessage apply;
  apply.mutable_location_message()->set_message_id("m-apply");
  apply.mutable_location_message()->set_correlation_id("c-apply");
  apply.mutable_location_message()->mutable_kubernetes_apply()->set_resources_bytes(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}})");
  ASSERT_TRUE(stream->Send(apply));
  std::optional<sentrel_stream::v1::AckMessage> refused;
  while (!refused) {
    auto m = stream->Receive(t);
    ASSERT_TRUE(m);
    const auto& l = m->location_message();
    if (l.correlation_id() == "c-apply" && l.ack().status() == sentrel_stream::v1::STATUS_ERROR) {
      refused = l.ack();
    }
  }
  EXPECT_EQ(refused->details(), "dispatcher is not configured with a kubernetes client");
  run.Cancel();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  for (const auto& l : p.StderrLines()) EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
}

// The shared scheme decodes the agent domain group's kinds: a server-sent
// AI-pipeline configuration is applied with its declared keys only.
TEST_F(ServerAgentTest, AppliesAnAgentKindWithItsDeclaredKeysOnly) {
  using nlohmann::json;
  testing::FakeKubeServer kube({.tls = true});
  kube.AddKind({"sentrel.kvo.io", "v1", "MNEXPipelineConfig", "mnexpipelineconfigs"});
  kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "estate"}}}});
  testing::TempDir files("apply-e2e");
  std::string kubeconfig = files.Write("kubeconfig", kube.Kubeconfig()).string();
  std::map<std::string, std::string> env;
  env["KUBECONFIG"] = kubeconfig;
  config_.dispatcher.enabled = true;
  config_.dispatcher.location_id = "loc-e2e";
  testing::AgentProcess p_run(Opts({"agent"}, env));
  Process& p = p_run.process();
  Context bg;
  auto t = WithTimeout(bg, 20s);
  auto stream = server_.AcceptDispatch(t);
  ASSERT_TRUE(stream);

  sentrel_stream::v1::ServerMessage apply;
  apply.mutable_location_message()->set_message_id("m-apply");
  apply.mutable_location_message()->set_correlation_id("c-apply");
  apply.mutable_location_message()->mutable_kubernetes_apply()->set_resources_bytes(
      R"({"apiVersion":"sentrel.kvo.io/v1","kind":"MNEXPipelineConfig",
          "metadata":{"name":"pl-1","namespace":"estate"},
          "spec":{"projectId":"p1","resourceId":"r1","databaseName":"docs",
                  "pipelineName":"manuals","unknownSpec":1,
                  "source":{"table":{"sourceSchema":"public","sourceTableName":"t","x":2}},
                  "steps":[{"parseHtml":{"method":"M","htmlParseMethod":"H"}}],
                  "batchSize":10}})");
  ASSERT_TRUE(stream->Send(apply));
  std::optional<sentrel_stream::v1::AckMessage> done;
  while (!done) {
    auto m = stream->Receive(t);
    ASSERT_TRUE(m);
    const auto& l = m->location_message();
    if (l.correlation_id() == "c-apply" &&
        (l.ack().status() == sentrel_stream::v1::STATUS_COMPLETE ||
         l.ack().status() == sentrel_stream::v1::STATUS_ERROR)) {
      done = l.ack();
    }
  }
  EXPECT_EQ(done->status(), sentrel_stream::v1::STATUS_COMPLETE) << done->details();
  std::optional<json> stored = kube.Get("sentrel.kvo.io", "mnexpipelineconfigs", "estate", "pl-1");
  ASSERT_TRUE(stored);
  const json& spec = (*stored)["spec"];
  EXPECT_FALSE(spec.contains("unknownSpec")) << spec.dump();
  EXPECT_EQ(spec["source"]["table"],
            json::parse(R"({"sourceSchema":"public","sourceTableName":"t"})"));
  EXPECT_EQ(spec["steps"], json::parse(R"([{"parseHtml":{"htmlParseMethod":"H"}}])"));
  EXPECT_EQ(spec["batchSize"], 10);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  for (const auto& l : p.StderrLines()) EXPECT_EQ(l.find("kube-token"), std::string::npos) << l;
}

// A CA file that is a FIFO without a writer held start-up in the open, where
// no stop signal reached it. Start-up ends with the reason instead.
TEST_F(ServerAgentTest, CAFileThatIsAFifoEndsStartUp) {
  std::string fifo = dir_ + "/ca.crt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  config_.agent.plaintext = false;
  config_.agent.root_ca_path = fifo;
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  std::optional<int> status = p.Wait(10s);
  if (!status) {
    p.Signal(SIGTERM);
    status = p.Wait(10s);
    FAIL() << "still starting; after SIGTERM: "
           << (status ? std::to_string(*status) : "still running");
  }
  EXPECT_EQ(*status, 1);
  auto lines = p.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("read " + fifo + ": is a FIFO, not a regular file"),
            std::string::npos)
      << lines.back();
}

TEST_F(ServerAgentTest, StopSignalEndsTheWaitForMe) {
  server_.me().Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet"));
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  Context bg;
  ASSERT_TRUE(server_.me().WaitForCalls(WithTimeout(bg, 10s), 1));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace sentrel::agent

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerAgentTest, ValidateReportsAGoodConfiguration) {
  std::string path = dir_ + "/good.yaml";
  std::ofstream(path) << "agent:\n  sentrel_server: \"" << server_.address()
                      << "\"\n  plaintext: true\n  project_id: p1\n";
  testing::AgentProcess p_run(Opts({"validate", "-c", path}));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(30s), 0);
  auto out = p.StdoutLines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "configuration: ok: " + path);
  EXPECT_NE(std::find(out.begin(), out.end(), "server: ok: " + server_.address() + " answers"),
            out.end());
  EXPECT_EQ(out.back(), "all checks passed");
}

TEST_F(AgentProcessTest, ValidateReportsEveryBrokenPartWithoutSecrets) {
  BoundPort closed;  // a port nobody listens on
  std::string dsn = "postgres://sentrel:hunter2@127.0.0.1:" + std::to_string(closed.port()) + "/db";
  std::string path = dir_ + "/broken.yaml";
  std::ofstream(path) << "agent:\n  sentrel_server: \"127.0.0.1:" << closed.port()
                      << "\"\n  plaintext: true\n"
                      << "provider:\n  onprem:\n    databases:\n"
                      << "      - resource_id: db1\n        dsn: \"" << dsn << "\"\n"
                      << "        pg_bin_path: relative/bin\n"
                      << "dispatcher:\n  enabled: true\n";
  testing::AgentProcess p_run(Opts({"validate", "-c", path}));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(60s), 1);
  std::string all;
  for (const auto& l : p.StdoutLines()) all += l + "\n";
  for (const char* want : {"dispatcher.location_id: FAILED", "pg_bin_path settings: FAILED",
                           "database db1 (", "server: FAILED", "some checks failed"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  for (const auto& l : p.StderrLines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;

  testing::AgentProcess missing_run(Opts({"validate", "-c", dir_ + "/none.yaml"}));
  Process& missing = missing_run.process();
  EXPECT_EQ(missing.Wait(10s), 1);
  ASSERT_FALSE(missing.StdoutLines().empty());
  EXPECT_EQ(missing.StdoutLines().front().rfind("configuration: FAILED: open ", 0), 0u);
}

// A primary behind a host that never answers, as a high-availability DSN
// names them: validate reaches the second host once the first has had its
// connect_timeout, as psql does.
TEST_F(AgentProcessTest, ValidateReachesTheDatabaseBehindASilentFirstHost) {
  std::string shared;
  SENTREL_REQUIRE_TEST_PG(shared);
  const db::ConnConfig pg = db::ParseConfig(shared);
  ASSERT_EQ(pg.hosts.size(), 1u);
  testing::SilentListener silent;
  const std::string dsn = fmt::format(
      "host=127.0.0.1,127.0.0.1 port={},{} dbname={} user={} password={} sslmode=disable "
      "connect_timeout=2",
      silent.port(), pg.hosts[0].port, pg.database, pg.user, pg.password);
  const std::string path = dir_ + "/failover.yaml";
  std::ofstream(path) << "provider:\n  onprem:\n    databases:\n"
                      << "      - resource_id: db1\n        dsn: \"" << dsn << "\"\n";
  testing::AgentProcess p_run(Opts({"validate", "-c", path}));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(60s), 0);
  std::string all;
  for (const auto& l : p.StdoutLines()) all += l + "\n";
  EXPECT_NE(all.find("database db1 (" + db::MaskDSN(dsn) + "): ok"), std::string::npos) << all;
  EXPECT_EQ(all.find(pg.password), std::string::npos) << all;
}

}  // namespace
}  // namespace sentrel::agent

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerAgentTest, PlatformDatabasePools) {
  // A missing DSN is a configuration error, not something to wait out.
  config_.agent.providers = {"aws"};
  {
    testing::AgentProcess p_run(Opts({"agent"}));
    Process& p = p_run.process();
    EXPECT_EQ(p.Wait(10s), 1);
    auto lines = p.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: failed to open the service database pool: DSN is empty");
  }
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  config_.general.db.dsn = dsn;
  // A constant project without regions: the provider starts and asks AWS
  // nothing.
  config_.provider.aws.mode = "constant";
  config_.provider.aws.constant.project_id = "p1";
  {
    testing::AgentProcess p_run(Opts({"agent"}));
    Process& p = p_run.process();
    ASSERT_TRUE(p_run.WaitReady(20s));
    // The pool is connected: libpq was loaded for it.
    auto libraries = MappedLibraries(p.pid());
    EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                            [](const std::string& name) { return name.starts_with("libpq.so"); }));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
  }
  // The application-database provider works on Kubernetes objects: outside
  // a cluster the agent does not start with it.
  config_.agent.providers = {"appdb", "aws"};
  config_.provider.appdb.dsn = dsn;
  testing::AgentProcess::Options options = Opts({"agent"});
  options.unset_env = {"KUBECONFIG", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
  testing::AgentProcess p_run(std::move(options));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(10s), 1);
  auto lines = p.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.back().starts_with("Error: the appdb provider needs access to the Kubernetes API"))
      << lines.back();
}

}  // namespace
}  // namespace sentrel::agent

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

// Start-up gives up on a first fetch that hangs past its limit (the getter's
// tests cover that, without waiting out the agent's five seconds); a stop
// signal meanwhile ends the wait and the agent cleanly.
TEST_F(ServerAgentTest, StopSignalEndsTheWaitForTheFirstFeatureFlagFetch) {
  // The flags answer only once the test is done with them.
  auto release = std::make_shared<CancelableContext>(WithCancel(Context::Background()));
  server_.feature_flags().Handle([release](const auto&, auto*) {
    release->Wait();
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "too late");
  });
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  Context bg;
  EXPECT_TRUE(server_.feature_flags().WaitForCalls(WithTimeout(bg, 10s), 1));
  p.Signal(SIGTERM);
  auto status = p.Wait(10s);
  release->Cancel();
  EXPECT_EQ(status, 0);  // not 1 with "could not fetch feature flags"
}

}  // namespace
}  // namespace sentrel::agent

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerAgentTest, SetupWritesAndChecksTheServer) {
  std::string path = dir_ + "/with_server.yaml";
  testing::AgentProcess ok_run(
      Opts({"setup", "-o", path, "--server", server_.address(), "--plaintext"}));
  Process& ok = ok_run.process();
  EXPECT_EQ(ok.Wait(20s), 0);
  EXPECT_EQ(server_.me().Calls().size(), 1u);
  config::LoadOptions opts;
  opts.explicit_path = path;
  opts.env = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(config::LoadAgentConfiguration(opts).agent.sentrel_server, server_.address());

  BoundPort closed;
  testing::AgentProcess bad_run(
      Opts({"setup", "-o", dir_ + "/bad.yaml", "--server",
            "127.0.0.1:" + std::to_string(closed.port()), "--plaintext"}));
  Process& bad = bad_run.process();
  EXPECT_EQ(bad.Wait(20s), 1);
  auto err = bad.StderrLines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back().rfind("server check failed: cannot connect to 127.0.0.1:", 0), 0u)
      << err.back();
}

// The pod-injection webhook of the real executable: its own Kubernetes
// access through a kubeconfig (the agent runs outside a pod here), the agent
// image read from its Deployment, admission over HTTPS and the refresh of a
// pod that an older agent injected.
TEST_F(ServerAgentTest, WebhookInjectsPodsAndRefreshesOlderAgents) {
  using nlohmann::json;
  testing::FakeKubeServer kube({.tls = true});
  kube.AddKind({"postgresql.pg.kvo.io", "v1", "Cluster", "clusters"});
  for (const char* ns : {"kvo-sentrel-agent-k8s", "data"}) {
    kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  }
  kube.Create(json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "kvo-sentrel-agent-k8s", "namespace": "kvo-sentrel-agent-k8s"},
    "spec": {"selector": {"matchLabels": {"app": "agent"}}, "template": {
      "metadata": {"labels": {"app": "agent"}},
      "spec": {"containers": [{"name": "sidecar", "image": "other:1"},
                              {"name": "agent", "image": "agent:2"}]}}}})"));
  kube.Create(json::parse(R"({"apiVersion": "postgresql.pg.kvo.io/v1", "kind": "Cluster",
    "metadata": {"name": "shop", "namespace": "data"}, "spec": {"instances": 1}})"));
  auto pod = [](const std::string& name, bool injected) {
    json p = json::parse(R"({"apiVersion": "v1", "kind": "Pod",
      "metadata": {"namespace": "data", "labels": {"role": "db"}, "ownerReferences": [
        {"apiVersion": "postgresql.pg.kvo.io/v1", "kind": "Cluster", "name": "shop",
         "uid": "u-shop", "controller": true}]},
      "spec": {"containers": [{"name": "postgres", "image": "pg:16"}],
               "volumes": [{"name": "scratch-data", "emptyDir": {}}]}})");
    p["metadata"]["name"] = name;
    if (injected)
      p["spec"]["containers"].push_back({{"name", "sentrel-agent-a1"}, {"image", "agent:1"}});
    return p;
  };
  kube.Create(pod("old-1", true));

  testing::TempDir files("webhook-e2e");
  testing::TestCA ca;
  testing::TestCert cert = ca.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
  std::filesystem::create_directories(files.path() / "certs");
  files.Write("certs/tls.crt", cert.cert_pem);
  files.Write("certs/tls.key", cert.key_pem);
  std::string ca_file = files.Write("ca.crt", ca.ca().cert_pem).string();
  std::string kubeconfig = files.Write("kubeconfig", kube.Kubeconfig()).string();
  const int port = config_.webhook.port;
  auto& webhook = config_.webhook;
  webhook.enabled = true;
  webhook.update_agents = true;
  webhook.certificate_dir_path = (files.path() / "certs").string();
  webhook.cluster_selector = "role=db";
  webhook.resource_id_configuration.mode = "uid";
  webhook.project_id_configuration.mode = "inherit";
  config_.container.sentrel_server = "server.example:443";
  testing::AgentProcess p_run(Opts({"agent"}, {{"KUBECONFIG", kubeconfig}}));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(20s));

  platform::http::Client client(platform::http::Client::Options{.ca_file = ca_file});
  json review = {{"apiVersion", "admission.k8s.io/v1"},
                 {"kind", "AdmissionReview"},
                 {"request",
                  {{"uid", "r-1"},
                   {"kind", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                   {"resource", {{"group", ""}, {"version", "v1"}, {"resource", "pods"}}},
                   {"namespace", "data"},
                   {"operation", "CREATE"},
                   {"userInfo", {{"username", "op"}}},
                   {"object", pod("new-1", false)}}}};
  auto answer = client.Do(Context::Background(), {"POST",
                                                  "https://localhost:" + std::to_string(port) +
                                                      "/inject-sentrel-agent?timeout=10s",
                                                  {{"Content-Type", "application/json"}},
                                                  review.dump()});
  ASSERT_EQ(answer.status, 200) << answer.body;
  json response = json::parse(answer.body)["response"];
  ASSERT_EQ(response["allowed"], true) << response.dump();
  json patch = json::parse(*DecodeBase64(response["patch"].get<std::string>()));
  bool container_added = false;
  for (const json& op : patch) {
    EXPECT_EQ(op["op"], "add") << op.dump();
    if (op["path"] == "/spec/containers/-") {
      container_added = true;
      EXPECT_EQ(op["value"]["name"], "sentrel-agent-r-1");
      EXPECT_EQ(op["value"]["image"], "agent:2");
    }
  }
  EXPECT_TRUE(container_added) << patch.dump();

  ASSERT_TRUE(p.WaitForStderr(
      [](auto& l) { return testing::IsLogEntry(l, "successfully updated agents"); }, 20s));
  json refreshed = *kube.Get("", "pods", "data", "old-1");
  EXPECT_EQ(refreshed["spec"]["containers"][1]["image"], "agent:2");
  json doc = json::parse(
      refreshed["metadata"]["annotations"]["pg.kvo.io/sentrel-config"].get<std::string>());
  EXPECT_EQ(doc["agent"]["project_id"], "p1");
  EXPECT_EQ(doc["provider"]["sidecar"]["container"]["resource_id"], "shop-u-shop");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  for (const auto& l : p.StderrLines()) {
    EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("kube-token"), std::string::npos) << l;
  }
}

// The webhook reaches the cluster through the agent's own Kubernetes access,
// by the same rule: outside a pod only an explicit $KUBECONFIG names the
// cluster. A kubeconfig at its default place under $HOME is used by neither,
// and a webhook without Kubernetes access ends start-up.
TEST_F(ServerAgentTest, WebhookTakesTheAgentsKubernetesAccess) {
  testing::FakeKubeServer kube({.tls = true});
  kube.Create({{"apiVersion", "v1"},
               {"kind", "Namespace"},
               {"metadata", {{"name", "kvo-sentrel-agent-k8s"}}}});
  kube.Create(nlohmann::json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "kvo-sentrel-agent-k8s", "namespace": "kvo-sentrel-agent-k8s"},
    "spec": {"selector": {"matchLabels": {"app": "agent"}}, "template": {
      "metadata": {"labels": {"app": "agent"}},
      "spec": {"containers": [{"name": "agent", "image": "agent:2"}]}}}})"));
  std::filesystem::create_directories(dir_ + "/.kube");
  std::ofstream(dir_ + "/.kube/config") << kube.Kubeconfig();
  testing::TempDir files("webhook-access-e2e");
  testing::TestCA ca;
  testing::TestCert cert = ca.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
  std::filesystem::create_directories(files.path() / "certs");
  files.Write("certs/tls.crt", cert.cert_pem);
  files.Write("certs/tls.key", cert.key_pem);
  config_.webhook.enabled = true;
  config_.webhook.certificate_dir_path = (files.path() / "certs").string();
  testing::AgentProcess::Options options = Opts({"agent"});
  options.unset_env = {"KUBECONFIG", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
  testing::AgentProcess p_run(std::move(options));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(20s), 1);
  // Refused before anything is contacted: the kubeconfig in $HOME is not
  // the agent's.
  auto lines = p.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(
      "Error: the webhook needs Kubernetes access, and the agent has none: unable to load "
      "in-cluster configuration"))
      << lines.back();
  EXPECT_TRUE(kube.Requests().empty());
}

// The agent's own Deployment (held by another finalizer, so that it can be
// seen being deleted) and service account in `kube`, with a managed Service
// to stream; the environment of a dispatcher that streams them.
std::map<std::string, std::string> Streaming(config::AgentConfiguration& config,
                                             testing::FakeKubeServer& kube,
                                             testing::TempDir& files) {
  using nlohmann::json;
  kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "agent"}}}});
  kube.Create(json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "agent", "namespace": "agent", "finalizers": ["example.test/hold"]},
    "spec": {"selector": {"matchLabels": {"app": "agent"}}, "template": {
      "metadata": {"labels": {"app": "agent"}},
      "spec": {"serviceAccountName": "agent-sa", "terminationGracePeriodSeconds": 100,
               "containers": [{"name": "agent", "image": "agent:2"}]}}}})"));
  kube.Create(json::parse(R"({"apiVersion": "v1", "kind": "ServiceAccount",
    "metadata": {"name": "agent-sa", "namespace": "agent"}})"));
  kube.Create(json::parse(R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "db-rw", "namespace": "default",
                 "labels": {"managed.cloud.kvo.io/managed-resource": "managed"}},
    "spec": {"ports": [{"port": 5432}]}})"));
  std::string kubeconfig = files.Write("kubeconfig", kube.Kubeconfig()).string();
  config.dispatcher.enabled = true;
  config.dispatcher.location_id = "loc-e2e";
  config.dispatcher.kubernetes.informers.enabled = true;
  return {{"KUBECONFIG", kubeconfig},
          {"SENTREL_AGENT_DEPLOYMENT_NAME", "agent"},
          {"POD_NAMESPACE", "agent"}};
}

TEST_F(ServerAgentTest, StreamFinalizersAreStrippedWhenTheAgentsDeploymentGoes) {
  using nlohmann::json;
  testing::FakeKubeServer kube({.tls = true});
  testing::TempDir files("sweep-e2e");
  const int metrics_port = config_.general.metrics.port;
  testing::AgentProcess p_run(Opts({"agent"}, Streaming(config_, kube, files)));
  Process& p = p_run.process();
  Context bg;
  auto t = WithTimeout(bg, 20s);
  auto stream = server_.AcceptDispatch(t);
  ASSERT_TRUE(stream);

  // The managed Service gets the stream finalizer and reaches the server.
  const std::string stream_finalizer = "sentrel.kvo.io/stream-finalizer";
  bool sent = false;
  while (!sent) {
    auto m = stream->Receive(t);
    ASSERT_TRUE(m) << "no Service update";
    for (const auto& doc : m->location_message().kubernetes_resources().resources()) {
      json o = json::parse(doc);
      if (o["kind"] != "Service") continue;
      auto f = o["metadata"].value("finalizers", std::vector<std::string>{});
      sent = std::find(f.begin(), f.end(), stream_finalizer) != f.end();
    }
  }
  EXPECT_EQ(kube.Get("", "serviceaccounts", "agent", "agent-sa")->at("metadata")["finalizers"],
            nlohmann::ordered_json::array({"sentrel.kvo.io/agent-shutdown-sweep"}));
  platform::http::Client http(platform::http::Client::Options{});
  auto scrape = http.Do(Context::Background(),
                        {"GET", "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"});
  EXPECT_NE(scrape.body.find("kvo_sentrel_stream_finalizers_stripped_total 0"), std::string::npos)
      << scrape.body;

  // The Deployment is being deleted: the shut-down strips the finalizer.
  platform::http::Client kube_http(platform::http::Client::Options{
      .ca_file = files.Write("kube-ca.crt", kube.ca().ca().cert_pem).string()});
  auto deleted = kube_http.Do(Context::Background(),
                              {"DELETE",
                               kube.url() + "/apis/apps/v1/namespaces/agent/deployments/agent",
                               {{"Authorization", "Bearer kube-token"}}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_EQ(kube.Get("", "services", "default", "db-rw")
                ->at("metadata")
                .value("finalizers", std::vector<std::string>{}),
            std::vector<std::string>{});
  EXPECT_EQ(kube.Get("", "serviceaccounts", "agent", "agent-sa")
                ->at("metadata")
                .value("finalizers", std::vector<std::string>{}),
            std::vector<std::string>{});
  bool summarised = false;
  for (const auto& l : p.StderrLines()) {
    if (!testing::IsLogEntry(l, "stream-finalizer shutdown sweep complete")) continue;
    json e = json::parse(l);
    summarised = true;
    EXPECT_EQ(e["finalizers_stripped"], 1) << l;
    EXPECT_EQ(e["budget"], "1m0s") << l;
  }
  EXPECT_TRUE(summarised);
  for (const auto& l : p.StderrLines()) EXPECT_EQ(l.find("kube-token"), std::string::npos) << l;
}

// A stop that arrives while the dispatcher starts (its look at its own
// Deployment hangs) reaches the resource streams' set-up as it begins: the
// set-up ends, and the agent goes on to its shut-down, sweep included, and
// exits as on any stop.
TEST_F(ServerAgentTest, AStopWhileTheResourceStreamsAreSetUpStillSweeps) {
  testing::FakeKubeServer kube({.tls = true});
  testing::TempDir files("sweep-e2e");
  auto env = Streaming(config_, kube, files);
  kube.InjectFault({.method = "GET",
                    .path_regex = "/apis/apps/v1/namespaces/agent/deployments/agent",
                    .hold = true});
  testing::AgentProcess p_run(Opts({"agent"}, env));
  Process& p = p_run.process();
  ASSERT_TRUE(kube.WaitForRequest("GET", "/apis/apps/v1/namespaces/agent/deployments/agent", 20s));
  // The Deployment going is what makes the shut-down sweep.
  platform::http::Client kube_http(platform::http::Client::Options{
      .ca_file = files.Write("kube-ca.crt", kube.ca().ca().cert_pem).string()});
  auto deleted = kube_http.Do(Context::Background(),
                              {"DELETE",
                               kube.url() + "/apis/apps/v1/namespaces/agent/deployments/agent",
                               {{"Authorization", "Bearer kube-token"}}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
  bool swept = false, stopped = false;
  for (const auto& l : p.StderrLines()) {
    swept = swept || testing::IsLogEntry(l, "stream-finalizer shutdown sweep complete");
    stopped = stopped || testing::IsLogEntry(l, "agent stopped");
  }
  EXPECT_TRUE(swept);
  EXPECT_TRUE(stopped);
}

TEST_F(ServerAgentTest, AManagedByLabelThatIsNoLabelKeyEndsStartUp) {
  config_.dispatcher.enabled = true;
  config_.dispatcher.location_id = "loc-e2e";
  config_.dispatcher.capabilities.provisioning.managed_by_label = "Not A/Label";
  testing::AgentProcess p_run(Opts({"agent"}));
  Process& p = p_run.process();
  EXPECT_EQ(p.Wait(20s), 1);
  bool named = false;
  for (const auto& l : p.StderrLines()) named |= l.find("Not A/Label") != std::string::npos;
  EXPECT_TRUE(named);
}

// The application and route controllers on the agent's own manager: a
// kapp application installed, deployed and reporting its route.
TEST_F(ServerAgentTest, ControllersInstallApplicationsAndReportTheirRoutes) {
  using nlohmann::json;
  const std::string group(config::kAgentDomain);
  testing::FakeKubeServer kube({.tls = true});
  kube.AddKind({group, "v1", "SentrelApp", "sentrelapps", true, true});
  kube.AddKind({group, "v1", "SentrelAppRoute", "sentrelapproutes", true, true});
  kube.AddKind(
      {"packaging.carvel.dev", "v1alpha1", "PackageInstall", "packageinstalls", true, true});
  kube.AddKind({"data.packaging.carvel.dev", "v1alpha1", "Package", "packages", true});
  for (const char* ns : {"kvo-sentrel-agent-k8s", "apps"}) {
    kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  }
  kube.Create(json::parse(R"({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole",
    "metadata": {"name": "sentrel-app-installer-template"},
    "rules": [{"apiGroups": [""], "resources": ["configmaps"], "verbs": ["*"]}]})"));
  kube.Create(json::parse(R"({"apiVersion": "data.packaging.carvel.dev/v1alpha1", "kind": "Package",
    "metadata": {"name": "shop.pkg.1.0.0", "namespace": "apps"},
    "spec": {"refName": "shop.pkg", "version": "1.0.0", "valuesSchema": {"openAPIv3": {
      "openapi": "3.0.0", "paths": {}, "info": {"title": "v", "version": "1",
      "x-sentrel-exposed-services": [{"service_name": "web", "port": 8080,
        "display_name": "Web", "connect_role": "viewer", "protocol": "https"}]}}}}})"));
  kube.Create(
      {{"apiVersion", group + "/v1"},
       {"kind", "SentrelApp"},
       {"metadata", {{"name", "shop"}, {"namespace", "apps"}}},
       {"spec",
        {{"appId", "a-e2e"},
         {"projectId", "p1"},
         {"routeImplementationOverride", "ClusterIP"},
         {"backend", {{"type", "kapp"}, {"kapp", {{"packageRef", {{"refName", "shop.pkg"}}}}}}}}}});

  testing::TempDir files("controllers-e2e");
  std::string ca_file = files.Write("ca.crt", kube.ca().ca().cert_pem).string();
  std::string kubeconfig = files.Write("kubeconfig", kube.Kubeconfig()).string();
  config_.operator_.enabled = true;
  // The external-service kind is not served here.
  config_.operator_.external_service_controller.disabled = true;
  auto& provisioning = config_.dispatcher.capabilities.provisioning;
  provisioning.images.discovery.registry.registry_prefix = "reg.example/sentrel";
  provisioning.networking.node_port.enabled = true;
  testing::AgentProcess p_run(Opts({"agent"}, {{"KUBECONFIG", kubeconfig}}));
  Process& p = p_run.process();
  ASSERT_TRUE(p_run.WaitReady(20s)) << [&] {
    std::string all;
    for (const auto& l : p.StderrLines()) all += l + "\n";
    return all;
  }();
  auto wait_for = [&](const std::string& g, const std::string& resource, const std::string& ns,
                      const std::string& name, const std::function<bool(const json&)>& pred) {
    std::optional<json> got;
    for (int i = 0; i < 2000; ++i) {
      got = kube.Get(g, resource, ns, name);
      if (got && pred(*got)) return *got;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << resource << " " << name << ": " << (got ? got->dump() : "absent");
    return got.value_or(json());
  };
  json pkgi = wait_for("packaging.carvel.dev", "packageinstalls", "a-e2e", "shop-pkginstall",
                       [](const json&) { return true; });
  EXPECT_EQ(pkgi["spec"]["values"][0]["secretRef"]["name"], "sentrel-platform-values");
  kube.Create({{"apiVersion", "v1"},
               {"kind", "Service"},
               {"metadata", {{"name", "web"}, {"namespace", "a-e2e"}}},
               {"spec", {{"ports", {{{"port", 8080}}}}}}});

  // kapp-controller reports the package deployed.
  platform::http::Client client(platform::http::Client::Options{.ca_file = ca_file});
  auto answer = client.Do(
      Context::Background(),
      {"PATCH",
       kube.url() + "/apis/packaging.carvel.dev/v1alpha1/namespaces/a-e2e/packageinstalls/"
                    "shop-pkginstall/status",
       {{"Content-Type", "application/merge-patch+json"}},
       json({{"status",
              {{"conditions", {{{"type", "ReconcileSucceeded"}, {"status", "True"}}}},
               {"friendlyDescription", "Reconcile succeeded"},
               {"version", "1.0.0"}}}})
           .dump()});
  ASSERT_EQ(answer.status, 200) << answer.body;

  json app = wait_for(group, "sentrelapps", "apps", "shop", [](const json& a) {
    json routes = a["status"].value("routes", json::array());
    return routes.size() == 1 && routes[0].value("state", "") == "Ready";
  });
  EXPECT_EQ(app["status"]["state"], "Ready");
  EXPECT_EQ(app["status"]["version"], "1.0.0");
  EXPECT_EQ(app["status"]["routes"][0]["serviceName"], "web");
  EXPECT_EQ(app["status"]["routes"][0]["displayName"], "Web");
  EXPECT_EQ(app["status"]["routes"][0]["connectionInfo"]["url"],
            "https://web.a-e2e.svc.cluster.local:8080");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  for (const auto& l : p.StderrLines()) EXPECT_EQ(l.find("kube-token"), std::string::npos) << l;
}

}  // namespace
}  // namespace sentrel::agent

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

// The appliance and service-database providers through the real executable:
// cluster wrappers on the fake API server, clusters and storage locations
// on tables of a database of the test's own, records through the batch
// exporter to the fake platform server, each under its project's scope.
TEST_F(ServerAgentTest, ApplianceAndServiceDatabaseProvidersReportThroughTheBatchExporter) {
  using nlohmann::json;
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  const std::string name = "appdb_e2e_" + std::to_string(getpid());
  auto admin = db::Connect(WithTimeout(Context::Background(), 20s), dsn, "sentrel-test");
  admin->Exec(WithTimeout(Context::Background(), 20s),
              "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  admin->Exec(WithTimeout(Context::Background(), 20s), "CREATE DATABASE " + name);
  // The test server's URL with the test's own database as its path.
  const size_t path = dsn.find('/', dsn.find('@'));
  const std::string app_dsn = dsn.substr(0, path) + "/" + name +
                              (dsn.find('?') == std::string::npos ? "" : dsn.substr(dsn.find('?')));
  {
    auto pool = db::Connect(WithTimeout(Context::Background(), 20s), app_dsn, "sentrel-test");
    pool->Exec(WithTimeout(Context::Background(), 20s), db::servicedb::kTestTables);
    pool->Exec(WithTimeout(Context::Background(), 20s), R"sql(
      INSERT INTO kvo_api_provisioning.cluster (pg_cluster_id, pg_cluster_name, project_id, db_port)
        VALUES ('vc-1', 'managed', 'proj-cloud', 'x');
      INSERT INTO kvo_api_provisioning.pg_clusters_current_states VALUES
        ('vc-1', 1, now() - interval '1 day');
      INSERT INTO sentrel.managed_storage_locations (id, project_id, cloud_provider_id, region_id,
        prefix, storage_location_id, bucket_name)
        VALUES ('msl-1', 'proj-cloud', 'aws', 'eu-1', 'pre', 'sl', 'bucket'))sql");
  }

  testing::FakeKubeServer kube({.tls = true});
  const std::string group(config::kAgentDomain);
  for (const auto& [kind, plural] :
       std::vector<std::pair<std::string, std::string>>{{"ClusterWrapper", "clusterwrappers"},
                                                        {"ClusterResource", "clusterresources"},
                                                        {"RemotePG", "remotepgs"}}) {
    kube.AddKind({group, "v1", kind, plural});
  }
  kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "appliance"}}}});
  kube.Create({{"apiVersion", group + "/v1"},
               {"kind", "ClusterWrapper"},
               {"metadata", {{"name", "wrapper-1"}, {"namespace", "appliance"}}},
               {"spec",
                {{"clusterId", "c-1"},
                 {"projectId", "proj-appliance"},
                 {"pgResources",
                  {{"res-1", {{"id", "res-1"}, {"architecture", "psr"}, {"locationId", "l"}}}}}}},
               {"status", {{"state", "ready"}, {"postDeployCompleted", true}}}});
  kube.Create({{"apiVersion", group + "/v1"},
               {"kind", "ClusterResource"},
               {"metadata", {{"name", "res-1"}, {"namespace", "default"}}},
               {"spec", {{"tqsClusterSpec", {{"imageName", "pg:16.4"}, {"instances", 1}}}}}});
  kube.Create(
      {{"apiVersion", group + "/v1"},
       {"kind", "RemotePG"},
       {"metadata",
        {{"name", "res-1"},
         {"namespace", "default"},
         {"labels", {{group + "/clusterwrapper-name", "wrapper-1"}}}}},
       {"spec", {{"locationId", "l"}}},
       {"status",
        {{"tqs", {{"phase", "Cluster in healthy state"}, {"instanceNames", {"res-1-1"}}}}}}});
  testing::TempDir files("appliance-e2e");
  std::string kubeconfig = files.Write("kubeconfig", kube.Kubeconfig()).string();

  sentrel_ingest::v1::FeatureFlagsResponse flags;
  (*flags.mutable_flags())["sentrel-appdb-enabled-projects"] = R"(["all"])";
  server_.feature_flags().Respond(flags);
  server_.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
    for (const auto& ing : call.request.ingestions())
      *out->add_successful_ingestions()->mutable_ingestion() = ing;
    return grpc::Status::OK;
  });
  std::map<std::string, std::string> env;
  env["KUBECONFIG"] = kubeconfig;
  config_.agent.providers = {"appliance", "appdb"};
  config_.agent.batch.size = 1;
  config_.provider.appliance.namespace_ = "appliance";
  config_.provider.appliance.poll_interval = 1s;
  config_.provider.appdb.poll_interval = 1s;
  config_.provider.appdb.dsn = app_dsn;
  config_.general.db.dsn = app_dsn;
  testing::AgentProcess p_run(Opts({"agent"}, env));
  Process& p = p_run.process();

  // type → project scope of the calls that carried it.
  std::map<std::string, std::string> seen;
  auto collect = [&] {
    for (const auto& call : server_.send().Calls()) {
      auto scope = testing::HeaderValue(call.headers, "x-auth-scope");
      for (const auto& ing : call.request.ingestions())
        seen[ing.type() + " " + ing.id()] = scope.value_or("");
    }
    return seen.size() >= 3;
  };
  for (int i = 0; i < 300 && !collect(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen["appliance/cluster wrapper-1"], "proj-appliance");
  EXPECT_EQ(seen["vastowl/cluster vc-1"], "proj-cloud");
  EXPECT_EQ(seen["vastowl/managedstoragelocation msl-1"], "proj-cloud");
  bool port_zero = false, node = false;
  for (const auto& call : server_.send().Calls()) {
    for (const auto& ing : call.request.ingestions()) {
      if (ing.type() == "vastowl/cluster")
        port_zero = ing.metadata().vastowl_cluster_metadata().db_port() == 0;
      if (ing.type() == "appliance/cluster") {
        const auto& m = ing.metadata().appliance_cluster_metadata();
        node = m.appliance_cluster_metadata_size() == 1 &&
               m.appliance_cluster_metadata(0).node_id() == "res-1-1" &&
               m.appliance_cluster_metadata(0).pg_version() == "16.4";
      }
    }
  }
  EXPECT_TRUE(port_zero);
  EXPECT_TRUE(node);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  for (const auto& l : p.StderrLines()) EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
  admin->Exec(WithTimeout(Context::Background(), 20s),
              "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

}  // namespace
}  // namespace sentrel::agent
