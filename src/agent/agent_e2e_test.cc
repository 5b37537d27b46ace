// Tests of the real executable: commands, exit codes and log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "config/agent_configuration_io.h"
#include "testing/process.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;
using testing::Process;

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the executable in an empty directory with an empty HOME, so that no
  // configuration file of the machine is found.
  Process::Options Opts(std::vector<std::string> args,
                        std::map<std::string, std::string> env = {}) {
    Process::Options o;
    o.args = {SENTREL_AGENT_BINARY};
    o.args.insert(o.args.end(), args.begin(), args.end());
    env["HOME"] = dir_;
    o.env = env;
    o.cwd = dir_;
    return o;
  }

  static bool JsonMsg(const std::string& line, const std::string& msg) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    return j.is_object() && j.value("msg", "") == msg;
  }

  std::string dir_;
};

TEST_F(AgentProcessTest, StandaloneAgentLogsStartAndExitsCleanlyOnSigterm) {
  Process p(Opts({"agent"}));
  auto start = p.WaitForStderr([](auto& l) { return JsonMsg(l, "starting sentrel agent"); }, 10s);
  ASSERT_TRUE(start) << "no start line";
  auto j = nlohmann::json::parse(*start);
  EXPECT_EQ(j["level"], "info");
  EXPECT_TRUE(j["time"].is_number_integer());
  EXPECT_TRUE(std::regex_match(j["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  ASSERT_TRUE(p.WaitForStderr(
      [](auto& l) { return JsonMsg(l, "agent fully initialized, waiting for signal"); }, 10s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST_F(AgentProcessTest, SigintStopsTooAndDevModeLogsToStdout) {
  Process p(Opts({"agent"}, {{"SENTREL_GENERAL_DEV", "true"}}));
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
      {"wrong type in environment",
       {"agent"},
       {{"SENTREL_GENERAL_METRICS_PORT", "ninety"}},
       "Error: error loading configuration: json: general.metrics.port"},
      {"bad log level",
       {"agent"},
       {{"SENTREL_GENERAL_LOGGING_LEVEL", "loud"}},
       R"("msg":"could not parse log level")"},
  };
  for (const auto& c : cases) {
    Process p(Opts(c.args, c.env));
    EXPECT_EQ(p.Wait(10s), 1) << c.name;
    auto lines = p.StderrLines();
    bool found = false;
    for (const auto& l : lines) found = found || l.find(c.want) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": " << (lines.empty() ? "" : lines.back());
  }
}

TEST_F(AgentProcessTest, VersionPrintsThreeDottedNumbers) {
  Process p(Opts({"version"}));
  EXPECT_EQ(p.Wait(10s), 0);
  auto out = p.StdoutLines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(\d+\.\d+\.\d+)"))) << out[0];
}

TEST_F(AgentProcessTest, SetupWritesPrivateFileThatReloadsToDefaults) {
  std::string path = dir_ + "/sentrel_agent.yaml";
  {
    Process p(Opts({"setup", "-o", path}));
    ASSERT_EQ(p.Wait(10s), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  config::LoadOptions opts;
  opts.explicit_path = path;
  opts.env = [](const std::string&) { return std::nullopt; };
  EXPECT_TRUE(config::LoadAgentConfiguration(opts) == config::AgentConfiguration{});

  // An existing file is kept unless --force.
  Process again(Opts({"setup", "-o", path}));
  EXPECT_EQ(again.Wait(10s), 1);
  Process forced(Opts({"setup", "-o", path, "--force"}));
  EXPECT_EQ(forced.Wait(10s), 0);
}

}  // namespace
}  // namespace sentrel
