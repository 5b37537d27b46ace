/*
 * Checks the two architecture views against fakes of the GUC catalogue and of Kubernetes. One test
 * runs the whole chain of enrich operations over a platform cluster, compares the encoded spec
 * with a stored JSON file, then runs the chain again on the filled spec to show that nothing
 * moves. The others call single operations on small specs and pin down the edge cases: failed
 * evaluations, plug-ins already present, and roles on replicas.
 */
#include "carried/archapi/psr_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/archapi/builders_test_fixture.h"

namespace sentrel::archapi::pgspec::buildertest {
namespace {

// A platform cluster of `instances` per resource: the resources by id, and
// the cluster resource of `id` as the platform stores it before any build.
struct PsrPlatformCluster {
  PGResources resources;
  // Owns what status_stores points at. Moving a std::map keeps its nodes in place, so those
  // pointers survive a move of this struct; in a copy they would still point into the source.
  std::map<std::string, ScriptedStore> stores;
  PGStatusStores status_stores;
  agent::ClusterResource cluster;
};

// `id` must be one of `ids`, since its resource is dereferenced below.
PsrPlatformCluster PsrCluster(const std::string& id, const std::string& arch,
                              const std::vector<std::string>& ids, uint32_t instances) {
  PsrPlatformCluster c;
  for (const std::string& r : ids) {
    c.resources[r] = Resource(r, instances);
    c.resources[r]->architecture = arch;
    c.stores[r].name = r;
    c.stores[r].connections = {{.type = "read-write", .host = r + ".db.example", .port = 5432}};
  }
  for (auto& [r, store] : c.stores) c.status_stores[r] = &store;
  // Only the resource being built gets a drenn configuration, which brings the second plug-in and,
  // for psr, the replication HBA line into its spec.
  c.resources[id]->drenn_server_config = agent::DrennServerConfig{};
  c.cluster.metadata.name = id;
  c.cluster.spec.architecture = arch;
  c.cluster.spec.location_id = kLocation;
  // High enough for the psr step that needs major version 16, if its library is in the list.
  c.cluster.spec.pg_major_version = 16;
  c.cluster.spec.networking.connection_configuration = Connection("public");
  c.cluster.spec.networking.read_only_connection = Connection("private");
  // Empty but engaged: PsrViewOf dereferences it, and the first build starts from a blank
  // definition.
  c.cluster.spec.tqs_cluster_spec.emplace();
  return c;
}

// A new view over the cluster resource, as the dispatch makes one.
std::unique_ptr<TqsClusterArchAPI> PsrViewOf(agent::ClusterResource& r) {
  // Any architecture other than analytics gets a PsrAPI. The view writes through a pointer into
  // `r`, so `r` must outlive it.
  if (r.spec.architecture == agent::kArchitectureAnalytics) {
    return std::make_unique<AnalyticsAPI>(r.metadata.name, r.spec.location_id,
                                          &*r.spec.tqs_cluster_spec, r.spec.networking,
                                          r.spec.pg_major_version);
  }
  return std::make_unique<PsrAPI>(r.metadata.name, r.spec.location_id, &*r.spec.tqs_cluster_spec,
                                  r.spec.networking, r.spec.pg_major_version);
}

// Every enrich operation, in the order a provisioning task takes them.
void PsrBuildAll(PsrPlatformCluster& c, const std::string& primary, FakeKube& kube,
                 gucs::API& gucs_api) {
  // A new view for each run, so a second run knows only what the first left in the cluster
  // resource.
  std::unique_ptr<TqsClusterArchAPI> api = PsrViewOf(c.cluster);
  agent::PGResource& resource = *c.resources[c.cluster.metadata.name];
  link::capabilities::PGLocationData location = LocationData();
  const Context ctx = Context::Background();
  api->EnrichStorageConfiguration(&resource);
  api->EnrichImagesConfiguration(&location);
  api->EnrichImageName(&resource);
  // The psr configuration step reads the instance count to decide on synchronous replication, so
  // this has to come earlier.
  api->EnrichInstanceCount(&resource);
  api->EnrichResourceRequirements(&resource);
  api->EnrichTopologySpreadConstraints(&location);
  api->EnrichTolerations(&location, &resource);
  api->EnrichNodeSelector(&location, &resource);
  api->EnrichBackupConfiguration(&resource, &location);
  // Before the configuration step, which looks for the drenn plug-in in the spec.
  api->EnrichPlugins(&resource);
  // Before the managed role step, which on psr asks whether the cluster has a replication source.
  api->EnrichReplicationConfiguration(c.resources, c.status_stores, primary, std::nullopt);
  api->EnrichInheritedMetadata("proj-1", "wrap-1", c.cluster.spec.architecture,
                               &location.provisioning->managed_by_label(), {}, nullptr);
  api->EnrichRestoreBootstrap(ctx, kube.client(), &resource, {});
  api->EnrichDBBootstrap(&resource);
  api->EnrichPostgresConfiguration(ctx, &resource, gucs_api, &location, nullptr);
  api->EnrichClusterManagedRole(false);
  api->EnrichMonitoringConfiguration();
  api->EnrichShutdownTimeouts(180, 1800);
  api->EnrichConnectivityConfiguration("wrap-1", &*location.provisioning, {}, c.resources,
                                       c.status_stores);
  api->EnrichDiscoveryConfiguration(c.resources, c.status_stores);
  api->EnrichSQLMutations();
}

// Compares with testdata/<name>.json; SENTREL_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const json::Json& got) {
  const std::string path = std::string(SENTREL_ARCHAPI_TESTDATA) + "/" + name + ".json";
  // Any value turns rewriting on, even "0" or an empty one, and nothing is compared in that mode.
  if (std::getenv("SENTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got.dump(2) << "\n";
    return;
  }
  std::ifstream in(path);
  // A failed ASSERT leaves only this helper; the calling test goes on to its second build.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream text;
  text << in.rdbuf();
  // The added newline matches the one written in update mode.
  EXPECT_EQ(got.dump(2) + "\n", text.str()) << name;
}

TEST(PsrFullBuildTest, GoldenSpecsAndASecondRunChangesNothing) {
  // One and three instances take the two branches of the synchronous setting. In the last row pg-b
  // is built while pg-a is the primary, which makes it a replica.
  struct Case {
    const char* golden;
    const char* arch;
    std::vector<std::string> ids;
    const char* id;
    const char* primary;
    uint32_t instances;
  } cases[] = {
      {"psr_1", "psr", {"pg-a"}, "pg-a", "pg-a", 1},
      {"psr_3", "psr", {"pg-a"}, "pg-a", "pg-a", 3},
      {"analytics_1", "analytics", {"an-a"}, "an-a", "an-a", 1},
      {"psr_replica", "psr", {"pg-a", "pg-b"}, "pg-b", "pg-a", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // New fakes for each case, so no backup or recorded request carries over.
    FakeKube kube;
    FakeGucs gucs_api;
    PsrPlatformCluster cluster = PsrCluster(c.id, c.arch, c.ids, c.instances);
    // Only the replica case lists two ids.
    if (c.ids.size() > 1) {
      // The primary has an object-store backup the replica restores from.
      cluster.stores[c.primary].status = postgres::ClusterStatus{};
      cluster.stores[c.primary].backups = {BackupOfMajor(16)};
      kube.AddBackupWrapper("pg-a-backup-1", c.primary, "quillanObjectStore", 16);
      // A replica's identity map is its own: the builds keep it.
      cluster.cluster.spec.tqs_cluster_spec->postgresql.pg_ident = {"local all operator"};
    }
    PsrBuildAll(cluster, c.primary, kube, gucs_api);
    json::Json first = json::Encode(*cluster.cluster.spec.tqs_cluster_spec);
    ExpectGolden(c.golden, first);
    // The spec is already filled now, so a step that appends without looking would show up here,
    // for instance as a doubled plug-in or HBA line.
    PsrBuildAll(cluster, c.primary, kube, gucs_api);
    EXPECT_EQ(json::Encode(*cluster.cluster.spec.tqs_cluster_spec).dump(2), first.dump(2));
  }
}

TEST(PsrPostgresConfigurationTest, AnalyticsEngineSettingsReachTheResource) {
  PsrPlatformCluster c = PsrCluster("an-a", "analytics", {"an-a"}, 3);
  AnalyticsAPI api("an-a", kLocation, &*c.cluster.spec.tqs_cluster_spec, {}, 16);
  FakeGucs gucs_api;
  link::capabilities::PGLocationData location = LocationData();
  // A reference into the cluster, so what the call writes to the resource can be checked
  // afterwards.
  agent::PGResource& resource = *c.resources["an-a"];
  api.EnrichPostgresConfiguration(Context::Background(), &resource, gucs_api, &location, nullptr);
  // 8Gi is 8589.934592 MB: 8590 rounded up, four fifths of it.
  EXPECT_EQ(resource.unevaluated_guc_parameters.at("frov.autostart_marrowind_max_memory_mb"),
            "6872");
  // One evaluation per call, asked with the subtype that tells analytics from psr.
  ASSERT_EQ(gucs_api.asked.size(), 1u);
  EXPECT_EQ(gucs_api.asked[0].sub_type, "analytics");
  const postgres::PostgresConfiguration& pg = c.cluster.spec.tqs_cluster_spec->postgresql;
  // The same value in the spec shows the whole way: from the engine to the resource, through the
  // evaluation and into the parameters.
  EXPECT_EQ(pg.parameters.at("frov.autostart_marrowind_max_memory_mb"), "6872");
  EXPECT_FALSE(pg.parameters.contains("data_checksums"));
  // The analytics path has no instance-count step like the one that sets this for psr.
  EXPECT_FALSE(pg.synchronous.has_value());

  gucs_api.fail = true;
  // The inner handler checks the text, which has no "could not evaluate GUCs" prefix here, and
  // rethrows so that EXPECT_THROW still sees the error.
  EXPECT_THROW(
      {
        try {
          api.EnrichPostgresConfiguration(Context::Background(), &resource, gucs_api, &location,
                                          nullptr);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "catalogue unavailable");
          throw;
        }
      },
      Error);
}

TEST(PsrPostgresConfigurationTest, FailedEvaluationLeavesTheSpecAsItWas) {
  postgres::ClusterSpec spec;
  // Chosen so that an early write would show: the resource has no LDAP settings, which would clear
  // these, and 3 instances would set synchronous replication.
  spec.postgresql.ldap = postgres::LDAPConfig{.server = "ldap"};
  spec.instances = 3;
  PsrAPI api("pg-a", kLocation, &spec, {}, 16);
  FakeGucs gucs_api;
  gucs_api.fail = true;
  link::capabilities::PGLocationData location = LocationData();
  agent::PGResource resource = Resource("pg-a", 3);
  postgres::ClusterSpec before = spec;
  try {
    api.EnrichPostgresConfiguration(Context::Background(), &resource, gucs_api, &location, nullptr);
    // Without this line the test would pass when nothing is thrown.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "could not evaluate GUCs: catalogue unavailable");
  }
  EXPECT_EQ(spec, before);
  // Without image metadata nothing changes, not even LDAP.
  location.pg_image_metadata.reset();
  // The fake is still set to fail, so a call that does not throw also shows that the method
  // returns before it asks for an evaluation.
  api.EnrichPostgresConfiguration(Context::Background(), &resource, gucs_api, &location, nullptr);
  EXPECT_EQ(spec, before);
  // A resource without LDAP settings removes them.
  gucs_api.fail = false;
  location = LocationData();
  // The first call to get past the evaluation, on the same spec: both changes held back so far now
  // happen.
  api.EnrichPostgresConfiguration(Context::Background(), &resource, gucs_api, &location, nullptr);
  EXPECT_FALSE(spec.postgresql.ldap.has_value());
  EXPECT_EQ(spec.postgresql.synchronous->method, "any");
}

TEST(PsrPluginsTest, WantedPluginsAppendedOnceAndPresentOnesLeft) {
  postgres::ClusterSpec spec;
  // Disabled on purpose: if the entry were rewritten instead of left alone, the flag would turn
  // true.
  spec.plugins = {{.name = std::string(kObjectStorePluginName), .enabled = false}};
  PsrAPI api("pg-a", kLocation, &spec, {}, 16);
  agent::PGResource resource = Resource("pg-a", 1);
  api.EnrichPlugins(&resource);
  // The resource has no drenn configuration yet, and the object-store name is taken, so nothing is
  // appended.
  ASSERT_EQ(spec.plugins.size(), 1u);
  resource.drenn_server_config = agent::DrennServerConfig{};
  api.EnrichPlugins(&resource);
  // The second of two equal calls must find the drenn entry that the first one added.
  api.EnrichPlugins(&resource);
  ASSERT_EQ(spec.plugins.size(), 2u);
  EXPECT_EQ(spec.plugins[0].enabled, false);
  // Compares the whole object, so an extra key, such as one for the WAL archiver flag, would fail
  // the test.
  EXPECT_EQ(json::Encode(spec.plugins[1]),
            (json::Json{{"name", config::kBackupPluginGroup},
                        {"enabled", true},
                        {"parameters", {{"pluginConfigurationRef", "drenn-plugin-config"}}}}));
}

TEST(PsrManagedRoleTest, ReplicasOfPsrManageNoRoles) {
  postgres::ClusterSpec spec;
  // Makes the cluster a replica, which is what the psr view checks for.
  spec.replica = postgres::ReplicaClusterConfiguration{.source = "pg-0"};
  spec.postgresql.pg_ident = {"kept"};
  spec.managed = postgres::ManagedConfiguration{.roles = {{.name = "old"}}};
  PsrAPI psr("pg-1", kLocation, &spec, {}, 16);
  psr.EnrichClusterManagedRole(true);
  EXPECT_TRUE(spec.managed->roles.empty());
  EXPECT_EQ(spec.postgresql.pg_ident, std::vector<std::string>{"kept"});

  // The same spec, still a replica: the analytics view fills the list that the psr view has just
  // emptied.
  AnalyticsAPI analytics("pg-1", kLocation, &spec, {}, 16);
  analytics.EnrichClusterManagedRole(true);
  ASSERT_EQ(spec.managed->roles.size(), 1u);
  // The secret name follows from the cluster id: "pg-1" gives "pg-1-pwd".
  EXPECT_EQ(json::Encode(spec.managed->roles[0]),
            (json::Json{{"name", "vtl_admin"},
                        {"ensure", "present"},
                        {"passwordSecret", {{"name", "pg-1-pwd"}}},
                        {"connectionLimit", -1},
                        {"inRoles", {"pg_monitor", "pg_signal_backend"}},
                        {"inherit", true},
                        {"superuser", true},
                        {"createdb", true},
                        {"createrole", true},
                        {"login", true}}));
  // The "kept" line is gone: four lines replaced it; had they been added to it, there would be
  // five.
  EXPECT_EQ(spec.postgresql.pg_ident.size(), 4u);
}

}  // namespace
}  // namespace sentrel::archapi::pgspec::buildertest
