#include "config/validation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/agent_configuration_io.h"
#include "testing/temp_dir.h"

namespace sentrel::config {
namespace {

// The scalar keys named "port" or "..._port", found from the record's shape
// so that a port key added later cannot escape the check. Keys below a list
// or a map cannot be set from the environment; they are collected with
// "[]" so that the test notices them.
void CollectPortKeys(const json::Shape& shape, const std::string& path,
                     std::vector<std::string>& out) {
  if (shape.kind == json::Shape::kObject) {
    for (const auto& [key, child] : shape.fields) {
      std::string child_path = path.empty() ? key : path + "." + key;
      bool port = key == "port" || key.ends_with("_port");
      if (port && child->kind == json::Shape::kScalar) out.push_back(child_path);
      CollectPortKeys(*child, child_path, out);
    }
  } else if (shape.kind == json::Shape::kList || shape.kind == json::Shape::kMap) {
    CollectPortKeys(*shape.element, path + "[]", out);
  }
}

std::string EnvName(const std::string& path) {
  std::string name = "SENTREL_" + AsciiUpper(path);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

AgentConfiguration LoadWithEnv(std::map<std::string, std::string> vars,
                               const std::string& file = "") {
  LoadOptions opts;
  opts.explicit_path = file;
  opts.search_paths = {"/nonexistent"};
  opts.env = [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return LoadAgentConfiguration(opts);
}

std::string ErrorOf(std::map<std::string, std::string> vars, const std::string& file = "") {
  try {
    LoadWithEnv(std::move(vars), file);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ValidationTest, EveryPortKeyTakesTcpPortsOnly) {
  std::vector<std::string> keys;
  CollectPortKeys(*ConfigurationShape(), "", keys);
  ASSERT_GE(keys.size(), 17u);
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_EQ(key.find("[]"), std::string::npos) << "a port key inside a list or map";
    // 0 turns the OTLP receivers off, and anything below 1 the metrics
    // endpoint.
    bool metrics = key == "general.metrics.port";
    bool zero_ok =
        metrics || key.ends_with(".receiver.port") || key.ends_with(".receiver.http_port");
    std::vector<std::string> good = {"1", "65535"};
    std::vector<std::string> bad = {"65536", "70000", "2147483647"};
    (zero_ok ? good : bad).push_back("0");
    (metrics ? good : bad).push_back("-1");
    for (const auto& value : good) {
      EXPECT_EQ(ErrorOf({{EnvName(key), value}}), "no error") << value;
    }
    std::string allowed = !zero_ok  ? "1-65535"
                          : metrics ? "1-65535, or 0 or less for none"
                                    : "1-65535, or 0 for none";
    for (const auto& value : bad) {
      EXPECT_EQ(ErrorOf({{EnvName(key), value}}),
                key + ": " + value + " is not a valid port (" + allowed + ")");
    }
  }
}

// From a file too, every problem at once: a port over 65535 would
// otherwise wrap when the server binds it.
TEST(ValidationTest, ReportsEveryBadPortOfAFile) {
  testing::TempDir dir("sentrel-validation");
  std::string path = dir.Write("c.yaml",
                               "general:\n  http:\n    listen_port: 70000\n"
                               "dispatcher:\n  listen_port: -6060\n")
                         .string();
  EXPECT_EQ(ErrorOf({}, path),
            "general.http.listen_port: 70000 is not a valid port (1-65535); "
            "dispatcher.listen_port: -6060 is not a valid port (1-65535)");
  EXPECT_TRUE(ValidateConfiguration(AgentConfiguration{}).empty());
}

// Start-up refuses an estate provider's interval that is not positive (its
// loop would spin): the configuration refuses it first, for validate too,
// and only for the providers that run.
TEST(ValidationTest, ListedProvidersNeedPositiveIntervals) {
  const std::pair<std::string, std::string> keys[] = {
      {"appdb", "provider.appdb.poll_interval"},
      {"appdb", "provider.appdb.resync_interval"},
      {"appliance", "provider.appliance.poll_interval"},
      {"k8s", "provider.k8s.poll_interval"},
      {"onprem", "provider.onprem.poll_interval"},
  };
  for (const auto& [provider, key] : keys) {
    SCOPED_TRACE(key);
    for (std::string value : {"0s", "-1m0s"}) {
      EXPECT_EQ(ErrorOf({{"SENTREL_AGENT_PROVIDERS", "fake," + provider}, {EnvName(key), value}}),
                key + ": " + value + " is not positive");
      EXPECT_EQ(ErrorOf({{"SENTREL_AGENT_PROVIDERS", "fake"}, {EnvName(key), value}}), "no error");
    }
    EXPECT_EQ(ErrorOf({{"SENTREL_AGENT_PROVIDERS", provider}, {EnvName(key), "1ns"}}), "no error");
  }
  EXPECT_EQ(IntervalProblem("a.b", std::chrono::seconds(-3)), "a.b: -3s is not positive");
  EXPECT_EQ(IntervalProblem("a.b", std::chrono::seconds(1)), "");
}

}  // namespace
}  // namespace sentrel::config
