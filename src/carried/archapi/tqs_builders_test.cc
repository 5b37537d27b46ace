/*
 * Drives the builder methods on definitions held by the tests and checks the fields they leave
 * behind. The first tests cover placement, defaults and labels; the later ones cover replication,
 * where the result depends on what scripted status stores report about the other clusters. The
 * hand-over tests keep their definitions between rounds, so each step starts from what the last
 * one wrote. Others repeat a call on the same definition to show which sections are replaced,
 * merged or left alone.
 */
#include <gtest/gtest.h>

#include "apis/postgres/keys.h"
#include "testing/archapi/builders_test_fixture.h"

namespace sentrel::archapi::pgspec::buildertest {
namespace {

// Builds placement twice on one definition, with and without a location, so it also shows that the
// second result replaces the first.
TEST(TqsBuildersTest, PlacementFromLocationAndResource) {
  postgres::ClusterSpec spec;
  // The builder edits the given definition in place, which is why the checks read spec and not a
  // return value.
  PsrAPI api("pg-1", kLocation, &spec, {}, 16);
  link::capabilities::PGLocationData location = LocationData();
  // The resource asks for zero instances, which must become one.
  agent::PGResource resource = Resource("pg-1", 0);
  resource.tolerations.push_back(
      json::Json{{"key", "zone"}, {"operator", "Equal"}, {"value", "a"}, {"effect", "NoSchedule"}});
  api.EnrichInstanceCount(&resource);
  EXPECT_EQ(spec.instances, 1);
  api.EnrichTolerations(&location, &resource);
  // Location first, then the resource's, duplicates kept.
  ASSERT_EQ(spec.affinity.tolerations.size(), 3u);
  EXPECT_EQ(spec.affinity.tolerations[0], spec.affinity.tolerations[2]);
  EXPECT_EQ(spec.affinity.tolerations[1].at("key"), "dedicated");
  // With both sources null the three tolerations from before must be gone, not kept.
  api.EnrichTolerations(nullptr, nullptr);
  EXPECT_TRUE(spec.affinity.tolerations.empty());

  // Default constraints: region, zone, hostname, each with its own selector.
  api.EnrichTopologySpreadConstraints(nullptr);
  ASSERT_EQ(spec.topology_spread_constraints.size(), 3u);
  EXPECT_EQ(spec.topology_spread_constraints[0].at("topologyKey"), "topology.kubernetes.io/region");
  EXPECT_EQ(spec.topology_spread_constraints[2].at("topologyKey"), "kubernetes.io/hostname");
  EXPECT_EQ(spec.topology_spread_constraints[1],
            (json::Json{{"maxSkew", 1},
                        {"topologyKey", "topology.kubernetes.io/zone"},
                        {"whenUnsatisfiable", "ScheduleAnyway"},
                        {"labelSelector",
                         {{"matchLabels",
                           {{"pg.kvo.io/podRole", "instance"}, {"pg.kvo.io/cluster", "pg-1"}}}}}}));

  // Three selectors are covered: MatchAllPods, none at all, and the unknown text "Odd". Only the
  // first may drop the pod role label; the unknown one is treated like the absent one.
  location.topology_spread_constraints = {
      {.max_skew = 2,
       .topology_key = "zone",
       .when_unsatisfiable = "DoNotSchedule",
       .min_domains = 3,
       .pod_selector = "MatchAllPods"},
      {.max_skew = 1, .topology_key = "host", .when_unsatisfiable = "ScheduleAnyway"},
      {.max_skew = 1,
       .topology_key = "rack",
       .when_unsatisfiable = "ScheduleAnyway",
       .pod_selector = "Odd"}};
  api.EnrichTopologySpreadConstraints(&location);
  // The defaults of the earlier call were also three, so the count alone proves little; the label
  // and minDomains checks below tell the two sets apart.
  ASSERT_EQ(spec.topology_spread_constraints.size(), 3u);
  EXPECT_EQ(spec.topology_spread_constraints[0].at("labelSelector").at("matchLabels"),
            (json::Json{{"pg.kvo.io/cluster", "pg-1"}}));
  EXPECT_EQ(spec.topology_spread_constraints[0].at("minDomains"), 3);
  // Two labels mean role and cluster. The minDomains key must be missing altogether, since neither
  // constraint sets it.
  for (int i : {1, 2}) {
    EXPECT_EQ(spec.topology_spread_constraints[i].at("labelSelector").at("matchLabels").size(), 2u);
    EXPECT_FALSE(spec.topology_spread_constraints[i].contains("minDomains"));
  }
  EXPECT_TRUE(SetTopologySpreadConstraintsWithLabels({}, "k", "v").empty());
}

// Separates the two kinds of section: storage follows the resource whenever it has a value, while
// monitoring and pull secrets are filled only where nothing is present.
TEST(TqsBuildersTest, SectionsPresentStayAndAbsentOnesGetDefaults) {
  postgres::ClusterSpec spec;
  spec.wal_storage = postgres::StorageConfiguration{.size = "1Gi"};
  spec.monitoring = postgres::MonitoringConfiguration{.enable_pod_monitor = true};
  PsrAPI api("pg-1", kLocation, &spec, {}, 16);
  agent::PGResource resource = Resource("pg-1", 3);
  // Without WAL storage on the resource, the 1Gi already in the definition has to survive, even as
  // the primary storage is replaced by 50Gi.
  resource.wal_storage.reset();
  api.EnrichStorageConfiguration(&resource);
  EXPECT_EQ(spec.storage.size, "50Gi");
  EXPECT_EQ(spec.wal_storage->size, "1Gi");
  api.EnrichMonitoringConfiguration();
  EXPECT_TRUE(spec.monitoring->custom_queries_secret.empty());
  // Only after the section is removed does the same call create the default one.
  spec.monitoring.reset();
  api.EnrichMonitoringConfiguration();
  ASSERT_EQ(spec.monitoring->custom_queries_secret.size(), 1u);
  EXPECT_EQ(spec.monitoring->custom_queries_secret[0].local.name,
            "sentrel-postgres-monitoring-queries");
  EXPECT_EQ(spec.monitoring->disable_default_queries, true);
  api.EnrichImagesConfiguration(nullptr);
  // The second call finds the list filled and must not add the secret again.
  api.EnrichImagesConfiguration(nullptr);
  ASSERT_EQ(spec.image_pull_secrets.size(), 1u);
  EXPECT_EQ(spec.image_pull_secrets[0].name, "vtl-cred");

  api.SetPrimaryStorageSize(platform::kube::meta::Quantity::Parse("10Gi"));
  EXPECT_EQ(spec.storage.size, "10Gi");
  // A null definition makes the setter throw. The quote in the id shows that the message escapes
  // it.
  PsrAPI without("pg\"x", kLocation, nullptr, {}, 16);
  try {
    without.SetPrimaryStorageSize(platform::kube::meta::Quantity::Parse("10Gi"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cluster spec not set for cluster: \"pg\\\"x\"");
  }
}

// The source label comes from the replica section and is written first, so a workload label with
// the same key wins in the second call.
TEST(TqsBuildersTest, ReplicaLabelYieldsToComputedLabels) {
  postgres::ClusterSpec spec;
  spec.replica = postgres::ReplicaClusterConfiguration{.primary = "pg-a", .source = "pg-a"};
  PsrAPI api("pg-b", kLocation, &spec, {}, 16);
  const std::string key = agent::AgentKey("replication-source-cluster");
  stream::ManagedByLabel managed_by;
  managed_by.set_key("managed-by");
  managed_by.set_value("platform");
  agent::ClusterWorkload workload;
  // The workload is present but has no labels yet, so nothing competes with pg-a.
  api.EnrichInheritedMetadata("proj", "wrap", "psr", &managed_by, {}, &workload);
  EXPECT_EQ(spec.inherited_metadata->labels.at(key), "pg-a");
  workload.labels[key] = "from-workload";
  // A key that no step computes must outlive the second call.
  spec.inherited_metadata->labels["kept"] = "1";
  api.EnrichInheritedMetadata("proj", "wrap", "psr", &managed_by, {}, &workload);
  EXPECT_EQ(spec.inherited_metadata->labels.at(key), "from-workload");
  EXPECT_EQ(spec.inherited_metadata->labels.at("kept"), "1");
  EXPECT_EQ(spec.inherited_metadata->labels.at("managed-by"), "platform");
}

// Three clusters P, N, R and a hand-over from P to N, with stores the test
// scripts between the calls.
class HandOverTest : public ::testing::Test {
 protected:
  // Starts with all three clusters following P, which is the state before the hand-over. The
  // status stores are pointers into a std::map, whose elements keep their address as others are
  // added.
  HandOverTest() {
    for (const char* id : {"p", "n", "r"}) {
      resources_[id] = Resource(id, 1);
      stores_[id].name = id;
      status_stores_[id] = &stores_[id];
      specs_[id].bootstrap.emplace();  // no replication bootstrap here
      specs_[id].replica = postgres::ReplicaClusterConfiguration{.primary = "p", .source = "p"};
    }
  }

  // Builds every cluster once; "<id>:<primary>/<source>/<token>" per cluster.
  std::string Round() {
    std::string out;
    for (const char* id : {"p", "n", "r"}) {
      PsrAPI api(id, kLocation, &specs_[id], {}, 16);
      // Each cluster is built on its own with N as the configured primary and P as the old one.
      // The order p, n, r has to match the expected texts.
      api.EnrichReplicationConfiguration(resources_, status_stores_, "n", std::string("p"));
      const auto& r = *specs_[id].replica;
      out += std::string(out.empty() ? "" : " ") + id + ":" + r.primary + "/" + r.source + "/" +
             r.promotion_token;
    }
    return out;
  }

  PGResources resources_;
  std::map<std::string, ScriptedStore> stores_;
  PGStatusStores status_stores_;
  std::map<std::string, postgres::ClusterSpec> specs_;
};

// The rounds build on each other, so their order matters. P turns to N first, the others only once
// P's store shows a demotion token, and that token becomes N's promotion token.
TEST_F(HandOverTest, FollowsTheOldPrimaryUntilEachStepIsDone) {
  // Another resource still shows a promotion token: everyone follows P.
  stores_["r"].status = postgres::ClusterStatus{.last_promotion_token = "t0"};
  EXPECT_EQ(Round(), "p:p/p/ n:p/p/ r:p/p/");
  // Promotion done: P follows N; the others wait for P's demotion token.
  stores_["r"].status.reset();
  EXPECT_EQ(Round(), "p:n/n/ n:p/p/ r:p/p/");
  // P is demoted: the others follow N, and N carries the token.
  stores_["p"].status = postgres::ClusterStatus{.demotion_token = "demo"};
  EXPECT_EQ(Round(), "p:n/n/ n:n/n/demo r:n/n/");
  // No hand-over left once the replica sections name N: nothing changes.
  EXPECT_EQ(Round(), "p:n/n/ n:n/n/demo r:n/n/");
}

// N's store already reports it as primary, so R's leftover token no longer holds anyone back. As P
// shows no demotion token, the "old" token in N's section stays.
TEST_F(HandOverTest, ANewPrimaryThatIsPrimaryIsFollowedAtOnce) {
  specs_["n"].replica->promotion_token = "old";
  stores_["n"].primary = true;
  stores_["r"].status = postgres::ClusterStatus{.last_promotion_token = "t0"};
  EXPECT_EQ(Round(), "p:n/n/ n:n/n/old r:n/n/");
}

// Both the configured and the old primary must be in the resource map when it holds several
// resources.
TEST_F(HandOverTest, FailuresOfTheResourceMap) {
  PsrAPI api("r", kLocation, &specs_["r"], {}, 16);
  postgres::ClusterSpec before = specs_["r"];
  try {
    api.EnrichReplicationConfiguration(resources_, status_stores_, "x", std::nullopt);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "configured primary x not found in resource map");
  }
  // The lookup fails before anything is written, so the definition equals its copy.
  EXPECT_EQ(specs_["r"], before);
  EXPECT_THROW(api.EnrichReplicationConfiguration(resources_, status_stores_, "n", "gone"), Error);

  // With its own resource alone in the map the cluster has nobody to follow: the unknown primary
  // "x" is no error here, and the replica section is removed.
  PGResources one = {{"r", resources_["r"]}};
  api.EnrichReplicationConfiguration(one, status_stores_, "x", std::nullopt);
  EXPECT_FALSE(specs_["r"].replica.has_value());
}

// A new replica copies the primary with pg_basebackup unless a usable backup exists. Major 15 is
// no use to a cluster of 16. A backup at the primary's own location will do in any form, but
// elsewhere a primary that uses volume snapshots forces the base backup, while one without them
// does not.
TEST(ReplicationBootstrapTest, BaseBackupUnlessABackupCanBeRestored) {
  struct Case {
    const char* name;
    bool store;
    int64_t backup_major;  // 0: none
    const char* store_location;
    bool primary_snapshots;
    bool base_backup;
  } cases[] = {
      {"no store", false, 0, kLocation, false, true},
      {"no backup of the major version", true, 15, kLocation, false, true},
      {"a backup in the same location", true, 16, kLocation, true, false},
      {"an object-store backup elsewhere", true, 16, kOtherLocation, false, false},
      {"only a snapshot of a primary elsewhere", true, 16, kOtherLocation, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PGResources resources = {{"pg-a", Resource("pg-a", 1)}, {"pg-b", Resource("pg-b", 1)}};
    ScriptedStore store;
    store.location = c.store_location;
    store.status = postgres::ClusterStatus{};
    if (c.backup_major != 0) store.backups = {BackupOfMajor(c.backup_major)};
    if (c.primary_snapshots) {
      // A volume snapshot section on the primary's definition is what marks its backups as
      // snapshots in these cases.
      store.cluster.spec.backup = postgres::BackupConfiguration{
          .volume_snapshot = postgres::VolumeSnapshotConfiguration{.class_name = "snap"}};
    }
    PGStatusStores stores;
    if (c.store) stores["pg-a"] = &store;
    postgres::ClusterSpec spec;
    PsrAPI api("pg-b", kLocation, &spec, {}, 16);
    api.EnrichReplicationConfiguration(resources, stores, "pg-a", std::nullopt);
    // When a backup can be restored this step leaves the bootstrap unset, so its absence is the
    // expected result and not a failure.
    EXPECT_EQ(spec.bootstrap.has_value(), c.base_backup);
    if (c.base_backup) {
      // The source is the primary, while the secret is named after the replica itself: pg-b gives
      // pg-b-pwd.
      EXPECT_EQ(json::Encode(*spec.bootstrap),
                (json::Json{{"pg_basebackup",
                             {{"source", "pg-a"},
                              {"database", "vtl_admin"},
                              {"owner", "vtl_admin"},
                              {"secret", {{"name", "pg-b-pwd"}}}}}}));
    }
    // The replica section is written in every case, whichever way the data arrives.
    EXPECT_EQ(spec.replica->primary, "pg-a");
  }

  PGResources resources = {{"pg-a", Resource("pg-a", 1)}, {"pg-b", Resource("pg-b", 1)}};
  ScriptedStore failing;
  failing.name = "primary-store";
  // A failure to list backups must surface with the store's name, not pass as "no backup", which
  // would quietly choose a base backup.
  failing.backups_fail = true;
  postgres::ClusterSpec spec;
  PsrAPI api("pg-b", kLocation, &spec, {}, 16);
  try {
    api.EnrichReplicationConfiguration(resources, {{"pg-a", &failing}}, "pg-a", std::nullopt);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "failed to get backups from primary cluster status store primary-store: backups "
                 "unavailable");
  }
  EXPECT_FALSE(spec.bootstrap.has_value());
}

// A database is initialised only if its data comes from nowhere else. Following pg-0 rules it out
// in the first half, a recovery section in the second.
TEST(InitDBBootstrapTest, OnlyForANewIndependentCluster) {
  agent::PGResource resource = Resource("pg-1", 1);
  postgres::ClusterSpec spec;
  spec.replica = postgres::ReplicaClusterConfiguration{.primary = "pg-0"};
  PsrAPI replica("pg-1", kLocation, &spec, {}, 16);
  replica.EnrichDBBootstrap(&resource);
  // The bootstrap section itself is still created for the replica; only its initdb part stays
  // unset.
  ASSERT_TRUE(spec.bootstrap.has_value());
  EXPECT_FALSE(spec.bootstrap->initdb.has_value());

  postgres::ClusterSpec own;
  own.bootstrap = postgres::BootstrapConfiguration{.recovery = postgres::BootstrapRecovery{}};
  PsrAPI restored("pg-1", kLocation, &own, {}, 16);
  restored.EnrichDBBootstrap(&resource);
  EXPECT_FALSE(own.bootstrap->initdb.has_value());
}

}  // namespace
}  // namespace sentrel::archapi::pgspec::buildertest
