// The names, images, answers and phase setting derived from an MVK group,
// and the translation of its backup schedules and restore source.
#include "carried/apis/mvk/group_accessors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apis/mvk/phases.h"
#include "testing/fake_clock.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The four parts of an expected name can be told apart: "demo-group-x.ns.svc" is the group name
// "demo", the fixed "-group", the suffix "-x" and, after a dot, the domain "ns.svc".
MVKGroup AccessorsDemoGroup() {
  MVKGroup g;
  g.metadata.name = "demo";
  g.spec.connectivity.dns.dns = {.domain = "ns.svc", .host_suffix = "-x"};
  return g;
}

TEST(MvkGroupNamesTest, ServiceAndCertificateNames) {
  MVKGroup g = AccessorsDemoGroup();
  EXPECT_EQ(GetGroupServiceName(g), "demo-group-x");
  EXPECT_EQ(GetGroupServiceFQDN(g), "demo-group-x.ns.svc");
  // Node names start from the node, not from the group: "alpha" + "-node" + "-x", with no trace of
  // "demo".
  EXPECT_EQ(GetNodeServiceName(g, "alpha"), "alpha-node-x");
  EXPECT_EQ(GetNodeServiceFQDN(g, "alpha"), "alpha-node-x.ns.svc");
  EXPECT_EQ(GetConnMgrServiceName(g), "demo-proxy-x");
  // The read marker goes before the host suffix, "demo-proxy" + "-r" + "-x", so the suffix stays
  // the last part of the host name.
  EXPECT_EQ(GetConnMgrReadServiceName(g), "demo-proxy-r-x");
  EXPECT_EQ(GetConnMgrServiceFQDN(g), "demo-proxy-x.ns.svc");
  EXPECT_EQ(GetConnMgrReadServiceFQDN(g), "demo-proxy-r-x.ns.svc");
  // The main DNS entry is not an alternate of itself: with no additional entries the list is
  // empty, even though the main entry has a suffix and a domain.
  EXPECT_EQ(GetAlternateNodeServiceFQDNs(g, "alpha"), Strings{});
  // Certificate and secret names take no host suffix; "-x" from the main DNS entry must not show
  // up in these three.
  EXPECT_EQ(GetServerCertificateName("alpha"), "alpha-server");
  EXPECT_EQ(GetDefaultStreamingReplicaCertificateName(g), "demo-replication");
  EXPECT_EQ(GetOperatorInheritedPullSecretName(g), "demo-pull");

  // Without a domain every FQDN is the plain name, no trailing dot.
  g.spec.connectivity.dns.dns.domain.clear();
  EXPECT_EQ(GetGroupServiceFQDN(g), "demo-group-x");
  EXPECT_EQ(GetNodeServiceFQDN(g, "alpha"), "alpha-node-x");
  EXPECT_EQ(GetConnMgrServiceFQDN(g), "demo-proxy-x");
  EXPECT_EQ(GetConnMgrReadServiceFQDN(g), "demo-proxy-r-x");

  // Alternates use each entry's own suffix and domain, in order.
  g.spec.connectivity.dns.additional = {{.domain = "d1", .host_suffix = "-a"}, {.domain = "d2"}};
  // The second entry has no suffix and does not inherit "-x" from the main entry: "alpha-node" +
  // "" + ".d2". The main domain was cleared above, yet the alternates still get theirs.
  EXPECT_EQ(GetAlternateNodeServiceFQDNs(g, "alpha"),
            (Strings{"alpha-node-a.d1", "alpha-node.d2"}));
  EXPECT_EQ(GetAlternateGroupServiceFQDNs(g), (Strings{"demo-group-a.d1", "demo-group.d2"}));
}

TEST(MvkGroupNamesTest, SecretNames) {
  // Keeps two states apart that the cases need: std::nullopt leaves the reference unset, while ""
  // sets a reference whose name is empty.
  auto role = [](std::string name, std::optional<std::string> secret) {
    postgres::RoleConfiguration r;
    r.name = std::move(name);
    if (secret) r.password_secret = postgres::LocalObjectReference{*secret};
    return r;
  };
  // Each row changes a fresh demo group through `setup` and gives the superuser and application
  // secret names expected from it.
  struct Case {
    const char* name;
    std::function<void(MVKGroup&)> setup;
    std::string superuser;
    std::string app;
  };
  const Case cases[] = {
      {"defaults", [](MVKGroup&) {}, "demo-superuser", "demo-app"},
      {"superuser reference with an empty name",
       [](MVKGroup& g) { g.spec.tqs.superuser_secret = postgres::LocalObjectReference{""}; },
       "demo-superuser", "demo-app"},
      {"superuser and owner secrets named",
       [&](MVKGroup& g) {
         g.spec.tqs.superuser_secret = postgres::LocalObjectReference{"su"};
         g.spec.mvk.owner_credentials_secret = postgres::LocalObjectReference{"owner"};
         g.spec.mvk.owner_name = "app";
         g.spec.tqs.base.managed = postgres::ManagedConfiguration{};
         // The matching managed role has a secret as well, so the expected "owner" shows that the
         // owner credentials reference comes before the managed roles.
         g.spec.tqs.base.managed->roles = {role("app", "role-secret")};
       },
       "su", "owner"},
      {"managed roles: a match without secret is passed over",
       [&](MVKGroup& g) {
         // A reference with an empty name counts as none, so the search goes on to the managed
         // roles instead of answering "".
         g.spec.mvk.owner_credentials_secret = postgres::LocalObjectReference{""};
         g.spec.mvk.owner_name = "app";
         g.spec.tqs.base.managed = postgres::ManagedConfiguration{};
         // Walked in order for the owner "app": "other" does not match, the first "app" has no
         // reference, the second an empty one, the third gives "app-secret". "later" shows that
         // the first usable match is taken, not the last.
         g.spec.tqs.base.managed->roles = {role("other", "x"), role("app", std::nullopt),
                                           role("app", ""), role("app", "app-secret"),
                                           role("app", "later")};
       },
       "demo-superuser", "app-secret"},
      {"managed roles without any secret",
       [&](MVKGroup& g) {
         // The owner matches a role, but that role names no secret, so the answer falls back to
         // the name built from the group, "demo-app".
         g.spec.mvk.owner_name = "app";
         g.spec.tqs.base.managed = postgres::ManagedConfiguration{};
         g.spec.tqs.base.managed->roles = {role("app", std::nullopt)};
       },
       "demo-superuser", "demo-app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since `setup` changes the group and a secret left from one row
    // would decide the next.
    MVKGroup g = AccessorsDemoGroup();
    c.setup(g);
    EXPECT_EQ(GetSuperUserSecretName(g), c.superuser);
    EXPECT_EQ(GetApplicationUserSecretName(g), c.app);
  }
}

TEST(MvkGroupNamesTest, ImagesAndPullSecrets) {
  configuration::Data config;
  config.mvk_image_name = "registry.example/mvk:config";
  MVKGroup g = AccessorsDemoGroup();
  // The sources are added from weakest to strongest on the same group: configuration, then spec,
  // then status. Each later answer has to win while the weaker ones are still set.
  EXPECT_EQ(GetMvkImageName(g, config), "registry.example/mvk:config");
  g.spec.image_name = "registry.example/mvk:spec";
  EXPECT_EQ(GetMvkImageName(g, config), "registry.example/mvk:spec");
  g.status.image.mvk = "registry.example/mvk:status";
  EXPECT_EQ(GetMvkImageName(g, config), "registry.example/mvk:status");
  // With neither status nor spec image and an empty configured one, the empty text is passed on as
  // the answer.
  EXPECT_EQ(GetMvkImageName(MVKGroup{}, configuration::NewData({{"MVK_IMAGE_NAME", ""}})), "");

  using Refs = std::vector<core::LocalObjectReference>;
  // The entry carries the name derived from the group, "demo-pull"; the configured operator secret
  // name decides whether it is there, as the cleared name below shows.
  EXPECT_EQ(GetImagePullSecrets(g, config), Refs{{.name = "demo-pull"}});
  g.spec.image_pull_secrets = {{.name = "s1"}, {.name = "s2"}};
  // The operator's entry comes first and the group's own follow in their given order; the
  // comparison is of whole vectors, so a changed order fails.
  EXPECT_EQ(GetImagePullSecrets(g, config),
            (Refs{{.name = "demo-pull"}, {.name = "s1"}, {.name = "s2"}}));
  config.operator_pull_secret_name.clear();
  EXPECT_EQ(GetImagePullSecrets(g, config), (Refs{{.name = "s1"}, {.name = "s2"}}));
  EXPECT_EQ(GetImagePullSecrets(AccessorsDemoGroup(), config), Refs{});

  EXPECT_FALSE(UseImageCatalog(g));
  // The presence of the reference is what counts: a default-constructed one with nothing filled in
  // is enough.
  g.spec.image_catalog_ref = ImageCatalogRef{};
  EXPECT_TRUE(UseImageCatalog(g));
}

TEST(MvkGroupNamesTest, ShapeJoinsAndNodeSettings) {
  struct Shape {
    int32_t instances, witnesses;
    bool witness_only, mutations;
  };
  // The row with -1 separates the two questions. With one witness it is witness-only just as 0 is,
  // yet it keeps both mutations, which the rows with exactly 0 instances lose. The row 0/0 shows
  // that witness-only needs a witness.
  for (const Shape& s : {Shape{-1, 1, true, true}, Shape{0, 1, true, false},
                         Shape{0, 0, false, false}, Shape{3, 1, false, true}}) {
    SCOPED_TRACE(::testing::Message() << s.instances << "/" << s.witnesses);
    MVKGroup g;
    g.spec.instances = s.instances;
    g.spec.witness_instances = s.witnesses;
    EXPECT_EQ(IsWitnessOnlyMVKGroup(g), s.witness_only);
    EXPECT_EQ(SupportsSubgroupRaftBootstrapMutation(g), s.mutations);
    EXPECT_EQ(SupportsWriteLeaderMutation(g), s.mutations);
  }

  MVKGroup g = AccessorsDemoGroup();
  // The two join methods treat an unset value differently: the node method answers "physical",
  // while the group method stays "" and therefore does not count as physical.
  EXPECT_EQ(GetNodeJoinMethod(g), "physical");
  EXPECT_EQ(GetGroupJoinMethod(g), "");
  EXPECT_FALSE(IsGroupJoinPhysical(g));
  g.spec.tqs.join_method = "logical";
  g.spec.mvk.group_join_method = "physical";
  EXPECT_EQ(GetNodeJoinMethod(g), "logical");
  EXPECT_TRUE(IsGroupJoinPhysical(g));

  EXPECT_EQ(GetPostgresUID(g), 26);
  EXPECT_EQ(GetPostgresGID(g), 26);
  // Two different ids, because with equal ones a getter that returned the other field would go
  // unnoticed. Unset, both fall back to 26.
  g.spec.tqs.postgres_uid = 1001;
  g.spec.tqs.postgres_gid = 1002;
  EXPECT_EQ(GetPostgresUID(g), 1001);
  EXPECT_EQ(GetPostgresGID(g), 1002);

  EXPECT_TRUE(GetManagedRoleConfiguration(g).empty());
  EXPECT_FALSE(AreDefaultQueriesDisabledInGroup(g));
  // A monitoring section alone changes nothing; the default queries are disabled once its flag is
  // true. The three checks cover section absent, flag unset and flag set.
  g.spec.tqs.base.monitoring = postgres::MonitoringConfiguration{};
  EXPECT_FALSE(AreDefaultQueriesDisabledInGroup(g));
  g.spec.tqs.base.monitoring->disable_default_queries = true;
  EXPECT_TRUE(AreDefaultQueriesDisabledInGroup(g));

  // Without inherited metadata the answer is an empty map, so callers can iterate over it without
  // asking first whether the section exists.
  EXPECT_TRUE(GetInheritedLabels(g).empty());
  g.spec.inherited_metadata = InheritedMetadata{{{"team", "db"}}, {{"note", "n"}}};
  EXPECT_EQ(GetInheritedLabels(g).at("team"), "db");
  EXPECT_EQ(GetInheritedAnnotations(g).at("note"), "n");
  g.spec.mvk.parent_group.name = "world";
  EXPECT_EQ(GetParentGroupName(g), "world");
}

TEST(MvkGroupNamesTest, RoutingAnswers) {
  // One row sets the routing flags and the leaders found in the status. `leaders` pairs a node
  // name with whether it should count as the write leader, so a row can ask about more than one
  // node.
  struct Case {
    const char* name;
    bool local, global;
    std::string local_leader;
    // Optional because the status may hold no global leader at all, which differs from the local
    // leader, a plain string that is empty in that case.
    std::optional<std::string> global_leader;
    bool want_global;
    std::vector<std::pair<std::string, bool>> leaders;
  };
  // With both flags set, local routing decides: "n1" leads and "n2" does not, and global routing
  // answers false although its flag is true. In the last row the node name and the local leader
  // are both "", hence equal, but the answer is still false: without routing a matching name makes
  // no leader.
  const Case cases[] = {
      {"local routing wins", true, true, "n1", "n2", false, {{"n1", true}, {"n2", false}}},
      {"global routing", false, true, "n1", "n2", true, {{"n1", false}, {"n2", true}}},
      {"global leader not reported", false, true, "n1", std::nullopt, true, {{"n1", false}}},
      {"no routing", false, false, "", std::nullopt, false, {{"", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MVKGroup g;
    g.status.mvk.node_group.enable_routing = c.local;
    g.status.mvk.global_node_group.enable_routing = c.global;
    g.status.mvk.write_lead_last_detected = c.local_leader;
    g.status.mvk.global_write_lead_last_detected = c.global_leader;
    EXPECT_EQ(LocalRoutingEnabled(g), c.local);
    EXPECT_EQ(GlobalRoutingEnabled(g), c.want_global);
    for (const auto& [node, leader] : c.leaders) EXPECT_EQ(IsWriteLeader(g, node), leader) << node;
  }
}

TEST(MvkGroupNamesTest, FinalizerTimeLimitOnAManualClock) {
  sentrel::testing::FakeClock clock;
  // Move to a whole second, so that the deletion time is the clock's time.
  auto now = clock.SystemNow();
  // Rounds up, so the step is zero or positive and below one second; a clock already on a whole
  // second stays where it is.
  clock.Advance(std::chrono::ceil<std::chrono::seconds>(now) - now);
  MVKGroup g;
  EXPECT_FALSE(IsFinalizerOverTimeLimit(g, clock));
  // A default-constructed time is treated like an absent one: the group does not count as being
  // deleted, whatever the clock says.
  g.metadata.deletion_timestamp = meta::Time();
  EXPECT_FALSE(IsFinalizerOverTimeLimit(g, clock));

  g.metadata.deletion_timestamp = meta::Time(clock.SystemNow());
  EXPECT_FALSE(IsFinalizerOverTimeLimit(g, clock));
  // The limit is left at its default here, and one nanosecond after the deletion time is already
  // over it, while the deletion time itself is not.
  clock.Advance(1ns);
  EXPECT_TRUE(IsFinalizerOverTimeLimit(g, clock));

  // The clock stands 1 ns past the deletion time's whole second.
  g.metadata.deletion_timestamp = meta::Time(clock.SystemNow());
  g.spec.failing_finalizer_time_limit_seconds = 10;
  // With T as the deletion time, the clock goes from T + 1 ns to T + 10 s - 1 ns, then to T + 10
  // s, then to T + 10 s + 1 ns. The first two are within the limit of 10 s and the third is over,
  // so reaching the limit exactly is still allowed.
  clock.Advance(10s - 2ns);
  EXPECT_FALSE(IsFinalizerOverTimeLimit(g, clock));
  clock.Advance(1ns);
  EXPECT_FALSE(IsFinalizerOverTimeLimit(g, clock));
  clock.Advance(1ns);
  EXPECT_TRUE(IsFinalizerOverTimeLimit(g, clock));

  // A deletion time far outside the system clock's range compares sanely.
  g.metadata.deletion_timestamp = meta::Time::Parse("9999-12-31T23:59:59Z");
  // A signed 64-bit count of nanoseconds from 1970 ends in the year 2262. Converting this date to
  // such a count could wrap into the past and make a deletion that lies ahead look long overdue.
  EXPECT_FALSE(IsFinalizerOverTimeLimit(g, clock));
}

TEST(MvkGroupNamesTest, SetPhaseAndTheReadyCondition) {
  sentrel::testing::FakeClock clock;
  MVKGroup g;
  // A null describer is a no-op: the whole status is compared with a default one, so not even an
  // empty Ready condition may be added.
  SetPhase(g, nullptr, clock);
  EXPECT_EQ(g.status, MVKGroupStatus{});

  const OperatorPhaseDescriber healthy = ToPhaseDescriberBuilder(kPhaseHealthy)
                                             .WithDetails("all nodes ready")
                                             .WithTroubleshoot("nothing to do")
                                             .WithWaitDuration(5s)
                                             .Build();
  SetPhase(g, &healthy, clock);
  // The clock is not advanced between SetPhase and this read, so both see the same time and it can
  // stand for the transition time.
  const meta::Time first(clock.SystemNow());
  EXPECT_EQ(g.status.phase, "MVKGroup - Healthy");
  EXPECT_EQ(g.status.phase_details, "all nodes ready");
  EXPECT_EQ(g.status.phase_troubleshoot_hints, "nothing to do");
  EXPECT_EQ(g.status.phase_type, "action");
  // The wait duration goes into the internal status, apart from the texts, which go into the
  // group's status.
  EXPECT_EQ(g.internal_status.wait_phase_duration, 5s);
  ASSERT_EQ(g.status.conditions.size(), 1u);
  EXPECT_EQ(g.status.conditions[0],
            (meta::Condition{"Ready", "True", 0, first, "MVKGroupIsReady", "MVKGroup is ready"}));

  // The same phase again keeps the first transition time.
  clock.Advance(90s);
  // The condition is updated, not appended, so the count stays 1. Its time must not move with the
  // clock, as it would otherwise tell when the phase was last set instead of when readiness
  // changed.
  SetPhase(g, &healthy, clock);
  ASSERT_EQ(g.status.conditions.size(), 1u);
  EXPECT_EQ(g.status.conditions[0].last_transition_time, first);

  // A phase without hint clears the previous one; the condition flips.
  clock.Advance(30s);
  // Readiness goes from True to False, so now the transition time does move: to the present clock,
  // 120 s after `first`.
  SetPhase(g, &PhaseDescriberParted(), clock);
  EXPECT_EQ(g.status.phase, "MVKGroup - Parted");
  EXPECT_EQ(g.status.phase_troubleshoot_hints, "");
  // The 5 s of the healthy phase must not survive the change; the duration is replaced along with
  // the texts.
  EXPECT_EQ(g.internal_status.wait_phase_duration, PhaseDescriberParted().GetWaitDuration());
  ASSERT_EQ(g.status.conditions.size(), 1u);
  EXPECT_EQ(g.status.conditions[0],
            (meta::Condition{"Ready", "False", 0, meta::Time(clock.SystemNow()),
                             "MVKGroupIsNotReady", "MVKGroup is not ready"}));

  // The healthy text is compared exactly; an empty phase is not ready.
  const OperatorPhaseDescriber empty = ToPhaseDescriberBuilder("").Build();
  // The condition is already False from the parted phase, so these last two calls check that
  // neither text turns it True. The padded one differs from the healthy text by a single trailing
  // space.
  SetPhase(g, &empty, clock);
  EXPECT_EQ(g.status.conditions[0].status, "False");
  const OperatorPhaseDescriber padded = ToPhaseDescriberBuilder("MVKGroup - Healthy ").Build();
  SetPhase(g, &padded, clock);
  EXPECT_EQ(g.status.conditions[0].status, "False");
}

// Leaves every field but method and schedule at its default, so a test sees what the translation
// makes of unset ones, such as `suspend`.
ScheduledBackupSpec AccessorsSchedule(std::string method, std::string schedule) {
  ScheduledBackupSpec s;
  s.method = std::move(method);
  s.schedule = std::move(schedule);
  return s;
}

TEST(MvkBackupAccessorsTest, SchedulesTranslated) {
  MVKGroup g;
  EXPECT_EQ(GetCronBackupConfiguration(g), std::nullopt);
  EXPECT_TRUE(GetSchedulersBackupConfigurations(g).empty());
  EXPECT_TRUE(GetAllSchedulersBackupConfigurations(g).empty());

  // A backup without cron and schedulers.
  g.spec.backup = Backup{};
  // An empty backup section gives the same answers as none at all: no cron value and two empty
  // maps.
  EXPECT_EQ(GetCronBackupConfiguration(g), std::nullopt);
  EXPECT_TRUE(GetSchedulersBackupConfigurations(g).empty());
  EXPECT_TRUE(GetAllSchedulersBackupConfigurations(g).empty());

  // The cron alone: every field carried, suspend always present, the
  // cluster from the status (empty before the operator fills it).
  ScheduledBackupSpec cron = AccessorsSchedule("quillanObjectStore", "0 0 * * *");
  cron.immediate = true;
  cron.backup_owner_reference = "self";
  cron.target = "prefer-standby";
  cron.plugin_configuration = postgres::BackupPluginConfiguration{"drenn", {{"tier", "1"}}};
  cron.online = false;
  cron.online_configuration = postgres::OnlineConfiguration{true, std::nullopt};
  g.spec.backup->cron = cron;
  // Filled by hand, field by field, instead of through the accessor, so a field dropped in the
  // translation fails the comparison. The cluster stays at its default because the status names
  // none yet.
  postgres::ScheduledBackupSpec want;
  // The cron leaves `suspend` unset, but the translated schedule holds an explicit false.
  want.suspend = false;
  want.immediate = true;
  want.schedule = "0 0 * * *";
  want.backup_owner_reference = "self";
  want.target = "prefer-standby";
  want.method = "quillanObjectStore";
  want.plugin_configuration = cron.plugin_configuration;
  want.online = false;
  want.online_configuration = cron.online_configuration;
  EXPECT_EQ(GetCronBackupConfiguration(g), want);
  // With no schedulers the cron stands in for them, stored under its method as the key.
  EXPECT_EQ(GetAllSchedulersBackupConfigurations(g),
            (std::map<std::string, postgres::ScheduledBackupSpec>{{"quillanObjectStore", want}}));
  g.status.backup.cluster_name = "demo-1";
  // A given value is kept; the false seen before stands in for an unset one and does not override.
  g.spec.backup->cron->suspend = true;
  EXPECT_EQ(GetCronBackupConfiguration(g)->cluster.name, "demo-1");
  EXPECT_EQ(GetCronBackupConfiguration(g)->suspend, true);

  // Schedulers: the later of one method wins; the cron is then ignored.
  g.spec.backup->schedulers = {AccessorsSchedule("plugin", "early"),
                               AccessorsSchedule("plugin", "late"), AccessorsSchedule("", "bare")};
  // Three schedulers give two entries, since the map is keyed by method: "plugin" keeps "late",
  // and the empty method is a key like any other. The cron is still set, so the missing
  // "quillanObjectStore" shows that it is not merged in.
  auto all = GetAllSchedulersBackupConfigurations(g);
  EXPECT_EQ(all, GetSchedulersBackupConfigurations(g));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("plugin").schedule, "late");
  EXPECT_EQ(all.at("plugin").cluster.name, "demo-1");
  EXPECT_EQ(all.at("plugin").suspend, false);
  EXPECT_EQ(all.at("").schedule, "bare");
  EXPECT_FALSE(all.contains("quillanObjectStore"));
}

TEST(MvkBackupAccessorsTest, BackupConfigurationAndRestoreSource) {
  MVKGroup g;
  EXPECT_EQ(GetBackupConfiguration(g, "c1"), std::nullopt);
  EXPECT_EQ(GetBackupQuillanObjectStoreConfiguration(g), nullptr);

  g.spec.backup = Backup{};
  g.spec.backup->configuration.retention_policy = "30d";
  // Without an object store there is no place for the server name "c1", and the configuration
  // comes back equal to the stored one.
  EXPECT_EQ(GetBackupConfiguration(g, "c1"), g.spec.backup->configuration);
  EXPECT_EQ(GetBackupQuillanObjectStoreConfiguration(g), nullptr);

  g.spec.backup->configuration.object_store = postgres::ObjectStoreConfiguration{};
  g.spec.backup->configuration.object_store->destination_path = "s3://bucket/demo";
  // The server name is filled in on a returned copy. The stored group must keep its empty name, as
  // checked below; otherwise reading the configuration would change the group.
  auto copy = GetBackupConfiguration(g, "c1");
  ASSERT_TRUE(copy && copy->object_store);
  EXPECT_EQ(copy->object_store->server_name, "c1");
  EXPECT_EQ(copy->object_store->destination_path, "s3://bucket/demo");
  EXPECT_EQ(g.spec.backup->configuration.object_store->server_name, "");
  // Compares addresses: the accessor points into the group itself, so the pointer is good as long
  // as the group lives and its object store is not reset.
  EXPECT_EQ(GetBackupQuillanObjectStoreConfiguration(g),
            &*g.spec.backup->configuration.object_store);

  struct Case {
    const char* name;
    std::function<void(Restore&)> setup;
    std::string type;
  };
  // Rows with two sources fix the precedence: both the plugin and the volume snapshots win over an
  // object store that is also set.
  const Case cases[] = {
      {"empty restore", [](Restore&) {}, "unknown"},
      {"object store", [](Restore& r) { r.object_store = postgres::ObjectStoreConfiguration{}; },
       "quillanObjectStore"},
      {"plugin before object store",
       [](Restore& r) {
         r.object_store = postgres::ObjectStoreConfiguration{};
         r.plugin = postgres::PluginConfiguration{};
       },
       "plugin"},
      {"volume snapshots before the rest",
       [](Restore& r) {
         r.object_store = postgres::ObjectStoreConfiguration{};
         r.volume_snapshots = VolumeSnapshotsConfiguration{};
       },
       "volumeSnapshot"},
  };
  // A group with no restore section answers like one with an empty section. It is checked here
  // because the loop below sets a section in each round.
  EXPECT_EQ(GetRestoreType(g), "unknown");
  EXPECT_EQ(GetRestorePluginConfiguration(g), nullptr);
  EXPECT_EQ(GetRestoreQuillanObjectStoreConfiguration(g), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The group is shared by all rows, so the section is replaced each time; otherwise the object
    // store of one row would still be there in the next.
    g.spec.restore = Restore{};
    c.setup(*g.spec.restore);
    EXPECT_EQ(GetRestoreType(g), c.type);
    EXPECT_EQ(IsRestoreFromVolumeSnapshots(g), c.type == "volumeSnapshot");
    EXPECT_EQ(IsRestoreFromPlugin(g), c.type == "plugin");
    EXPECT_EQ(IsRestoreFromQuillan(g), c.type == "quillanObjectStore");
    // The two pointers follow presence, not precedence. In the row with plugin and object store
    // the type is "plugin", yet the object store's pointer is not null.
    EXPECT_EQ(GetRestorePluginConfiguration(g),
              g.spec.restore->plugin ? &*g.spec.restore->plugin : nullptr);
    EXPECT_EQ(GetRestoreQuillanObjectStoreConfiguration(g),
              g.spec.restore->object_store ? &*g.spec.restore->object_store : nullptr);
  }
}

TEST(MvkBackupAccessorsTest, CloudPluginAnnotation) {
  const std::string key = "mvk.kvo.io/useQuillanCloudPlugin";
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // The value is compared exactly: other cases, a trailing space, "1" and an empty value all leave
  // the plugin off.
  for (const Case& c :
       {Case{std::nullopt, false}, Case{"true", true}, Case{"TRUE", false}, Case{"True", false},
        Case{"true ", false}, Case{"1", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    MVKGroup g;
    // An absent value adds no annotation at all, which keeps that row apart from the one whose
    // annotation is present but empty.
    if (c.value) g.metadata.annotations[key] = *c.value;
    EXPECT_EQ(UseQuillanCloudPlugin(g), c.enabled);
    // The group and its bare metadata are two ways to ask the same question and have to agree on
    // each row.
    EXPECT_EQ(IsQuillanCloudPluginEnabled(g.metadata), c.enabled);
  }
  // A label of that name does not count.
  MVKGroup labelled;
  labelled.metadata.labels[key] = "true";
  EXPECT_FALSE(UseQuillanCloudPlugin(labelled));
}

}  // namespace
}  // namespace sentrel::apis::mvk
