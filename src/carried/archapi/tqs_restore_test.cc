/*
 * Checks how the restore bootstrap and the backup section are built, against a fake Kubernetes
 * server. The restore tests put cluster resources and backup wrappers into the fake, run the
 * builder for "pg-new" and compare the encoded recovery section, the plug-in name or the error
 * text. The definition outlives each run within a test, so a test that needs a fresh start has to
 * reset it. The backup test calls its builder three times on one definition to show what is kept
 * and what is recomputed.
 */
#include <gtest/gtest.h>

#include "testing/archapi/builders_test_fixture.h"

namespace sentrel::archapi::pgspec::buildertest {
namespace {

// The builder holds a plain pointer to the definition, which is declared before it and so is
// destroyed after it.
class RestoreBootstrapTest : public ::testing::Test {
 protected:
  // Runs the restore of cluster "pg-new" with `resource`; the error text
  // or "".
  std::string Restore(const agent::PGResource& resource) {
    // A new builder for each run starts with an empty plug-in name, while the definition keeps
    // what earlier runs wrote.
    api_ = std::make_unique<PsrAPI>("pg-new", kLocation, &spec_, agent::NetworkConfiguration{}, 16);
    try {
      api_->EnrichRestoreBootstrap(ctx_, kube_.client(), &resource, {});
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  // The source is "pg-old" throughout; an empty id or time counts as not given.
  static agent::PGResource Restoring(const std::string& backup_id, const std::string& time) {
    agent::PGResource r = Resource("pg-new", 1);
    r.restore_request = agent::RestoreRequest{
        .source_cluster_id = "pg-old", .postgres_backup_id = backup_id, .point_in_time = time};
    return r;
  }

  // Only for use when both the bootstrap and its recovery are there. Comparing the encoded form
  // also catches fields that should be absent.
  json::Json Recovery() const { return json::Encode(*spec_.bootstrap->recovery); }

  FakeKube kube_;
  Context ctx_ = Context::Background();
  postgres::ClusterSpec spec_;
  std::unique_ptr<PsrAPI> api_;
};

TEST_F(RestoreBootstrapTest, AStoredInitDBBootstrapIsAdoptedDespiteARequest) {
  kube_.AddClusterResource(
      "pg-new", {{"bootstrap", {{"initdb", {{"database", "vtl_admin"}, {"owner", "vtl_admin"}}}}}});
  // A usable backup exists, so the missing recovery below shows that the stored bootstrap won and
  // not that the lookup came up empty.
  kube_.AddBackupWrapper("b1", "pg-old", "quillanObjectStore", 16);
  EXPECT_EQ(Restore(Restoring("", "")), "");
  EXPECT_TRUE(spec_.bootstrap->initdb.has_value());
  EXPECT_FALSE(spec_.bootstrap->recovery.has_value());
  EXPECT_EQ(api_->recovery_plugin_name(), "");
}

TEST_F(RestoreBootstrapTest, AStoredRecoverySourceChangesOnlyThePluginName) {
  json::Json stored = {{"bootstrap", {{"recovery", {{"source", "pg-old"}, {"database", "app"}}}}}};
  kube_.AddClusterResource("pg-new", stored);
  agent::PGResource resource = Restoring("", "");
  resource.drenn_server_config = agent::DrennServerConfig{};
  EXPECT_EQ(Restore(resource), "");
  EXPECT_EQ(api_->recovery_plugin_name(), config::kBackupPluginGroup);
  // The database is still "app"; a rebuilt section would say "vtl_admin" and carry an owner and a
  // secret.
  EXPECT_EQ(Recovery(), (json::Json{{"source", "pg-old"}, {"database", "app"}}));
  // Same stored bootstrap, other plug-in: the name follows the resource as it is now.
  resource.drenn_server_config.reset();
  EXPECT_EQ(Restore(resource), "");
  EXPECT_EQ(api_->recovery_plugin_name(), kObjectStorePluginName);
  // Neither a request nor a replica: the name is not set.
  EXPECT_EQ(Restore(Resource("pg-new", 1)), "");
  // Empty because Restore made a new builder, not because the name was cleared.
  EXPECT_EQ(api_->recovery_plugin_name(), "");
}

TEST_F(RestoreBootstrapTest, NoRequestAndNoSourceGiveAnEmptyBootstrap) {
  EXPECT_EQ(Restore(Resource("pg-new", 1)), "");
  // The section is created but has no method in it, so it encodes to an empty object.
  EXPECT_EQ(json::Encode(*spec_.bootstrap), json::Json::object());
}

TEST_F(RestoreBootstrapTest, ObjectStoreBackupWithIdAndTimeKeepsTheTimeTarget) {
  kube_.AddBackupWrapper("b1", "pg-old", "quillanObjectStore", 16);
  // A time alone gives a target with just targetTime, without a backup id or timeline.
  EXPECT_EQ(Restore(Restoring("", "2024-05-01T13:00:00Z")), "");
  EXPECT_EQ(Recovery(), (json::Json{{"source", "pg-old"},
                                    {"recoveryTarget", {{"targetTime", "2024-05-01T13:00:00Z"}}},
                                    {"database", "vtl_admin"},
                                    {"owner", "vtl_admin"},
                                    {"secret", {{"name", "pg-new-pwd"}}}}));
  EXPECT_EQ(api_->recovery_plugin_name(), kObjectStorePluginName);

  // Without the reset the recovery of the first run, which has a source, would be taken as settled
  // and the new id ignored.
  spec_ = {};
  EXPECT_EQ(Restore(Restoring("b1-id", "")), "");
  EXPECT_EQ(Recovery().at("recoveryTarget"),
            (json::Json{{"backupID", "b1-id"}, {"targetTLI", "latest"}}));
}

// The first half has both snapshots and no time, the second a data snapshot alone with a time.
TEST_F(RestoreBootstrapTest, VolumeSnapshotsWithAndWithoutWALSnapshot) {
  kube_.AddBackupWrapper("snap-data", "pg-old", "volumeSnapshot", 16, "snap-wal");
  EXPECT_EQ(Restore(Restoring("", "")), "");
  // The part both references share; only the names differ.
  json::Json ref = {{"apiGroup", "snapshot.storage.k8s.io"}, {"kind", "VolumeSnapshot"}};
  json::Json data = ref, wal = ref;
  data["name"] = "snap-data";
  wal["name"] = "snap-wal";
  EXPECT_EQ(Recovery().at("volumeSnapshots"), (json::Json{{"storage", data}, {"walStorage", wal}}));
  EXPECT_FALSE(Recovery().contains("recoveryTarget"));
  // A snapshot restore needs no plug-in, so no name is set.
  EXPECT_EQ(api_->recovery_plugin_name(), "");

  // A second server keeps "snap-data" out of the choice. Restore always uses the fixture's server,
  // so the builder is created and called by hand here.
  FakeKube other;
  other.AddBackupWrapper("only-data", "pg-old", "volumeSnapshot", 16);
  spec_ = {};
  api_ = std::make_unique<PsrAPI>("pg-new", kLocation, &spec_, agent::NetworkConfiguration{}, 16);
  agent::PGResource resource = Restoring("only-data-id", "2024-05-01T13:00:00Z");
  api_->EnrichRestoreBootstrap(ctx_, other.client(), &resource, {});
  EXPECT_FALSE(Recovery().at("volumeSnapshots").contains("walStorage"));
  // The backup id in the request leaves no trace in the target of a snapshot restore.
  EXPECT_EQ(Recovery().at("recoveryTarget"), (json::Json{{"targetTime", "2024-05-01T13:00:00Z"}}));
}

TEST_F(RestoreBootstrapTest, WithoutABackupAReplicaWaitsAndOthersFail) {
  // The source is not "pg-new" itself, so the cluster counts as a replica.
  spec_.replica = postgres::ReplicaClusterConfiguration{.primary = "pg-old", .source = "pg-old"};
  EXPECT_EQ(Restore(Resource("pg-new", 1)), "");
  // No source is written, which lets a later run look for a backup again.
  EXPECT_EQ(Recovery(), (json::Json{{"database", "vtl_admin"},
                                    {"owner", "vtl_admin"},
                                    {"secret", {{"name", "pg-new-pwd"}}}}));

  // This drops the replica section too, so the request alone decides and the missing backup
  // becomes an error.
  spec_ = {};
  EXPECT_EQ(Restore(Restoring("", "")), "no backup found for restore request pg-old");
  // The section is created before the lookup, so it is still there after the throw.
  EXPECT_TRUE(spec_.bootstrap->recovery.has_value());
}

TEST_F(RestoreBootstrapTest, AStoredResourceWithoutSpecGetsAClearError) {
  // A null definition stands for a resource that exists but carries no cluster spec, unlike one
  // that is not found.
  kube_.AddClusterResource("pg-new", nullptr);
  EXPECT_EQ(Restore(Restoring("", "")),
            "failed to get existing cluster resource: cluster resource pg-new has no cluster spec");
}

TEST_F(RestoreBootstrapTest, ListingFailuresAreWrapped) {
  // Only the backup wrappers stop being served, so the cluster lookup before them still ends in
  // "not found" and the run gets as far as the listing.
  kube_.server().RemoveKind(std::string(config::kAgentDomain), "v1", "backupwrappers");
  std::string error = Restore(Restoring("", ""));
  // Only the start of the text is compared, as the rest comes from the client.
  EXPECT_EQ(error.rfind("failed to get backup wrapper for restore: ", 0), 0u) << error;
}

TEST(BackupConfigurationTest, DefaultsAndSnapshotSettings) {
  link::capabilities::PGLocationData location = LocationData();
  agent::PGResource resource = Resource("pg-1", 1);
  // Emptied so that the "30d" default has to step in.
  resource.backup_retention_period.clear();
  postgres::ClusterSpec spec;
  // The test location has the snapshot class "fast-snap" for this storage class and none for
  // "slow", used further down.
  spec.storage.storage_class = "fast";
  PsrAPI api("pg-1", kLocation, &spec, {}, 16);
  api.EnrichBackupConfiguration(&resource, &location);
  // Compares the whole section, so an extra or missing setting fails as well.
  EXPECT_EQ(json::Encode(*spec.backup),
            (json::Json{{"volumeSnapshot",
                         {{"labels", {{agent::AgentKey("backup-cluster-id"), "pg-1"}}},
                          {"className", "fast-snap"},
                          {"snapshotOwnerReference", "backup"},
                          {"online", true},
                          {"onlineConfiguration", {{"waitForArchive", true}}}}},
                        {"retentionPolicy", "30d"},
                        {"target", "primary"}}));

  // The resource's own settings are used as they are; a target stays.
  spec.backup->target = "prefer-standby";
  resource.volume_snapshot = postgres::VolumeSnapshotConfiguration{.class_name = "own"};
  api.EnrichBackupConfiguration(&resource, &location);
  // The settings are taken over whole: no cluster label or online flag is added to them.
  EXPECT_EQ(spec.backup->volume_snapshot, resource.volume_snapshot);
  EXPECT_EQ(spec.backup->target, "prefer-standby");

  // No snapshot class for the storage: none added.
  resource.volume_snapshot.reset();
  // The definition still holds the "own" settings from the run before; they must go, as neither
  // the resource nor the location now gives any.
  spec.storage.storage_class = "slow";
  api.EnrichBackupConfiguration(&resource, &location);
  EXPECT_FALSE(spec.backup->volume_snapshot.has_value());
}

}  // namespace
}  // namespace sentrel::archapi::pgspec::buildertest
