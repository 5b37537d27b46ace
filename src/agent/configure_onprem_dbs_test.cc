#include "agent/configure_onprem_dbs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/imported_database.h"
#include "agent/onprem_csv.h"
#include "agent/tnsnames.h"
#include "base/error.h"
#include "base/yaml.h"
#include "config/agent_configuration_io.h"

namespace sentrel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCSV =
    "resource_id,type,host,port,database,user,password,sslmode,tags,pg_bin_path\n"
    "orders,postgresql,db1.example,5432,orders,app,\"p@ss,word\",verify-full,prod;eu,"
    "/usr/lib/postgresql/15/bin\n"
    "\n"
    "reports, postgres ,/var/run/postgresql,5433,reports,reader,,,,\n"
    "ledger,oracle,2001:db8::5,1521,LEDGER.example,scott,tiger,,finance,\n";

// The shapes tnsnames_test.cc reads, in short.
constexpr std::string_view kTNS = R"(SALES.EXAMPLE.COM, SALES =
  (DESCRIPTION = (ADDRESS = (PROTOCOL = TCP)(HOST = sales-db1)(PORT = 1521))
    (CONNECT_DATA = (SERVICE_NAME = sales.example.com)))
legacy=(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=10.0.0.7)(PORT=1522))(CONNECT_DATA=(SID=LEG)))
hr = (DESCRIPTION = (ADDRESS = (PROTOCOL = TCPS)(HOST = hr.example.com)(PORT = 2484))
    (CONNECT_DATA = (SERVICE_NAME = hr)))
)";

// The start of a password file, which no import may print.
constexpr std::string_view kShadow =
    "root:$y$j9T$Zx1Q$3dhk:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n";

// Key order aside: the YAML writer sorts keys.
nlohmann::json Normal(const json::Json& j) { return nlohmann::json::parse(j.dump()); }

class ConfigureOnpremDBsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/onprem-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Runs the command; returns what it printed.
  std::string Run(OnpremDBsFlags flags, std::string answers = "") {
    std::istringstream in(answers);
    std::ostringstream out;
    RunConfigureOnpremDBs(flags, in, out);
    return out.str();
  }

  std::string dir_;
};

TEST_F(ConfigureOnpremDBsTest, CSVBecomesDatabaseEntries) {
  std::string output = dir_ + "/sentrel_agent.yaml";
  std::string printed =
      Run({.source_type = "csv", .input = Write("dbs.csv", kCSV), .output_yaml = output});

  json::Json tree = YamlToJson(Read(output));
  json::Json want = json::Json::parse(R"({"provider": {"onprem": {"databases": [
    {"resource_id": "orders",
     "dsn": "postgresql://app:p%40ss%2Cword@db1.example:5432/orders?sslmode=verify-full",
     "tags": ["prod", "eu"], "pg_bin_path": "/usr/lib/postgresql/15/bin"},
    {"resource_id": "reports",
     "dsn": "postgresql://reader@/reports?host=/var/run/postgresql&port=5433&sslmode=prefer"},
    {"resource_id": "ledger", "dsn": "oracle://scott:tiger@[2001:db8::5]:1521/LEDGER.example",
     "tags": ["finance"]}
  ]}}})");
  EXPECT_EQ(Normal(tree), Normal(want));

  // The agent loads the file as its configuration.
  config::LoadOptions load;
  load.explicit_path = output;
  load.env = [](const std::string&) { return std::nullopt; };
  config::AgentConfiguration cfg = config::LoadAgentConfiguration(load);
  ASSERT_EQ(cfg.provider.onprem.databases.size(), 3u);
  EXPECT_EQ(cfg.provider.onprem.databases[0].tags, (std::vector<std::string>{"prod", "eu"}));

  struct stat st;
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(printed, Not(HasSubstr("p@ss")));
  EXPECT_THAT(printed, Not(HasSubstr("tiger")));
  EXPECT_THAT(printed, HasSubstr("wrote 3 databases"));
  EXPECT_THAT(printed, HasSubstr("1 of them have no password"));
}

TEST_F(ConfigureOnpremDBsTest, InteractiveAsksForUsersAndPasswordsWithoutShowingThem) {
  // The user is asked for, the password read without echo, and neither
  // password appears in what the command prints.
  std::string output = dir_ + "/sentrel_agent.yaml";
  std::string printed = Run({.source_type = "tns",
                             .input = Write("tnsnames.ora", kTNS),
                             .output_yaml = output,
                             .interactive = true},
                            "sales_app\nS3cr/et\n\n\nhr_app\nhr pw\n");
  EXPECT_THAT(printed, HasSubstr("User for SALES.EXAMPLE.COM (sales-db1:1521): "));
  EXPECT_THAT(printed, HasSubstr("Password for SALES.EXAMPLE.COM (sales_app@sales-db1:1521): "));
  EXPECT_THAT(printed, Not(HasSubstr("S3cr")));
  EXPECT_THAT(printed, Not(HasSubstr("hr pw")));
  json::Json dbs_out = YamlToJson(Read(output))["provider"]["onprem"]["databases"];
  ASSERT_EQ(dbs_out.size(), 3u);
  EXPECT_EQ(dbs_out[0]["dsn"], "oracle://sales_app:S3cr%2Fet@sales-db1:1521/sales.example.com");
  EXPECT_EQ(dbs_out[1]["dsn"], "oracle://10.0.0.7:1522/?sid=LEG");
  EXPECT_EQ(dbs_out[2]["dsn"], "oracle://hr_app:hr%20pw@hr.example.com:2484/hr?ssl=true");
}

// The readers' own errors are in onprem_csv_test.cc and tnsnames_test.cc;
// the command adds the file's name, refuses a resource_id given twice, and
// writes nothing when the input is wrong.
TEST_F(ConfigureOnpremDBsTest, InputErrorsNameTheFileAndLine) {
  struct Case {
    std::string type, text, want;
  };
  const Case cases[] = {
      {"csv", "resource_id,host,port\na,h1,54x32\n", "line 2: invalid port (want 1 to 65535)"},
      {"csv", "resource_id,host\na,h1\na,h2\n",
       "line 3: the resource_id was already given on line 2"},
      {"csv", "resource_id,host\n", "no databases found"},
      {"tns", "a = (DESCRIPTION = (ADDRESS = (PROTOCOL = IPC)(KEY = k)))\n",
       "line 1: the entry has no TCP address"},
      {"tns",
       "a = (DESCRIPTION = (ADDRESS = (HOST = h)(PORT = 1))(CONNECT_DATA = (SID = x)))\n"
       "a = (DESCRIPTION = (ADDRESS = (HOST = h)(PORT = 2))(CONNECT_DATA = (SID = y)))\n",
       "line 2: the resource_id was already given on line 1"},
      // A wrong --input (here a password file) is named by line, never
      // quoted.
      {"csv", std::string(kShadow), "line 1: column 1 has an unknown name"},
      {"tns", std::string(kShadow),
       "line 2: expected \"=\" after the net service name, found a word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string input = Write("input", c.text);
    try {
      Run({.source_type = c.type, .input = input, .output_yaml = dir_ + "/out.yaml"});
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(input + ": " + c.want));
      for (const char* text : {"root", "daemon", "j9T", "54x32", "IPC", "\"a\""}) {
        EXPECT_THAT(e.what(), Not(HasSubstr(text)));
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.yaml"));
}

// Every value of the input loads as it was read: the loader expands "$"
// (a tag "env=${AWS_SECRET_ACCESS_KEY}" would carry the secret to the
// server), so the command writes each "$" as "$$". Importing again finds
// the entries it wrote.
TEST_F(ConfigureOnpremDBsTest, ImportedValuesLoadExactlyAsTheyWereRead) {
  const std::string csv =
      "resource_id,type,host,port,database,user,password,tags,pg_bin_path\n"
      "$HOME,,db$1,5432,app${X},u$,p$$w${AWS_SECRET_ACCESS_KEY},"
      "env=${AWS_SECRET_ACCESS_KEY};$;a$$b,/opt/$PG/bin\n"
      "${HOME}2,oracle,ora,1521,svc$X,scott,$tiger,,\n";
  const std::string tns =
      "$HOME = (DESCRIPTION = (ADDRESS = (PROTOCOL = TCP)(HOST = \"h$1\")(PORT = 1521))\n"
      "    (CONNECT_DATA = (SERVICE_NAME = svc${X})))\n";
  config::LoadOptions load;
  load.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/root";
    if (name == "AWS_SECRET_ACCESS_KEY") return "the-secret";
    if (name.starts_with("SENTREL_")) return std::nullopt;  // no overrides
    return "expanded";
  };
  for (const auto& [type, text] : {std::pair{"csv", csv}, std::pair{"tns", tns}}) {
    SCOPED_TRACE(type);
    std::vector<ImportedDatabase> read =
        type == std::string("csv") ? ParseDatabaseCSV(text) : ParseTNSNames(text);
    std::string output = dir_ + "/" + type + ".yaml";
    std::string input = Write(std::string("input.") + type, text);
    Run({.source_type = type, .input = input, .output_yaml = output});

    load.explicit_path = output;
    config::AgentConfiguration cfg = config::LoadAgentConfiguration(load);
    const auto& loaded = cfg.provider.onprem.databases;
    ASSERT_EQ(loaded.size(), read.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(loaded[i].resource_id, read[i].resource_id);
      EXPECT_EQ(loaded[i].dsn, ImportedDSN(read[i]));
      EXPECT_EQ(loaded[i].tags, read[i].tags);
      EXPECT_EQ(loaded[i].pg_bin_path, read[i].pg_bin_path);
    }
    std::string values;
    for (const config::DBConfig& db : loaded) {
      values += db.resource_id + " " + db.dsn + " " + db.pg_bin_path;
      for (const std::string& tag : db.tags) values += " " + tag;
    }
    for (const char* expanded : {"/root", "the-secret", "expanded"}) {
      EXPECT_THAT(values, Not(HasSubstr(expanded)));
    }
    EXPECT_THAT(Read(output), Not(HasSubstr("the-secret")));
    EXPECT_THAT(Run({.source_type = type, .input = input, .output_yaml = output}),
                HasSubstr(fmt::format("(0 added, {} updated)", read.size())));
    EXPECT_EQ(config::LoadAgentConfiguration(load).provider.onprem.databases, loaded);
  }
}

TEST_F(ConfigureOnpremDBsTest, MergingLeavesEveryOtherKeyAlone) {
  constexpr std::string_view kExisting = R"(# hand-written
agent:
  project_id: p-123
  providers: [onprem]
general:
  db:
    dsn: "${APP_DSN}"
  logging:
    level: debug
provider:
  onprem:
    poll_interval: 2m
    databases:
      - resource_id: orders
        dsn: postgres://old@db0/orders
        tags: [keep]
        schema:
          enabled: true
      - resource_id: untouched
        dsn: host=db9 dbname=x
    clusters:
      - resource_id: c1
        nodes: []
unknown_extension:
  kept: "0123"
)";
  for (std::string name : {"sentrel_agent.yaml", "sentrel_agent.json"}) {
    SCOPED_TRACE(name);
    json::Json before = YamlToJson(kExisting);
    std::string output =
        name.ends_with(".json") ? Write(name, before.dump(2)) : Write(name, kExisting);
    chmod(output.c_str(), 0640);
    std::string printed = Run({.source_type = "csv",
                               .input = Write("dbs.csv",
                                              "resource_id,host,database,user,password\n"
                                              "orders,db1,orders,app,pw1\n"
                                              "fresh,db2,fresh,app,pw2\n"),
                               .output_yaml = output});
    EXPECT_THAT(printed, HasSubstr("merged 2 databases into " + output + " (1 added, 1 updated)"));
    // The YAML file's own comments ("# hand-written") are gone; JSON has none.
    EXPECT_EQ(printed.find(output + " was rewritten: comments it held are not kept\n") !=
                  std::string::npos,
              name.ends_with(".yaml"));

    std::string text = Read(output);
    json::Json after = name.ends_with(".json") ? json::Json::parse(text) : YamlToJson(text);
    json::Json want = before;
    json::Json& dbs = want["provider"]["onprem"]["databases"];
    dbs[0]["dsn"] = "postgresql://app:pw1@db1/orders?sslmode=prefer";
    dbs.push_back(
        {{"resource_id", "fresh"}, {"dsn", "postgresql://app:pw2@db2/fresh?sslmode=prefer"}});
    EXPECT_EQ(Normal(after), Normal(want));
    // The file keeps its mode (see KeepsTheModeOwnerAndLinkOfTheFile).
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

// An agent may read its configuration as a member of the file's group, or
// through a link a deployment manages: the merged file keeps the mode, owner
// and group of the one it replaces, and a link keeps leading to it.
TEST_F(ConfigureOnpremDBsTest, KeepsTheModeOwnerAndLinkOfTheFile) {
  std::string csv = Write("dbs.csv", "resource_id,host,database,user\norders,db1,orders,app\n");
  std::filesystem::create_directory(dir_ + "/etc");
  std::string target = Write("etc/agent.yaml", "agent: {project_id: p1}\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // The group of daemons where the test may give it (as root), else its own.
  bool root = geteuid() == 0;
  if (root) ASSERT_EQ(chown(target.c_str(), 0, 1), 0);
  std::string link = dir_ + "/sentrel_agent.yaml";
  std::filesystem::create_symlink("etc/agent.yaml", link);

  std::string printed = Run({.source_type = "csv", .input = csv, .output_yaml = link});
  EXPECT_THAT(printed, HasSubstr("merged 1 databases into " + link));
  EXPECT_THAT(printed, Not(HasSubstr("warning")));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "etc/agent.yaml");
  json::Json tree = YamlToJson(Read(target));
  EXPECT_EQ(tree["agent"]["project_id"], "p1");
  EXPECT_EQ(tree["provider"]["onprem"]["databases"][0]["resource_id"], "orders");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 1u);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/etc"), {}), 1);
}

// Passwords merged into a configuration every user may read: the file keeps
// its mode and the command says so, with the way to narrow it. What holds
// no password of its own (none imported, none in the file, or only
// references to the environment) is no cause for a warning.
TEST_F(ConfigureOnpremDBsTest, WarnsWhenPasswordsGoIntoAFileEveryoneMayRead) {
  std::string with =
      Write("with.csv", "resource_id,host,database,user,password\norders,db1,o,app,pw\n");
  std::string without = Write("without.csv", "resource_id,host,database,user\norders,db1,o,app\n");
  struct Case {
    const char* name;
    std::string csv;
    std::string before;
    bool warned;
  } cases[] = {
      {"imported password", with, "agent: {project_id: p1}\n", true},
      {"password already in the file", without,
       "provider:\n  onprem:\n    databases:\n      - {resource_id: old, dsn: "
       "\"postgres://u:secret@h/db\"}\n",
       true},
      {"access key in the file", without, "agent: {access_key: k1}\n", true},
      {"no password", without, "agent: {project_id: p1}\n", false},
      {"a reference to the environment", without,
       "agent: {access_key: \"${SENTREL_KEY}\"}\ngeneral:\n  db: {password: \"$PW\"}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("sentrel_agent.yaml", c.before);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::string printed = Run({.source_type = "csv", .input = c.csv, .output_yaml = path});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (c.warned) {
      EXPECT_THAT(printed, HasSubstr("warning: " + path +
                                     " holds passwords and is readable by every user (mode 0644); "
                                     "narrow it with \"chmod 600 " +
                                     path + "\""));
    } else {
      EXPECT_THAT(printed, Not(HasSubstr("warning")));
    }
    EXPECT_THAT(printed, Not(HasSubstr("secret")));
  }
}

// Each file the command reads: the input and the configuration it merges
// into. A directory reads as no bytes and must not pass for an empty file;
// the configuration is checked before any password is asked for.
TEST_F(ConfigureOnpremDBsTest, FilesItReadsMustBeFilesWithinTheSizeLimit) {
  std::string csv = Write("dbs.csv", "resource_id,host,database,user\norders,db1,orders,app\n");
  std::string tns = Write("tnsnames.ora", kTNS);
  std::string dir = dir_ + "/a-directory";
  std::filesystem::create_directory(dir);
  std::string big_csv = Write("big.csv", std::string(16 << 20, '\n') + Read(csv));
  std::string big_tns = Write("big.ora", "#" + std::string(16 << 20, 'x') + "\n" + Read(tns));
  std::string big_yaml = Write("big.yaml", "agent: {}\n" + std::string(16 << 20, '#'));
  struct Case {
    std::string type, input, output, want;
  };
  const Case cases[] = {
      {"csv", dir, dir_ + "/out.yaml", "read " + dir + ": is a directory"},
      {"tns", dir, dir_ + "/out.yaml", "read " + dir + ": is a directory"},
      {"csv", csv, dir, "read " + dir + ": is a directory"},
      {"csv", big_csv, dir_ + "/out.yaml",
       "read " + big_csv + ": larger than the limit of 16777216 bytes"},
      {"tns", big_tns, dir_ + "/out.yaml",
       "read " + big_tns + ": larger than the limit of 16777216 bytes"},
      {"csv", csv, big_yaml, "read " + big_yaml + ": larger than the limit of 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " into " + c.output);
    std::istringstream in("app\npassword\n");
    std::ostringstream out;
    OnpremDBsFlags flags{
        .source_type = c.type, .input = c.input, .output_yaml = c.output, .interactive = true};
    EXPECT_THAT([&] { RunConfigureOnpremDBs(flags, in, out); },
                ::testing::ThrowsMessage<Error>(c.want));
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.yaml"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A configuration the agent would refuse as too large is not written, nor is
// an existing one changed.
TEST_F(ConfigureOnpremDBsTest, RefusesToWriteAConfigurationOverTheLoadersLimit) {
  std::string rows = "resource_id,host,port,database,user,password\n";
  for (int i = 0; i < 20000; ++i) {
    rows += fmt::format("db{0:05},db{0:05}.example.com,5432,orders,sentrel,pw{0}\n", i);
  }
  std::string csv = Write("many.csv", rows);
  std::string existing = Write("existing.yaml", "agent: {project_id: p1}\n");
  for (const std::string& output : {dir_ + "/new.yaml", existing}) {
    SCOPED_TRACE(output);
    bool existed = std::filesystem::exists(output);
    try {
      Run({.source_type = "csv", .input = csv, .output_yaml = output});
      ADD_FAILURE() << "written";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(output + ": the configuration would be "));
      EXPECT_THAT(e.what(), HasSubstr("larger than the limit of 4194304 bytes"));
    }
    if (existed) {
      EXPECT_EQ(Read(output), "agent: {project_id: p1}\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(output));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2) << "a file was left";
  }
}

// Writing the merged tree back walks it recursively: a configuration nested
// without end must be refused when read.
TEST_F(ConfigureOnpremDBsTest, DeeplyNestedJSONConfigurationIsRefused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  std::string output = Write("sentrel_agent.json", deep);
  EXPECT_THAT(
      [&] {
        Run({.source_type = "tns", .input = Write("tnsnames.ora", kTNS), .output_yaml = output});
      },
      ::testing::ThrowsMessage<Error>(output + ": json: nesting deeper than 256 levels"));
  EXPECT_EQ(Read(output), deep);
}

// A YAML alias that contains itself has no tree to read into: the command
// names the file and stops, leaving the file as it was.
TEST_F(ConfigureOnpremDBsTest, RecursiveYAMLAliasInTheConfigurationIsAnError) {
  constexpr std::string_view kRecursive = "agent:\n  project_id: p1\na: &x [*x]\n";
  std::string output = Write("sentrel_agent.yaml", kRecursive);
  EXPECT_THAT(
      [&] {
        Run({.source_type = "tns", .input = Write("tnsnames.ora", kTNS), .output_yaml = output});
      },
      ::testing::ThrowsMessage<Error>(::testing::StartsWith(output + ": ")));
  EXPECT_EQ(Read(output), kRecursive);
}

TEST_F(ConfigureOnpremDBsTest, RejectsSourcesItCannotRead) {
  EXPECT_THAT([&] { Run({.source_type = "rds", .output_yaml = dir_ + "/o.yaml"}); },
              ::testing::ThrowsMessage<Error>("--region is required for the rds source"));
  EXPECT_THAT([&] { Run({.source_type = "xml", .input = "x", .output_yaml = dir_ + "/o.yaml"}); },
              ::testing::ThrowsMessage<Error>(HasSubstr("unknown source type \"xml\"")));
}

}  // namespace
}  // namespace sentrel::agent
