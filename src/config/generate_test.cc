/*
 * Checks that configuration records become documented YAML and survive the way back. Two small
 * local records pin the exact text, while a default AgentConfiguration is written to a file,
 * loaded again and compared with a fresh one. The last test also edits the generated text as an
 * operator would and loads the result.
 */
#include "config/generate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/yaml.h"
#include "config/agent_configuration_io.h"
#include "config/file_writer.h"
#include "config/loader.h"
#include "testing/temp_dir.h"

namespace sentrel::config {
namespace {

struct Item {
  std::string name;
  std::vector<std::string> tags;
  static constexpr auto kFields =
      json::Fields{json::Field{"name", &Item::name, json::kAlways, "Item name."},
                   json::Field{"tags", &Item::tags, json::kAlways, "Tags."}};
};

// The fields are declared out of alphabetical order, so sorted output cannot merely follow the
// declarations. `tricky` holds a colon, quotes, a hash and a newline, which would not survive as
// plain unquoted YAML.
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

// Comparing the whole text makes a change of order, indentation or quoting show up; the comparison
// of trees at the end shows that the quoting and nesting also parse.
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

  // mkdtemp fills in the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/sentrel-gen-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/sentrel_agent.yaml";
  WriteConfigFile(path, text, false);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The first call created the path, so a second one without overwrite must fail.
  EXPECT_THROW(WriteConfigFile(path, text, false), Error);

  LoadOptions opts;
  opts.explicit_path = path;
  // The lookup finds no variable whatever the name, keeping the test's own environment out of the
  // result.
  opts.env = [](const std::string&) { return std::nullopt; };
  EXPECT_TRUE(LoadAgentConfiguration(opts) == AgentConfiguration{});
  std::filesystem::remove_all(dir);

  // Top-level sections are sorted and documented.
  std::vector<std::string> top;
  std::istringstream lines(text);
  std::string line, previous;
  while (std::getline(lines, line)) {
    // Nested keys are indented and comments start with '#', so what remains at column 0 is a
    // top-level key; "agent:" is stored as "agent".
    if (!line.empty() && line[0] != ' ' && line[0] != '#') {
      top.push_back(line.substr(0, line.find(':')));
      // rfind with position 0 tests only for a prefix: it gives 0 when the line before starts with
      // "# ", else npos.
      EXPECT_EQ(previous.rfind("# ", 0), 0u) << "no comment above " << line;
    }
    previous = line;
  }
  EXPECT_EQ(top, (std::vector<std::string>{"agent", "container", "dispatcher", "general",
                                           "operator", "provider", "runner", "webhook"}));
}

// Under the empty lists of databases and clusters, a new configuration shows
// an example entry in comments: the file loads as the defaults, and done as
// the comment says ("[]" deleted, the first "# " of each example line
// removed), the entries load with every key known.
TEST(GenerateTest, ListExamplesLoadOnceUncommented) {
  std::ostringstream out;
  GenerateConfigForAny(AgentConfiguration{}, out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // Rebuilds the text with the examples activated; lines outside them are copied unchanged.
  std::string uncommented;
  std::vector<std::string> lists;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (line.ends_with(": []") && i + 1 < lines.size() &&
        lines[i + 1].find("# An entry: replace \"[]\" above") != std::string::npos) {
      // Cuts the four characters ": []" and keeps the indentation, which is why the names expected
      // below start with eight spaces. The next line puts the colon back.
      lists.push_back(line.substr(0, line.size() - 4));
      uncommented += lists.back() + ":\n";
      // Skips the key line and the instruction under it, then takes example lines up to a blank
      // line or the end. The outer loop's increment then passes over that blank line.
      for (i += 2; i < lines.size() && !lines[i].empty(); ++i) {
        size_t hash = lines[i].find("# ");
        ASSERT_NE(hash, std::string::npos) << lines[i];
        ASSERT_EQ(lines[i].find_first_not_of(' '), hash) << lines[i];
        // Drops just the first "# ": with the hash at column 8, columns 0 to 7 are kept and the
        // text resumes at column 10. A line commented twice therefore stays a comment.
        uncommented += lines[i].substr(0, hash) + lines[i].substr(hash + 2) + "\n";
      }
      continue;
    }
    uncommented += line + "\n";
  }
  EXPECT_EQ(lists, (std::vector<std::string>{"        clusters", "        databases"}));

  testing::TempDir dir("sentrel-gen");
  LoadOptions opts;
  opts.env = [](const std::string&) { return std::nullopt; };
  std::vector<std::string> unknown;
  // Collects unknown keys from both loads, so a misspelled key in an example is reported by name.
  opts.on_unknown_key = [&](const std::string& key) { unknown.push_back(key); };
  opts.explicit_path = dir.Write("generated.yaml", out.str()).string();
  EXPECT_TRUE(LoadAgentConfiguration(opts) == AgentConfiguration{});
  opts.explicit_path = dir.Write("uncommented.yaml", uncommented).string();
  AgentConfiguration cfg = LoadAgentConfiguration(opts);
  EXPECT_EQ(unknown, std::vector<std::string>{});

  const OnPremConfiguration& onprem = cfg.provider.onprem;
  // ASSERT rather than EXPECT, since the lines below index into the list; the same holds for the
  // clusters and nodes.
  ASSERT_EQ(onprem.databases.size(), 1u);
  EXPECT_EQ(onprem.databases[0].resource_id, "orders");
  EXPECT_NE(onprem.databases[0].dsn, "");
  EXPECT_EQ(onprem.databases[0].tags, (std::vector<std::string>{"env=prod", "team=orders"}));
  EXPECT_TRUE(onprem.databases[0].schema.enabled);
  ASSERT_EQ(onprem.clusters.size(), 1u);
  EXPECT_EQ(onprem.clusters[0].resource_id, "sales");
  EXPECT_FALSE(onprem.clusters[0].zvh.has_value());  // a comment in the example too
  ASSERT_EQ(onprem.clusters[0].nodes.size(), 2u);
  EXPECT_TRUE(onprem.clusters[0].nodes[1].settings.enabled);
  // Nothing but the two lists changed.
  cfg.provider.onprem.databases.clear();
  cfg.provider.onprem.clusters.clear();
  EXPECT_TRUE(cfg == AgentConfiguration{});
}

}  // namespace
}  // namespace sentrel::config
