// The Cluster records are a protocol with the server: these tests hold the
// exact keys, presence rules, strict types and absent-versus-empty lists of a
// Cluster against golden text, and its registration in a scheme.
#include "apis/postgres/cluster.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "apis/postgres/register.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;
namespace {

std::string ReadClusterTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_POSTGRES_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PostgresClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { AddToScheme(scheme_); }
  meta::Scheme scheme_;
};

// A realistic object as the server sends it, with keys that no record lists
// at several depths, loses exactly those keys and otherwise re-encodes byte
// for byte; the golden text is a fixed point.
TEST_F(PostgresClusterTest, RealisticClusterReencodesToGoldenText) {
  meta::TypedObject o = scheme_.Decode(ReadClusterTestdata("cluster.json"));
  ASSERT_NE(o.As<Cluster>(), nullptr);
  const std::string golden = ReadClusterTestdata("cluster.golden.json");
  EXPECT_EQ(scheme_.ToJson(o).dump(2) + "\n", golden);
  EXPECT_EQ(scheme_.ToJson(scheme_.Decode(golden)).dump(2) + "\n", golden);
}

// An empty Cluster writes its always-written records as empty objects (but
// for the fields inside them that are always written), `instances` as 0, and
// leaves out every optional record and empty list.
TEST_F(PostgresClusterTest, EmptyClusterWritesOnlyAlwaysWrittenKeys) {
  EXPECT_EQ(scheme_.ToJson(Cluster{}).dump(),
            R"({"kind":"Cluster","apiVersion":"postgresql.pg.kvo.io/v1",)"
            R"("metadata":{"creationTimestamp":null},)"
            R"("spec":{"instances":0,)"
            R"("postgresql":{"syncReplicaElectionConstraint":{"enabled":false}},)"
            R"("storage":{},"affinity":{},"resources":{}},)"
            R"("status":{"managedRolesStatus":{},"topology":{},"secretsResourceVersion":{},)"
            R"("configMapResourceVersion":{},"certificates":{},"switchReplicaClusterStatus":{}}})");
}

TEST_F(PostgresClusterTest, AlwaysWrittenFieldsOfEmptyNestedRecords) {
  Cluster c;
  auto& spec = c.spec;
  spec.postgresql.synchronous.emplace();
  spec.replication_slots.emplace().synchronize_replicas.emplace();
  spec.bootstrap.emplace().initdb.emplace().import.emplace();
  spec.enable_superuser_access = false;
  spec.image_catalog_ref.emplace().catalog.name = "pg-catalog";
  spec.backup.emplace().volume_snapshot.emplace();
  spec.backup->object_store.emplace();
  json::Json j = json::Encode(c)["spec"];
  EXPECT_EQ(j["postgresql"]["synchronous"].dump(),
            R"({"method":"","number":0,"failoverQuorum":false})");
  EXPECT_EQ(j["replicationSlots"].dump(), R"({"synchronizeReplicas":{"enabled":null}})");
  EXPECT_EQ(
      j["bootstrap"].dump(),
      R"({"initdb":{"import":{"source":{"externalCluster":""},"type":"","databases":null}}})");
  EXPECT_EQ(j["enableSuperuserAccess"], false);
  EXPECT_EQ(j["imageCatalogRef"].dump(),
            R"({"apiGroup":null,"kind":"","name":"pg-catalog","major":0})");
  EXPECT_EQ(j["backup"].dump(), R"({"volumeSnapshot":{"onlineConfiguration":{}},)"
                                R"("quillanObjectStore":{"destinationPath":""}})");
}

// A value of the wrong JSON type fails, and the error names the key path
// down to the value, through lists, maps and inline records.
TEST_F(PostgresClusterTest, WrongTypeNamesTheKeyPath) {
  struct Case {
    const char* json;
    const char* path;
  } cases[] = {
      {R"({"spec":{"instances":"3"}})", "spec.instances"},
      {R"({"spec":{"postgresql":{"pg_hba":["host all all",5]}}})", "spec.postgresql.pg_hba[1]"},
      {R"({"spec":{"postgresql":{"synchronous":{"failoverQuorum":"yes"}}}})",
       "spec.postgresql.synchronous.failoverQuorum"},
      {R"({"spec":{"bootstrap":{"initdb":{"import":{"databases":"app"}}}}})",
       "spec.bootstrap.initdb.import.databases"},
      {R"({"spec":{"bootstrap":{"recovery":{"backup":{"name":7}}}}})",
       "spec.bootstrap.recovery.backup.name"},
      {R"({"spec":{"externalClusters":[{"name":"a","connectionParameters":{"port":5432}}]}})",
       "spec.externalClusters[0].connectionParameters.port"},
      {R"({"status":{"instancesReportedState":{"db-1":{"isPrimary":"true"}}}})",
       "status.instancesReportedState.db-1.isPrimary"},
      {R"({"status":{"topology":[]}})", "status.topology"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      json::Decode<Cluster>(json::Json::parse(c.json));
      ADD_FAILURE() << "decoded";
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.path(), c.path);
    }
  }
  // Through the scheme the path stays in the message.
  try {
    scheme_.Decode(
        R"({"apiVersion":"postgresql.pg.kvo.io/v1","kind":"Cluster","spec":{"instances":"3"}})");
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("spec.instances"), std::string::npos) << e.what();
  }
}

// Lists that are always written keep null and [] apart through decoding,
// copying and encoding; lists and maps left out when empty are left out
// either way.
TEST_F(PostgresClusterTest, AbsentAndEmptyListsStayApart) {
  struct Case {
    const char* items;
    const char* databases;
  } cases[] = {{"null", "null"}, {"[]", "[]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    std::string text = std::string(R"({"metadata":{},"items":)") + c.items + "}";
    ClusterList list = json::Decode<ClusterList>(json::Json::parse(text));
    ClusterList copy = list;
    EXPECT_EQ(json::Encode(copy)["items"].dump(), c.items);

    Import import = json::Decode<Import>(
        json::Json::parse(std::string(R"({"databases":)") + c.databases + "}"));
    Import import_copy = import;
    EXPECT_EQ(json::Encode(import_copy)["databases"].dump(), c.databases);
  }
  EXPECT_FALSE(json::Decode<ClusterList>(json::Json::parse("{}")).items.has_value());

  ClusterStatus status = json::Decode<ClusterStatus>(
      json::Json::parse(R"({"instanceNames":[],"instancesStatus":{},"danglingPVC":null})"));
  ClusterStatus status_copy = status;
  json::Json j = json::Encode(status_copy);
  EXPECT_FALSE(j.contains("instanceNames"));
  EXPECT_FALSE(j.contains("instancesStatus"));
  EXPECT_FALSE(j.contains("danglingPVC"));
}

TEST_F(PostgresClusterTest, KindsResolveByGroupVersionKind) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  EXPECT_EQ(gv.String(), "postgresql.pg.kvo.io/v1");
  EXPECT_EQ(scheme_.KindFor<Cluster>(), gv.WithKind("Cluster"));
  EXPECT_EQ(scheme_.KindFor<ClusterList>(), gv.WithKind("ClusterList"));
  EXPECT_NE(scheme_.New(gv.WithKind("Cluster")).As<Cluster>(), nullptr);
  EXPECT_NE(scheme_.New(gv.WithKind("ClusterList")).As<ClusterList>(), nullptr);

  meta::TypedObject list = scheme_.Decode(
      R"({"apiVersion":"postgresql.pg.kvo.io/v1","kind":"ClusterList","metadata":{},)"
      R"("items":[{"metadata":{"name":"a"},"spec":{"instances":2}}]})");
  const ClusterList* l = list.As<ClusterList>();
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->items.has_value());
  ASSERT_EQ(l->items->size(), 1u);
  EXPECT_EQ((*l->items)[0].spec.instances, 2);

  // Another version of the group is not ours.
  EXPECT_THROW(scheme_.Decode(R"({"apiVersion":"postgresql.pg.kvo.io/v2","kind":"Cluster"})"),
               meta::NotRegisteredError);
}

}  // namespace
}  // namespace sentrel::apis::postgres
