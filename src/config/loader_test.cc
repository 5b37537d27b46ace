/*
 * Runs LoadRecord end to end: a test writes real files into a temporary directory, points
 * LoadOptions at them and compares the decoded record, or the text of the ConfigError, with what
 * it expects. The small records below give the loader a shape with nested records, scalars, lists,
 * a map and a free-form value. Tests that load set `env` through MapEnv, because the default reads
 * the process environment and a variable on the build machine could change the result. ExpandEnv
 * and EscapeEnv are also called directly, without a file.
 */
#include "config/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "testing/temp_dir.h"

namespace sentrel::config {
namespace {

using namespace std::chrono_literals;

// Element of a list of records, the kind of field whose environment variable must hold JSON text
// rather than a comma list. The defaulted comparison lets a test compare whole records at once.
struct Db {
  std::string resource_id;
  std::string dsn;
  bool operator==(const Db&) const = default;
  static constexpr auto kFields =
      json::Fields{json::Field{"resource_id", &Db::resource_id}, json::Field{"dsn", &Db::dsn}};
};

struct Logging {
  std::string level = "info";
  bool operator==(const Logging&) const = default;
  static constexpr auto kFields = json::Fields{json::Field{"level", &Logging::level}};
};

// Mixes the field kinds that the loader treats differently. A default such as port 9091 differs
// from what the files set, so a value that was not read shows up.
struct General {
  Logging logging;
  int port = 9091;
  // Its key is "feature_flag_interval", not the member's name, so the variable is
  // SENTREL_GENERAL_FEATURE_FLAG_INTERVAL and errors name general.feature_flag_interval.
  Duration interval = 10min;
  std::vector<std::string> providers;
  std::vector<Db> databases;
  bool dev = false;
  std::string secret;
  std::map<std::string, std::string> labels;
  json::Json raw;
  bool operator==(const General&) const = default;
  static constexpr auto kFields =
      json::Fields{json::Field{"logging", &General::logging},
                   json::Field{"port", &General::port},
                   json::Field{"feature_flag_interval", &General::interval},
                   json::Field{"providers", &General::providers},
                   json::Field{"databases", &General::databases},
                   json::Field{"dev", &General::dev},
                   json::Field{"secret", &General::secret},
                   json::Field{"labels", &General::labels},
                   json::Field{"raw", &General::raw}};
};

struct Root {
  General general;
  bool operator==(const Root&) const = default;
  static constexpr auto kFields = json::Fields{json::Field{"general", &Root::general}};
};

// The returned function owns the map, so it may outlive the caller's variables. A name not in the
// map gives nullopt, which ApplyEnv takes as "leave the value alone"; an empty string would
// instead replace it.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Loads one file under three environments. DB_PASS and USER are set in each, since the file's
// strings refer to them and would otherwise expand to nothing there.
TEST(LoaderTest, PrecedenceDefaultsFileEnvironment) {
  testing::TempDir dir("sentrel-config");
  dir.Write("sentrel_agent.yaml", R"(
general:
  logging:
    level: debug
  port: 7000
  feature_flag_interval: 1h30m
  providers: [onprem, k8s]
  databases:
    - resource_id: db1
      dsn: "postgres://u:${DB_PASS}@h/db"
  secret: "pa$$word-$USER-${MISSING}"
)");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Root want;
  };
  Root file_only;
  file_only.general.logging.level = "debug";
  file_only.general.port = 7000;
  file_only.general.interval = 90min;
  file_only.general.providers = {"onprem", "k8s"};
  file_only.general.databases = {Db{"db1", "postgres://u:s3cret@h/db"}};
  // From "pa$$word-$USER-${MISSING}": "$$" becomes one "$", $USER becomes "alice" and the unset
  // MISSING becomes empty, which leaves the trailing dash.
  file_only.general.secret = "pa$word-alice-";

  // Starts from the file's result, so fields without a variable, such as databases and secret,
  // must keep what the file gave them.
  Root env_wins = file_only;
  env_wins.general.logging.level = "warn";
  env_wins.general.port = 8000;
  env_wins.general.providers = {"sidecar", "appdb"};
  env_wins.general.dev = true;
  env_wins.general.interval = 5min;

  Root json_list = file_only;
  // A list from the environment replaces the file's list as a whole: db1 is gone, not joined by
  // the two new entries.
  json_list.general.databases = {Db{"a", "x"}, Db{"b", "y"}};

  Case cases[] = {
      {"file over defaults", {{"DB_PASS", "s3cret"}, {"USER", "alice"}}, file_only},
      {"environment over file",
       {{"DB_PASS", "s3cret"},
        {"USER", "alice"},
        {"SENTREL_GENERAL_LOGGING_LEVEL", "warn"},
        {"SENTREL_GENERAL_PORT", "8000"},
        {"SENTREL_GENERAL_PROVIDERS", "sidecar, appdb"},
        {"SENTREL_GENERAL_DEV", "true"},
        {"SENTREL_GENERAL_FEATURE_FLAG_INTERVAL", "5m"}},
       env_wins},
      {"records from JSON text",
       {{"DB_PASS", "s3cret"},
        {"USER", "alice"},
        {"SENTREL_GENERAL_DATABASES",
         R"([{"resource_id":"a","dsn":"x"},{"resource_id":"b","dsn":"y"}])"}},
       json_list},
  };
  for (const auto& c : cases) {
    LoadOptions opts;
    // The first directory does not exist; the search must pass over it without an error and go on
    // to the next.
    opts.search_paths = {"/nonexistent", dir.str()};
    opts.env = MapEnv(c.env);
    EXPECT_EQ(LoadRecord<Root>(opts), c.want) << c.name;
  }
}

TEST(LoaderTest, DefaultsAloneWhenNothingIsFound) {
  LoadOptions opts;
  // HOME is unset here, so the second entry is skipped rather than searched as "/.sentrel".
  opts.search_paths = {"/nonexistent", "$HOME/.sentrel"};
  opts.env = MapEnv({});
  EXPECT_EQ(LoadRecord<Root>(opts), Root{});
}

// Both directories hold a file, with different ports, so the port tells which one was read.
TEST(LoaderTest, SearchPathOrderAndJsonFiles) {
  testing::TempDir home("sentrel-config"), cwd("sentrel-config");
  std::filesystem::create_directory(home.path() / ".sentrel");
  home.Write(".sentrel/sentrel_agent.json", R"({"general":{"port":1}})");
  cwd.Write("sentrel_agent.yaml", "general: {port: 2}");
  LoadOptions opts;
  opts.search_paths = {"/nonexistent", "$HOME/.sentrel", cwd.str()};
  opts.env = MapEnv({{"HOME", home.str()}});
  // The home directory comes first in the search path, and its .json wins over the later
  // directory's .yaml: the extensions are tried within one directory before the next is looked at.
  EXPECT_EQ(LoadRecord<Root>(opts).general.port, 1);
  // Without HOME the "$HOME" entry drops out and the search reaches the last directory, hence port
  // 2.
  opts.env = MapEnv({});
  EXPECT_EQ(LoadRecord<Root>(opts).general.port, 2);
}

// The file's keys must take their declared spelling before the merge. Otherwise "General" would
// land beside the default "general" instead of overriding it.
TEST(LoaderTest, KeysMatchWithoutCase) {
  testing::TempDir dir("sentrel-config");
  std::string path = dir.Write("c.yaml", "General:\n  Logging:\n    LEVEL: error\n").string();
  LoadOptions opts;
  opts.explicit_path = path;
  opts.env = MapEnv({});
  EXPECT_EQ(LoadRecord<Root>(opts).general.logging.level, "error");
}

TEST(LoaderTest, Errors) {
  testing::TempDir dir("sentrel-config");
  std::filesystem::create_directory(dir.path() / "conf.d");
  std::string deep_json;
  // Each round adds 11 bytes, about 1.1 MB in all, which stays under the 4 MiB file limit, so the
  // nesting limit is what must stop it.
  for (int i = 0; i < 100'000; ++i) deep_json += R"({"general":)";
  // `want` is only a part of the message, since the full text can contain the temporary
  // directory's path. Cases about the environment load an empty file, so the error can only come
  // from the variable.
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {"unreadable --config", dir.str() + "/missing.yaml", {}, "open "},
      {"malformed YAML", dir.Write("bad.yaml", "general: [unclosed").string(), {}, "yaml: line"},
      {"wrong type in file",
       dir.Write("t.yaml", "general:\n  port: [1]\n").string(),
       {},
       "general.port"},
      {"bad duration in env",
       dir.Write("ok.yaml", "").string(),
       {{"SENTREL_GENERAL_FEATURE_FLAG_INTERVAL", "soon"}},
       "general.feature_flag_interval"},
      {"bad number in env",
       dir.Write("ok2.yaml", "").string(),
       {{"SENTREL_GENERAL_PORT", "80a"}},
       "general.port"},
      // Read as an empty file, a directory would start everything on defaults.
      {"directory as --config", dir.str() + "/conf.d", {}, "/conf.d: is a directory"},
      {"file over the size limit",
       dir.Write("big.yaml", "general:\n  secret: " + std::string(kMaxConfigFileBytes, 'x'))
           .string(),
       {},
       "larger than the limit of 4194304 bytes"},
      // Merging and decoding walk the tree recursively: the parser refuses
      // it first.
      {"JSON nested 100,000 deep",
       dir.Write("deep.json", deep_json).string(),
       {},
       "deep.json: json: nesting deeper than 256 levels"},
      {"JSON nested 100,000 deep in the environment",
       dir.Write("ok3.yaml", "").string(),
       {{"SENTREL_GENERAL_DATABASES", std::string(100'000, '[')}},
       "SENTREL_GENERAL_DATABASES: expected JSON text: json: nesting deeper than 256 levels"},
      {"YAML nested too deep",
       dir.Write("deep.yaml", std::string(100'000, '[')).string(),
       {},
       "deep.yaml: yaml: line 1: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    LoadOptions opts;
    opts.explicit_path = c.path;
    opts.env = MapEnv(c.env);
    try {
      LoadRecord<Root>(opts);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// A misspelt key is reported with its path, as the file spells it, and
// start-up goes on; keys of maps and free-form values are anyone's.
TEST(LoaderTest, ReportsUnknownKeysOnce) {
  testing::TempDir dir("sentrel-config");
  std::string path = dir.Write("c.yaml", R"(
general:
  logging: {levle: debug, LEVEL: warn}
  prot: 1
  labels: {anything: x}
  raw: {free: {form: 1}}
  databases:
    - resource_id: a
      DSN: x
      dsnn: y
genral: {port: 2}
)")
                         .string();
  std::vector<std::string> unknown;
  LoadOptions opts;
  opts.explicit_path = path;
  opts.env = MapEnv({});
  // Setting the callback replaces the logged warning. It captures the vector by reference, so the
  // vector must live as long as the load.
  opts.on_unknown_key = [&](const std::string& key) { unknown.push_back(key); };
  Root got = LoadRecord<Root>(opts);
  // Paths come in the order of the file. "genral" is reported without its child "port", because
  // the walk does not descend below an unknown key, and nothing under labels or raw appears.
  EXPECT_EQ(unknown, (std::vector<std::string>{"general.logging.levle", "general.prot",
                                               "general.databases[0].dsnn", "genral"}));
  EXPECT_EQ(got.general.logging.level, "warn");
  // Keys match without case inside lists of records too.
  EXPECT_EQ(got.general.databases, (std::vector<Db>{{"a", "x"}}));
  EXPECT_EQ(got.general.labels, (std::map<std::string, std::string>{{"anything", "x"}}));
  EXPECT_EQ(got.general.raw.dump(), R"({"free":{"form":1}})");
  // Still the default: neither "prot: 1" nor the port under "genral" may reach this field.
  EXPECT_EQ(got.general.port, 9091);
}

// A YAML file is read whole or refused with the line: a key written twice
// and a second document would otherwise be dropped without a word.
// Errors quote the file, but never with a control character in it.
TEST(LoaderTest, RefusesRepeatedKeysAndDocumentsAndEscapesWhatItQuotes) {
  testing::TempDir dir("sentrel-config");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"general:\n  port: 1\n  logging: {level: warn}\n  port: 2\n",
       "yaml: line 4: key \"port\" given twice"},
      {"general:\n  labels: {a: x, a: y}\n", "yaml: line 2: key \"a\" given twice"},
      {"general: {port: 1}\n---\ngeneral: {port: 2}\n", "yaml: line 2: more than one document"},
      {"general:\n  feature_flag_interval: \"soon\\e[2J\\nnext\"\n",
       "json: general.feature_flag_interval: time: invalid duration \"soon\\x1b[2J\\nnext\""},
      {"general:\n  secret: \"\\\x1b\"\n", "yaml: line 2: unknown escape character: \\x1b"},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the file's text identifies the one that fails.
    SCOPED_TRACE(c.text);
    LoadOptions opts;
    opts.explicit_path = dir.Write("c.yaml", c.text).string();
    opts.env = MapEnv({});
    try {
      LoadRecord<Root>(opts);
      ADD_FAILURE() << "loaded";
    } catch (const ConfigError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.want), std::string::npos) << what;
      // The cast matters where char is signed: a byte of 0x80 or above would be negative and count
      // as a control character.
      EXPECT_EQ(std::count_if(what.begin(), what.end(),
                              [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }),
                0)
          << what;
    }
  }
}

// A and HOME are set so that a missed "$" would show: "$A" must escape to "$$A" and come back as
// "$A", not as "1".
TEST(LoaderTest, EscapeEnvIsUndoneByExpandEnvWhateverTheEnvironment) {
  auto env = MapEnv({{"A", "1"}, {"HOME", "/root"}});
  for (std::string text : {"", "plain", "$", "$$", "$A", "${HOME}/x", "a$$$A$", "$1$*${", "$ $%"}) {
    EXPECT_EQ(ExpandEnv(EscapeEnv(text), env), text) << text;
  }
  EXPECT_EQ(EscapeEnv("env=${SECRET}"), "env=$${SECRET}");
}

// Dollars are read from left to right: in "a$$$A" the first two give "$" and the third starts $A,
// so the result is "a$1". A "$" that starts no name, an unclosed "${" and a final "$" stay as
// written.
TEST(LoaderTest, ExpandEnv) {
  auto env = MapEnv({{"A", "1"}, {"LONG_NAME", "x"}});
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"$A", "1"},
      {"${A}b", "1b"},
      {"$LONG_NAME-y", "x-y"},
      {"$$A", "$A"},
      {"cost: 5$", "cost: 5$"},
      {"$%", "$%"},
      {"${UNSET}", ""},
      {"${A", "${A"},
      {"a$$$A", "a$1"},
      {"no dollars", "no dollars"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in, env), c.want) << c.in;
}

}  // namespace
}  // namespace sentrel::config
