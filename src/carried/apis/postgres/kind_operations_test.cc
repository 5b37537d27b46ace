// The operator's operations on the pooler and scheduled-backup kinds: the
// Secrets a pooler falls back to, and the Backup of one scheduled run.
#include <gtest/gtest.h>

#include "apis/postgres/keys.h"
#include "carried/apis/postgres/pooler_operations.h"
#include "carried/apis/postgres/scheduled_backup_operations.h"

namespace sentrel::apis::postgres {
namespace {

TEST(PoolerTest, SecretsFallBackToTheCluster) {
  Cluster cluster;
  cluster.metadata.name = "pg";
  Pooler p;
  p.spec.cluster.name = "pg";
  // The pooler has no pgbouncer section yet, so both names are built from the cluster's name.
  EXPECT_EQ(GetClientTLSSecretNameOrDefault(p, cluster), "pg-server");
  EXPECT_EQ(GetServerCASecretNameOrDefault(p, cluster), "pg-ca");

  auto& bouncer = p.spec.pgbouncer.emplace();
  bouncer.client_tls_secret = LocalObjectReference{"client"};
  // An explicit secret in the pgbouncer section takes precedence over the derived "pg-server".
  EXPECT_EQ(GetClientTLSSecretNameOrDefault(p, cluster), "client");
}

TEST(BackupTest, CreateBackupFromSchedule) {
  ScheduledBackup s;
  s.metadata.name = "nightly";
  s.metadata.namespace_ = "db";
  s.metadata.labels = {{"l", "1"}};
  s.spec.schedule = "0 0 0 * * *";
  s.spec.suspend = true;
  s.spec.cluster.name = "pg";
  s.spec.method = kBackupMethodVolumeSnapshot;
  s.spec.online = false;
  s.spec.backup_owner_reference = "self";

  configuration::Data config = configuration::NewDefaultConfig();
  Backup plain = CreateBackup(s, "nightly-1", config);
  // Comparing the full encoding also proves what is left out: the schedule, the suspend flag and
  // the label "l" do not reach the backup, and the "self" owner setting adds no owner reference
  // here. The method and the explicit false for online are carried over.
  EXPECT_EQ(json::Encode(plain).dump(),
            R"({"metadata":{"name":"nightly-1","namespace":"db","creationTimestamp":null},)"
            R"("spec":{"cluster":{"name":"pg"},"method":"volumeSnapshot","online":false},)"
            R"("status":{"snapshotBackupStatus":{}}})");

  s.metadata.annotations = {
      {"team/a", "x"}, {"other", "y"}, {OperatorKey("volumeSnapshotDeadline"), "20"}};
  config.inherited_annotations = {"team/*"};
  Backup b = CreateBackup(s, "nightly-2", config);
  EXPECT_EQ(b.metadata.annotations,
            (std::map<std::string, std::string>{{"team/a", "x"},
                                                {OperatorKey("volumeSnapshotDeadline"), "20"}}));
  // The annotation pattern has no effect on labels: the schedule still carries "l", and no label
  // pattern was configured.
  EXPECT_TRUE(b.metadata.labels.empty());
}

}  // namespace
}  // namespace sentrel::apis::postgres
