/*
 * Exercises the configuration through real files, environment variables, captured stdout and a
 * loopback HTTP server. The fixture gives each test its own directory and clears the SKT_
 * variables, because tests set them for the whole process and do not all unset them. Records with
 * field tables and secret descriptors act as module settings, and their defaults help decide which
 * overrides print a notice. The last test drives the process-wide instance and must reset it
 * between stages to make it load again.
 */
#include "carried/skeleton/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "carried/skeleton/flags.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace sentrel::skeleton::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The non-zero default port counts as a value to override, so SKT_DB_PORT prints a notice even
// when the file gives no port.
struct Database {
  std::string host = "localhost";
  int32_t port = 5432;
  std::string password;
  static constexpr auto kFields = json::Fields{
      json::Field{"host", &Database::host},
      json::Field{"port", &Database::port},
      json::Field{"password", &Database::password},
  };
  // The names here appear only in messages. The JSON key used for masking is found in kFields by
  // comparing member pointers.
  static constexpr auto kSecrets = std::tuple{
      Secret{"Port", &Database::port, "SKT_DB_PORT"},
      Secret{"Password", &Database::password, "SKT_DB_PASSWORD"},
  };
};

// Together with Database, covers the bool, integer, floating-point and text branches of Store.
// Among its own scalars only level starts non-zero, so overrides of the others are silent unless
// the file sets them.
struct Service {
  std::string level = "debug";
  std::string token;
  bool verbose = false;
  double ratio = 0;
  uint16_t workers = 0;
  std::vector<std::string> zones;
  Database db;
  static constexpr auto kFields = json::Fields{
      json::Field{"level", &Service::level},     json::Field{"token", &Service::token},
      json::Field{"verbose", &Service::verbose}, json::Field{"ratio", &Service::ratio},
      json::Field{"workers", &Service::workers}, json::Field{"zones", &Service::zones},
      json::Field{"db", &Service::db},
  };
  static constexpr auto kSecrets = std::tuple{
      Secret{"Level", &Service::level, "SKT_LEVEL"},
      Secret{"Token", &Service::token, "SKT_TOKEN"},
      Secret{"Verbose", &Service::verbose, "SKT_VERBOSE"},
      Secret{"Ratio", &Service::ratio, "SKT_RATIO"},
      Secret{"Workers", &Service::workers, "SKT_WORKERS"},
      Nested{"DB", &Service::db},
  };
};

// A vector may be named in a descriptor; it compiles and is refused only once SKT_ZONES has a
// value.
struct Zoned {
  std::vector<std::string> zones;
  static constexpr auto kFields = json::Fields{json::Field{"zones", &Zoned::zones}};
  static constexpr auto kSecrets = std::tuple{Secret{"Zones", &Zoned::zones, "SKT_ZONES"}};
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("skeleton-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    for (const char* v : {"SKT_LEVEL", "SKT_TOKEN", "SKT_VERBOSE", "SKT_RATIO", "SKT_WORKERS",
                          "SKT_DB_PORT", "SKT_DB_PASSWORD", "SKT_ZONES"})
      ::unsetenv(v);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigTest, ReadsYamlAndJsonWithKeysInAnyCase) {
  // Both files hold the same data; some keys differ in case from the field tables to show folded
  // matching, at the nested level too.
  for (const std::string& path :
       {File("c.yaml", "svc:\n  LEVEL: info\n  Workers: 4\n  db:\n    HOST: db1\n"),
        File("c.json", R"({"svc": {"LEVEL": "info", "Workers": 4, "db": {"HOST": "db1"}}})")}) {
    SCOPED_TRACE(path);
    auto conf = NewFromFile(path);
    Service s;
    EXPECT_TRUE(conf->GetModuleConf("svc", &s));
    EXPECT_EQ(s.level, "info");
    EXPECT_EQ(s.workers, 4);
    EXPECT_EQ(s.db.host, "db1");
    EXPECT_EQ(s.db.port, 5432);  // default kept
    EXPECT_EQ(s.token, "");
  }
}

TEST_F(ConfigTest, EnvironmentWinsWithNoticeOnlyOverNonZeroValues) {
  // The file supplies level, while token, verbose and ratio stay zero and port keeps its default
  // until the overlay.
  auto conf = NewFromFile(File("c.yaml", "svc:\n  level: info\n  db: {}\n"));
  ::setenv("SKT_LEVEL", "error", 1);
  ::setenv("SKT_TOKEN", "t0k", 1);
  ::setenv("SKT_VERBOSE", "True", 1);
  ::setenv("SKT_RATIO", "0.5", 1);
  ::setenv("SKT_DB_PORT", "6432", 1);
  ::setenv("SKT_DB_PASSWORD", "", 1);  // set but empty: ignored
  Service s;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(conf->GetModuleConf("svc", &s));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.level, "error");
  EXPECT_EQ(s.token, "t0k");
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.db.port, 6432);
  EXPECT_EQ(s.db.password, "");
  EXPECT_THAT(out, HasSubstr("NOTICE: config var \"Level\" defined in config.json and in env-var "
                             "\"SKT_LEVEL\". Overriding config.json with value from env-var.\n"));
  EXPECT_THAT(out, HasSubstr("NOTICE: config var \"Port\" defined in config.json and in env-var "
                             "\"SKT_DB_PORT\""));
  // Both fields were zero before the overlay, so no notice names them; the last check makes sure
  // the value itself is not printed.
  EXPECT_THAT(out, Not(HasSubstr("\"Token\"")));
  EXPECT_THAT(out, Not(HasSubstr("\"Verbose\"")));
  EXPECT_THAT(out, Not(HasSubstr("t0k")));
}

TEST_F(ConfigTest, MissingSectionKeepsDefaultsAndStoresACopy) {
  auto conf = NewFromFile(File("c.yaml", "other:\n  x: 1\n"));
  ::setenv("SKT_LEVEL", "error", 1);
  ::setenv("SKT_TOKEN", "t0k", 1);
  auto s = std::make_unique<Service>();
  s->level = "info";
  s->db.host = "h9";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(conf->GetModuleConf("svc", s.get()));
  std::string out = ::testing::internal::GetCapturedStdout();
  // Environment values are not applied when the section is missing, so both fields keep what the
  // record held before the call.
  EXPECT_EQ(s->level, "info");
  EXPECT_EQ(s->token, "");
  // The name svc is listed because the defaults are stored before the keys are printed.
  EXPECT_THAT(out, HasSubstr("CONF_WARNING: module \"svc\" conf not found, using default one\n"
                             "conf keys: other,svc,\nenv keys: "));
  EXPECT_THAT(out, HasSubstr("SKT_TOKEN,"));
  EXPECT_THAT(out, Not(HasSubstr("t0k")));
  // The stored section is a copy: the record may go.
  s.reset();
  auto body = conf->HandlerFunc({}).body;
  EXPECT_EQ(json::Json::parse(body)["svc"]["db"]["host"], "h9");
}

TEST_F(ConfigTest, RefusesWhatCannotBeStored) {
  // Section s is empty but present: a missing section would skip the environment, and none of the
  // table's cases would fail.
  auto conf = NewFromFile(File("c.yaml", "svc:\n  workers: many\nz:\n  zones: [a]\ns: {}\n"));
  try {
    Service s;
    conf->GetModuleConf("svc", &s);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to unmarshal svc conf, reason : "));
    EXPECT_THAT(e.what(), HasSubstr("workers"));
    EXPECT_EQ(std::string(e.what()).back(), ' ');
  }

  ::setenv("SKT_ZONES", "a,b", 1);
  Zoned z;
  try {
    // The file's list decodes; the failure comes from the overlay, since an environment text
    // cannot fill a vector.
    conf->GetModuleConf("z", &z);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "type slice not supported, only scalars are");
  }

  struct Case {
    const char* env;
    const char* value;
    const char* want;
  };
  // The nested field's error gets the DB prefix from ApplyEntry, the top-level ones do not. "-1"
  // is refused before strtoull, and "70000" after it, by the range check for uint16_t. Each
  // variable is unset after its case: a leftover SKT_VERBOSE would fail first, as entries are
  // applied in descriptor order.
  for (const Case& c : std::vector<Case>{
           {"SKT_DB_PORT", "x1",
            "failed to parse secret in struct field DB, reason: strconv.ParseInt: parsing "
            "\"x1\": invalid syntax"},
           {"SKT_VERBOSE", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
           {"SKT_WORKERS", "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
           {"SKT_WORKERS", "70000", "strconv.ParseUint: parsing \"70000\": value out of range"},
       }) {
    SCOPED_TRACE(c.env);
    ::setenv(c.env, c.value, 1);
    Service s;
    try {
      conf->GetModuleConf("s", &s);
      // Unlike FAIL, this does not return from the test, so the variable is still unset and the
      // other cases run.
      ADD_FAILURE() << "no failure";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
    ::unsetenv(c.env);
  }
}

TEST_F(ConfigTest, MissingAndEmptyFiles) {
  std::string missing = (dir_ / "nope.yaml").string();
  ::testing::internal::CaptureStdout();
  try {
    NewFromFile(missing);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open " + missing + ", reason: open " + missing +
                                         ": No such file or directory");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("files in current dir:\n"));
  EXPECT_THAT(out, HasSubstr("PWD:  " + std::filesystem::current_path().string() + "\n"));

  try {
    NewFromFile(File("empty.yaml", ""));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "CONF_WARNING: conf is empty");
  }
  EXPECT_THROW(NewFromFile(File("list.yaml", "- a\n- b\n")), Error);
}

TEST_F(ConfigTest, IdentityIsSetOnceUnlessTesting) {
  auto conf = New(json::Json::object());
  conf->SetServiceNameAndVersionAndBuildTime("svc", "1.0", "now");
  EXPECT_THROW(conf->SetServiceNameAndVersionAndBuildTime("svc", "1.0", "later"), FatalError);
  // Accepted although an identity is already stored, because only the new version is compared with
  // "test".
  conf->SetServiceNameAndVersionAndBuildTime("svc", "test", "t1");
  conf->SetServiceNameAndVersionAndBuildTime("svc2", "test", "t2");
  EXPECT_EQ(json::Json::parse(conf->HandlerFunc({}).body)["identity"],
            json::Json::parse(R"({"buildTime":"t2","name":"svc2","version":"test"})"));
}

TEST_F(ConfigTest, HandlerServesTheConfigurationWithSecretsRedacted) {
  auto empty = New(json::Json::object());
  auto conf = NewFromFile(File("c.yaml",
                               "svc:\n  LEVEL: info\n  db:\n    PASSWORD: pw1\n    host: h\n"
                               "other:\n  api_key: k1\n  client_secret: s1\n  nested:\n"
                               "    - auth_token: x1\n      name: n\n"));
  Service s;
  // This request records Service's secret paths for the handler; without it LEVEL would be served
  // as "info", its name giving no hint. The keys under other are masked by name alone, inside the
  // array too.
  conf->GetModuleConf("svc", &s);

  platform::http::Server server;
  server.Handle("/empty", [&](const platform::http::Request& r) { return empty->HandlerFunc(r); });
  server.Handle("/conf", [&](const platform::http::Request& r) { return conf->HandlerFunc(r); });
  // Port 0 lets the system choose a free port, which Start returns.
  int port = server.Start("127.0.0.1", 0);
  platform::http::Client client({.proxy_from_environment = false});
  auto get = [&](const std::string& path) {
    return client.Do(Context::Background(),
                     {.url = "http://127.0.0.1:" + std::to_string(port) + path});
  };

  auto e = get("/empty");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "{}");

  auto r = get("/conf");
  server.Shutdown();
  EXPECT_EQ(r.status, 200);
  for (const char* secret : {"pw1", "k1", "s1", "x1"}) EXPECT_THAT(r.body, Not(HasSubstr(secret)));
  auto j = json::Json::parse(r.body);
  EXPECT_EQ(j["svc"]["LEVEL"], "[redacted]");  // secret-tagged field, key as in the file
  EXPECT_EQ(j["svc"]["db"]["PASSWORD"], "[redacted]");
  EXPECT_EQ(j["svc"]["db"]["host"], "h");
  EXPECT_EQ(j["other"]["api_key"], "[redacted]");
  EXPECT_EQ(j["other"]["nested"][0]["name"], "n");
}

TEST_F(ConfigTest, InstanceLoadsTheFlaggedFileOnce) {
  ResetForTest();
  flags::ResetForTest();
  // An empty command line counts as parsed, which leads to the empty configuration instead of a
  // failed load.
  flags::Parse({});
  ::testing::internal::CaptureStdout();
  Conf& empty = Instance();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("WARNING: no config file configured, pass a --config-path argument."));
  EXPECT_EQ(&Instance(), &empty);

  // Without the reset Instance would return the stored empty configuration and never look at the
  // new flag. The reference named empty is invalid from here on.
  ResetForTest();
  flags::Parse({"--config-path", File("c.yaml", "svc:\n  level: info\n")});
  Service s;
  EXPECT_TRUE(Instance().GetModuleConf("svc", &s));
  EXPECT_EQ(s.level, "info");

  ResetForTest();
  flags::ResetForTest();  // not parsed: the load fails
  ::testing::internal::CaptureStdout();
  // The path is empty here, so NewFromFile cannot open it and the error arrives as FatalError. The
  // output is captured to keep the warning and the directory listing out of the test log.
  EXPECT_THROW(Instance(), FatalError);
  ::testing::internal::GetCapturedStdout();
  ResetForTest();
}

}  // namespace
}  // namespace sentrel::skeleton::config
