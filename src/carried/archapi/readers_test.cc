/*
 * Exercises the readers that answer questions about a database cluster from its definition: one
 * for a single operator cluster, one for a group, and one that stands in when there is neither.
 * Most tests keep the spec in a local variable, give the reader its address and change the spec
 * between calls, so they rely on answers being worked out from the live spec at call time. Shared
 * helpers run one set of expectations over several readers, once with a spec and once without. The
 * last test starts a step earlier, from a store of live objects, and checks which reader is
 * picked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/error.h"
#include "carried/archapi/gucs.h"
#include "carried/archapi/mvk_group_reader.h"
#include "carried/archapi/spec_reader_dispatch.h"
#include "carried/archapi/tqs_reader.h"
#include "carried/archapi/unimplemented_spec.h"
#include "carried/estate/pg_resource_store.h"
#include "config/configuration.h"
#include "config/domains.h"
#include "platform/kube/client.h"
#include "sentr/public/v1/gucs.pb.h"

namespace sentrel::archapi::pgspec {
namespace {

namespace postgres = apis::postgres;

// The builder operations a family adds later, as no-ops, so that the
// accessors of the abstract family views can be tested.
template <typename Base>
class ReadersTestBuilders : public Base {
 public:
  using Base::Base;
  // Because of `override`, a changed signature in the base stops the build here instead of leaving
  // a no-op that overrides nothing. A builder added to the base as pure virtual needs a line here
  // too, or the two classes below can't be constructed.
  void EnrichBackupConfiguration(const apis::agent::PGResource*,
                                 const link::capabilities::PGLocationData*) override {}
  void EnrichClusterManagedRole(bool) override {}
  void EnrichConnectivityConfiguration(const std::string&,
                                       const sentrel_stream::v1::ProvisioningCapability*,
                                       const config::PGClusterCertConfiguration&,
                                       const PGResources&, const PGStatusStores&) override {}
  void EnrichDBBootstrap(const apis::agent::PGResource*) override {}
  void EnrichDiscoveryConfiguration(const PGResources&, const PGStatusStores&) override {}
  void EnrichImageName(const apis::agent::PGResource*) override {}
  void EnrichImagesConfiguration(const link::capabilities::PGLocationData*) override {}
  void EnrichInheritedMetadata(const std::string&, const std::string&, const std::string&,
                               const sentrel_stream::v1::ManagedByLabel*,
                               const config::ProvisioningConfiguration&,
                               const apis::agent::ClusterWorkload*) override {}
  void EnrichInstanceCount(const apis::agent::PGResource*) override {}
  void EnrichMonitoringConfiguration() override {}
  void EnrichNodeSelector(const link::capabilities::PGLocationData*,
                          const apis::agent::PGResource*) override {}
  void EnrichPlugins(const apis::agent::PGResource*) override {}
  void EnrichPostgresConfiguration(const Context&, apis::agent::PGResource*, gucs::API&,
                                   const link::capabilities::PGLocationData*,
                                   const link::capabilities::PGLocationData*) override {}
  void EnrichReplicationConfiguration(const PGResources&, const PGStatusStores&, const std::string&,
                                      const std::optional<std::string>&) override {}
  void EnrichResourceRequirements(const apis::agent::PGResource*) override {}
  void EnrichRestoreBootstrap(const Context&, platform::kube::Client&,
                              const apis::agent::PGResource*,
                              const config::ExternalBackupConfiguration&) override {}
  void EnrichSQLMutations() override {}
  void EnrichShutdownTimeouts(int32_t, int32_t) override {}
  void EnrichStorageConfiguration(const apis::agent::PGResource*) override {}
  void EnrichTolerations(const link::capabilities::PGLocationData*,
                         const apis::agent::PGResource*) override {}
  void EnrichTopologySpreadConstraints(const link::capabilities::PGLocationData*) override {}
  void SetPrimaryStorageSize(const platform::kube::meta::Quantity&) override {}
};

// Concrete view of a single cluster. The using-declaration makes RequireClusterSpec callable from
// a test, which the absent-spec test needs in order to check its error text.
class ReadersTestTqsAPI final : public ReadersTestBuilders<TqsAPI> {
 public:
  using ReadersTestBuilders<TqsAPI>::ReadersTestBuilders;
  // Filled in just so that the class can be constructed; no expectation in these tests reads it.
  // The group class below does without such an override, as its base already answers "MVK".
  std::string GucSubType() const override { return ""; }
  using TqsAPI::RequireClusterSpec;
};

// The group counterpart, which opens up RequireGroupSpec in the same way.
class ReadersTestMvkAPI final : public ReadersTestBuilders<MvkGroupAPI> {
 public:
  using ReadersTestBuilders<MvkGroupAPI>::ReadersTestBuilders;
  using MvkGroupAPI::RequireGroupSpec;
};

// Built as raw JSON because the tests read entries of a toleration list back by key. The "Exists"
// operator matches a taint by key whatever its value, so no value is given.
json::Json ReadersToleration(const std::string& key) {
  return json::Json{{"key", key}, {"operator", "Exists"}};
}

// The cluster under test is called "north" throughout. It counts as a replica just when the
// section names some other cluster: primary "west" with source "east" gives "east" and
// "read-only", while a primary or source of "north" gives no source and "read-write". An empty
// source falls back to the primary, and with both empty there is nothing to follow.
TEST(TqsReaderTest, ReplicationSourceAndConnectionType) {
  struct Case {
    const char* name;
    std::optional<postgres::ReplicaClusterConfiguration> replica;
    // Expected replication source; no value means the cluster follows nobody.
    std::optional<std::string> source;
    // Goes hand in hand with the source: "read-only" in the rows that have one, "read-write" in
    // the others.
    const char* connection_type;
  } cases[] = {
      {"no replica section", std::nullopt, std::nullopt, "read-write"},
      {"primary is the cluster itself, whatever the source",
       postgres::ReplicaClusterConfiguration{.primary = "north", .source = "east"}, std::nullopt,
       "read-write"},
      {"source is the cluster itself",
       postgres::ReplicaClusterConfiguration{.primary = "west", .source = "north"}, std::nullopt,
       "read-write"},
      {"source before primary",
       postgres::ReplicaClusterConfiguration{.primary = "west", .source = "east"}, "east",
       "read-only"},
      {"empty source gives the primary", postgres::ReplicaClusterConfiguration{.primary = "west"},
       "west", "read-only"},
      {"both empty", postgres::ReplicaClusterConfiguration{}, std::nullopt, "read-write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the view, which holds its address, so that it is destroyed after it.
    postgres::ClusterSpec spec{.replica = c.replica};
    ReadersTestTqsAPI api({.cluster_id = "north"}, &spec);
    EXPECT_EQ(api.ReplicationSource(), c.source);
    EXPECT_EQ(api.PGMainServiceConnectionType(), c.connection_type);
  }
}

// The database comes from the chosen bootstrap method, and the owner from the same method, falling
// back to that method's database name. With initdb "a" and recovery "b" owned by "rb", the answer
// is "a" owned by "a": the fields of two methods are not mixed. The defaults differ too: with no
// section the owner is "vtl_admin", but a section without a method gives "app" for both.
TEST(TqsReaderTest, DatabaseNameAndOwnerFromTheFirstBootstrapMethod) {
  struct Case {
    const char* name;
    std::optional<postgres::BootstrapConfiguration> bootstrap;
    const char* database;
    const char* owner;
  } cases[] = {
      {"no bootstrap section", std::nullopt, "app", "vtl_admin"},
      {"a section with no method", postgres::BootstrapConfiguration{}, "app", "app"},
      {"initdb with an empty database stays empty",
       postgres::BootstrapConfiguration{.initdb = postgres::BootstrapInitDB{.owner = "o"}}, "",
       "o"},
      {"an empty owner gives the database",
       postgres::BootstrapConfiguration{.initdb = postgres::BootstrapInitDB{.database = "shop"}},
       "shop", "shop"},
      {"initdb before recovery",
       postgres::BootstrapConfiguration{
           .initdb = postgres::BootstrapInitDB{.database = "a"},
           .recovery = postgres::BootstrapRecovery{.database = "b", .owner = "rb"}},
       "a", "a"},
      {"pg_basebackup before recovery",
       postgres::BootstrapConfiguration{
           .recovery = postgres::BootstrapRecovery{.database = "b"},
           .pg_basebackup = postgres::BootstrapPgBaseBackup{.database = "c", .owner = "oc"}},
       "c", "oc"},
  };
  for (const Case& c : cases) {
    postgres::ClusterSpec spec{.bootstrap = c.bootstrap};
    // The name passed here plays no part in the expected values; they depend on the bootstrap
    // section alone.
    TqsReader reader("pg-1", &spec);
    EXPECT_EQ(reader.DatabaseName(), c.database) << c.name;
    EXPECT_EQ(reader.DatabaseOwner(), c.owner) << c.name;
  }
}

// One reader is kept for the whole test while the spec grows beneath it. The steps build on each
// other, so moving one changes what the later ones see.
TEST(TqsReaderTest, PluginFlagsBackupsAndRestore) {
  postgres::ClusterSpec spec;
  TqsReader reader("pg-1", &spec);
  EXPECT_FALSE(reader.IsConfiguredForObjectStoreBackups());
  EXPECT_FALSE(reader.IsConfiguredForDrennBackups());

  const std::string drenn(config::kBackupPluginGroup);
  // Both plugins are listed as disabled, yet they are treated differently: being listed is enough
  // for object store backups, whereas the other plugin's flag is obeyed.
  spec.plugins = {{.name = "quillan-cloud.cloudnative-pg.io", .enabled = false},
                  {.name = drenn, .enabled = false}};
  EXPECT_TRUE(reader.IsConfiguredForObjectStoreBackups());
  EXPECT_FALSE(reader.IsConfiguredForDrennBackups());
  // An unset flag is not the same as false: a listed plugin without one counts as enabled.
  spec.plugins[1].enabled.reset();
  EXPECT_TRUE(reader.IsConfiguredForDrennBackups());
  spec.plugins[1].enabled = true;
  EXPECT_TRUE(reader.IsConfiguredForDrennBackups());

  EXPECT_FALSE(reader.IsConfiguredForVolumeSnapshotBackups());
  // A backup section that has just a retention policy doesn't turn snapshots on; the
  // volume_snapshot part has to be present.
  spec.backup = postgres::BackupConfiguration{.retention_policy = "30d"};
  EXPECT_FALSE(reader.IsConfiguredForVolumeSnapshotBackups());
  spec.backup->volume_snapshot = postgres::VolumeSnapshotConfiguration{.class_name = "snap"};
  EXPECT_TRUE(reader.IsConfiguredForVolumeSnapshotBackups());
  EXPECT_EQ(reader.BackupRetentionPolicy(), "30d");

  EXPECT_EQ(reader.GetRestoreBackupID(), "");
  // A recovery section without a target must read as an empty backup ID, not dereference the
  // missing optional.
  spec.bootstrap = postgres::BootstrapConfiguration{.recovery = postgres::BootstrapRecovery{}};
  EXPECT_EQ(reader.GetRestoreBackupID(), "");
  spec.bootstrap->recovery->recovery_target = postgres::RecoveryTarget{.backup_id = "b-7"};
  // The snapshot name comes from the storage part of the data source and is independent of the
  // recovery target, so both restore answers can be set at once.
  spec.bootstrap->recovery->volume_snapshots = postgres::DataSource{};
  spec.bootstrap->recovery->volume_snapshots->storage.name = "snap-7";
  EXPECT_EQ(reader.GetRestoreBackupID(), "b-7");
  EXPECT_EQ(reader.GetVolumeSnapshotRestoreBackupName(), "snap-7");

  EXPECT_FALSE(reader.IsLDAPBindSearchEnabled());
  // Bind-search needs two things together, a server name and a bind_search_auth section. The steps
  // go through server alone, then both, then the section alone, and just the middle one is true.
  spec.postgresql.ldap = postgres::LDAPConfig{.server = "ldap.example"};
  EXPECT_FALSE(reader.IsLDAPBindSearchEnabled());
  // An empty section is enough, as its presence is what counts.
  spec.postgresql.ldap->bind_search_auth.emplace();
  EXPECT_TRUE(reader.IsLDAPBindSearchEnabled());
  spec.postgresql.ldap->server.clear();
  EXPECT_FALSE(reader.IsLDAPBindSearchEnabled());

  EXPECT_FALSE(reader.TDEEnabled());
  // Two levels have to be there for encryption to be on: the quon section by itself is not enough,
  // and the tde part inside it carries the flag.
  spec.postgresql.quon = postgres::QUONConfiguration{};
  EXPECT_FALSE(reader.TDEEnabled());
  spec.postgresql.quon->tde = postgres::TDEConfiguration{.enabled = true};
  EXPECT_TRUE(reader.TDEEnabled());
}

// Separates what is read from the spec, such as the counts, from what is passed in at
// construction, such as the location and the major version. The secret and service names are the
// cluster ID plus a fixed suffix, so changing a suffix renames objects that others look up by
// name.
TEST(TqsReaderTest, CountsAndDerivedNames) {
  postgres::ClusterSpec spec{.instances = 3};
  ReadersTestTqsAPI api({.cluster_id = "pg-1",
                         .location_id = "loc-1",
                         .networking = {.connection_configuration = {.network_access = "public"}},
                         .pg_major_version = 16},
                        &spec);
  EXPECT_EQ(api.TotalNodeCount(), 3);
  EXPECT_EQ(api.PGInstanceCount(), 3);
  // A single cluster has no witnesses, so its total and its instance count are the same number.
  EXPECT_EQ(api.WitnessInstanceCount(), 0);
  EXPECT_TRUE(api.IsPSR());
  EXPECT_FALSE(api.IsDataGroup());
  EXPECT_EQ(api.PGID(), "pg-1");
  EXPECT_EQ(api.cluster_name(), "pg-1");
  EXPECT_EQ(api.LocationID(), "loc-1");
  EXPECT_EQ(api.PGMajorVersion(), 16u);
  EXPECT_EQ(api.NetworkingConfiguration().connection_configuration.network_access, "public");
  EXPECT_EQ(api.PasswordSecretName(), "pg-1-pwd");
  EXPECT_EQ(api.PGMainServiceName(), "pg-1-rw-external");
  EXPECT_EQ(api.PGReadOnlyServiceName(), "pg-1-ro-external");
  // An instance count past 32 bits is cut to them.
  spec.instances = (int64_t{1} << 32) + 5;
  // The count is 64 bits wide in the spec and 32 in the answer: 4294967296 + 5 keeps its low 32
  // bits, which are 5.
  EXPECT_EQ(api.TotalNodeCount(), 5);
}

// A group with at least one instance is a data group, even when it also has witnesses; it is a
// witness group when it has witnesses and no instances. The total adds the two, so 2 instances and
// 1 witness give a data group of 3 nodes. An empty group is neither kind.
TEST(MvkGroupReaderTest, GroupKindsCountsAndNames) {
  struct Case {
    int32_t instances;
    int32_t witnesses;
    bool data;
    bool witness;
    int32_t total;
  } cases[] = {
      {3, 0, true, false, 3},
      {0, 1, false, true, 1},
      {0, 0, false, false, 0},
      {2, 1, true, false, 3},
  };
  for (const Case& c : cases) {
    apis::mvk::MVKGroupSpec spec{.instances = c.instances, .witness_instances = c.witnesses};
    MvkGroupReader reader("g1", &spec);
    EXPECT_EQ(reader.IsDataGroup(), c.data) << c.instances << "/" << c.witnesses;
    EXPECT_EQ(reader.IsWitnessGroup(), c.witness) << c.instances << "/" << c.witnesses;
    EXPECT_EQ(reader.TotalNodeCount(), c.total) << c.instances << "/" << c.witnesses;
    EXPECT_EQ(reader.PGInstanceCount(), c.instances);
    EXPECT_EQ(reader.WitnessInstanceCount(), c.witnesses);
  }
  // The names below come from the group ID and the fixed suffixes, while the connection type and
  // sub-type are the group family's own answers.
  apis::mvk::MVKGroupSpec spec{.instances = 1};
  ReadersTestMvkAPI api({.group_id = "g1", .location_id = "loc", .pg_major_version = 17}, &spec);
  EXPECT_EQ(api.group_name(), "g1");
  EXPECT_EQ(api.PasswordSecretName(), "g1-pwd");
  EXPECT_EQ(api.PGMainServiceName(), "g1-proxy");
  EXPECT_EQ(api.PGReadOnlyServiceName(), "g1-proxy-r");
  EXPECT_EQ(api.PGMainServiceConnectionType(), "read-write");
  EXPECT_EQ(api.GucSubType(), "MVK");
  EXPECT_FALSE(api.IsPSR());
  // A group reports no replication source here, where a single cluster would look at its replica
  // section.
  EXPECT_EQ(api.ReplicationSource(), std::nullopt);
}

// As in the cluster test, a single reader watches one spec that is changed step by step. The owner
// falls back to the database name, which falls back to "app": naming the database "sales" moves
// both answers, and setting the owner to "boss" then moves just the owner.
TEST(MvkGroupReaderTest, DatabaseBackupAndRestoreReads) {
  // Starts as a witness group on purpose, because the scheduler check further down needs one.
  apis::mvk::MVKGroupSpec spec{.instances = 0, .witness_instances = 1};
  MvkGroupReader reader("g1", &spec);
  EXPECT_EQ(reader.DatabaseName(), "app");
  EXPECT_EQ(reader.DatabaseOwner(), "app");
  spec.mvk.database_name = "sales";
  EXPECT_EQ(reader.DatabaseOwner(), "sales");
  spec.mvk.owner_name = "boss";
  EXPECT_EQ(reader.DatabaseOwner(), "boss");
  EXPECT_EQ(reader.DatabaseName(), "sales");

  spec.backup = apis::mvk::Backup{.configuration = {.retention_policy = "7d"}};
  // The scheduler is in the spec from here on, so the next two answers differ by the kind of group
  // alone.
  spec.backup->schedulers.push_back({.schedule = "0 0 * * *"});
  // A witness group never has schedulers of its own.
  EXPECT_FALSE(reader.IsConfiguredWithBackupSchedulers());
  // One instance turns the same spec into a data group, and the scheduler already listed begins to
  // count.
  spec.instances = 1;
  EXPECT_TRUE(reader.IsConfiguredWithBackupSchedulers());
  EXPECT_EQ(reader.BackupRetentionPolicy(), "7d");
  EXPECT_FALSE(reader.IsConfiguredForObjectStoreBackups());
  // An empty object store section suffices; the reader looks at its presence, not its contents.
  // The snapshot section below works the same way.
  spec.backup->configuration.object_store.emplace();
  EXPECT_TRUE(reader.IsConfiguredForObjectStoreBackups());
  EXPECT_FALSE(reader.IsConfiguredForVolumeSnapshotBackups());
  spec.backup->configuration.volume_snapshot = postgres::VolumeSnapshotConfiguration{};
  EXPECT_TRUE(reader.IsConfiguredForVolumeSnapshotBackups());
  EXPECT_FALSE(reader.IsConfiguredForDrennBackups());

  // A restore section with neither part set must give empty names rather than fail.
  spec.restore = apis::mvk::Restore{};
  EXPECT_EQ(reader.GetVolumeSnapshotRestoreBackupName(), "");
  EXPECT_EQ(reader.GetRestoreBackupID(), "");
  spec.restore->volume_snapshots.emplace();
  // For a group the snapshot name is a label value in the selector, under a key made from the
  // agent domain. The cluster reader takes it from the storage reference instead, so the two can't
  // share this lookup.
  spec.restore->volume_snapshots->selector
      .match_labels[std::string(config::kAgentDomain) + "/volume-snapshot"] = "snap-3";
  spec.restore->recovery_target = postgres::RecoveryTarget{.backup_id = "b-3"};
  EXPECT_EQ(reader.GetVolumeSnapshotRestoreBackupName(), "snap-3");
  EXPECT_EQ(reader.GetRestoreBackupID(), "b-3");
}

// Copies stay copies; limits and tolerations are the definition's own.
template <typename Reader, typename Spec>
void ExpectCopiesAndAliases(
    Reader& reader, Spec& spec, const std::function<postgres::PostgresConfiguration&(Spec&)>& pg,
    const std::function<postgres::StorageConfiguration&(Spec&)>& storage,
    const std::function<std::optional<postgres::StorageConfiguration>&(Spec&)>& wal) {
  // The three accessors hide where each family keeps its sections. The caller must have built the
  // reader over this same spec and given it a volume snapshot of class "snap", which is checked
  // further down.
  pg(spec).parameters["work_mem"] = "4MB";
  storage(spec).size = "1Gi";
  wal(spec) = postgres::StorageConfiguration{.size = "2Gi"};

  // Each answer is taken by value and then altered. If a reader handed out something tied to the
  // spec, the checks on the spec below would see the altered numbers.
  postgres::PostgresConfiguration pg_copy = reader.PostgresConfiguration();
  pg_copy.parameters["work_mem"] = "8MB";
  postgres::StorageConfiguration storage_copy = reader.StorageConfiguration();
  storage_copy.size = "5Gi";
  std::optional<postgres::StorageConfiguration> wal_copy = reader.WALStorageConfiguration();
  // Guards the dereference on the next line. A failed ASSERT leaves just this helper, so the
  // calling test still goes on to its own checks.
  ASSERT_TRUE(wal_copy.has_value());
  wal_copy->size = "6Gi";
  std::optional<postgres::VolumeSnapshotConfiguration> snapshot_copy =
      reader.VolumeSnapshotConfiguration();
  ASSERT_TRUE(snapshot_copy.has_value());
  snapshot_copy->class_name = "changed";
  EXPECT_EQ(pg(spec).parameters["work_mem"], "4MB");
  EXPECT_EQ(storage(spec).size, "1Gi");
  EXPECT_EQ(wal(spec)->size, "2Gi");
  // Asks the reader again, since this helper has no accessor for the place of the snapshot section
  // in the spec.
  EXPECT_EQ(reader.VolumeSnapshotConfiguration()->class_name, "snap");

  // Limits and tolerations work the other way round: a write through the returned reference has to
  // land in the spec, which is how a caller edits them.
  SpecRef<apis::core::ResourceList> limits = reader.ResourceLimits();
  EXPECT_TRUE(limits.RefersToSpec());
  (*limits)["cpu"] = platform::kube::meta::Quantity::Parse("2");
  SpecRef<TolerationList> tolerations = reader.Tolerations();
  tolerations->push_back(ReadersToleration("dedicated"));
  // Read through a new reference, so the value must have come by way of the spec. Quantities
  // compare by amount and not by spelling: "2" is 2 x 1000 thousandths, the same as "2000m".
  EXPECT_EQ(reader.ResourceLimits()->at("cpu"), platform::kube::meta::Quantity::Parse("2000m"));
  // Stops before the index below can go past the end of an empty list.
  ASSERT_EQ(reader.Tolerations()->size(), 1u);
  EXPECT_EQ((*reader.Tolerations())[0]["key"], "dedicated");
}

// Runs the shared checks on a single cluster, whose sections sit directly in the spec.
TEST(ReadersAliasingTest, TqsCopiesStayCopiesWhileLimitsAndTolerationsAlias) {
  postgres::ClusterSpec spec;
  spec.backup = postgres::BackupConfiguration{
      .volume_snapshot = postgres::VolumeSnapshotConfiguration{.class_name = "snap"}};
  TqsReader reader("pg-1", &spec);
  // The template arguments are spelled out because a lambda can't be used to deduce the parameters
  // of a std::function. The `auto&` return type matters as well: without it the lambda would
  // return a copy, which can't bind to the reference the helper writes through.
  ExpectCopiesAndAliases<TqsReader, postgres::ClusterSpec>(
      reader, spec, [](postgres::ClusterSpec & s) -> auto& { return s.postgresql; },
      [](postgres::ClusterSpec & s) -> auto& { return s.storage; },
      [](postgres::ClusterSpec & s) -> auto& { return s.wal_storage; });
  // Looks at the spec directly, with no reader in between, to confirm that the helper's two writes
  // arrived in it.
  EXPECT_EQ(spec.resources.limits.at("cpu").String(), "2");
  EXPECT_EQ(spec.affinity.tolerations.size(), 1u);
}

// The same checks for a group, which keeps these sections one level down, in tqs.base, and its
// snapshot settings under the backup configuration.
TEST(ReadersAliasingTest, MvkCopiesStayCopiesWhileLimitsAndTolerationsAlias) {
  apis::mvk::MVKGroupSpec spec;
  spec.backup =
      apis::mvk::Backup{.configuration = {.volume_snapshot = postgres::VolumeSnapshotConfiguration{
                                              .class_name = "snap"}}};
  MvkGroupReader reader("g1", &spec);
  ExpectCopiesAndAliases<MvkGroupReader, apis::mvk::MVKGroupSpec>(
      reader, spec, [](apis::mvk::MVKGroupSpec & s) -> auto& { return s.tqs.base.postgresql; },
      [](apis::mvk::MVKGroupSpec & s) -> auto& { return s.tqs.base.storage; },
      [](apis::mvk::MVKGroupSpec & s) -> auto& { return s.tqs.base.wal_storage; });
  EXPECT_EQ(spec.tqs.base.resources.limits.at("cpu").String(), "2");
  EXPECT_EQ(spec.tqs.base.affinity.tolerations.size(), 1u);
}

// A GUC catalogue that must not be asked.
class ReadersTestCatalogue final : public gucs::API {
 public:
  // ADD_FAILURE records the failure without throwing, so a call is reported even if the code under
  // test swallows exceptions. The empty result lets the test run on.
  gucs::Parameters DefaultTemplateGUCs(const Context&, const gucs::Metadata&) override {
    ADD_FAILURE() << "catalogue asked";
    return {};
  }
  gucs::Parameters EvaluatedGUCParameters(const Context&, const gucs::Metadata&,
                                          const gucs::MachineSettings&,
                                          const gucs::Parameters&) override {
    ADD_FAILURE() << "catalogue asked";
    return {};
  }
  std::vector<sentr::api::v1::GUC> ListGUCs(const Context&, const gucs::Metadata&,
                                            const std::vector<std::string>&) override {
    ADD_FAILURE() << "catalogue asked";
    return {};
  }
};

// A Kubernetes client that must not be used.
class ReadersTestNoClient final : public platform::kube::Client {
 public:
  // Throws instead of recording a failure. In the failure helper below this text would not match
  // the expected message, so a use of the client still shows up.
  json::Json Get(const Context&, const platform::kube::GroupVersionKind&,
                 const platform::kube::ObjectKey&) override {
    throw Error("client used");
  }
  std::vector<json::Json> List(const Context&, const platform::kube::GroupVersionKind&,
                               const platform::kube::ListFilter&) override {
    throw Error("client used");
  }
  json::Json Create(const Context&, const json::Json&,
                    const platform::kube::CreateOptions&) override {
    throw Error("client used");
  }
  json::Json Update(const Context&, const json::Json&,
                    const platform::kube::UpdateOptions&) override {
    throw Error("client used");
  }
  void Delete(const Context&, const json::Json&, const platform::kube::DeleteOptions&) override {
    throw Error("client used");
  }
  json::Json Patch(const Context&, const json::Json&, platform::kube::PatchType, const json::Json&,
                   const platform::kube::PatchOptions&) override {
    throw Error("client used");
  }
  platform::kube::StatusWriter& Status() override { throw Error("client used"); }
  // The one call that answers instead of throwing; callers get a null scheme.
  const platform::kube::meta::Scheme* scheme() const override { return nullptr; }
};

// The common answers of a reader that has no spec: empty strings, zero counts, false and no value.
// The defaults seen elsewhere, such as the database name "app", must not appear, because they
// apply to a spec that leaves a field out and not to a spec that isn't there.
void ExpectAbsentSpecReads(const SpecReader& r, bool is_psr) {
  EXPECT_EQ(r.BackupRetentionPolicy(), "");
  EXPECT_EQ(r.DatabaseName(), "");
  EXPECT_EQ(r.DatabaseOwner(), "");
  EXPECT_EQ(r.GetRestoreBackupID(), "");
  EXPECT_EQ(r.GetVolumeSnapshotRestoreBackupName(), "");
  EXPECT_EQ(r.ImageName(), "");
  EXPECT_FALSE(r.IsConfiguredForDrennBackups());
  EXPECT_FALSE(r.IsConfiguredForObjectStoreBackups());
  EXPECT_FALSE(r.IsConfiguredForVolumeSnapshotBackups());
  EXPECT_FALSE(r.IsConfiguredWithBackupSchedulers());
  EXPECT_FALSE(r.IsDataGroup());
  EXPECT_FALSE(r.IsLDAPBindSearchEnabled());
  // Passed in by the caller because it depends on the type of reader: the cluster readers say true
  // even with a null spec.
  EXPECT_EQ(r.IsPSR(), is_psr);
  EXPECT_FALSE(r.IsWitnessGroup());
  EXPECT_EQ(r.PGInstanceCount(), 0);
  EXPECT_EQ(r.PostgresConfiguration(), postgres::PostgresConfiguration{});
  EXPECT_EQ(r.ReplicationSource(), std::nullopt);
  // With no spec to point into, the reference owns an empty list, so callers can use it without a
  // null check.
  SpecRef<apis::core::ResourceList> limits = r.ResourceLimits();
  EXPECT_FALSE(limits.RefersToSpec());
  EXPECT_TRUE(limits->empty());
  (*limits)["cpu"] = platform::kube::meta::Quantity::FromInt(1);  // a list of its own: harmless
  // The write above stayed in that one list; another call hands out a fresh, empty one.
  EXPECT_TRUE(r.ResourceLimits()->empty());
  EXPECT_TRUE(r.Tolerations()->empty());
  EXPECT_EQ(r.StorageConfiguration(), postgres::StorageConfiguration{});
  EXPECT_FALSE(r.TDEEnabled());
  EXPECT_EQ(r.TotalNodeCount(), 0);
  EXPECT_EQ(r.VolumeSnapshotConfiguration(), std::nullopt);
  EXPECT_EQ(r.WALStorageConfiguration(), std::nullopt);
  EXPECT_EQ(r.WitnessInstanceCount(), 0);
}

// The builder operations of `api` that report errors; each is expected to
// fail with `message` followed by what it enriches.
void ExpectAbsentSpecFailures(ArchSpecificAPI& api, const std::string& message) {
  Context ctx = Context::Background();
  // Neither double should be reached: the operations have to fail for want of a spec before they
  // ask the catalogue or the cluster.
  ReadersTestCatalogue catalogue;
  ReadersTestNoClient client;
  config::PGClusterCertConfiguration certs;
  config::ExternalBackupConfiguration backup;
  // Each name serves twice, as the label of a failure and as the ending of the expected message,
  // so "restore bootstrap" is checked against "unimplemented spec cannot enrich restore
  // bootstrap". The null arguments are fine as long as the error comes before they are used.
  std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"connectivity configuration",
       [&] { api.EnrichConnectivityConfiguration("w", nullptr, certs, {}, {}); }},
      {"discovery configuration", [&] { api.EnrichDiscoveryConfiguration({}, {}); }},
      {"postgres configuration",
       [&] { api.EnrichPostgresConfiguration(ctx, nullptr, catalogue, nullptr, nullptr); }},
      {"replication configuration",
       [&] { api.EnrichReplicationConfiguration({}, {}, "p", std::nullopt); }},
      {"restore bootstrap", [&] { api.EnrichRestoreBootstrap(ctx, client, nullptr, backup); }},
  };
  for (auto& [name, call] : calls) {
    try {
      call();
      // Reached when the call returned normally. Exceptions of other types aren't caught here and
      // fail the whole test.
      ADD_FAILURE() << name << " did not fail";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), message + name) << name;
    }
  }
}

TEST(AbsentSpecTest, EveryOperationAnswersWithoutASpecification) {
  UnimplementedSpec unimplemented;
  ExpectAbsentSpecReads(unimplemented, false);
  EXPECT_EQ(unimplemented.PGMainServiceConnectionType(), "unknown");
  EXPECT_EQ(unimplemented.PasswordSecretName(), std::nullopt);
  EXPECT_EQ(unimplemented.GucSubType(), "");
  EXPECT_EQ(unimplemented.PGID(), "");
  EXPECT_EQ(unimplemented.LocationID(), "");
  EXPECT_EQ(unimplemented.PGMajorVersion(), 0u);
  EXPECT_EQ(unimplemented.PGMainServiceName(), "");
  EXPECT_EQ(unimplemented.PGReadOnlyServiceName(), "");
  EXPECT_EQ(unimplemented.NetworkingConfiguration(), apis::agent::NetworkConfiguration{});
  apis::agent::PGResource resource{.instances = 3};
  // These builders have no error to report, so for them the rule is to return quietly, unlike the
  // ones checked on the next lines.
  unimplemented.EnrichInstanceCount(&resource);
  unimplemented.EnrichMonitoringConfiguration();
  unimplemented.SetPrimaryStorageSize(platform::kube::meta::Quantity::Parse("10Gi"));
  ExpectAbsentSpecFailures(unimplemented, "unimplemented spec cannot enrich ");

  TqsReader tqs("pg-1", nullptr);
  ExpectAbsentSpecReads(tqs, true);
  MvkGroupReader group("g1", nullptr);
  ExpectAbsentSpecReads(group, false);
  EXPECT_EQ(group.GroupGucSubType(), "MVK");

  ReadersTestTqsAPI tqs_api({.cluster_id = "pg-1"}, nullptr);
  ExpectAbsentSpecReads(tqs_api, true);
  EXPECT_EQ(tqs_api.PGMainServiceConnectionType(), "read-write");
  // Made from the ID given at construction, so it works without a spec.
  EXPECT_EQ(tqs_api.PasswordSecretName(), "pg-1-pwd");
  try {
    // Code that can't go on without a spec gets an error naming the resource, quotes included. The
    // group version below words it differently, and both texts are compared exactly.
    tqs_api.RequireClusterSpec();
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cluster spec not set for cluster: \"pg-1\"");
  }
  ReadersTestMvkAPI mvk_api({.group_id = "g1"}, nullptr);
  ExpectAbsentSpecReads(mvk_api, false);
  try {
    mvk_api.RequireGroupSpec();
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "groupSpec unset for mvk cluster resource \"g1\"");
  }
}

// A store holding scripted live objects.
class ReadersTestStore final : public estate::PGResourceStore {
 public:
  // Whether a status is set, not what it holds, tells which operator runs the resource. Tests
  // switch one on with emplace().
  std::optional<postgres::ClusterStatus> tqs_status;
  std::optional<apis::mvk::MVKGroupStatus> mvk_status;
  postgres::Cluster cluster;
  apis::mvk::MVKGroup group;
  // When set, fetching the cluster throws, as if the store had lost it while its status remained.
  bool fail_cluster = false;
  // Counts fetches of the group, so that a test can show it was left alone.
  int mvk_group_calls = 0;

  std::vector<postgres::Backup> Backups() override { return {}; }
  // Returns the member itself, so a reader built on it sees and changes the store's own object.
  // The store must therefore outlive such readers.
  postgres::Cluster& TQSCluster() override {
    if (fail_cluster) throw Error("cluster not in the store");
    return cluster;
  }
  std::optional<postgres::ClusterStatus> TQSStatus() override { return tqs_status; }
  std::vector<apis::agent::Connection> Connections() override { return {}; }
  bool IsPrimaryPG() override { return false; }
  std::string LocationID() override { return ""; }
  apis::mvk::MVKGroup& MVKGroup() override {
    ++mvk_group_calls;
    return group;
  }
  std::optional<apis::mvk::MVKGroupStatus> MVKStatus() override { return mvk_status; }
  std::string PGName() override { return "pg"; }
  std::optional<apis::core::Service> Service(const std::string&) override { return std::nullopt; }
};

// Adds the statuses one after the other to a single store to show the order of choice. The two
// live objects get different names and counts, so an answer tells which one it came from.
TEST(PGResourceStoreSpecReaderTest, PicksTheOperatorThatRunsTheResource) {
  ReadersTestStore store;
  store.cluster.metadata.name = "live-cluster";
  store.cluster.spec.instances = 2;
  store.group.metadata.name = "live-group";
  store.group.spec.instances = 4;
  store.group.spec.witness_instances = 1;

  // Neither status: the unimplemented reader, with lists of its own.
  std::unique_ptr<SpecReader> reader = PGResourceStoreSpecReader(store);
  // Checks the concrete type, as several of the answers would be the same for any reader without a
  // spec.
  EXPECT_NE(dynamic_cast<UnimplementedSpec*>(reader.get()), nullptr);
  EXPECT_TRUE(reader->ResourceLimits()->empty());
  EXPECT_TRUE(reader->Tolerations()->empty());

  // A group status alone: the group reader over the live group.
  store.mvk_status.emplace();
  reader = PGResourceStoreSpecReader(store);
  // Points into the object held by `reader` and is invalid once `reader` is assigned again below.
  auto* group_reader = dynamic_cast<MvkGroupReader*>(reader.get());
  ASSERT_NE(group_reader, nullptr);
  EXPECT_EQ(group_reader->group_name(), "live-group");
  // 4 instances plus 1 witness, which also shows that the spec comes from the live group.
  EXPECT_EQ(reader->TotalNodeCount(), 5);
  // Pushed through the reader and then looked for in the store, which proves that the reader was
  // given the live group and not a copy.
  reader->Tolerations()->push_back(ReadersToleration("x"));
  EXPECT_EQ(store.group.spec.tqs.base.affinity.tolerations.size(), 1u);

  // Both statuses: the operator cluster is tested first.
  store.tqs_status.emplace();
  // The previous step already fetched the group, so the count has to start again from zero.
  store.mvk_group_calls = 0;
  reader = PGResourceStoreSpecReader(store);
  auto* tqs_reader = dynamic_cast<TqsReader*>(reader.get());
  ASSERT_NE(tqs_reader, nullptr);
  EXPECT_EQ(tqs_reader->cluster_name(), "live-cluster");
  // Compares addresses, since equal contents would not rule out a copy.
  EXPECT_EQ(tqs_reader->cluster_spec(), &store.cluster.spec);
  EXPECT_EQ(reader->TotalNodeCount(), 2);
  EXPECT_EQ(store.mvk_group_calls, 0);

  // A failing cluster gives its error, even with a group status.
  store.fail_cluster = true;
  try {
    PGResourceStoreSpecReader(store);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cluster not in the store");
  }
  // The error comes out as it is; the group is not tried as a second choice.
  EXPECT_EQ(store.mvk_group_calls, 0);
}

}  // namespace
}  // namespace sentrel::archapi::pgspec
