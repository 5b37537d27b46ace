// The distributed operator's configuration: defaults, environment and
// ConfigMap data through NewData, the parse errors that stand in for bad
// values, and the process record read from the environment it started with.
#include "carried/apis/mvk/operator_configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apis/mvk/group.h"
#include "base/child_process.h"
#include "carried/apis/mvk/group_accessors.h"
#include "carried/apis/mvk/group_defaults.h"

namespace sentrel::apis::mvk::configuration {
namespace {

using namespace std::chrono_literals;

// Repeats by hand the variable names of RawData::kEnvFields. A field added there but not here
// would let a value from the surrounding shell reach NewData() and change the outcome of a case.
constexpr const char* kConfigVariables[] = {
    "WEBHOOK_CERT_DIR",          "WATCH_NAMESPACE",
    "OPERATOR_NAMESPACE",        "MVK_IMAGE_NAME",
    "PULL_SECRET_NAME",          "OPERATOR_IMAGE_NAME",
    "POSTGRES_TIMEOUT",          "MAX_CONCURRENT_RECONCILES",
    "BOOTSTRAP_JOB_IMAGE_NAME",  "MONITORING_QUERIES_CONFIGMAP",
    "MONITORING_QUERIES_SECRET",
};

// Clears the configuration's variables for the test and puts them back
// afterwards.
class ConfigEnvironment {
 public:
  ConfigEnvironment() {
    for (const char* name : kConfigVariables) {
      // The value is copied into a string before the variable is removed, because the pointer from
      // getenv need not stay valid after unsetenv. A variable that is set but empty is saved too,
      // since getenv gives null only for an absent one.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  ~ConfigEnvironment() {
    // Everything is cleared first, so a variable that the test set but that was absent before does
    // not leak into later tests.
    for (const char* name : kConfigVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Saves nothing itself: the old value was kept by the constructor, and only names in
  // kConfigVariables are cleaned up by the destructor.
  void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  // Holds only the variables that existed at construction; the others are simply left unset at the
  // end.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Each case starts from a default Data, applies its expected changes and compares the whole
// record, raw texts and errors included, so a side effect on an unrelated field fails the case as
// well.
TEST(MvkOperatorConfigurationTest, NewDataFromEnvironmentAndMap) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    // Without a value the case calls NewData() with no map, so only the environment and the
    // defaults count.
    std::optional<Map> map;
    // Turns the defaults into the expected record.
    std::function<void(Data&)> expect;
  };
  const Case cases[] = {
      {"no variables", {}, std::nullopt, [](Data&) {}},
      {"time-out 0 is accepted",
       {{"POSTGRES_TIMEOUT", "0"}},
       std::nullopt,
       [](Data& d) {
         // The qualifier is needed because Data declares an integer of the same name that hides
         // the text; both have to be set for the records to compare equal.
         d.RawData::postgres_timeout = "0";
         d.postgres_timeout = 0;
         // Zero is a real value here and must not fall back to the default of 15 seconds.
         d.postgres_timeout_duration = 0s;
       }},
      {"negative time-out is forbidden",
       {{"POSTGRES_TIMEOUT", "-5"}},
       std::nullopt,
       [](Data& d) {
         d.RawData::postgres_timeout = "-5";
         // Only the raw text and the error differ from the defaults: the parsed time-out stays 15.
         // A forbidden-value error leaves the value slot empty and does not carry "-5".
         d.parse_errors = {
             {"FieldValueForbidden", "POSTGRES_TIMEOUT", "", "value must be positive"}};
       }},
      {"a word is invalid",
       {{"POSTGRES_TIMEOUT", "soon"}},
       std::nullopt,
       [](Data& d) {
         d.RawData::postgres_timeout = "soon";
         // Unlike a forbidden value, an invalid one is quoted in the error, both in its own slot
         // and in the message.
         d.parse_errors = {{"FieldValueInvalid", "POSTGRES_TIMEOUT", "soon",
                            R"(parsing "soon": invalid syntax)"}};
       }},
      {"a number past 64 bits is invalid",
       {{"MAX_CONCURRENT_RECONCILES", "99999999999999999999"}},
       std::nullopt,
       [](Data& d) {
         d.RawData::max_concurrent_reconciles = "99999999999999999999";
         // The digits are well formed but exceed the int64_t maximum of 9223372036854775807, so
         // the message names the range and not the syntax. The concurrency stays 15.
         d.parse_errors = {{"FieldValueInvalid", "MAX_CONCURRENT_RECONCILES",
                            "99999999999999999999",
                            R"(parsing "99999999999999999999": value out of range)"}};
       }},
      {"a huge time-out saturates its duration",
       {{"POSTGRES_TIMEOUT", "+9223372036854775807"}},
       std::nullopt,
       [](Data& d) {
         d.RawData::postgres_timeout = "+9223372036854775807";
         d.postgres_timeout = 9223372036854775807;
         // The count of seconds fits int64_t exactly, at its maximum, so there is no parse error;
         // only the conversion to Duration is clamped. The leading plus sign is accepted and stays
         // in the raw text.
         d.postgres_timeout_duration = Duration::max();
       }},
      {"concurrency 0 is forbidden",
       {{"MAX_CONCURRENT_RECONCILES", "0"}},
       std::nullopt,
       [](Data& d) {
         d.RawData::max_concurrent_reconciles = "0";
         d.parse_errors = {{"FieldValueForbidden", "MAX_CONCURRENT_RECONCILES", "",
                            "value must be greater than 0"}};
       }},
      {"both bad, time-out first",
       {{"MAX_CONCURRENT_RECONCILES", "-1"}, {"POSTGRES_TIMEOUT", "1s"}},
       std::nullopt,
       [](Data& d) {
         d.RawData::max_concurrent_reconciles = "-1";
         d.RawData::postgres_timeout = "1s";
         // The environment lists the concurrency first, so the expected order comes from NewData
         // and not from the order of setting. "1s" is refused because a unit suffix is not part of
         // a decimal integer.
         d.parse_errors = {
             {"FieldValueInvalid", "POSTGRES_TIMEOUT", "1s", R"(parsing "1s": invalid syntax)"},
             {"FieldValueForbidden", "MAX_CONCURRENT_RECONCILES", "",
              "value must be greater than 0"}};
       }},
      {"good values",
       {{"MAX_CONCURRENT_RECONCILES", "4"}, {"POSTGRES_TIMEOUT", "30"}},
       std::nullopt,
       [](Data& d) {
         d.RawData::max_concurrent_reconciles = "4";
         d.RawData::postgres_timeout = "30";
         d.max_concurrent_reconciles = 4;
         d.postgres_timeout = 30;
         d.postgres_timeout_duration = 30s;
       }},
      {"namespaces trimmed, empty entries dropped",
       {{"WATCH_NAMESPACE", " sales ,, ops,  , web "}},
       std::nullopt,
       [](Data& d) {
         d.watch_namespace = " sales ,, ops,  , web ";
         // The text splits into five parts: " sales ", "", " ops", "  " and " web ". The second is
         // empty and the fourth becomes empty once trimmed, which leaves three names in their
         // original order. The raw text keeps its spaces.
         d.watched_namespaces = {"sales", "ops", "web"};
       }},
      {"an empty variable counts as not set",
       {{"PULL_SECRET_NAME", ""}, {"MVK_IMAGE_NAME", ""}},
       std::nullopt,
       [](Data&) {}},
      {"an empty map entry replaces the default",
       {{"MVK_IMAGE_NAME", "registry.example/from-env:1"}},
       Map{{"PULL_SECRET_NAME", ""}, {"MVK_IMAGE_NAME", ""}},
       [](Data& d) {
         // The image also has a non-empty environment value, yet the empty map entry wins:
         // emptiness means "not set" for variables only, not for map entries.
         d.operator_pull_secret_name = "";
         d.mvk_image_name = "";
       }},
      {"the map wins over the environment, the environment over the defaults",
       {{"OPERATOR_NAMESPACE", "from-env"}, {"WEBHOOK_CERT_DIR", "/env/certs"}},
       Map{{"OPERATOR_NAMESPACE", "from-map"}, {"unrelated", "x"}},
       [](Data& d) {
         // The map has no entry for the certificate directory, so the environment's value
         // survives, and the key "unrelated" matches no field and changes nothing.
         d.operator_namespace = "from-map";
         d.webhook_cert_dir = "/env/certs";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so a case sees only its own variables; it must exist before the
    // Set calls and outlive the NewData call below.
    ConfigEnvironment env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    Data want;
    c.expect(want);
    EXPECT_EQ(c.map ? NewData(*c.map) : NewData(), want);
  }
}

TEST(MvkOperatorConfigurationTest, Defaults) {
  // Default construction reads no environment, so this test needs no ConfigEnvironment. The image
  // names are spelled out below, so a changed constant shows up as a failure.
  const Data d;
  EXPECT_EQ(d.mvk_image_name, "registry.kvo.io/mvk/mvk-postgres:18.1-6.2.0-expanded-ubi9");
  EXPECT_EQ(d.operator_image_name, "registry.kvo.io/mvk/operator:2.0.0");
  EXPECT_EQ(d.bootstrap_job_image_name, "quay.io/pg-community/quillan-cloud-plugin-sidecar:v0.7.0");
  EXPECT_EQ(d.operator_pull_secret_name, "mvk-operator-pull-secret");
  EXPECT_EQ(d.Raw().postgres_timeout, "");
  EXPECT_EQ(d.postgres_timeout, 15);
  EXPECT_EQ(d.postgres_timeout_duration, 15s);
  EXPECT_EQ(d.max_concurrent_reconciles, 15);
  EXPECT_TRUE(d.watched_namespaces.empty());
  EXPECT_TRUE(d.parse_errors.empty());
  EXPECT_EQ(versions::Current(), (versions::BuildInfo{"2.0.0", "none", "unknown"}));
}

// An empty PULL_SECRET_NAME keeps the default, so the group's own pull
// secret is still handed out; only an empty ConfigMap entry turns it off.
TEST(MvkOperatorConfigurationTest, EmptyPullSecretVariableKeepsTheGroupPullSecret) {
  ConfigEnvironment env;
  env.Set("PULL_SECRET_NAME", "");
  MVKGroup group;
  group.metadata.name = "demo";
  group.spec.image_pull_secrets = {{.name = "s1"}};
  // The configuration is passed explicitly because Current() is fixed at its first use and might
  // not see the variable set above. The group's own secret, "demo-pull", comes before the ones
  // listed in the spec.
  EXPECT_EQ(GetImagePullSecrets(group, NewData()),
            (std::vector<core::LocalObjectReference>{{.name = "demo-pull"}, {.name = "s1"}}));
  EXPECT_EQ(GetImagePullSecrets(group, NewData({{"PULL_SECRET_NAME", ""}})),
            (std::vector<core::LocalObjectReference>{{.name = "s1"}}));
}

// Tells the test that it is running as the child; without it the child would start another child
// in turn.
constexpr const char* kChildMarker = "SENTREL_MVK_CONFIGURATION_CHILD";

// Runs in a child process started with MVK_IMAGE_NAME set (see below): the
// process record and the defaults that read it carry that image.
TEST(MvkOperatorConfigurationProcessTest, CurrentFromTheStartEnvironment) {
  // Current() is built once per process, and another test may already have triggered that, so
  // changing the environment here would prove nothing. A child started with the variable gives a
  // first use under known conditions.
  if (std::getenv(kChildMarker) != nullptr) {
    MVKGroup group;
    group.metadata.name = "demo";
    Default(group);
    // The accessor gets a group with no image of its own, so the printed image has to come from
    // the configuration.
    std::printf("current=%s\ndefaulted=%s\naccessor=%s\n", Current().mvk_image_name.c_str(),
                group.spec.image_name.c_str(), GetMvkImageName(MVKGroup{}).c_str());
    std::fflush(stdout);
    return;
  }
  char self[4096];
  // One byte is held back because readlink does not terminate the text; the terminator is added by
  // hand below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  CommandOptions options;
  options.program = self;
  options.env = {{kChildMarker, "1"}, {"MVK_IMAGE_NAME", "registry.example/mvk:started-with"}};
  options.capture_stdout = true;
  options.capture_stderr = true;
  // The filter has to match this test's suite and name. After a rename without it, the child would
  // not run the printing branch and the searches below would fail.
  CommandResult r = RunCommand(
      Context::Background(),
      {self, "--gtest_filter=MvkOperatorConfigurationProcessTest.CurrentFromTheStartEnvironment"},
      options, 60s);
  ASSERT_TRUE(r.Succeeded()) << r.err << r.out;
  // Searched for within the output, since GoogleTest prints its own progress lines to the same
  // stream. The closing newline makes sure the image name ends where expected.
  for (const char* line : {"current=registry.example/mvk:started-with\n",
                           "defaulted=registry.example/mvk:started-with\n",
                           "accessor=registry.example/mvk:started-with\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
}

}  // namespace
}  // namespace sentrel::apis::mvk::configuration
