// The distributed-group builders through a whole build: golden group
// definitions, idempotent SQL mutations, discovery over a cluster's
// resources, and the connectivity templates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "carried/archapi/mvk_group_reader.h"
#include "carried/archapi/service_template.h"
#include "testing/archapi/builders_test_fixture.h"

namespace sentrel::archapi::pgspec::buildertest {
namespace {

// The resources of one cluster wrapper by id, a store per resource, and
// the cluster resource of `id` as the platform stores it before any build.
struct MvkPlatformCluster {
  // An entry may be null, and a null entry is not a resource of the cluster.
  PGResources resources;
  // The status stores hold pointers into this map. Its nodes keep their addresses when other ids
  // are added or the map is moved, but a copy of the whole struct would still point at the stores
  // of its source.
  std::map<std::string, ScriptedStore> stores;
  PGStatusStores status_stores;
  agent::ClusterResource cluster;
};

// Each id in `instances` becomes a resource with a store of the same name; a count of 0 stands for
// a witness group. `id` picks the group being built and should be one of those ids, since
// MvkBuildAll dereferences its resource.
MvkPlatformCluster MvkCluster(const std::string& id, const std::string& arch,
                              const std::map<std::string, uint32_t>& instances) {
  MvkPlatformCluster c;
  for (const auto& [r, count] : instances) {
    agent::PGResource& res = c.resources[r].emplace(Resource(r, count));
    res.architecture = arch;
    res.networking.connection_configuration.network_access = "private";
    res.backup_schedule = "0 3 * * *";
    res.immediate_checkpoint = true;
    // The bucket settings, together with the compression settings below, make the backup step
    // write an object store section. The prefix differs per resource, so taking another group's
    // resource would show in the golden text.
    res.msl_info = agent::ClusterWorkload{
        .bucket_name = "backups", .prefix = "/" + r, .storage_provider = agent::kStorageProviderS3};
    res.quillan = agent::QuillanConfig{.data_compression = "gzip", .wal_compression = "zstd"};
    c.stores[r].name = r;
  }
  // Taking the addresses waits until every store exists, and it gives each resource an entry in
  // the status stores.
  for (auto& [r, store] : c.stores) c.status_stores[r] = &store;
  c.cluster.metadata.name = id;
  c.cluster.spec.architecture = arch;
  c.cluster.spec.location_id = kLocation;
  c.cluster.spec.pg_major_version = 16;
  // The two connections differ in access, so a test can tell which of them a proxy template was
  // built from.
  c.cluster.spec.networking.connection_configuration = Connection("public");
  c.cluster.spec.networking.read_only_connection = Connection("private");
  // The group spec must exist before MvkViewOf is called, because that function dereferences it
  // without a check.
  apis::mvk::MVKGroupSpec& spec = c.cluster.spec.mvk_group_spec.emplace();
  // A mutation the builders do not know stays.
  spec.mvk.mutations = {{.is_applied = std::vector<std::string>{"SELECT true"},
                         .exec = std::vector<std::string>{"SELECT 1"},
                         .type = "always"}};
  return c;
}

// The view works on the group spec inside `r` through a pointer, so what it builds is visible in
// `r` at once and `r` must outlive it. The other fields are filled in when the view is made, which
// is why the tests make a new view after changing the cluster.
std::unique_ptr<MvkGroupAPI> MvkViewOf(agent::ClusterResource& r) {
  MvkResourceFields fields{.group_id = r.metadata.name,
                           .location_id = r.spec.location_id,
                           .networking = r.spec.networking,
                           .pg_major_version = r.spec.pg_major_version};
  // Only this architecture gets the always-on variant; any other value falls through to the plain
  // group.
  if (r.spec.architecture == agent::kArchitectureOXU) {
    return std::make_unique<OxuGroupAPI>(std::move(fields), &*r.spec.mvk_group_spec);
  }
  return std::make_unique<MvkGroupAPI>(std::move(fields), &*r.spec.mvk_group_spec);
}

// Every enrich operation, in the order a provisioning task takes them.
void MvkBuildAll(MvkPlatformCluster& c, FakeKube& kube, gucs::API& gucs_api) {
  std::unique_ptr<MvkGroupAPI> api = MvkViewOf(c.cluster);
  // Indexing with an unknown id would insert an empty entry, and dereferencing that is undefined,
  // so the cluster's own id has to be among its resources.
  agent::PGResource& resource = *c.resources[c.cluster.metadata.name];
  link::capabilities::PGLocationData location = LocationData();
  const Context ctx = Context::Background();
  api->EnrichStorageConfiguration(&resource);
  api->EnrichImagesConfiguration(&location);
  api->EnrichImageName(&resource);
  // The instance count comes before the backup step, which does nothing for a group with fewer
  // than one instance.
  api->EnrichInstanceCount(&resource);
  api->EnrichResourceRequirements(&resource);
  api->EnrichTopologySpreadConstraints(&location);
  api->EnrichTolerations(&location, &resource);
  api->EnrichNodeSelector(&location, &resource);
  // The backup step reads the storage classes and the cpu request out of the group spec, so it has
  // to come after the storage and resource steps.
  api->EnrichBackupConfiguration(&resource, &location);
  api->EnrichPlugins(&resource);
  api->EnrichReplicationConfiguration(c.resources, c.status_stores, "", std::nullopt);
  api->EnrichInheritedMetadata("proj-1", "wrap-1", c.cluster.spec.architecture,
                               &location.provisioning->managed_by_label(), {}, nullptr);
  // This returns early unless the resource carries a restore request; with one, it looks up the
  // stored cluster resource through the kube client.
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
void MvkExpectGolden(const std::string& name, const json::Json& got) {
  const std::string path = std::string(SENTREL_ARCHAPI_TESTDATA) + "/" + name + ".json";
  // Only the presence of the variable counts, so even an empty value rewrites the file. Nothing is
  // compared in that mode, and the test passes whatever was built.
  if (std::getenv("SENTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got.dump(2) << "\n";
    return;
  }
  std::ifstream in(path);
  // A failed assertion here leaves only this helper; the calling test goes on with its second
  // build.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream text;
  text << in.rdbuf();
  // The newline matches the one written after the dump when the file is regenerated.
  EXPECT_EQ(got.dump(2) + "\n", text.str()) << name;
}

apis::mvk::NodeSummary MvkNode(const std::string& name, const std::string& group) {
  return {.node_name = name, .node_group_name = group};
}

// Each case runs the whole build twice on the same cluster, so the second run starts from the
// output of the first. Equal text after both shows that no step appends to or reinterprets what it
// wrote before.
TEST(MvkFullBuildTest, GoldenSpecsAndASecondRunChangesNothing) {
  struct Case {
    const char* golden;
    const char* arch;
    const char* id;
    std::map<std::string, uint32_t> instances;
    // A data group adds five mutations to the unrelated one, giving 6; a witness adds one, giving
    // 2; the always-on data group adds the five and its commit scope, giving 7.
    size_t mutations;  // the unrelated one included
  } cases[] = {
      {"mvk_data_3", "mvk", "g1", {{"g1", 3}, {"g2", 3}}, 6},
      {"mvk_data_2", "mvk", "g2", {{"g1", 3}, {"g2", 2}}, 6},
      {"mvk_witness", "mvk", "w", {{"g1", 3}, {"g2", 3}, {"w", 0}}, 2},
      {"oxu_3", "oxu", "o1", {{"o1", 3}}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    FakeKube kube;
    FakeGucs gucs_api;
    MvkPlatformCluster cluster = MvkCluster(c.id, c.arch, c.instances);
    // The parent group reports four nodes of its own and one of another
    // group, and runs in another location.
    ScriptedStore& parent = cluster.stores.begin()->second;
    parent.mvk_status = apis::mvk::MVKGroupStatus{};
    // The nodes are out of name order and one belongs to group x, so a discovery list that copied
    // the status as it stands would differ from one that filters and sorts. This matters where g1
    // is the parent that another data group joins, as in mvk_data_2.
    parent.mvk_status->nodes = {MvkNode("g1-4", "g1"), MvkNode("g1-1", "g1"), MvkNode("x-9", "x"),
                                MvkNode("g1-3", "g1"), MvkNode("g1-2", "g1")};
    // Only the store moves and the resource keeps its location id. The cross-location service
    // templates follow the location of the stores, as the connectivity test below shows.
    if (std::string(c.golden) == "mvk_data_2") parent.location = kOtherLocation;
    MvkBuildAll(cluster, kube, gucs_api);
    // The encoding is taken before the second build, which changes the same spec in place.
    json::Json first = json::Encode(*cluster.cluster.spec.mvk_group_spec);
    MvkExpectGolden(c.golden, first);
    MvkBuildAll(cluster, kube, gucs_api);
    EXPECT_EQ(json::Encode(*cluster.cluster.spec.mvk_group_spec).dump(2), first.dump(2));
    const apis::mvk::SQLMutations& mutations = cluster.cluster.spec.mvk_group_spec->mvk.mutations;
    // The count is checked after two builds, so a data group that appended blindly would show 11
    // mutations instead of 6. It also guards the index on the next line.
    ASSERT_EQ(mutations.size(), c.mutations);
    // The unrelated mutation keeps its place at the front, with the builders' own entries behind
    // it.
    EXPECT_EQ(*mutations[0].exec, std::vector<std::string>{"SELECT 1"});
    // Calling back() on an empty list is undefined, hence the assertion rather than an
    // expectation.
    ASSERT_FALSE(gucs_api.asked.empty());
    // The lookup uses this sub type for the always-on case as well.
    EXPECT_EQ(gucs_api.asked.back().sub_type, "MVK");
  }
}

// A group counts as a witness only with no instances and at least one witness instance. With both
// at zero it still gets the data mutations, and with 2 instances and 1 witness instance it is a
// data group too. The always-on architecture adds one writeLeader mutation in either role: 5 + 1
// for data, 1 + 1 for a witness.
TEST(MvkSQLMutationsTest, WitnessAndAlwaysOnGroupsGetTheirOwn) {
  struct Case {
    const char* arch;
    int32_t instances;
    int32_t witnesses;
    std::vector<std::string> types;
  } cases[] = {
      {"mvk", 3, 0, {"writeLeader", "writeLeader", "writeLeader", "writeLeader", "writeLeader"}},
      {"mvk", 0, 0, {"writeLeader", "writeLeader", "writeLeader", "writeLeader", "writeLeader"}},
      {"mvk", 0, 1, {"always"}},
      {"oxu", 0, 1, {"always", "writeLeader"}},
      {"oxu",
       2,
       1,
       {"writeLeader", "writeLeader", "writeLeader", "writeLeader", "writeLeader", "writeLeader"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + std::to_string(c.instances));
    MvkPlatformCluster cluster = MvkCluster("g1", c.arch, {{"g1", 1}});
    apis::mvk::MVKGroupSpec& spec = *cluster.cluster.spec.mvk_group_spec;
    // The unrelated mutation is removed so that the list of types holds only what the builders
    // add.
    spec.mvk.mutations.clear();
    // The counts are set directly in the spec because no instance count step runs here; the count
    // of 1 given to the resource plays no part.
    spec.instances = c.instances;
    spec.witness_instances = c.witnesses;
    std::unique_ptr<MvkGroupAPI> api = MvkViewOf(cluster.cluster);
    // The second call must find its own entries and add nothing; otherwise a data group's five
    // types would become ten.
    api->EnrichSQLMutations();
    api->EnrichSQLMutations();
    std::vector<std::string> types;
    for (const apis::mvk::SQLMutation& m : spec.mvk.mutations) types.push_back(m.type);
    EXPECT_EQ(types, c.types);
  }
  // A mutation that differs only in its type is another mutation.
  apis::mvk::SQLMutation changed = MVKWitnessGroupMutations()[0];
  // The witness's first mutation and the fifth of a data group carry the same SQL, and only the
  // type tells them apart, so comparing the SQL alone would take one for the other.
  changed.type = "writeLeader";
  EXPECT_EQ(changed, MVKDataGroupMutations()[4]);
  // The tabs and line breaks are part of the compared string, so reformatting the SQL in the
  // builder makes this fail.
  EXPECT_EQ(*OXUCommitScopeMutation().is_applied,
            std::vector<std::string>{
                "SELECT EXISTS (\n\t\t\t\tSELECT * FROM omra.node_group_summary\n\t\t\t\t"
                "WHERE node_group_name='world' AND\n\t\t\t\t\tdefault_commit_scope IS NOT NULL)"});
}

// The order of the discovery list is kept, so the tests check order as well as content. An entry
// without a host makes at() throw.
std::vector<std::string> MvkHosts(const apis::mvk::MVKGroupSpec& spec) {
  std::vector<std::string> hosts;
  for (const apis::mvk::ConnectionString& c : spec.mvk.discovery) hosts.push_back(c.at("host"));
  return hosts;
}

// The built group either creates the parent or joins it. Data groups join physically through nodes
// of the parent g1, while a witness joins logically through the group services of all groups, its
// own included.
TEST(MvkDiscoveryTest, ParentJoiningAndWitnessGroups) {
  struct Case {
    const char* name;
    const char* id;
    std::map<std::string, uint32_t> instances;
    // These are the nodes reported by the store of g1; an empty list leaves that store without any
    // status.
    std::vector<apis::mvk::NodeSummary> parent_nodes;
    const char* join;
    bool create;
    // With four g1 nodes known, the last three by name are expected and g1-1 is left out. With
    // only g1-7 and g1-8 known, since g2-1 belongs to another group, there are fewer than three
    // and the hosts are the numbered names g1-1 to g1-3 instead.
    std::vector<std::string> hosts;
  } cases[] = {
      // The parent is the lowest data group, a witness's id sorting first
      // notwithstanding; it keeps its earlier discovery list.
      {"parent", "g1", {{"a0", 0}, {"g1", 3}, {"g2", 3}}, {}, "physical", true, {"kept"}},
      {"joining, status",
       "g2",
       {{"g1", 3}, {"g2", 3}},
       {MvkNode("g1-1", "g1"), MvkNode("g1-4", "g1"), MvkNode("g1-2", "g1"), MvkNode("g1-3", "g1")},
       "physical",
       false,
       {"g1-2-node.g1.svc.cluster.local", "g1-3-node.g1.svc.cluster.local",
        "g1-4-node.g1.svc.cluster.local"}},
      {"joining, too few known",
       "g2",
       {{"g1", 3}, {"g2", 3}},
       {MvkNode("g1-7", "g1"), MvkNode("g1-8", "g1"), MvkNode("g2-1", "g2")},
       "physical",
       false,
       {"g1-1-node.g1.svc.cluster.local", "g1-2-node.g1.svc.cluster.local",
        "g1-3-node.g1.svc.cluster.local"}},
      {"witness",
       "w",
       {{"a", 2}, {"b", 2}, {"w", 0}},
       {},
       "logical",
       false,
       {"a-group.a.svc.cluster.local", "b-group.b.svc.cluster.local",
        "w-group.w.svc.cluster.local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MvkPlatformCluster cluster = MvkCluster(c.id, "mvk", c.instances);
    apis::mvk::MVKGroupSpec& spec = *cluster.cluster.spec.mvk_group_spec;
    // Discovery needs the role of the group, and no instance count step runs here, so the test
    // derives it: a count of 0 makes a witness with one witness instance.
    spec.instances = static_cast<int32_t>(c.instances.at(c.id));
    spec.witness_instances = spec.instances == 0 ? 1 : 0;
    // The entry survives only where the group is the parent; a joining group replaces the whole
    // list.
    spec.mvk.discovery = {{{"host", "kept"}}};
    if (!c.parent_nodes.empty()) {
      cluster.stores["g1"].mvk_status = apis::mvk::MVKGroupStatus{};
      cluster.stores["g1"].mvk_status->nodes = c.parent_nodes;
    }
    // The temporary view lives to the end of this statement, and its results stay in the spec that
    // `spec` refers to.
    MvkViewOf(cluster.cluster)
        ->EnrichDiscoveryConfiguration(cluster.resources, cluster.status_stores);
    EXPECT_EQ(spec.mvk.group_join_method, c.join);
    EXPECT_EQ(spec.mvk.parent_group.create, c.create);
    EXPECT_EQ(spec.mvk.parent_group.name, "world");
    EXPECT_EQ(MvkHosts(spec), c.hosts);
    EXPECT_EQ(spec.mvk.discovery_job.retries, 60);
    EXPECT_EQ(spec.mvk.discovery_job.delay, 10);
  }
}

TEST(MvkDiscoveryTest, DelayByLocationsAndForeignArchitectures) {
  MvkPlatformCluster cluster = MvkCluster("g1", "mvk", {{"g1", 3}, {"g2", 3}});
  // A second location among the resources raises the delay from 10 to 40. The location id of the
  // resource is what changes here, not that of its store.
  cluster.resources["g2"]->location_id = kOtherLocation;
  apis::mvk::MVKGroupSpec& spec = *cluster.cluster.spec.mvk_group_spec;
  spec.instances = 3;
  MvkViewOf(cluster.cluster)
      ->EnrichDiscoveryConfiguration(cluster.resources, cluster.status_stores);
  EXPECT_EQ(spec.mvk.discovery_job.delay, 40);
  // A null entry is no resource of the cluster: neither a group nor a
  // location.
  cluster.resources["g2"]->location_id = kLocation;
  // The id g0 sorts before g1, so if the null entry were counted as a group, g1 would no longer be
  // the parent and `create` would turn false.
  cluster.resources["g0"] = std::nullopt;
  MvkViewOf(cluster.cluster)
      ->EnrichDiscoveryConfiguration(cluster.resources, cluster.status_stores);
  EXPECT_EQ(spec.mvk.discovery_job.delay, 10);
  EXPECT_TRUE(spec.mvk.parent_group.create);

  MvkPlatformCluster mixed = MvkCluster("g1", "mvk", {{"g1", 3}, {"p1", 3}});
  mixed.resources["p1"]->architecture = "psr";
  // The copy is taken before the call to show that a rejected architecture leaves the spec
  // untouched: the check has to come before the first write.
  apis::mvk::MVKGroupSpec before = *mixed.cluster.spec.mvk_group_spec;
  try {
    MvkViewOf(mixed.cluster)->EnrichDiscoveryConfiguration(mixed.resources, mixed.status_stores);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unexpected architecture psr");
  }
  EXPECT_EQ(*mixed.cluster.spec.mvk_group_spec, before);

  // The always-on group names and creates its parent and changes nothing
  // else, whatever the maps hold.
  MvkPlatformCluster oxu = MvkCluster("o1", "oxu", {{"o1", 3}, {"p1", 3}});
  // The same foreign architecture makes the plain group throw, so the absence of an error shows
  // that the always-on group does not examine the other resources.
  oxu.resources["p1"]->architecture = "psr";
  apis::mvk::MVKGroupSpec& o = *oxu.cluster.spec.mvk_group_spec;
  o.mvk.discovery = {{{"host", "kept"}}};
  // This differs from the "physical" a data group would get, so an overwrite would be noticed.
  o.mvk.group_join_method = "logical";
  // `o` refers to the spec that the call changes, so the expectation needs its own copy
  // beforehand.
  apis::mvk::MVKGroupSpec expected = o;
  expected.mvk.parent_group = {.name = "world", .create = true};
  MvkViewOf(oxu.cluster)->EnrichDiscoveryConfiguration(oxu.resources, oxu.status_stores);
  EXPECT_EQ(o, expected);
}

TEST(MvkConnectivityTest, TlsAccessAndTemplates) {
  link::capabilities::PGLocationData location = LocationData();
  config::PGClusterCertConfiguration certs;
  MvkPlatformCluster cluster = MvkCluster("g1", "mvk", {{"g1", 3}, {"g2", 3}});
  apis::mvk::MVKGroupSpec& spec = *cluster.cluster.spec.mvk_group_spec;
  // The count makes this a data group; a witness would have its read-only proxy template reset.
  spec.instances = 3;
  // Earlier settings that the build replaces whole.
  spec.connectivity.tls.client_cert.pre_provisioned = apis::mvk::ClientPreProvisionedCertificates{};
  spec.connectivity.node_service_template = apis::mvk::ServiceTemplate{};
  spec.connectivity.group_service_template = apis::mvk::ServiceTemplate{};

  // Empty access on the group: "public" as soon as one resource is public.
  cluster.cluster.spec.networking.connection_configuration.network_access = "";
  // One public resource is enough, although g1 itself is private.
  cluster.resources["g2"]->networking.connection_configuration.network_access = "public";
  // The live read-only proxy is a load balancer; the template asks for one
  // too, so the strategy stays "patch".
  apis::core::Service live;
  live.spec.type = "LoadBalancer";
  // The key joins the group id and the service name; the group being built is g1, so its own store
  // is the one consulted.
  cluster.stores["g1"].services["g1/g1-proxy-r"] = live;
  MvkViewOf(cluster.cluster)
      ->EnrichConnectivityConfiguration("wrap-1", &*location.provisioning, certs, cluster.resources,
                                        cluster.status_stores);
  // This reference is read again after the second build, which works as long as the builders
  // change the group spec in place.
  const apis::mvk::ConnectivityConfiguration& conn = spec.connectivity;
  EXPECT_EQ(conn.dns.dns.domain, "g1.svc.cluster.local");
  // The whole section is compared, so the pre-provisioned client certificate set earlier must be
  // gone. The names come from a default certificate configuration.
  EXPECT_EQ(json::Encode(conn.tls), (json::Json{{"mode", "verify-ca"},
                                                {"serverCert",
                                                 {{"caCertSecret", "server-ca-key-pair"},
                                                  {"certManager",
                                                   {{"spec",
                                                     {{"issuerRef",
                                                       {{"name", "server-ca-issuer"},
                                                        {"kind", "Issuer"},
                                                        {"group", "cert-manager.io"}}}}},
                                                    {"metadata", json::Json::object()}}}}},
                                                {"clientCert",
                                                 {{"caCertSecret", "client-ca-key-pair"},
                                                  {"certManager",
                                                   {{"spec",
                                                     {{"issuerRef",
                                                       {{"name", "client-ca-issuer"},
                                                        {"kind", "Issuer"},
                                                        {"group", "cert-manager.io"}}}}},
                                                    {"metadata", json::Json::object()}}}}}}));
  // The assertion stops the test before an empty template is dereferenced below.
  ASSERT_TRUE(conn.proxy_service_template);
  EXPECT_EQ(conn.proxy_service_template->metadata.annotations.at(NetworkAccessTypeKey()), "public");
  EXPECT_EQ(conn.proxy_service_template->metadata.labels.at(agent::AgentKey("clusterwrapper-name")),
            "wrap-1");
  EXPECT_EQ(conn.proxy_service_template->metadata.labels.at("managed-by"), "platform");
  // Every store is local: no cross-location templates.
  EXPECT_FALSE(conn.node_service_template);
  EXPECT_FALSE(conn.group_service_template);
  ASSERT_TRUE(conn.proxy_read_service_template);
  // The access comes from the read-only connection, so it stays private while the main proxy is
  // public.
  EXPECT_EQ(conn.proxy_read_service_template->metadata.annotations.at(NetworkAccessTypeKey()),
            "private");
  EXPECT_EQ(conn.proxy_read_service_template->update_strategy, "patch");

  // No resource public: "private". A store elsewhere: both cross-location
  // templates, labelled. The live service's type differs: "replace".
  cluster.resources["g2"]->networking.connection_configuration.network_access = "private";
  cluster.stores["g2"].location = kOtherLocation;
  live.spec.type = "ClusterIP";
  // The store holds its own copy of the service, so changing `live` alone would not reach it.
  cluster.stores["g1"].services["g1/g1-proxy-r"] = live;
  MvkViewOf(cluster.cluster)
      ->EnrichConnectivityConfiguration("wrap-1", &*location.provisioning, certs, cluster.resources,
                                        cluster.status_stores);
  EXPECT_EQ(conn.proxy_service_template->metadata.annotations.at(NetworkAccessTypeKey()),
            "private");
  // Both templates take the same label and traffic policy, and the assertion inside guards the
  // dereferences after it.
  for (const auto* t : {&conn.node_service_template, &conn.group_service_template}) {
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ((*t)->metadata.labels.at(agent::AgentKey("cross-location-service")),
              "cross-location-mvk");
    EXPECT_EQ((*t)->spec.extra.value("externalTrafficPolicy", ""), "Cluster");
  }
  // The placeholder is expected literally; the builder does not fill it in.
  EXPECT_EQ(conn.node_service_template->metadata.annotations.at(
                "service.beta.kubernetes.io/aws-load-balancer-name"),
            "{node_svc}");
  // The live service is now ClusterIP while the template still asks for a load balancer, and that
  // mismatch changes the strategy.
  EXPECT_EQ(conn.proxy_read_service_template->update_strategy, "replace");

  // A failing store lookup names the service.
  cluster.stores["g1"].services_fail = true;
  try {
    MvkViewOf(cluster.cluster)
        ->EnrichConnectivityConfiguration("wrap-1", &*location.provisioning, certs,
                                          cluster.resources, cluster.status_stores);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message keeps the cause from the store after the colon, behind the context added by the
    // builder.
    EXPECT_STREQ(e.what(),
                 "failed to get service g1-proxy-r from pg status store: services unavailable");
  }
}

// Two separate conditions lead to the same reset, and the loop tries each alone: a data group
// without a read-only connection, and a witness that still has one.
TEST(MvkConnectivityTest, ReadOnlyProxyResetWithoutReadOnlyConnectionOrForAWitness) {
  link::capabilities::PGLocationData location = LocationData();
  for (bool witness : {false, true}) {
    SCOPED_TRACE(witness);
    MvkPlatformCluster cluster = MvkCluster("g1", "mvk", {{"g1", 3}});
    apis::mvk::MVKGroupSpec& spec = *cluster.cluster.spec.mvk_group_spec;
    spec.instances = witness ? 0 : 3;
    spec.witness_instances = witness ? 1 : 0;
    if (!witness) cluster.cluster.spec.networking.read_only_connection.reset();
    // The old template carries an annotation and a load balancer type, so anything left over from
    // it would show in the comparison.
    apis::mvk::ServiceTemplate& old = spec.connectivity.proxy_read_service_template.emplace();
    old.metadata.annotations["a"] = "b";
    old.spec.type = "LoadBalancer";
    MvkViewOf(cluster.cluster)
        ->EnrichConnectivityConfiguration("wrap-1", &*location.provisioning, {}, cluster.resources,
                                          cluster.status_stores);
    // Only the managed-by label remains; the wrapper's name is not added to a reset template.
    EXPECT_EQ(json::Encode(*spec.connectivity.proxy_read_service_template),
              (json::Json{{"metadata", {{"labels", {{"managed-by", "platform"}}}}},
                          {"spec", {{"type", "ClusterIP"}}},
                          {"updateStrategy", "replace"}}));
  }
  // A capability without networking fails naming the template.
  MvkPlatformCluster cluster = MvkCluster("g1", "mvk", {{"g1", 3}});
  // A default capability has no networking part, and the error arises while the proxy service
  // template is built.
  stream::ProvisioningCapability bare;
  try {
    MvkViewOf(cluster.cluster)
        ->EnrichConnectivityConfiguration("wrap-1", &bare, {}, cluster.resources,
                                          cluster.status_stores);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "failed to enrich the MVK proxy service template: networking capability is nil");
  }
}

}  // namespace
}  // namespace sentrel::archapi::pgspec::buildertest
