// Every configuration that README.md shows must be one the agent takes: each
// ```yaml block is loaded by the real loader (its value checks included),
// must name no key the agent does not know, and must pass the checks of
// `validate` that reach no database or server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/startup_checks.h"
#include "config/agent_configuration_io.h"
#include "db/dsn.h"
#include "testing/temp_dir.h"

namespace sentrel::agent {
namespace {

struct YamlBlock {
  std::string heading;  // the nearest heading above the block
  int line = 0;         // of the opening fence
  std::string text;
};

// The ```yaml blocks of a Markdown text, with the heading each sits under.
std::vector<YamlBlock> YamlBlocks(const std::string& markdown) {
  std::vector<YamlBlock> out;
  std::istringstream in(markdown);
  std::string line, heading;
  bool in_fence = false, in_yaml = false;
  for (int n = 1; std::getline(in, line); ++n) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("```")) {
      if (!in_fence) {
        in_fence = true;
        in_yaml = line == "```yaml";
        if (in_yaml) out.push_back({heading, n, ""});
      } else if (line == "```") {
        in_fence = in_yaml = false;
      }
      continue;
    }
    if (in_yaml) {
      out.back().text += line + "\n";
    } else if (!in_fence && line.starts_with("#")) {
      heading = line.substr(line.find_first_not_of('#'));
      heading.erase(0, heading.find_first_not_of(' '));
    }
  }
  EXPECT_FALSE(in_fence) << "a code block is not closed";
  return out;
}

// What is wrong with one configuration file's text: empty when the agent
// loads it without an unknown key and the offline checks of `validate` pass.
// References to the environment expand to nothing: a block must not depend
// on what the test's environment holds. A block is checked where it is
// meant to run: a Kubernetes API is at hand.
std::vector<std::string> Problems(const std::string& yaml) {
  testing::TempDir dir("sentrel-readme");
  config::LoadOptions options;
  options.explicit_path = dir.Write("sentrel_agent.yaml", yaml).string();
  options.env = [](const std::string&) { return std::nullopt; };
  std::vector<std::string> problems;
  options.on_unknown_key = [&](const std::string& key) {
    problems.push_back("unknown configuration key " + key);
  };
  config::AgentConfiguration cfg;
  try {
    cfg = config::LoadAgentConfiguration(options);
  } catch (const std::exception& e) {
    problems.push_back(e.what());
    return problems;
  }
  auto in_a_pod = [] { return std::string(); };
  for (const ConfigurationProblem& p :
       ConfigurationProblems(cfg, ClientToolsValidator(), in_a_pod)) {
    problems.push_back(fmt::format("{}: {}", p.what, p.detail));
  }
  for (const config::OnPremDB& db : cfg.provider.onprem.AllDatabases()) {
    try {
      db::SchemeFromDSN(db.config.dsn);
    } catch (const std::exception& e) {
      problems.push_back(fmt::format("database {}: {}", db.config.resource_id, e.what()));
    }
  }
  return problems;
}

TEST(ReadmeConfigurationsTest, EveryYamlBlockLoadsAndValidates) {
  std::ifstream file(SENTREL_README_PATH);
  ASSERT_TRUE(file) << "cannot read " << SENTREL_README_PATH;
  std::stringstream text;
  text << file.rdbuf();
  std::vector<YamlBlock> blocks = YamlBlocks(text.str());
  // One quick start per deployment at least: fewer means the blocks are no
  // longer found.
  EXPECT_GE(blocks.size(), 4u);
  for (const YamlBlock& block : blocks) {
    for (const std::string& problem : Problems(block.text)) {
      ADD_FAILURE() << "README.md, the configuration under \"" << block.heading << "\" (line "
                    << block.line << "): " << problem;
    }
  }
}

// The check above would notice each kind of fault in a block.
TEST(ReadmeConfigurationsTest, ProblemsFindsWhatTheAgentWouldRefuse) {
  EXPECT_TRUE(Problems("agent:\n  project_id: p1\n").empty());
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"general:\n  logging:\n    levle: debug\n",
       "unknown configuration key general.logging.levle"},
      {"agent:\n  project_id: [p1\n", "yaml: line"},
      {"general:\n  http:\n    listen_port: 70000\n", "general.http.listen_port: 70000"},
      {"general:\n  logging:\n    level: loud\n", "general.logging.level: unknown level"},
      {"dispatcher:\n  enabled: true\n", "dispatcher.location_id: required"},
      {"provider:\n  onprem:\n    databases:\n      - resource_id: d1\n"
       "        dsn: \"mysql://h/d\"\n",
       "database d1: unknown scheme"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems = Problems(c.yaml);
    ASSERT_EQ(problems.size(), 1u) << c.yaml;
    EXPECT_NE(problems[0].find(c.want), std::string::npos) << problems[0];
  }
}

TEST(ReadmeConfigurationsTest, BlocksAreFoundUnderTheirHeadings) {
  std::vector<YamlBlock> blocks = YamlBlocks(
      "# Title\n```sh\n# not a heading\n```\n## Standalone metrics\ntext\n```yaml\na: 1\n```\n"
      "```yaml\nb: 2\n```\n");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].heading, "Standalone metrics");
  EXPECT_EQ(blocks[0].line, 7);
  EXPECT_EQ(blocks[0].text, "a: 1\n");
  EXPECT_EQ(blocks[1].heading, "Standalone metrics");
  EXPECT_EQ(blocks[1].text, "b: 2\n");
}

}  // namespace
}  // namespace sentrel::agent
