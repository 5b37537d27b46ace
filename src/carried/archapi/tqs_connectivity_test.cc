/*
 * Checks connectivity and discovery enrichment by running them on a local cluster spec and
 * comparing the resulting fields or their JSON encoding. Scripted stores stand for the status of
 * live clusters, supplying connections and services or failing on demand. The connectivity tests
 * cover service exposure, replacement of a changed service and the wording of nested errors. The
 * discovery tests cover where host, port and plug-in of each external cluster come from. Several
 * tests call the same method again on one spec, because the results must not pile up.
 */
#include <gtest/gtest.h>

#include "testing/archapi/builders_test_fixture.h"

namespace sentrel::archapi::pgspec::buildertest {
namespace {

// The two connections differ on purpose: the private one must show up as an internal load balancer
// on the read-only service, the public one belongs to the read-write service.
agent::NetworkConfiguration ConnectivityNetworking() {
  agent::NetworkConfiguration n;
  n.connection_configuration = Connection("public");
  n.read_only_connection = Connection("private");
  return n;
}

// "<selector>:<name>:<strategy>" of every additional managed service.
std::vector<std::string> ManagedServiceSummary(const postgres::ClusterSpec& spec) {
  std::vector<std::string> out;
  // Dereferences both optionals unchecked, so it may be called only after enrichment has created
  // the services list.
  for (const auto& s : spec.managed->services->additional) {
    out.push_back(s.selector_type + ":" + s.service_template.metadata.name + ":" +
                  s.update_strategy);
  }
  return out;
}

// Runs three cases that differ in instance count and replica state, the two inputs that decide
// whether the read-only service is exposed.
TEST(ConnectivityTest, ManagedServicesByInstancesAndReplicaState) {
  link::capabilities::PGLocationData location = LocationData();
  ScriptedStore store;
  // The read-write host is empty, so the certificate name must fall through to the read-only host.
  store.connections = {{.type = "read-write", .host = ""},
                       {.type = "read-only", .host = "ro.example"}};
  struct Case {
    const char* name;
    uint32_t instances;
    bool replica;
    bool ro_exposed;
  } cases[] = {{"one instance", 1, false, false},
               {"three instances", 3, false, true},
               {"a replica with three", 3, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    postgres::ClusterSpec spec;
    // Seeds a field that must be gone afterwards, proving that the section is replaced and not
    // merged.
    spec.certificates = postgres::CertificatesConfiguration{.server_ca_secret = "dropped"};
    // The source differs from the cluster's own name "pg-1"; a cluster naming itself would not
    // count as a replica.
    if (c.replica) spec.replica = postgres::ReplicaClusterConfiguration{.source = "pg-0"};
    PsrAPI api("pg-1", kLocation, &spec, ConnectivityNetworking(), 16);
    PGResources resources = {{"pg-1", Resource("pg-1", c.instances)}};
    // The second run must find the entries of the first. Without that lookup the list would hold
    // four entries instead of two.
    for (int run = 0; run < 2; ++run) {
      api.EnrichConnectivityConfiguration("wrap", &*location.provisioning, {}, resources,
                                          {{"pg-1", &store}});
    }
    // Comparing the full encoding also shows that the seeded CA secret is absent.
    EXPECT_EQ(json::Encode(*spec.certificates),
              (json::Json{{"serverAltDNSNames", {"ro.example"}}}));
    // Found again by selector type and name: each appended once.
    ASSERT_EQ(spec.managed->services->additional.size(), 2u);
    // Read-write comes first because it is enriched before the read-only service is either exposed
    // or reduced.
    const postgres::ManagedService& rw = spec.managed->services->additional[0];
    EXPECT_EQ(rw.selector_type, "rw");
    // Compares the whole map, so an extra label would fail as well as a missing one.
    EXPECT_EQ(rw.service_template.metadata.labels,
              (std::map<std::string, std::string>{{"managed-by", "platform"},
                                                  {agent::AgentKey("clusterresource-name"), "pg-1"},
                                                  {agent::AgentKey("clusterwrapper-name"), "wrap"},
                                                  {agent::AgentKey("connection-type"), "rw"}}));
    EXPECT_EQ(rw.service_template.spec.type, "LoadBalancer");
    EXPECT_EQ(rw.service_template.spec.extra.at("sessionAffinity"), "ClientIP");
    const postgres::ManagedService& ro = spec.managed->services->additional[1];
    EXPECT_EQ(ro.service_template.metadata.name, "pg-1-ro-external");
    // True only for three instances without a replica section; the other two cases expect the bare
    // entry.
    if (c.ro_exposed) {
      EXPECT_EQ(ro.service_template.spec.type, "LoadBalancer");
      EXPECT_EQ(ro.service_template.metadata.annotations.at(
                    "service.beta.kubernetes.io/aws-load-balancer-scheme"),
                "internal");
    } else {
      // The exact encoding proves what is not there: no service type, no annotations, no session
      // affinity and none of the agent labels.
      EXPECT_EQ(
          json::Encode(ro),
          (json::Json{{"selectorType", "ro"},
                      {"updateStrategy", "replace"},
                      {"serviceTemplate",
                       {{"metadata",
                         {{"name", "pg-1-ro-external"}, {"labels", {{"managed-by", "platform"}}}}},
                        {"spec", json::Json::object()}}}}));
    }
  }
}

// Covers the comparison with the live service, first with a differing type and then with a store
// that throws.
TEST(ConnectivityTest, AChangedLiveServiceTypeIsReplaced) {
  link::capabilities::PGLocationData location = LocationData();
  postgres::ClusterSpec spec;
  PsrAPI api("pg-1", kLocation, &spec, ConnectivityNetworking(), 16);
  ScriptedStore store;
  // The key is cluster id, slash, service name. The wanted type is a load balancer, so "ClusterIP"
  // differs and forces a replacement.
  store.services["pg-1/pg-1-rw-external"].spec.type = "ClusterIP";
  PGResources resources = {{"pg-1", Resource("pg-1", 1)}};
  api.EnrichConnectivityConfiguration("wrap", &*location.provisioning, {}, resources,
                                      {{"pg-1", &store}});
  // The two "replace" values have different causes: the read-write one comes from the changed
  // type, the read-only one from having a single instance.
  EXPECT_EQ(ManagedServiceSummary(spec), (std::vector<std::string>{"rw:pg-1-rw-external:replace",
                                                                   "ro:pg-1-ro-external:replace"}));
  // Set only now, so that the first call can succeed against the same store and spec.
  store.services_fail = true;
  try {
    api.EnrichConnectivityConfiguration("wrap", &*location.provisioning, {}, resources,
                                        {{"pg-1", &store}});
    FAIL() << "no error";
  } catch (const Error& e) {
    // Each level puts its own context in front, so the text reads from the outermost step to the
    // store's own error.
    EXPECT_STREQ(e.what(),
                 "failed to enrich read-write managed service: failed to get service "
                 "pg-1-rw-external from pg status store: services unavailable");
  }
}

// Covers a capability without networking and one whose load balancer provider is not set. Both
// fail at the read-write service, so the read-only step is never reached although three instances
// would qualify.
TEST(ConnectivityTest, FailuresOfTheCapability) {
  postgres::ClusterSpec spec;
  PsrAPI api("pg-1", kLocation, &spec, ConnectivityNetworking(), 16);
  stream::ProvisioningCapability no_networking;
  PGResources resources = {{"pg-1", Resource("pg-1", 3)}};
  try {
    // The empty store map is allowed: the certificate step is skipped and the error comes from the
    // capability.
    api.EnrichConnectivityConfiguration("wrap", &no_networking, {}, resources, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "failed to enrich read-write managed service: provisioning capability does not "
                 "contain networking information");
  }
  // The managed service made before the failure stays.
  EXPECT_EQ(spec.managed->services->additional[0].service_template.spec.extra.at("sessionAffinity"),
            "ClientIP");
  stream::ProvisioningCapability unknown;
  // Touching the networking message makes it present, which gets past the first check. The
  // provider keeps its default value and is rejected while the service template is filled in.
  unknown.mutable_networking()->mutable_load_balancer()->set_public_enabled(true);
  try {
    api.EnrichConnectivityConfiguration("wrap", &unknown, {}, resources, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "failed to enrich read-write managed service: failed to enrich service template "
                 "for service pg-1-rw-external: unknown load balancer provider: "
                 "LoadBalancerProviderUnknown");
  }
}

// Two resources share the cluster's location and two lie elsewhere, which exercises both ways of
// finding a host.
TEST(DiscoveryTest, ExternalClustersOfEveryResource) {
  PGResources resources = {{"pg-c", Resource("pg-c", 1, kOtherLocation)},
                           {"pg-b", Resource("pg-b", 1)},
                           {"pg-a", Resource("pg-a", 1)},
                           {"pg-d", Resource("pg-d", 1, kOtherLocation)}};
  ScriptedStore remote;  // read-write beats read-only ones
  remote.connections = {{.type = "read-only", .host = "ro1", .port = 1},
                        {.type = "read-write", .host = "rw", .port = 2},
                        {.type = "read-only", .host = "ro2", .port = 3}};
  ScriptedStore read_only;  // the last read-only one stands
  read_only.connections = {{.type = "read-only", .host = "ro1", .port = 1},
                           {.type = "unknown", .host = "x", .port = 9},
                           {.type = "read-only", .host = "ro2", .port = 3}};
  // The two local clusters have no store, since their address is derived from the id.
  PGStatusStores stores = {{"pg-c", &remote}, {"pg-d", &read_only}};
  postgres::ClusterSpec spec;
  // The source is one of the listed resources, so it must change that entry's plug-in and not add
  // a fifth entry.
  spec.bootstrap.emplace().recovery = postgres::BootstrapRecovery{.source = "pg-b"};
  PsrAPI api("pg-a", kLocation, &spec, {}, 16);
  // Without this name the recovery source would be read through the object store, as in the next
  // test.
  api.set_recovery_plugin_name(std::string(config::kBackupPluginGroup));
  api.EnrichDiscoveryConfiguration(resources, stores);

  ASSERT_EQ(spec.external_clusters.size(), 4u);
  std::vector<std::string> names;
  for (const auto& c : spec.external_clusters) names.push_back(c.name);
  // The resources were given in another order; the result is sorted by name, and the indexes below
  // depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"pg-a", "pg-b", "pg-c", "pg-d"}));
  // The complete encoding of a local entry: derived host and fixed port, three secret references,
  // and the object store since this is not the recovery source.
  EXPECT_EQ(
      json::Encode(spec.external_clusters[0]),
      (json::Json{
          {"name", "pg-a"},
          {"connectionParameters",
           {{"dbname", "vtl_admin"},
            {"host", "pg-a-rw-external.pg-a.svc.cluster.local"},
            {"port", "5432"},
            {"sslmode", "verify-ca"},
            {"user", "streaming_replica"}}},
          {"sslCert", {{"name", "pg-a-replication"}, {"key", "tls.crt"}}},
          {"sslKey", {{"name", "pg-a-replication"}, {"key", "tls.key"}}},
          {"sslRootCert", {{"name", "pg-a-ca"}, {"key", "ca.crt"}}},
          {"plugin",
           {{"name", kObjectStorePluginName},
            {"enabled", true},
            {"isWALArchiver", false},
            {"parameters", {{"quillanObjectName", "pg-a-backup"}, {"serverName", "pg-a"}}}}}}));
  // Only the recovery source restores through the drenn plug-in.
  EXPECT_EQ(spec.external_clusters[1].plugin->name, config::kBackupPluginGroup);
  EXPECT_EQ(spec.external_clusters[1].plugin->parameters,
            (std::map<std::string, std::string>{
                {"pluginConfigurationRef", "pg-a-drenn-restore-config"}}));
  // The search passes ro1 with port 1, takes rw with port 2 and stops there, so ro2 never
  // overwrites it.
  EXPECT_EQ(spec.external_clusters[2].connection_parameters.at("host"), "rw");
  EXPECT_EQ(spec.external_clusters[2].connection_parameters.at("port"), "2");
  // ro1 is taken first, the "unknown" connection is skipped, and ro2 replaces ro1 because no
  // read-write connection ends the search.
  EXPECT_EQ(spec.external_clusters[3].connection_parameters.at("host"), "ro2");
}

// Neither bootstrap source matches a resource, so each gets an entry of its own beside that of
// "pg-a".
TEST(DiscoveryTest, ExtraEntriesForForeignSources) {
  PGResources resources = {{"pg-a", Resource("pg-a", 1)}};
  postgres::ClusterSpec spec;
  spec.bootstrap = postgres::BootstrapConfiguration{
      .recovery = postgres::BootstrapRecovery{.source = "old-cluster"},
      .pg_basebackup = postgres::BootstrapPgBaseBackup{.source = "base"}};
  PsrAPI api("pg-a", kLocation, &spec, {}, 16);
  api.EnrichDiscoveryConfiguration(resources, {});
  ASSERT_EQ(spec.external_clusters.size(), 3u);
  // A base backup source uses a store object named after itself. Connection parameters and secrets
  // are absent from the encoding, as only the plug-in is needed.
  EXPECT_EQ(
      json::Encode(spec.external_clusters[0]),
      (json::Json{
          {"name", "base"},
          {"plugin",
           {{"name", kObjectStorePluginName},
            {"enabled", true},
            {"isWALArchiver", false},
            {"parameters", {{"quillanObjectName", "base-backup"}, {"serverName", "base"}}}}}}));
  EXPECT_EQ(spec.external_clusters[1].name, "old-cluster");
  // Here the object is named after the restoring cluster, while the server name remains that of
  // the old one.
  EXPECT_EQ(spec.external_clusters[1].plugin->parameters,
            (std::map<std::string, std::string>{{"quillanObjectName", "pg-a-restore"},
                                                {"serverName", "old-cluster"}}));
  EXPECT_TRUE(spec.external_clusters[1].connection_parameters.empty());

  // Without a bootstrap section: the resources alone.
  spec.bootstrap.reset();
  // The list shrinks from three entries to one, which shows that it is rebuilt and not extended.
  api.EnrichDiscoveryConfiguration(resources, {});
  EXPECT_EQ(spec.external_clusters.size(), 1u);
}

}  // namespace
}  // namespace sentrel::archapi::pgspec::buildertest
