// The architecture dispatch: which view a cluster resource gets, the node
// count usage reporting asks, and views over resources that carry no
// definition for their family.
#include "carried/archapi/arch_dispatch.h"

#include <gtest/gtest.h>

#include "apis/agent/cluster_resource.h"
#include "testing/archapi/builders_test_fixture.h"

namespace sentrel::archapi::pgspec::buildertest {
namespace {

// Builds a resource "c1" with one definition: the cluster one for "psr" and "analytics", the group
// one for any other string. `witnesses` is dropped for the cluster family.
agent::ClusterResource DispatchResource(const std::string& arch, int32_t instances,
                                        int32_t witnesses) {
  agent::ClusterResource r;
  r.metadata.name = "c1";
  r.spec.architecture = arch;
  r.spec.location_id = kLocation;
  r.spec.pg_major_version = 16;
  r.spec.networking.connection_configuration = Connection("public");
  if (arch == "psr" || arch == "analytics") {
    r.spec.tqs_cluster_spec.emplace().instances = instances;
  } else {
    apis::mvk::MVKGroupSpec& g = r.spec.mvk_group_spec.emplace();
    g.instances = instances;
    g.witness_instances = witnesses;
  }
  return r;
}

// Each row pairs the counts put into the definition with the answers expected from the view. For
// "mvk", 2 instances and 1 witness must total 3. "PSR" and "" do get a group definition with 3
// instances but must total 0, which shows that the match is case-sensitive and that the fallback
// view ignores the definition.
TEST(ArchDispatchTest, ArchitectureTable) {
  struct Case {
    const char* arch;
    int32_t instances;
    int32_t witnesses;
    int32_t total;
    const char* guc_sub_type;
    bool psr;
    const char* main_service;
    const char* connection_type;
  } cases[] = {
      {"psr", 3, 0, 3, "", true, "c1-rw-external", "read-write"},
      {"analytics", 1, 0, 1, "analytics", true, "c1-rw-external", "read-write"},
      {"mvk", 2, 1, 3, "MVK", false, "c1-proxy", "read-write"},
      {"oxu", 0, 1, 1, "OXU", false, "c1-proxy", "read-write"},
      {"PSR", 3, 0, 0, "", false, "", "unknown"},
      {"", 3, 0, 0, "", false, "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch);
    agent::ClusterResource r = DispatchResource(c.arch, c.instances, c.witnesses);
    std::unique_ptr<ArchSpecificAPI> api = API(r);
    EXPECT_EQ(api->TotalNodeCount(), c.total);
    EXPECT_EQ(api->GucSubType(), c.guc_sub_type);
    // Expected true for "analytics" as well: the answer separates operator clusters from groups,
    // not one architecture string from another.
    EXPECT_EQ(api->IsPSR(), c.psr);
    EXPECT_EQ(api->PGMainServiceName(), c.main_service);
    EXPECT_EQ(api->PGMainServiceConnectionType(), c.connection_type);
    if (c.psr) {
      EXPECT_EQ(api->WitnessInstanceCount(), 0);
    }
    // An empty service name in the row marks the cases that expect the fallback view.
    if (*c.main_service == '\0') {
      // The unimplemented view: zeros and its own errors.
      EXPECT_EQ(api->PGID(), "");
      EXPECT_FALSE(api->PasswordSecretName().has_value());
      EXPECT_TRUE(api->ResourceLimits()->empty());
      FakeGucs gucs_api;
      // A try block instead of EXPECT_THROW, because the message is compared too. FAIL() returns
      // from the test, so a missing error also ends the remaining rows.
      try {
        api->EnrichPostgresConfiguration(Context::Background(), nullptr, gucs_api, nullptr,
                                         nullptr);
        FAIL() << "no error";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unimplemented spec cannot enrich postgres configuration");
      }
      EXPECT_THROW(api->EnrichDiscoveryConfiguration({}, {}), Error);
    } else {
      EXPECT_EQ(api->PGID(), "c1");
      EXPECT_EQ(api->LocationID(), kLocation);
      EXPECT_EQ(api->PGMajorVersion(), 16u);
      EXPECT_EQ(api->NetworkingConfiguration(), r.spec.networking);
    }
  }
}

TEST(ArchDispatchTest, ViewsWriteIntoTheResourceAndNothingIsCached) {
  for (const char* arch : {"psr", "mvk", "oxu"}) {
    SCOPED_TRACE(arch);
    agent::ClusterResource r = DispatchResource(arch, 1, 0);
    agent::PGResource pg = Resource("c1", 3);
    pg.architecture = arch;
    std::unique_ptr<ArchSpecificAPI> first = API(r);
    std::unique_ptr<ArchSpecificAPI> second = API(r);
    // Both views are still alive here, so different addresses do mean different objects.
    EXPECT_NE(first.get(), second.get());
    first->EnrichInstanceCount(&pg);
    // The definition started with 1 instance and only `first` was told about 3, so reading 3
    // through `second` proves that they share it.
    EXPECT_EQ(second->PGInstanceCount(), 3);
    if (r.spec.mvk_group_spec) {
      EXPECT_EQ(r.spec.mvk_group_spec->instances, 3);
      EXPECT_EQ(r.spec.mvk_group_spec->witness_instances, 0);
    } else {
      EXPECT_EQ(r.spec.tqs_cluster_spec->instances, 3);
    }
  }
}

TEST(ArchDispatchTest, ResourceWithoutItsFamilysSpecAnswersZeros) {
  for (const char* arch : {"psr", "analytics", "mvk", "oxu"}) {
    SCOPED_TRACE(arch);
    agent::ClusterResource r = DispatchResource(arch, 3, 1);
    // Both definitions go, so the 3 instances and 1 witness set by the helper must not show up in
    // any answer.
    r.spec.tqs_cluster_spec.reset();
    r.spec.mvk_group_spec.reset();
    std::unique_ptr<ArchSpecificAPI> api = API(r);
    EXPECT_EQ(api->TotalNodeCount(), 0);
    EXPECT_EQ(api->PGInstanceCount(), 0);
    EXPECT_TRUE(api->Tolerations()->empty());
    EXPECT_FALSE(api->WALStorageConfiguration().has_value());
    agent::PGResource pg = Resource("c1", 3);
    link::capabilities::PGLocationData location = LocationData();
    // These operations have no way to report the absent definition and must return quietly; an
    // exception from one of them would fail the test.
    api->EnrichInstanceCount(&pg);
    api->EnrichStorageConfiguration(&pg);
    api->EnrichBackupConfiguration(&pg, &location);
    api->EnrichSQLMutations();
    api->EnrichClusterManagedRole(true);
    api->EnrichDBBootstrap(&pg);
    // These two do report errors, so here the absent definition must surface as an exception.
    EXPECT_THROW(api->SetPrimaryStorageSize(platform::kube::meta::Quantity::Parse("1Gi")), Error);
    EXPECT_THROW(api->EnrichDiscoveryConfiguration({}, {}), Error);
    // None of the calls above may create a definition as a side effect.
    EXPECT_FALSE(r.spec.tqs_cluster_spec.has_value());
    EXPECT_FALSE(r.spec.mvk_group_spec.has_value());
  }
}

}  // namespace
}  // namespace sentrel::archapi::pgspec::buildertest
