// The operator configuration and its reader: defaults, the environment (set
// with setenv and restored), ConfigMap data, list and number rules, and the
// glob patterns of inheritance.
#include "carried/apis/postgres/operator_configuration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "log/log.h"

namespace sentrel::apis::postgres::configuration {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // A variable that did not exist before the test is recorded as nullopt and gets removed here,
  // because setting it to an empty text would still leave it in the environment for later tests.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        setenv(name.c_str(), old->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  // Saving has to come before setenv, otherwise the value written by the test would be recorded as
  // the old one.
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    // Only the first save of a name counts. The fixture unsets a name and a test may then set it
    // through the same object; the second call finds the entry and keeps the value from before the
    // fixture.
    if (saved_.count(name)) return;
    const char* v = getenv(name.c_str());
    // The text is copied at once, since the pointer from getenv may stop being valid at the next
    // setenv or unsetenv.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Gives each test a cleared environment and a default logger that writes to memory, so that a test
// can check both the record it reads and the messages logged on the way.
class OperatorConfigurationTest : public ::testing::Test {
 protected:
  OperatorConfigurationTest() {
    // Start from an environment that sets none of the members.
    std::apply([&](const auto&... f) { (env_.Unset(f.env), ...); }, Data::kEnvFields);
    sink_ = std::make_shared<log::MemorySink>();
    // The current logger must be fetched before SetDefault replaces it, as the destructor puts
    // this one back.
    previous_ = log::Default();
    log::SetDefault(log::Logger(sink_, log::Format::kJson, log::Level::kInfo));
  }
  // This body runs before the members are destroyed, so the logger is back in place first and
  // `env_` restores the variables after it.
  ~OperatorConfigurationTest() override { log::SetDefault(previous_); }

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) out.push_back(e["msg"]);
    return out;
  }

  ScopedEnv env_;
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger previous_;
};

TEST_F(OperatorConfigurationTest, DefaultsWithoutEnvironment) {
  Data d = NewConfiguration();
  // The defaulted comparison covers each member of the record, including those not listed one by
  // one below.
  EXPECT_EQ(d, NewDefaultConfig());
  EXPECT_EQ(d.certificate_duration, 90);
  EXPECT_EQ(d.expiring_check_threshold, 7);
  EXPECT_TRUE(d.enable_redwood_by_default);
  EXPECT_TRUE(d.enable_cluster_name_pooler_label);
  EXPECT_FALSE(d.create_any_service);
  EXPECT_EQ(d.kubernetes_cluster_domain, "cluster.local");
  EXPECT_EQ(d.plugin_socket_dir, "/plugins");
  EXPECT_EQ(d.operator_pull_secret_name, "postgresql-operator-pull-secret");
  EXPECT_FALSE(d.standby_tcp_user_timeout.has_value());
  EXPECT_EQ(d.drain_taints,
            (std::vector<std::string>{"node.kubernetes.io/unschedulable",
                                      "ToBeDeletedByClusterAutoscaler", "karpenter.sh/disrupted",
                                      "karpenter.sh/disruption"}));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(OperatorConfigurationTest, EnvironmentOverridesDefaults) {
  // One variable with its value, the check to run on the resulting record, and the single message
  // expected in the log. A rejected value must leave the default: "12 0" keeps 90.
  struct Case {
    const char* env;
    const char* value;
    std::function<void(const Data&)> check;
    const char* logged;  // null: nothing
  } cases[] = {
      {"CERTIFICATE_DURATION", "120", [](const Data& d) { EXPECT_EQ(d.certificate_duration, 120); },
       nullptr},
      {"CERTIFICATE_DURATION", "12 0", [](const Data& d) { EXPECT_EQ(d.certificate_duration, 90); },
       "Skipping invalid integer value parsing configuration"},
      {"CERTIFICATE_DURATION", "-3", [](const Data& d) { EXPECT_EQ(d.certificate_duration, -3); },
       nullptr},
      {"ENABLE_REDWOOD_BY_DEFAULT", "no",
       [](const Data& d) { EXPECT_TRUE(d.enable_redwood_by_default); },
       "Skipping invalid boolean value parsing configuration"},
      {"ENABLE_REDWOOD_BY_DEFAULT", "False",
       [](const Data& d) { EXPECT_FALSE(d.enable_redwood_by_default); }, nullptr},
      {"INHERITED_LABELS", "a, b,",
       [](const Data& d) {
         // List items are trimmed but a trailing empty one is kept, so "a, b," gives three items.
         // WatchedNamespaces and GetIncludePlugins drop such items instead.
         EXPECT_EQ(d.inherited_labels, (std::vector<std::string>{"a", "b", ""}));
       },
       nullptr},
      {"STANDBY_TCP_USER_TIMEOUT", "30",
       [](const Data& d) { EXPECT_EQ(d.standby_tcp_user_timeout, 30); }, nullptr},
      {"STANDBY_TCP_USER_TIMEOUT", "x",
       [](const Data& d) { EXPECT_FALSE(d.standby_tcp_user_timeout.has_value()); },
       "Skipping invalid integer pointer value parsing configuration"},
      {"POSTGRES_IMAGE_NAME", "pg:16",
       [](const Data& d) { EXPECT_EQ(d.postgres_image_name, "pg:16"); }, nullptr},
      {"POSTGRES_IMAGE_NAME", "",
       [](const Data& d) {
         EXPECT_EQ(d.postgres_image_name, NewDefaultConfig().postgres_image_name);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "=" + c.value);
    // Created anew for each case, so the variable is gone before the next one. If "x" stayed in
    // STANDBY_TCP_USER_TIMEOUT, the image cases after it would find a message they don't expect.
    ScopedEnv env;
    env.Set(c.env, c.value);
    sink_->Clear();
    c.check(NewConfiguration());
    if (c.logged) {
      // This must be an ASSERT: it ends the test when the message is missing, and the lines below
      // index the first entry.
      ASSERT_EQ(Messages(), std::vector<std::string>{c.logged});
      EXPECT_EQ(sink_->Entries()[0]["value"], c.value);
      EXPECT_EQ(sink_->Entries()[0]["logger"], "configparser");
    } else {
      EXPECT_TRUE(Messages().empty());
    }
  }
}

// A ConfigMap entry wins over the environment, even when empty.
TEST_F(OperatorConfigurationTest, ConfigMapEntriesWin) {
  env_.Set("OPERATOR_NAMESPACE", "from-env");
  env_.Set("CREATE_ANY_SERVICE", "true");
  env_.Set("CERTIFICATE_DURATION", "5");
  env_.Set("DRAIN_TAINTS", "t1");
  env_.Set("STANDBY_TCP_USER_TIMEOUT", "9");
  Data d = NewDefaultConfig();
  // The preset 4 differs from the default (no value) and from the environment's 9, so the result
  // tells which source was used.
  d.standby_tcp_user_timeout = 4;
  std::map<std::string, std::string> data = {
      {"OPERATOR_NAMESPACE", ""},       {"CREATE_ANY_SERVICE", ""},
      {"CERTIFICATE_DURATION", ""},     {"DRAIN_TAINTS", ""},
      {"STANDBY_TCP_USER_TIMEOUT", ""}, {"WATCH_NAMESPACE", " a , ,b "},
      {"INCLUDE_PLUGINS", "x, y ,x,"}};
  d.ReadConfigMap(&data);
  // An empty entry hides the environment but acts by type: text becomes empty, a switch turns
  // false, numbers and lists return to their defaults (90, not 5), and the optional number keeps
  // what the record held.
  EXPECT_EQ(d.operator_namespace, "");
  EXPECT_FALSE(d.create_any_service);
  EXPECT_EQ(d.certificate_duration, 90);
  EXPECT_EQ(d.drain_taints, DefaultDrainTaints());
  EXPECT_EQ(d.standby_tcp_user_timeout, 4);
  EXPECT_EQ(d.WatchedNamespaces(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.GetIncludePlugins(), (std::vector<std::string>{"x", "y", "x"}));
}

// A record read with itself as defaults keeps its preset values where the
// environment says nothing.
struct TextSettings {
  std::string image = "preset-image";
  std::string mode = "preset-mode";
  std::string untagged = "kept";
  static constexpr auto kEnvFields = std::tuple{
      configparser::EnvField{"SENTREL_TEST_IMAGE", &TextSettings::image, "Image"},
      configparser::EnvField{"SENTREL_TEST_MODE", &TextSettings::mode, "Mode"},
      configparser::EnvField{"", &TextSettings::untagged, "Untagged"},
  };
};

TEST_F(OperatorConfigurationTest, SelfDefaultsRecord) {
  env_.Set("SENTREL_TEST_IMAGE", "env-image");
  // The fixture clears only the names listed in Data, so this one has to be unset by hand.
  env_.Unset("SENTREL_TEST_MODE");
  TextSettings s;
  // Target and defaults are the same object here, so the reader must not reset the record before
  // it has taken the defaults from it.
  configparser::ReadConfigMap(s, s);
  EXPECT_EQ(s.image, "env-image");
  EXPECT_EQ(s.mode, "preset-mode");
  EXPECT_EQ(s.untagged, "kept");
  EXPECT_TRUE(Messages().empty());
}

TEST(GlobTest, MatchesLikeAShell) {
  struct Case {
    const char* pattern;
    const char* name;
    // Three outcomes: true for a match, false for none, nullopt for a pattern that is malformed.
    std::optional<bool> match;
  } cases[] = {
      {"*", "app", true},
      {"*", "example.com/app", false},
      {"example.com/*", "example.com/app", true},
      {"*/*", "example.com/app", true},
      {"team-?", "team-a", true},
      {"team-?", "team-ab", false},
      {"a?c", "a/c", false},
      {"[abc]x", "bx", true},
      {"[^abc]x", "bx", false},
      {"[a-c]x", "dx", false},
      {"[a-]x", "ax", std::nullopt},
      {"[]x", "x", std::nullopt},
      {"[abc", "a", std::nullopt},
      {"abc\\", "abc", std::nullopt},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*.io/*", "pg.kvo.io/name", true},
      {"é?", "éü", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps "no match" apart from "malformed". The case with "é?" shows that
    // "?" takes a whole character, as "ü" is two bytes in UTF-8.
    EXPECT_EQ(MatchGlob(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST_F(OperatorConfigurationTest, InheritancePatterns) {
  Data d = NewDefaultConfig();
  EXPECT_FALSE(d.IsLabelInherited("app"));
  // The malformed pattern stands first, so the match on "app*" proves that the search goes on
  // after logging it.
  d.inherited_labels = {"[unclosed", "app*"};
  d.inherited_annotations = {"*"};
  EXPECT_TRUE(d.IsLabelInherited("app.kubernetes.io"));
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Skipping invalid glob pattern during labels/annotations "
                                     "inheritance"});
  EXPECT_EQ(sink_->Entries()[0]["pattern"], "[unclosed");
  EXPECT_TRUE(d.IsAnnotationInherited("note"));
  EXPECT_FALSE(d.IsAnnotationInherited("example.com/note"));
  EXPECT_EQ(d.GetClustersRolloutDelay(), Duration(0));
  d.instances_rollout_delay = 5;
  // The member holds a plain number of seconds, and the getter turns it into a Duration.
  EXPECT_EQ(d.GetInstancesRolloutDelay(), std::chrono::seconds(5));
}

}  // namespace
}  // namespace sentrel::apis::postgres::configuration
