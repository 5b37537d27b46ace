#include "config/configuration.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/text.h"

namespace sentrel::config {

namespace {

// The cluster id of a standalone database.
std::string StandaloneClusterID(const DBConfig& db) {
  return fmt::format("{}-{}", db.resource_id, "cluster");
}

constexpr std::array<std::pair<std::string_view, int>, 5> kTransparentDataEncryptionMethods = {{
    {"passphrase", 0},
    {"aws_kms", 1},
    {"gcp_kms", 2},
    {"azure_kms", 3},
    {"hashicorp_vault", 4},
}};

}  // namespace

bool AgentConfig::RunsProvider(std::string_view id) const {
  return std::find(providers.begin(), providers.end(), id) != providers.end();
}

std::vector<OnPremDB> OnPremConfiguration::AllDatabases() const {
  std::vector<OnPremDB> out;
  for (const auto& db : databases) {
    out.push_back(OnPremDB{StandaloneClusterID(db), "", db});
  }
  for (const auto& cluster : clusters) {
    for (const auto& node : cluster.nodes) {
      out.push_back(OnPremDB{cluster.resource_id, cluster.manager, node});
    }
  }
  return out;
}

std::vector<ClusterConfig> OnPremConfiguration::AllClusters() const {
  std::vector<ClusterConfig> out;
  out.reserve(databases.size() + clusters.size());
  for (const auto& db : databases) {
    ClusterConfig synthetic;
    synthetic.resource_id = StandaloneClusterID(db);
    synthetic.name = synthetic.resource_id;
    synthetic.manager = "other";
    synthetic.nodes = {db};
    out.push_back(std::move(synthetic));
  }
  out.insert(out.end(), clusters.begin(), clusters.end());
  return out;
}

std::optional<int> TransparentDataEncryptionMethodProtobuf(std::string_view method) {
  for (const auto& [name, value] : kTransparentDataEncryptionMethods) {
    if (name == method) return value;
  }
  return std::nullopt;
}

std::string ComposeDSN(const DBSettings& db) {
  if (!db.dsn.empty() || db.username.empty() || db.password.empty()) return db.dsn;
  // Every part that comes from outside is escaped, so that a character with a
  // meaning in URLs (@ : / ? # %) cannot move the rest into another part.
  std::string host = db.hostname.find(':') != std::string::npos && !db.hostname.starts_with('[')
                         ? "[" + db.hostname + "]"
                         : EscapeUserInfo(db.hostname);
  return fmt::format("postgres://{}:{}@{}:{}/{}", EscapeUserInfo(db.username),
                     EscapeUserInfo(db.password), host, db.port, EscapeUserInfo(db.dbname));
}

void ApplyDerivedSettings(AgentConfiguration& config) {
  config.general.db.dsn = ComposeDSN(config.general.db);
}

std::string NamespaceFromEnv() {
  const char* value = std::getenv("POD_NAMESPACE");
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace sentrel::config
