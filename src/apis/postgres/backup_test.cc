// The backup kinds: admission among the backups of a cluster, deadlines,
// online settings, snapshot elements, backups made from schedules and the
// status keys.
#include "apis/postgres/backup.h"

#include <gtest/gtest.h>

#include "apis/postgres/cluster.h"
#include "apis/postgres/keys.h"
#include "apis/postgres/scheduled_backup.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;
namespace {

// Only the name and the phase matter to admission, so the helper leaves the rest at defaults; an
// empty phase stands for a backup that has not started.
Backup Make(const std::string& name, const std::string& phase) {
  Backup b;
  b.metadata.name = name;
  b.status.phase = phase;
  return b;
}

// Assigning the vector makes `items` present even when it is empty, so the case with no backups
// tests an empty list, not an absent one.
BackupList List(std::vector<Backup> items) {
  BackupList l;
  l.items = std::move(items);
  return l;
}

// Finished backups are skipped, and a backup under way blocks the others but not itself. With none
// under way the first by name goes: with "c" and "b" both waiting and "a" completed, "b" is
// admitted although "c" is listed first. The name asked about need not be in the list, as "z"
// shows.
TEST(BackupTest, CanExecuteBackup) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> backups;
    const char* name;
    bool can;
  } cases[] = {
      {{{"b", ""}, {"a", "running"}}, "b", false},
      {{{"b", ""}, {"a", "running"}}, "a", true},
      {{{"c", ""}, {"a", "completed"}, {"b", ""}}, "c", false},
      {{{"c", ""}, {"a", "completed"}, {"b", ""}}, "b", true},
      {{{"a", "finalizing"}, {"b", ""}}, "b", false},
      {{{"a", "finalizing"}, {"b", ""}}, "a", true},
      {{{"a", "pending"}, {"b", "started"}}, "b", false},
      {{{"a", "completed"}, {"b", "failed"}}, "z", true},
      {{}, "any", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Backup> items;
    for (auto [n, p] : c.backups) items.push_back(Make(n, p));
    BackupList l = List(items);
    // This call must come before the order check, because it is what sorts the list in place.
    EXPECT_EQ(l.CanExecuteBackup(c.name), c.can);
    // Left sorted by name.
    for (size_t i = 1; i < l.items->size(); ++i)
      EXPECT_LT((*l.items)[i - 1].metadata.name, (*l.items)[i].metadata.name);
  }
}

// The annotation counts only if its whole text is a number that fits; otherwise the deadline is
// ten minutes. "30m" and " 30" therefore give 10, while "0" and "-5" are passed on unchanged.
TEST(BackupTest, VolumeSnapshotDeadline) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::minutes want;
  } cases[] = {
      {"30", std::chrono::minutes(30)},
      {std::nullopt, std::chrono::minutes(10)},
      {"", std::chrono::minutes(10)},
      {"30m", std::chrono::minutes(10)},
      {" 30", std::chrono::minutes(10)},
      {"0", std::chrono::minutes(0)},
      {"-5", std::chrono::minutes(-5)},
      {"+7", std::chrono::minutes(7)},
      {"99999999999999999999", std::chrono::minutes(10)},
  };
  for (const auto& c : cases) {
    Backup b;
    // The key is set only for a present value, which keeps the absent case apart from the empty
    // text.
    if (c.value) b.metadata.annotations[OperatorKey("volumeSnapshotDeadline")] = *c.value;
    EXPECT_EQ(b.GetVolumeSnapshotDeadline(), c.want) << c.value.value_or("<absent>");
  }
}

// An object store backup is online even when its own setting says false. For volume snapshots the
// backup's setting wins, then the cluster's, then true.
TEST(BackupTest, OnlineSettings) {
  Cluster cluster;
  Backup b;
  b.spec.method = kBackupMethodObjectStore;
  b.spec.online = false;
  EXPECT_TRUE(b.GetOnlineOrDefault(cluster));

  b.spec.method = kBackupMethodVolumeSnapshot;
  b.spec.online.reset();
  EXPECT_TRUE(b.GetOnlineOrDefault(cluster));  // no backup configuration
  // The reference points into the cluster, so the changes below are seen by later calls that take
  // `cluster`.
  auto& snapshots = cluster.spec.backup.emplace().volume_snapshot.emplace();
  snapshots.online = false;
  snapshots.online_configuration.wait_for_archive = true;
  snapshots.class_name = "csi";
  EXPECT_FALSE(b.GetOnlineOrDefault(cluster));
  b.spec.online = true;
  EXPECT_TRUE(b.GetOnlineOrDefault(cluster));

  b.spec.online.reset();
  b.spec.online_configuration.emplace().immediate_checkpoint = true;
  VolumeSnapshotConfiguration merged = b.GetVolumeSnapshotConfiguration(snapshots);
  // The backup's online configuration replaces the cluster's as a whole: `wait_for_archive` was
  // true there and is now absent, not merged in.
  EXPECT_FALSE(merged.online_configuration.wait_for_archive.has_value());
  EXPECT_EQ(merged.online_configuration.immediate_checkpoint, true);
  EXPECT_EQ(merged.online, false);
  EXPECT_EQ(merged.class_name, "csi");
}

// The element type comes from the `pvcRole` annotation and the tablespace name from a label;
// without that label the key is left out.
TEST(BackupTest, SnapshotElements) {
  BackupStatus status;
  meta::ObjectMeta data, tablespace;
  data.name = "snap-data";
  data.annotations[OperatorKey("pvcRole")] = "PG_DATA";
  tablespace.name = "snap-ts";
  tablespace.annotations[OperatorKey("pvcRole")] = "PG_TABLESPACE";
  tablespace.labels[OperatorKey("tablespaceName")] = "fast";
  status.snapshot_backup_status.SetSnapshotElements({data, tablespace});
  EXPECT_EQ(json::Encode(status.snapshot_backup_status).dump(),
            R"({"elements":[{"name":"snap-data","type":"PG_DATA"},)"
            R"({"name":"snap-ts","type":"PG_TABLESPACE","tablespaceName":"fast"}]})");
  // A second call replaces the earlier elements instead of adding to them.
  status.snapshot_backup_status.SetSnapshotElements({});
  EXPECT_EQ(json::Encode(status.snapshot_backup_status).dump(), "{}");
}

TEST(BackupTest, StatusSettersAndKeys) {
  Backup b;
  // Pins the keys that are written even for a default object, among them the null creation time.
  EXPECT_EQ(json::Encode(b).dump(),
            R"({"metadata":{"creationTimestamp":null},"spec":{"cluster":{"name":""}},)"
            R"("status":{"snapshotBackupStatus":{}}})");
  auto now = SystemClock::time_point(std::chrono::seconds(1'700'000'000));
  b.status.SetAsStarted("pg-1", "cid", "sid", kBackupMethodPlugin, now);
  EXPECT_TRUE(b.status.IsInProgress());
  b.status.SetAsFailed("disk full", now);
  EXPECT_TRUE(b.status.IsDone());
  EXPECT_EQ(b.status.error, "disk full");
  // An empty message clears the earlier "disk full".
  b.status.SetAsFailed("", now);
  EXPECT_EQ(b.status.error, "");
  // The length is explicit because the text holds a NUL: 5 letters, the NUL and "x" make 7 bytes,
  // and a plain C string would stop after 5.
  b.status.backup_label_file.data = std::string("label\0x", 7);
  json::Json j = json::Encode(b.status);
  // The instance recorded at the start survives the later failures.
  EXPECT_EQ(j["instanceID"].dump(), R"({"podName":"pg-1","ContainerID":"cid","sessionID":"sid"})");
  EXPECT_EQ(j["reconciliationStartedAt"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["backupLabelFile"], "bGFiZWwAeA==");
  EXPECT_EQ(json::Decode<BackupStatus>(j), b.status);

  EXPECT_FALSE(IsManagedByInstance(""));
  EXPECT_FALSE(IsManagedByOperator(""));
  EXPECT_TRUE(IsManagedByInstance("plugin"));
  EXPECT_TRUE(IsManagedByOperator("volumeSnapshot"));
  // An absent plugin configuration and a present one with default values both count as empty.
  EXPECT_TRUE(IsEmpty(std::optional<BackupPluginConfiguration>()));
  EXPECT_TRUE(IsEmpty(std::optional<BackupPluginConfiguration>(BackupPluginConfiguration{})));
}

}  // namespace
}  // namespace sentrel::apis::postgres
