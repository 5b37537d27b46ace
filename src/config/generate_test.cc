#include "config/generate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/yaml.h"
#include "config/agent_configuration_io.h"
#include "config/loader.h"

namespace sentrel::config {
namespace {

struct Item {
  std::string name;
  std::vector<std::string> tags;
  static constexpr auto kFields =
      json::Fields{json::Field{"name", &Item::name, json::kAlways, "Item name."},
                 json::Field{"tags", &Item::tags, json::kAlways, "Tags."}};
};

struct Sample {
  std::string zeta = "last";
  int alpha = 1;
  std::vector<Item> items = {Item{"a", {"x", "y"}}};
  std::vector<std::string> empty;
  std::string tricky = "a: \"b\" #c\n";
  static constexpr auto kFields = json::Fields{
      json::Field{"zeta", &Sample::zeta, json::kAlways, "Comes last."},
      json::Field{"alpha", &Sample::alpha, json::kAlways, "Comes first."},
      json::Field{"items", &Sample::items, json::kAlways, "A list of records."},
      json::Field{"empty", &Sample::empty, json::kAlways, "Nothing yet."},
      json::Field{"tricky", &Sample::tricky, json::kAlways, "Quoted."},
  };
};

TEST(GenerateTest, SortedKeysWithHeadComments) {
  std::ostringstream out;
  GenerateConfigForAny(Sample{}, out);
  EXPECT_EQ(out.str(),
            "# Comes first.\n"
            "alpha: 1\n"
            "# Nothing yet.\n"
            "empty: []\n"
            "# A list of records.\n"
            "items:\n"
            "    -\n"
            "      # Item name.\n"
            "      name: \"a\"\n"
            "      # Tags.\n"
            "      tags:\n"
            "          - \"x\"\n"
            "          - \"y\"\n"
            "# Quoted.\n"
            "tricky: \"a: \\\"b\\\" #c\\n\"\n"
            "# Comes last.\n"
            "zeta: \"last\"\n");
  // What is written reads back as the same tree.
  EXPECT_EQ(nlohmann::json(YamlToJson(out.str())), nlohmann::json(json::Encode(Sample{})));
}

TEST(GenerateTest, AgentConfigurationReloadsToDefaults) {
  std::ostringstream out;
  GenerateConfigForAny(AgentConfiguration{}, out);
  std::string text = out.str();

  char tmpl[] = "/tmp/sentrel-gen-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/sentrel_agent.yaml";
  WritePrivateFile(path, text, false);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THROW(WritePrivateFile(path, text, false), Error);

  LoadOptions opts;
  opts.explicit_path = path;
  opts.env = [](const std::string&) { return std::nullopt; };
  EXPECT_TRUE(LoadAgentConfiguration(opts) == AgentConfiguration{});
  std::filesystem::remove_all(dir);

  // Top-level sections are sorted and documented.
  std::vector<std::string> top;
  std::istringstream lines(text);
  std::string line, previous;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#') {
      top.push_back(line.substr(0, line.find(':')));
      EXPECT_EQ(previous.rfind("# ", 0), 0u) << "no comment above " << line;
    }
    previous = line;
  }
  EXPECT_EQ(top, (std::vector<std::string>{"agent", "container", "dispatcher", "general",
                                           "operator", "provider", "runner", "webhook"}));
}

}  // namespace
}  // namespace sentrel::config
