// The MVK group's backup section, its restore from a backup on a fake
// Kubernetes API server, its Postgres configuration and its counts.
#include <gtest/gtest.h>

#include "carried/archapi/mvk_group_reader.h"
#include "testing/archapi/builders_test_fixture.h"

namespace sentrel::archapi::pgspec::buildertest {
namespace {

// Exercises the group API by pointing a view at a spec the test owns, running one enrichment call
// and then reading what was written into that spec. The view keeps a pointer to the spec, so state
// carries over when a test builds a second view on the same one. The resource helper supplies
// matching input for group g1, while fake API servers and a fake parameter catalogue stand in for
// the outside world. Results are often compared as encoded JSON, so an unexpected or absent field
// fails the test as surely as a wrong value.
MvkGroupAPI MvkBackupView(apis::mvk::MVKGroupSpec* spec, const std::string& id = "g1") {
  return MvkGroupAPI(MvkResourceFields{.group_id = id, .location_id = kLocation}, spec);
}

// Each resource starts with a backup schedule and the MVK architecture, so a test that needs no
// schedule has to clear it, as the second half of SectionScheduleAndObjectStore does.
agent::PGResource MvkBackupResource(uint32_t instances) {
  agent::PGResource r = Resource("g1", instances);
  r.architecture = "mvk";
  r.backup_schedule = "0 3 * * *";
  return r;
}

TEST(MvkBackupTest, NothingForAGroupWithoutInstances) {
  apis::mvk::MVKGroupSpec spec;
  // Only the witness count is set, and the resource below has zero instances. A bucket and a
  // location are both supplied, so the absent section can only come from the missing data
  // instances.
  spec.witness_instances = 1;
  agent::PGResource r = MvkBackupResource(0);
  r.msl_info = agent::ClusterWorkload{.bucket_name = "b", .storage_provider = 1};
  link::capabilities::PGLocationData location = LocationData();
  MvkBackupView(&spec).EnrichBackupConfiguration(&r, &location);
  EXPECT_FALSE(spec.backup.has_value());
}

TEST(MvkBackupTest, SectionScheduleAndObjectStore) {
  link::capabilities::PGLocationData location = LocationData();
  apis::mvk::MVKGroupSpec spec;
  spec.instances = 3;
  spec.tqs.base.storage.storage_class = "fast";
  // The target is set before the call to show that it survives enrichment. It is expected again
  // inside the generated schedule.
  spec.backup.emplace().configuration.target = "prefer-standby";
  // Two stale entries make the later size check meaningful: a result of one proves that the list
  // is replaced, since appending would give three.
  spec.backup->schedulers = {{.schedule = "old-1"}, {.schedule = "old-2"}};
  agent::PGResource r = MvkBackupResource(3);
  // An empty retention period is treated as unset, which is why "30d" is expected below.
  r.backup_retention_period = "";
  r.backup_method = "plugin";
  // An explicit false has to reach the schedule as immediateCheckpoint false; dropping it like an
  // unset value would fail the JSON comparison.
  r.immediate_checkpoint = false;
  r.msl_info = agent::ClusterWorkload{
      .bucket_name = "backups", .prefix = "/g1", .storage_provider = agent::kStorageProviderS3};
  // Only the data compression is given, so the WAL compression must stay empty and not borrow
  // gzip. The timeout has no field of its own in the result and is expected as a command argument,
  // 120 becoming --read-timeout=120.
  r.quillan = agent::QuillanConfig{.data_compression = "gzip", .read_timeout = 120};
  // Three CPUs give one data job, because half of three is rounded down. DataJobsFromTheCPURequest
  // covers the other ranges.
  spec.tqs.base.resources.requests["cpu"] = platform::kube::meta::Quantity::Parse("3");
  MvkBackupView(&spec).EnrichBackupConfiguration(&r, &location);

  const apis::mvk::Backup& b = *spec.backup;
  EXPECT_EQ(b.configuration.retention_policy, "30d");
  EXPECT_EQ(b.configuration.target, "prefer-standby");
  // No snapshot settings were given on the resource, so this record is all defaults: the class
  // fast-snap, ownership by the backup, and online snapshots that wait for the archive.
  EXPECT_EQ(json::Encode(*b.configuration.volume_snapshot),
            (json::Json{{"className", "fast-snap"},
                        {"snapshotOwnerReference", "backup"},
                        {"online", true},
                        {"onlineConfiguration", {{"waitForArchive", true}}}}));
  const postgres::ObjectStoreConfiguration& store = *b.configuration.object_store;
  EXPECT_EQ(store.destination_path, "s3://backups/g1");
  EXPECT_EQ(store.data->jobs, 1);
  EXPECT_EQ(store.data->compression, "gzip");
  EXPECT_EQ(store.wal->max_parallel, 1);
  EXPECT_EQ(store.wal->compression, "");
  EXPECT_EQ(store.data->additional_command_args, std::vector<std::string>{"--read-timeout=120"});
  // "plugin" with an object store configured is an object-store schedule,
  // the only one.
  ASSERT_EQ(b.schedulers.size(), 1u);
  // The schedule combines three origins: the cron text and the checkpoint flag from the resource,
  // the target from the existing section, and the remaining fields from the enrichment itself.
  EXPECT_EQ(json::Encode(b.schedulers[0]),
            (json::Json{{"immediate", true},
                        {"schedule", "0 3 * * *"},
                        {"backupOwnerReference", "cluster"},
                        {"target", "prefer-standby"},
                        {"method", "quillanObjectStore"},
                        {"onlineConfiguration", {{"immediateCheckpoint", false}}}}));

  // An empty schedule leaves the schedulers; the resource's own snapshot
  // record is taken as it is.
  r.backup_schedule = "";
  // Only the class name is set here. The check that online has no value shows that the defaults
  // expected earlier are not merged into a record the resource brings itself.
  r.volume_snapshot = postgres::VolumeSnapshotConfiguration{.class_name = "own"};
  MvkBackupView(&spec).EnrichBackupConfiguration(&r, &location);
  // The one scheduler is left over from the first call on this same spec; clearing the schedule
  // does not remove it.
  EXPECT_EQ(spec.backup->schedulers.size(), 1u);
  EXPECT_EQ(spec.backup->configuration.volume_snapshot->class_name, "own");
  EXPECT_FALSE(spec.backup->configuration.volume_snapshot->online.has_value());
}

// The job count is half the CPU request, rounded down and held between 1 and 32. So "4" gives 2,
// "2500m" gives 1 from 1.25, "500m" is lifted to 1, and "100" is cut from 50 to 32.
TEST(MvkBackupTest, DataJobsFromTheCPURequest) {
  struct Case {
    const char* cpu;
    int32_t jobs;
  } cases[] = {{"", 1}, {"500m", 1}, {"3", 1}, {"4", 2}, {"2500m", 1}, {"64", 32}, {"100", 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    apis::mvk::MVKGroupSpec spec;
    spec.instances = 1;
    // The empty string stands for no CPU request at all, so the map entry is left out and no empty
    // quantity is parsed.
    if (*c.cpu != '\0')
      spec.tqs.base.resources.requests["cpu"] = platform::kube::meta::Quantity::Parse(c.cpu);
    agent::PGResource r = MvkBackupResource(1);
    r.msl_info = agent::ClusterWorkload{.bucket_name = "b", .storage_provider = 1};
    r.quillan = agent::QuillanConfig{.data_compression = "gzip"};
    // A null location is accepted on this path: the object store is still built and its job count
    // can be read.
    MvkBackupView(&spec).EnrichBackupConfiguration(&r, nullptr);
    EXPECT_EQ(spec.backup->configuration.object_store->data->jobs, c.jobs);
  }
}

// Each case puts one backup on a fresh fake server and restores from it. The backup's method and
// the two flags decide which parts of the restore section appear, while the request stays the same
// throughout.
TEST(MvkRestoreTest, FromBackupsOnTheApiServer) {
  config::ExternalBackupConfiguration external;
  external.enabled = true;
  external.endpoint_url = "https://objects.example";
  struct Case {
    const char* name;
    const char* method;
    bool restore_msl;
    bool external;
    // The volume snapshot case expects neither recoveryTarget nor serverNames, although its
    // request carries a point in time like the others. The plugin case expects just those two,
    // because it has no store to describe.
    json::Json want;
  } cases[] = {
      {"object store, restore workload",
       "quillanObjectStore",
       true,
       true,
       {{"quillanObjectStore",
         {{"s3Credentials", {{"inheritFromIAMRole", true}}}, {"destinationPath", "s3://old/src"}}},
        {"recoveryTarget", {{"targetTime", "2024-05-01 12:30:00"}}},
        {"serverNames", {"src-1"}}}},
      {"volume snapshot, external store",
       "volumeSnapshot",
       false,
       true,
       {{"volumeSnapshots",
         {{"selector", {{"matchLabels", {{agent::AgentKey("volume-snapshot"), "src-backup"}}}}}}},
        {"quillanObjectStore",
         {{"s3Credentials",
           {{"accessKeyId", {{"name", "backup-credentials"}, {"key", "access_key"}}},
            {"secretAccessKey", {{"name", "backup-credentials"}, {"key", "secret_access_key"}}}}},
          {"endpointURL", "https://objects.example"},
          {"endpointCA", {{"name", "backup-credentials"}, {"key", "ca.crt"}}},
          {"destinationPath", "s3://vtl-object-store"}}}}},
      {"plugin, no store",
       "plugin",
       false,
       false,
       {{"recoveryTarget", {{"targetTime", "2024-05-01 12:30:00"}}}, {"serverNames", {"src-1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKube kube;
    // The wrapper's name matters beyond the lookup: the volume snapshot case expects "src-backup"
    // as the label value its selector matches.
    kube.AddBackupWrapper("src-backup", "src", c.method, 16);
    apis::mvk::MVKGroupSpec spec;
    spec.instances = 3;
    agent::PGResource r = MvkBackupResource(3);
    // The point in time is expected unchanged as targetTime, with no conversion of format or zone.
    r.restore_request = agent::RestoreRequest{.source_cluster_id = "src",
                                              .postgres_backup_id = "src-backup-id",
                                              .point_in_time = "2024-05-01 12:30:00"};
    if (c.restore_msl) {
      r.restore_msl_info = agent::ClusterWorkload{
          .bucket_name = "old", .prefix = "/src", .storage_provider = agent::kStorageProviderS3};
    }
    config::ExternalBackupConfiguration settings;
    // Otherwise the settings stay default-constructed, and the plugin case shows that no object
    // store section comes from them.
    if (c.external) settings = external;
    MvkBackupView(&spec).EnrichRestoreBootstrap(Context::Background(), kube.client(), &r, settings);
    ASSERT_TRUE(spec.restore.has_value());
    EXPECT_EQ(json::Encode(*spec.restore), c.want);
  }
}

// Walks through the sources of a restore section and then the failures. A fresh server is used for
// each step so that nothing stored for one can satisfy another.
TEST(MvkRestoreTest, StoredSectionAdoptedAndFailures) {
  const Context ctx = Context::Background();
  agent::PGResource r = MvkBackupResource(3);
  // No backup for "src" is ever added in this test, so a step that went on to look one up would
  // throw the "no backup found" error listed in the cases below.
  r.restore_request = agent::RestoreRequest{.source_cluster_id = "src"};

  // Without a request nothing happens, not even a lookup.
  {
    FakeKube kube;
    apis::mvk::MVKGroupSpec spec;
    agent::PGResource plain = MvkBackupResource(3);
    MvkBackupView(&spec).EnrichRestoreBootstrap(ctx, kube.client(), &plain, {});
    EXPECT_FALSE(spec.restore.has_value());
  }
  // The stored resource's restore section is taken without a lookup (there
  // is no backup to find).
  {
    FakeKube kube;
    // It is stored under g1, the id the view has by default. The server name "stored-1" differs
    // from any name the test sets elsewhere, which identifies where the section came from.
    kube.AddMvkClusterResource("g1", {{"instances", 3},
                                      {"tqs", json::Json::object()},
                                      {"mvk", json::Json::object()},
                                      {"connectivity", json::Json::object()},
                                      {"restore", {{"serverNames", {"stored-1"}}}}});
    apis::mvk::MVKGroupSpec spec;
    MvkBackupView(&spec).EnrichRestoreBootstrap(ctx, kube.client(), &r, {});
    ASSERT_TRUE(spec.restore.has_value());
    EXPECT_EQ(spec.restore->server_names, std::vector<std::string>{"stored-1"});
  }
  // No stored resource and a restore section of the group's own: kept.
  {
    FakeKube kube;
    apis::mvk::MVKGroupSpec spec;
    spec.restore.emplace().server_names = {"own-1"};
    MvkBackupView(&spec).EnrichRestoreBootstrap(ctx, kube.client(), &r, {});
    EXPECT_EQ(spec.restore->server_names, std::vector<std::string>{"own-1"});
  }
  struct Case {
    const char* name;
    bool stored_without_group;
    const char* error;
  } cases[] = {
      {"no backup", false, "no backup found for restore request src"},
      {"stored without a group spec", true,
       "failed to get existing cluster resource: cluster resource g1 has no group spec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKube kube;
    // A null spec makes the resource exist without a group spec. That must be reported as an error
    // and not treated like a resource that was never stored.
    if (c.stored_without_group) kube.AddMvkClusterResource("g1", nullptr);
    apis::mvk::MVKGroupSpec spec;
    try {
      MvkBackupView(&spec).EnrichRestoreBootstrap(ctx, kube.client(), &r, {});
      // FAIL is reached only when the call did not throw. It returns from the test body, so the
      // handler below does not hide it.
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // A failed restore must not leave a partly filled section behind in the spec.
    EXPECT_FALSE(spec.restore.has_value());
  }
}

// The preload list is checked for order, the parameters for defaults, and the existing section for
// the removal of TDE, once for each major version.
TEST(MvkPostgresConfigurationTest, PreloadOrderDefaultsAndTDE) {
  struct Case {
    const char* name;
    uint32_t major;
    // In the first case "zz_after_all" sorts after every other name, so finding vtl_wait_states
    // last shows that it is placed there on purpose and not by sorting. Both lists include
    // vtl_job_scheduler, which leaves the version as the reason for the differing default.
    std::string preload;
    bool job_scheduler_default;
  } cases[] = {
      {"15", 15, "pg_cron,vtl_job_scheduler,zz_after_all", false},
      {"16", 16, "pg_cron,vtl_job_scheduler", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apis::mvk::MVKGroupSpec spec;
    spec.instances = 3;
    // TDE starts enabled on the group while the resource has none, so its removal can be observed.
    spec.tqs.base.postgresql.quon.emplace().tde = postgres::TDEConfiguration{.enabled = true};
    MvkGroupAPI api = MvkBackupView(&spec);
    FakeGucs gucs_api;
    link::capabilities::PGLocationData location = LocationData();
    location.pg_image_metadata->set_major_version(c.major);
    agent::PGResource r = MvkBackupResource(3);
    // The database name is supplied and must come through as "app". The
    // cron.use_background_workers value expected below is not supplied and has to be added by the
    // enrichment.
    r.unevaluated_guc_parameters = {{"shared_preload_libraries", c.preload},
                                    {"cron.database_name", "app"}};
    api.EnrichPostgresConfiguration(Context::Background(), &r, gucs_api, &location, nullptr);
    const postgres::PostgresConfiguration& pg = spec.tqs.base.postgresql;
    ASSERT_FALSE(pg.shared_preload_libraries.empty());
    EXPECT_EQ(pg.shared_preload_libraries.back(), "vtl_wait_states");
    EXPECT_EQ(std::count(pg.shared_preload_libraries.begin(), pg.shared_preload_libraries.end(),
                         "vtl_wait_states"),
              1);
    EXPECT_EQ(pg.parameters.at("cron.database_name"), "app");
    EXPECT_EQ(pg.parameters.at("cron.use_background_workers"), "on");
    EXPECT_EQ(pg.parameters.contains("vtl_job_scheduler.database_list"), c.job_scheduler_default);
    EXPECT_EQ(pg.parameters.at("frov.autostart_marrowind_tmp_dir"), "marrowind-temp");
    // The resource has no TDE: the existing section loses it.
    ASSERT_TRUE(pg.quon.has_value());
    EXPECT_FALSE(pg.quon->tde.has_value());
    // One enrichment makes exactly one catalogue request.
    ASSERT_EQ(gucs_api.asked.size(), 1u);
    EXPECT_EQ(gucs_api.asked[0].sub_type, "MVK");
  }
  // Without TDE and without a quon section none is made.
  apis::mvk::MVKGroupSpec spec;
  spec.instances = 1;
  FakeGucs gucs_api;
  link::capabilities::PGLocationData location = LocationData();
  agent::PGResource r = MvkBackupResource(1);
  MvkBackupView(&spec).EnrichPostgresConfiguration(Context::Background(), &r, gucs_api, &location,
                                                   nullptr);
  EXPECT_FALSE(spec.tqs.base.postgresql.quon.has_value());
}

// The catalogue's message is compared without any prefix, so wrapping the error on its way out
// would break this test.
TEST(MvkPostgresConfigurationTest, CatalogueErrorUnwrappedAndTheGroupUnchanged) {
  apis::mvk::MVKGroupSpec spec;
  spec.instances = 3;
  spec.tqs.base.postgresql.parameters = {{"work_mem", "4MB"}};
  // A full copy lets the later comparisons cover the whole spec and not just the parameters.
  apis::mvk::MVKGroupSpec before = spec;
  OxuGroupAPI api(MvkResourceFields{.group_id = "o1"}, &spec);
  FakeGucs gucs_api;
  gucs_api.fail = true;
  link::capabilities::PGLocationData location = LocationData();
  agent::PGResource r = MvkBackupResource(3);
  try {
    api.EnrichPostgresConfiguration(Context::Background(), &r, gucs_api, &location, nullptr);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "catalogue unavailable");
  }
  EXPECT_EQ(spec, before);
  // The failed call spares the group but not the resource: this parameter had already been added
  // when the catalogue was asked. A caller that retries passes in a resource that has been
  // changed.
  EXPECT_TRUE(r.unevaluated_guc_parameters.contains("frov.autostart_marrowind_max_memory_mb"));
  // The always-on group still asks for the MVK entries.
  EXPECT_EQ(gucs_api.asked.at(0).sub_type, "MVK");
  EXPECT_EQ(api.GucSubType(), "OXU");
  // Without image metadata nothing changes at all.
  location.pg_image_metadata.reset();
  agent::PGResource untouched = MvkBackupResource(3);
  // The catalogue works again from here, so an unchanged result is due to the missing image
  // metadata alone.
  gucs_api.fail = false;
  api.EnrichPostgresConfiguration(Context::Background(), &untouched, gucs_api, &location, nullptr);
  // Comparing with a newly built resource shows that this path returns before adding any
  // parameter, unlike the failing call above.
  EXPECT_EQ(untouched, MvkBackupResource(3));
  EXPECT_EQ(spec, before);
}

TEST(MvkBuildersTest, CountsRoleAndStorage) {
  // An even count gets one witness and an odd count none. Zero is even, so a group without
  // instances still gets its witness.
  struct Case {
    uint32_t instances;
    int32_t witnesses;
  } cases[] = {{3, 0}, {2, 1}, {0, 1}, {1, 0}};
  for (const Case& c : cases) {
    apis::mvk::MVKGroupSpec spec;
    agent::PGResource r = MvkBackupResource(c.instances);
    MvkBackupView(&spec).EnrichInstanceCount(&r);
    EXPECT_EQ(spec.instances, static_cast<int32_t>(c.instances));
    EXPECT_EQ(spec.witness_instances, c.witnesses) << c.instances;
  }
  apis::mvk::MVKGroupSpec spec;
  // Three roles go in and one comes out, so the managed role replaces the list and is not added to
  // it.
  spec.tqs.base.managed.emplace().roles = {{.name = "a"}, {.name = "b"}, {.name = "c"}};
  MvkGroupAPI api = MvkBackupView(&spec);
  api.EnrichClusterManagedRole(false);
  ASSERT_EQ(spec.tqs.base.managed->roles.size(), 1u);
  // A connectionLimit of -1 is PostgreSQL's value for no limit.
  EXPECT_EQ(json::Encode(spec.tqs.base.managed->roles[0]),
            (json::Json{{"name", "vtl_admin"},
                        {"ensure", "present"},
                        {"connectionLimit", -1},
                        {"inRoles",
                         {"pg_monitor", "pg_signal_backend", "omra_superuser", "omra_application"}},
                        {"inherit", true},
                        {"createdb", true},
                        {"createrole", true},
                        {"login", true}}));
  // A resource without WAL storage keeps the group's.
  spec.tqs.base.wal_storage = postgres::StorageConfiguration{.size = "5Gi"};
  agent::PGResource r = MvkBackupResource(3);
  r.wal_storage.reset();
  api.EnrichStorageConfiguration(&r);
  EXPECT_EQ(spec.tqs.base.wal_storage->size, "5Gi");
  // The spec had no size of its own, so 50Gi can only have come from the resource.
  EXPECT_EQ(spec.tqs.base.storage.size, "50Gi");
  api.SetPrimaryStorageSize(platform::kube::meta::Quantity::Parse("10Gi"));
  EXPECT_EQ(spec.tqs.base.storage.size, "10Gi");
  // The view has no spec, and the setter must throw where the Enrich methods that take a resource
  // return quietly. The id g9 is unlike the default, so the message is shown to name the view's
  // own group.
  MvkGroupAPI none = MvkBackupView(nullptr, "g9");
  try {
    none.SetPrimaryStorageSize(platform::kube::meta::Quantity::Parse("10Gi"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "groupSpec unset for mvk cluster resource \"g9\"");
  }
}

}  // namespace
}  // namespace sentrel::archapi::pgspec::buildertest
