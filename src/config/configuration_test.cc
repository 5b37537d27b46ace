#include "config/configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/agent_configuration_io.h"

namespace sentrel::config {
namespace {

DBConfig Database(std::string id, bool skip_data_source = false) {
  DBConfig db;
  db.resource_id = std::move(id);
  db.dsn = "postgres://" + db.resource_id + "/app";
  db.skip_data_source = skip_data_source;
  return db;
}

ClusterConfig Cluster(std::string id, std::string manager, std::vector<DBConfig> nodes) {
  ClusterConfig c;
  c.resource_id = std::move(id);
  c.name = c.resource_id + "-name";
  c.manager = std::move(manager);
  c.nodes = std::move(nodes);
  return c;
}

OnPremConfiguration Estate() {
  OnPremConfiguration onprem;
  onprem.databases = {Database("db1"), Database("db2", /*skip_data_source=*/true)};
  onprem.clusters = {Cluster("c1", "patroni", {Database("c1n1"), Database("c1n2", true)}),
                     Cluster("c2", "zvh", {}), Cluster("c3", "mvk", {Database("c3n1")})};
  return onprem;
}

TEST(OnPremConfigurationTest, AllDatabasesListsStandaloneThenClusterNodesInOrder) {
  struct Want {
    std::string cluster_id;
    std::string cluster_type;
    std::string resource_id;
  };
  const std::vector<Want> want = {
      {"db1-cluster", "", "db1"}, {"db2-cluster", "", "db2"}, {"c1", "patroni", "c1n1"},
      {"c1", "patroni", "c1n2"},  {"c3", "mvk", "c3n1"},
  };
  OnPremConfiguration onprem = Estate();
  std::vector<OnPremDB> got = onprem.AllDatabases();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].cluster_id, want[i].cluster_id);
    EXPECT_EQ(got[i].cluster_type, want[i].cluster_type);
    EXPECT_EQ(got[i].config.resource_id, want[i].resource_id);
  }
  // Entries are whole copies, skip_data_source included.
  EXPECT_EQ(got[1].config, onprem.databases[1]);
  EXPECT_EQ(got[3].config, onprem.clusters[0].nodes[1]);
  EXPECT_TRUE(OnPremConfiguration{}.AllDatabases().empty());
}

TEST(OnPremConfigurationTest, AllClustersWrapsEachDatabaseThenListsConfiguredClusters) {
  OnPremConfiguration onprem = Estate();
  std::vector<ClusterConfig> got = onprem.AllClusters();
  ASSERT_EQ(got.size(), 5u);

  struct Want {
    std::string resource_id;
    std::string name;
    std::string manager;
    std::vector<std::string> nodes;
  };
  const std::vector<Want> want = {
      {"db1-cluster", "db1-cluster", "other", {"db1"}},
      {"db2-cluster", "db2-cluster", "other", {"db2"}},
      {"c1", "c1-name", "patroni", {"c1n1", "c1n2"}},
      {"c2", "c2-name", "zvh", {}},
      {"c3", "c3-name", "mvk", {"c3n1"}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].resource_id, want[i].resource_id);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].manager, want[i].manager);
    std::vector<std::string> nodes;
    for (const auto& n : got[i].nodes) nodes.push_back(n.resource_id);
    EXPECT_EQ(nodes, want[i].nodes);
  }
  EXPECT_EQ(got[0].nodes[0], onprem.databases[0]);
  EXPECT_EQ(got[2], onprem.clusters[0]);
}

TEST(ComposeDSNTest, Cases) {
  struct Case {
    const char* name;
    DBSettings db;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain",
       {"", "db.local", 5432, "app", "agent", "secret"},
       "postgres://agent:secret@db.local:5432/app"},
      {"special characters are percent-encoded",
       {"", "db.local", 6543, "app", "us@r:x", "p@ss:w/o?r%d#"},
       "postgres://us%40r%3Ax:p%40ss%3Aw%2Fo%3Fr%25d%23@db.local:6543/app"},
      {"database name is escaped too",
       {"", "db.local", 5432, "my/db?x", "u", "p"},
       "postgres://u:p@db.local:5432/my%2Fdb%3Fx"},
      {"IPv6 host in brackets",
       {"", "::1", 5432, "app", "u", "p"},
       "postgres://u:p@[::1]:5432/app"},
      {"configured dsn wins",
       {"host=other dbname=x", "db.local", 5432, "app", "u", "p"},
       "host=other dbname=x"},
      {"missing password leaves it empty", {"", "db.local", 5432, "app", "u", ""}, ""},
      {"missing user leaves it empty", {"", "db.local", 5432, "app", "", "p"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComposeDSN(c.db), c.want);
  }
}

TEST(ComposeDSNTest, ApplyDerivedSettingsFillsTheServiceDSN) {
  AgentConfiguration cfg;
  cfg.general.db = {"", "db.local", 5432, "app", "u", "p"};
  ApplyDerivedSettings(cfg);
  EXPECT_EQ(cfg.general.db.dsn, "postgres://u:p@db.local:5432/app");
}

TEST(TransparentDataEncryptionTest, MethodNamesMapToProtocolValues) {
  struct Case {
    const char* name;
    std::optional<int> want;
  };
  for (const auto& c : std::vector<Case>{{"passphrase", 0},
                                         {"aws_kms", 1},
                                         {"gcp_kms", 2},
                                         {"azure_kms", 3},
                                         {"hashicorp_vault", 4},
                                         {"AWS_KMS", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TransparentDataEncryptionMethodProtobuf(c.name), c.want);
  }
}

// Follows a dotted key path through an encoded record.
const json::Json* At(const json::Json& root, const std::string& path) {
  const json::Json* node = &root;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string key =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return node;
}

TEST(AgentConfigurationTest, DefaultRecordRoundTripsThroughJSON) {
  AgentConfiguration defaults;
  json::Json encoded = EncodeConfiguration(defaults);
  EXPECT_EQ(DecodeConfiguration(encoded), defaults);

  // A populated record too, including the optional sub-records.
  AgentConfiguration cfg;
  cfg.provider.onprem = Estate();
  cfg.provider.onprem.clusters[1].zvh = ZVHConfig{"/usr/bin/zvh", "main"};
  cfg.provider.onprem.clusters[2].mvk_cluster = MVKCluster{"grp", "omra"};
  cfg.provider.k8s.project_id_configuration = IDConfiguration{"label", "", "team"};
  TopologySpreadConstraint spread;
  spread.max_skew = 1;
  spread.topology_key = "zone";
  spread.when_unsatisfiable = "DoNotSchedule";
  spread.min_domains = 2;
  cfg.dispatcher.capabilities.provisioning.topology_spread_constraints
      .topology_spread_constraints = {spread};
  cfg.dispatcher.capabilities.provisioning.pg_cluster_tolerations.tolerations = {
      Toleration{"dedicated", "Equal", "pg", "NoExecute", 300}};
  EXPECT_EQ(DecodeConfiguration(EncodeConfiguration(cfg)), cfg);
}

TEST(AgentConfigurationTest, KeysAndDefaultsAtTheirPaths) {
  using json::Json;
  struct Case {
    std::string path;
    Json want;
  };
  const std::vector<Case> cases = {
      {"dispatcher.capabilities.provisioning.topology_spread_constraints."
       "topologySpreadConstraints",
       Json::array()},
      {"dispatcher.force_reconnect_interval", "0s"},
      {"dispatcher.heartbeat_interval", "30s"},
      {"dispatcher.resource_stream.max_request_bytes", 3800000},
      {"dispatcher.resource_stream.request_ack_timeout", "2m0s"},
      {"dispatcher.capabilities.provisioning.managed_by_label",
       std::string(kCloudServiceManagedResourceDomain) + "/managed-resource"},
      {"dispatcher.capabilities.provisioning.images.discovery.filepath.paths",
       Json::array({"/imageset/imageset.yaml"})},
      {"dispatcher.capabilities.kubernetes_flavor.flavor", "KUBERNETES_FLAVOR_K8S"},
      {"general.metrics.push.port", 8392},
      {"general.metrics.push.prometheus.port", 8393},
      {"general.metrics.usage.modules", Json::array({"postgresql"})},
      {"general.metrics.usage.interval", "12h0m0s"},
      {"general.db.port", 5432},
      {"general.client.scope_grpc_header", "x-auth-scope"},
      {"container.local_dsn", "user=postgres host=/postgresql/run port=5432"},
      {"provider.sidecar.container.local_dsn", "user=postgres host=/postgresql/run port=5432"},
      {"provider.onprem.check_databases_DSN", false},
      {"provider.onprem.schema_max_file_size", 300000000},
      {"provider.onprem.oracle_odbc_driver", "Oracle 21 ODBC driver"},
      {"provider.k8s.project_id_configuration", nullptr},
      {"provider.aws.constant.services", Json::array({"rds"})},
      {"webhook.agent_config_projected_volume_annotation",
       std::string(kOperatorDomain) + "/sentrel-config"},
      {"webhook.project_id_configuration.mode", "static"},
      {"agent.batch.size", 100},
      {"agent.feature_flag_interval", "10m0s"},
      {"operator.namespace_controller.sentrel_ca_cert_secret_key", "ca.crt"},
      {"runner.dispatcher_server", "localhost:6060"},
  };
  Json encoded = EncodeConfiguration(AgentConfiguration{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Json* got = At(encoded, c.path);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.want);
  }
  // The camelCase keys of a spread constraint and a toleration stay as written.
  Json spread = json::Encode(TopologySpreadConstraint{});
  for (const char* key : {"maxSkew", "topologyKey", "whenUnsatisfiable", "minDomains"}) {
    EXPECT_TRUE(spread.contains(key)) << key;
  }
  EXPECT_EQ(spread["podSelector"], "MatchDatabasePods");
  EXPECT_TRUE(json::Encode(Toleration{}).contains("tolerationSeconds"));
}

TEST(AgentConfigurationTest, DefaultsAreFilledInsideListEntries) {
  json::Json file = json::Json::parse(R"({
    "provider": {"onprem": {"databases": [{"resource_id": "db1", "dsn": "host=x"}]}},
    "dispatcher": {"capabilities": {"provisioning": {"images": {"discovery": {"registry": {
      "postgres_repositories": [{"name": "pg"}]}}}}}}
  })");
  auto cfg = DecodeConfiguration(file);
  ASSERT_EQ(cfg.provider.onprem.databases.size(), 1u);
  const DBConfig& db = cfg.provider.onprem.databases[0];
  EXPECT_EQ(db.schema.poll_interval, std::chrono::minutes(1));
  EXPECT_EQ(db.schema.filter.mode, "exclude");
  EXPECT_TRUE(db.metrics.stats.query_texts.enabled);
  EXPECT_EQ(db.metrics.stats.query_texts.cache_items_max, 200);
  const auto& repos =
      cfg.dispatcher.capabilities.provisioning.images.discovery.registry.postgres_repositories;
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].tag_regex, kDefaultRepositoryTagRegex);
}

void CollectUndocumented(const json::Shape& shape, const std::string& path,
                         std::vector<std::string>& out) {
  if (shape.kind == json::Shape::kObject) {
    for (const auto& [key, child] : shape.fields) {
      std::string child_path = path.empty() ? key : path + "." + key;
      if (child->doc.empty()) out.push_back(child_path);
      CollectUndocumented(*child, child_path, out);
    }
  } else if ((shape.kind == json::Shape::kList || shape.kind == json::Shape::kMap) &&
             shape.element) {
    CollectUndocumented(*shape.element, path + "[]", out);
  }
}

TEST(AgentConfigurationTest, EveryKeyIsDocumented) {
  std::vector<std::string> undocumented;
  CollectUndocumented(*ConfigurationShape(), "", undocumented);
  CollectUndocumented(*json::ShapeOf<ExternalBackupConfiguration>(), "external_backup",
                      undocumented);
  CollectUndocumented(*json::ShapeOf<PGClusterCertConfiguration>(), "pg_cluster_cert",
                      undocumented);
  CollectUndocumented(*json::ShapeOf<ProvisioningConfiguration>(), "provisioning", undocumented);
  EXPECT_EQ(undocumented, std::vector<std::string>{});
}

}  // namespace
}  // namespace sentrel::config
