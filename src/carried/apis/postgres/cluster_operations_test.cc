// The Cluster operations: derived names and fallbacks where a rule has
// choices, the replica and slot rules, the major version read from image
// tags, recovery settings (including values that try to add settings of
// their own), backup times and the timestamp log.
#include "carried/apis/postgres/cluster_operations.h"

#include <gtest/gtest.h>

#include <memory>

#include "apis/postgres/keys.h"
#include "carried/apis/postgres/timestamps.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;
namespace {

Cluster NamedCluster(const std::string& name, const std::string& ns = "ns") {
  Cluster c;
  c.metadata.name = name;
  c.metadata.namespace_ = ns;
  return c;
}

configuration::Data DefaultConfig() { return configuration::NewDefaultConfig(); }

TEST(ClusterOperationsTest, MajorVersionFromImageTag) {
  struct Case {
    std::string image;
    int major;  // 0: fails
  } cases[] = {
      {"registry.example/pg/postgresql:16.4-1", 16},
      {"postgresql:17", 17},
      {"postgresql:18.1-standard-ubi9", 18},
      {"localhost:5000/postgresql:15.2", 15},
      {"postgresql:16.4@sha256:0123456789abcdef", 16},
      {"localhost:5000/postgresql", 0},           // tag "latest"
      {"postgresql", 0},                          // tag "latest"
      {"postgresql@sha256:0123456789abcdef", 0},  // digest only: no tag
      {"postgresql:v16", 0},
      {"postgresql:99999999999.1", 0},
      {"postgresql:16.99999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    Cluster cluster = NamedCluster("pg");
    cluster.spec.image_name = c.image;
    if (c.major != 0) {
      EXPECT_EQ(GetPostgresqlMajorVersion(cluster, DefaultConfig()), c.major);
    } else {
      try {
        GetPostgresqlMajorVersion(cluster, DefaultConfig());
        ADD_FAILURE() << "parsed";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot parse image name \"" + c.image + "\": ", 0),
                  0u)
            << e.what();
      }
    }
  }
}

TEST(ClusterOperationsTest, MajorVersionFromCatalogOrDefaultImage) {
  Cluster c = NamedCluster("pg");
  EXPECT_EQ(GetPostgresqlMajorVersion(c, DefaultConfig()), 18);  // the default image's tag
  configuration::Data bad = DefaultConfig();
  bad.postgres_image_name = "postgresql";
  try {
    GetPostgresqlMajorVersion(c, bad);
    ADD_FAILURE() << "parsed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot parse default image name \"postgresql\": ", 0),
              0u)
        << e.what();
  }
  c.spec.image_name = "postgresql:16";
  c.spec.image_catalog_ref.emplace().major = 15;
  EXPECT_EQ(GetPostgresqlMajorVersion(c, bad), 15);
}

TEST(ClusterOperationsTest, IsReplica) {
  struct Case {
    const char* self;
    const char* primary;
    std::optional<bool> enabled;
    bool replica;
  } cases[] =
      {
          {"a", "a", std::nullopt, false}, {"a", "b", std::nullopt, true},
          {"a", "b", false, false},        {"a", "a", true, true},
          {"", "pg", std::nullopt, false},  // self defaults to the cluster's name
          {"", "", std::nullopt, true},
      };
  EXPECT_FALSE(IsReplica(NamedCluster("pg")));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.self) + "/" + c.primary);
    Cluster cluster = NamedCluster("pg");
    auto& r = cluster.spec.replica.emplace();
    r.self = c.self;
    r.primary = c.primary;
    r.enabled = c.enabled;
    EXPECT_EQ(IsReplica(cluster), c.replica);
  }
}

TEST(ClusterOperationsTest, ReplicationSlotNames) {
  std::optional<ReplicationSlotsHAConfiguration> ha = ReplicationSlotsHAConfiguration{};
  EXPECT_EQ(GetSlotNameFromInstanceName(ha, "Pg-Cluster.1"), "_tqs_pg_cluster_1");
  EXPECT_EQ(GetSlotNameFromInstanceName(ha, "cluster-example-1"), "_tqs_cluster_example_1");
  ha->slot_prefix = "My--Prefix_";
  EXPECT_EQ(GetSlotNameFromInstanceName(ha, "a..b"), "my_prefix_a_b");
  ha->enabled = false;
  EXPECT_EQ(GetSlotNameFromInstanceName(ha, "a"), "");
  EXPECT_EQ(GetSlotNameFromInstanceName(std::optional<ReplicationSlotsHAConfiguration>(), "a"), "");

  // On the cluster, the records must be there.
  Cluster c = NamedCluster("pg");
  EXPECT_EQ(GetSlotNameFromInstanceName(c, "pg-1"), "");
  c.spec.replication_slots.emplace().high_availability.emplace();
  EXPECT_EQ(GetSlotNameFromInstanceName(c, "pg-1"), "_tqs_pg_1");
}

TEST(ClusterOperationsTest, UpdateIntervalAndEnabledFallbacks) {
  std::optional<ReplicationSlotsConfiguration> slots;
  EXPECT_EQ(GetUpdateInterval(slots), std::chrono::seconds(30));
  for (auto [interval, want] : {std::pair{0, 30}, {-5, 30}, {45, 45}}) {
    slots.emplace().update_interval = interval;
    EXPECT_EQ(GetUpdateInterval(slots), std::chrono::seconds(want)) << interval;
  }
  slots.emplace();
  EXPECT_TRUE(GetEnabled(slots));
  slots->high_availability.emplace().enabled = false;
  EXPECT_TRUE(GetEnabled(slots));  // synchronizeReplicas absent counts as enabled
  slots->synchronize_replicas.emplace().enabled = false;
  EXPECT_FALSE(GetEnabled(slots));
}

TEST(ClusterOperationsTest, SlotExclusionPatterns) {
  std::optional<SynchronizeReplicasConfiguration> sync;
  EXPECT_FALSE(IsExcludedByUser(sync, "anything"));
  sync.emplace().exclude_patterns = {"^keep", "temp"};
  EXPECT_TRUE(IsExcludedByUser(sync, "a_temp_slot"));  // unanchored
  EXPECT_TRUE(IsExcludedByUser(sync, "keep_me"));
  EXPECT_FALSE(IsExcludedByUser(sync, "x_keep"));
  EXPECT_NO_THROW(ValidateRegex(sync));

  sync->exclude_patterns = {"ok", "(unbalanced", "[z-a]"};
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0)
        IsExcludedByUser(sync, "ok");
      else
        ValidateRegex(sync);
      ADD_FAILURE() << "compiled";
    } catch (const RegexPatternsError& e) {
      std::string text = e.what();
      EXPECT_EQ(text.rfind("failed to compile regex patterns: ", 0), 0u) << text;
      EXPECT_EQ(text.substr(text.size() - 2), "; ") << text;
      // Both bad patterns are listed.
      size_t separators = 0;
      for (size_t at = text.find("; "); at != std::string::npos; at = text.find("; ", at + 2))
        ++separators;
      EXPECT_EQ(separators, 2u) << text;
    }
  }
}

TEST(ClusterOperationsTest, AnnotationReaders) {
  Cluster c = NamedCluster("pg");
  EXPECT_EQ(GetCoredumpFilter(c), "0x31");
  c.metadata.annotations[OperatorKey("coredumpFilter")] = "";
  EXPECT_EQ(GetCoredumpFilter(c), "");

  for (auto [value, force] :
       {std::pair{"true", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"", false}}) {
    c.metadata.annotations[OperatorKey("forceLegacyBackup")] = value;
    EXPECT_EQ(ShouldForceLegacyBackup(c), force) << value;
  }

  auto fenced = OperatorKey("fencedInstances");
  EXPECT_FALSE(IsInstanceFenced(c, "pg-1"));
  c.metadata.annotations[fenced] = R"(["pg-1"])";
  EXPECT_TRUE(IsInstanceFenced(c, "pg-1"));
  EXPECT_FALSE(IsInstanceFenced(c, "pg-2"));
  c.metadata.annotations[fenced] = R"(["*"])";
  EXPECT_TRUE(IsInstanceFenced(c, "pg-2"));
  c.metadata.annotations[fenced] = "pg-1";
  EXPECT_FALSE(IsInstanceFenced(c, "pg-1"));
}

TEST(ClusterOperationsTest, AltDNSNames) {
  Cluster c = NamedCluster("pg", "db");
  configuration::Data config = DefaultConfig();
  config.kubernetes_cluster_domain = "example.internal";
  auto& services = c.spec.managed.emplace().services.emplace();
  services.disabled_default_services = {"r", "ro"};
  services.additional.emplace_back().service_template.metadata.name = "extra";
  c.spec.certificates.emplace().server_alt_dns_names = {"pg.example.com"};
  EXPECT_EQ(GetClusterAltDNSNames(c, config),
            (std::vector<std::string>{
                "pg-rw", "pg-rw.db", "pg-rw.db.svc", "pg-rw.db.svc.example.internal", "extra",
                "extra.db", "extra.db.svc", "extra.db.svc.example.internal", "pg.example.com"}));

  Cluster none = NamedCluster("pg", "db");
  none.spec.managed.emplace().services.emplace().disabled_default_services = {"rw", "r", "ro"};
  EXPECT_TRUE(GetClusterAltDNSNames(none, config).empty());
}

TEST(ClusterOperationsTest, ApplicationNamesFollowBootstrapOrder) {
  Cluster c = NamedCluster("pg");
  EXPECT_EQ(GetApplicationSecretName(c), "pg-app");
  auto& b = c.spec.bootstrap.emplace();
  b.initdb.emplace().secret = LocalObjectReference{"initdb-secret"};
  b.initdb->database = "initdb-db";
  b.pg_basebackup.emplace().database = "";
  EXPECT_EQ(GetApplicationSecretName(c), "initdb-secret");
  EXPECT_EQ(GetApplicationDatabaseName(c), "initdb-db");
  b.recovery.emplace().secret = LocalObjectReference{"recovery-secret"};
  b.recovery->database = "recovery-db";
  EXPECT_EQ(GetApplicationSecretName(c), "recovery-secret");
  EXPECT_EQ(GetApplicationDatabaseName(c), "recovery-db");
}

TEST(ClusterOperationsTest, TDECommandDefaults) {
  Cluster c = NamedCluster("pg");
  EXPECT_TRUE(ShouldUseDefaultTDECommand(c));
  c.spec.postgresql.quon.emplace();
  EXPECT_TRUE(ShouldUseDefaultTDECommand(c));
  auto& tde = c.spec.postgresql.quon->tde.emplace();
  tde.wrap_command = CoreSecretKeySelector{"s", "wrap", std::nullopt};
  EXPECT_TRUE(ShouldUseDefaultTDECommand(c));
  tde.unwrap_command = CoreSecretKeySelector{"s", "unwrap", std::nullopt};
  EXPECT_FALSE(ShouldUseDefaultTDECommand(c));
}

TEST(ClusterOperationsTest, RecoveryTargetSettings) {
  EXPECT_EQ(BuildPostgresOptions(std::nullopt), "");
  EXPECT_EQ(BuildPostgresOptions(RecoveryTarget{}), "recovery_target_inclusive = true\n");

  RecoveryTarget all;
  all.target_tli = "latest";
  all.target_xid = "1234";
  all.target_name = "before 'drop' \\ now";
  all.target_lsn = "0/3000060";
  all.target_time = "2024-03-01T10:20:30Z";
  all.target_immediate = true;
  all.exclusive = true;
  EXPECT_EQ(BuildPostgresOptions(all),
            "recovery_target_timeline = 'latest'\n"
            "recovery_target_xid = '1234'\n"
            "recovery_target_name = 'before ''drop'' \\\\ now'\n"
            "recovery_target_lsn = '0/3000060'\n"
            "recovery_target_time = '2024-03-01 10:20:30.000000+00:00'\n"
            "recovery_target = immediate\n"
            "recovery_target_inclusive = false\n");

  struct TimeCase {
    const char* in;
    const char* out;
  } times[] = {
      {"2024-03-01T10:20:30.123456+02:00", "2024-03-01 10:20:30.123456+02:00"},
      {"2024-03-01T10:20:30.5-05:30", "2024-03-01 10:20:30.500000-05:30"},
      {"2024-03-01T10:20:30.123456789Z", "2024-03-01 10:20:30.123456+00:00"},
      {"2024-03-01 10:20:30", "2024-03-01 10:20:30.000000+00:00"},
      {"2024-02-29T00:00:00", "2024-02-29 00:00:00.000000+00:00"},
  };
  for (const auto& t : times) {
    RecoveryTarget r;
    r.target_time = t.in;
    EXPECT_EQ(BuildPostgresOptions(r), std::string("recovery_target_time = '") + t.out +
                                           "'\nrecovery_target_inclusive = true\n")
        << t.in;
  }
}

// Values that would end their setting and start another, or that are not
// what the setting takes, are refused instead of written.
TEST(ClusterOperationsTest, RecoveryTargetValuesCannotAddSettings) {
  struct Case {
    const char* field;
    std::string value;
  } cases[] = {
      {"targetTLI", "1'\nrestore_command = 'sh -c evil'"},
      {"targetTLI", "one"},
      {"targetXID", "12; x"},
      {"targetXID", "-1"},
      {"targetLSN", "0/1'\narchive_command='x'"},
      {"targetLSN", "0/"},
      {"targetLSN", "123456789/0"},
      {"targetTime", "2024-03-01'\nx = 'y"},
      {"targetTime", "yesterday"},
      {"targetTime", "2023-02-29T00:00:00Z"},
      {"targetName", "a\nrestore_command = 'evil'"},
      {"targetName", std::string("a\0b", 3)},
      {"targetName", "tab\there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RecoveryTarget r;
    std::string field = c.field;
    if (field == "targetTLI") r.target_tli = c.value;
    if (field == "targetXID") r.target_xid = c.value;
    if (field == "targetLSN") r.target_lsn = c.value;
    if (field == "targetTime") r.target_time = c.value;
    if (field == "targetName") r.target_name = c.value;
    try {
      std::string text = BuildPostgresOptions(r);
      ADD_FAILURE() << "built: " << text;
    } catch (const InvalidRecoveryTargetError& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
  // What Postgres takes passes.
  for (const char* tli : {"current", "latest", "3", "0x1A"}) {
    RecoveryTarget r;
    r.target_tli = tli;
    EXPECT_NO_THROW(BuildPostgresOptions(r)) << tli;
  }
}

TEST(ClusterOperationsTest, BackupTimes) {
  Cluster c = NamedCluster("pg");
  auto t = [](int64_t s) { return meta::Time(std::chrono::sys_seconds(std::chrono::seconds(s))); };
  UpdateBackupTimes(c, "volumeSnapshot", std::nullopt, std::nullopt);
  EXPECT_EQ(c.status.first_recoverability_point, "");
  EXPECT_EQ(c.status.last_successful_backup, "");

  UpdateBackupTimes(c, "volumeSnapshot", t(1'700'000'000), t(1'700'000'500));
  UpdateBackupTimes(c, "plugin", t(1'600'000'000), t(1'700'000'100));
  EXPECT_EQ(c.status.first_recoverability_point, "2020-09-13T12:26:40Z");
  EXPECT_EQ(c.status.last_successful_backup, "2023-11-14T22:21:40Z");
  UpdateBackupTimes(c, "plugin", std::nullopt, std::nullopt);
  EXPECT_EQ(c.status.first_recoverability_point, "2023-11-14T22:13:20Z");
  EXPECT_EQ(c.status.first_recoverability_point_by_method.count("plugin"), 0u);
  UpdateBackupTimes(c, "volumeSnapshot", std::nullopt, std::nullopt);
  EXPECT_EQ(c.status.first_recoverability_point, "");
  EXPECT_EQ(c.status.last_successful_backup, "");
}

TEST(ClusterOperationsTest, TimestampLog) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, log::Format::kJson, log::Level::kInfo);
  Cluster c = NamedCluster("pg");
  c.status.phase = "Switchover in progress";
  c.status.target_primary_timestamp = "2024-03-01T10:00:00.000000Z";
  c.status.current_primary_timestamp = "2024-03-01T10:00:01.500000Z";
  auto now = *ParseRFC3339Micro("2024-03-01T10:00:03.250000Z");
  LogTimestampsWithMessage(c, logger, "switching", now);
  c.status.current_primary_timestamp = "2024-03-01T10:00:01Z";  // not six digits
  LogTimestampsWithMessage(c, logger, "again", now);

  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["msg"], "switching");
  EXPECT_EQ(entries[0]["phase"], "Switchover in progress");
  EXPECT_EQ(entries[0]["currentTimestamp"], "2024-03-01T10:00:03.250000Z");
  EXPECT_EQ(entries[0]["msPassedSinceTargetPrimaryTimestamp"], 3250);
  EXPECT_EQ(entries[0]["msPassedSinceCurrentPrimaryTimestamp"], 1750);
  EXPECT_EQ(entries[0]["msDifferenceBetweenCurrentAndTargetPrimary"], 1500);
  EXPECT_FALSE(entries[0].contains("timestampParsingErrors"));
  EXPECT_EQ(entries[1]["msPassedSinceTargetPrimaryTimestamp"], 3250);
  EXPECT_FALSE(entries[1].contains("msPassedSinceCurrentPrimaryTimestamp"));
  EXPECT_FALSE(entries[1].contains("msDifferenceBetweenCurrentAndTargetPrimary"));
  ASSERT_EQ(entries[1]["timestampParsingErrors"].size(), 1u);
}

TEST(ClusterOperationsTest, InheritedDataAndOwnership) {
  Cluster c = NamedCluster("pg");
  c.metadata.uid = "uid-1";
  c.metadata.annotations = {{"team/owner", "a"}, {"note", "b"}};
  c.metadata.labels = {{"team/env", "prod"}, {"tier", "db"}};
  c.spec.inherited_metadata.emplace().annotations = {{"fixed", "yes"}};
  c.spec.inherited_metadata->labels = {{"fixed-label", "1"}};
  EnsureGVKIsPresent(c);
  configuration::Data config = DefaultConfig();
  config.inherited_annotations = {"team/*"};
  config.inherited_labels = {"tier"};

  meta::ObjectMeta object;
  object.owner_references.emplace_back().name = "old";
  SetInheritedDataAndOwnership(c, object, config);
  EXPECT_EQ(
      object.annotations,
      (std::map<std::string, std::string>{
          {OperatorKey("operatorVersion"), "1.28.1"}, {"fixed", "yes"}, {"team/owner", "a"}}));
  EXPECT_EQ(object.labels,
            (std::map<std::string, std::string>{
                {OperatorKey("cluster"), "pg"}, {"fixed-label", "1"}, {"tier", "db"}}));
  ASSERT_EQ(object.owner_references.size(), 1u);
  EXPECT_EQ(object.owner_references[0].api_version, "postgresql.pg.kvo.io/v1");
  EXPECT_EQ(object.owner_references[0].kind, "Cluster");
  EXPECT_EQ(object.owner_references[0].uid, "uid-1");
  EXPECT_EQ(object.owner_references[0].controller, true);
}

TEST(ClusterOperationsTest, StorageSize) {
  std::optional<StorageConfiguration> s;
  EXPECT_FALSE(GetSizeOrNil(s).has_value());
  s.emplace().size = "10Gi";
  EXPECT_EQ(GetSizeOrNil(s)->String(), "10Gi");
  s->size = "ten";
  EXPECT_FALSE(GetSizeOrNil(s).has_value());
  s->size = "";
  EXPECT_FALSE(GetSizeOrNil(s).has_value());
  s->pvc_template = json::Json::parse(R"({"resources":{"requests":{"storage":"5Gi"}}})");
  EXPECT_EQ(GetSizeOrNil(s)->String(), "5Gi");
  s->pvc_template = json::Json::parse(R"({"accessModes":["ReadWriteOnce"]})");
  ASSERT_TRUE(GetSizeOrNil(s).has_value());
  EXPECT_TRUE(GetSizeOrNil(s)->IsZero());
  EXPECT_EQ(GetSizeOrNil(s)->format(), meta::Quantity::Format::kBinarySI);
}

TEST(ClusterOperationsTest, EnabledPluginsFollowStatusOrder) {
  Cluster c = NamedCluster("pg");
  c.spec.plugins = {{"a", std::nullopt, std::nullopt, {}},
                    {"b", false, std::nullopt, {}},
                    {"c", true, std::nullopt, {}}};
  auto status = [](const char* name, std::vector<std::string> caps) {
    PluginStatus s;
    s.name = name;
    s.capabilities = std::move(caps);
    return s;
  };
  c.status.plugin_status = {
      status("c", {"TYPE_INSTANCE_SIDECAR_INJECTION"}),
      status("b", {"TYPE_INSTANCE_SIDECAR_INJECTION"}),
      status("a", {"TYPE_INSTANCE_SIDECAR_INJECTION", "TYPE_INSTANCE_JOB_SIDECAR_INJECTION"}),
      status("d", {"TYPE_INSTANCE_SIDECAR_INJECTION"})};
  EXPECT_EQ(GetInstanceEnabledPluginNames(c), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(GetJobEnabledPluginNames(c), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace sentrel::apis::postgres
