// The "postgresql" and "velde_manager" modules over the fake API server,
// fake account services and pipelines, and rows stored in a database of the
// test's own (the service database's tables as the repositories read them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "base/text.h"
#include "carried/usage/modules/fake_clients.h"
#include "carried/usage/modules/module.h"
#include "carried/usage/modules/postgres_module.h"
#include "carried/usage/modules/velde_manager_module.h"
#include "db/connect.h"
#include "db/servicedb/storage_location_repository.h"
#include "link/capabilities/dispatch_location.h"
#include "testing/db/estate_tables.h"
#include "testing/db/schema_tables.h"
#include "testing/db/service_tables.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/schema/table_schema_tables.h"
#include "testing/usage/kube_fixture.h"
#include "usage/submitter/submitter.h"

namespace sentrel::usage::modules {
namespace {

// Gives each test a database of its own, so rows stored by one test cannot change the counts of
// another. The fakes are members and start afresh with every test too.
class ModulesDbTest : public ModulesKubeTest {
 protected:
  void SetUp() override {
    std::string dsn;
    // If SetUp ends here for want of a server, admin_ stays null, which TearDown checks for.
    SENTREL_REQUIRE_TEST_PG(dsn);
    static std::atomic<int> counter{0};
    admin_ = db::Connect(ctx_, dsn, "sentrel-test");
    // The process id separates test binaries running at once, the counter separates tests within
    // one process: process 812 makes usage_modules_812_0, then usage_modules_812_1.
    name_ = "usage_modules_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin_->Exec(ctx_, "CREATE DATABASE " + name_);
    pool_ = db::ConnectConfig(ctx_, admin_->Config().WithDatabase(name_));
    // The storage locations with the rest of the service tables, then the
    // estate, full schemas and table schemas.
    pool_->Exec(ctx_, db::servicedb::kTestTables);
    pool_->Exec(ctx_, db::estate::kEstateTestTable);
    pool_->Exec(ctx_, db::schemas::kSchemasTestTable);
    pool_->Exec(ctx_, schema::kTableSchemasTestTable);
    storage_locations_ = std::make_unique<db::servicedb::PgStorageLocationRepository>(*pool_);
  }
  void TearDown() override {
    if (!admin_) return;
    // The order matters: the repository was built on *pool_, so it goes first, then the pool lets
    // go of its sessions. PostgreSQL refuses to drop a database that is in use, so the drop runs
    // over the admin connection, and FORCE ends sessions that still linger.
    storage_locations_.reset();
    pool_.reset();
    admin_->Exec(ctx_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  ModuleDependencies Deps() {
    // Designated initializers have to follow the declaration order of ModuleDependencies.
    // `settings` is left null. The raw pointers refer to fixture members, so a module must not
    // outlive the test.
    return {.kube = &api_->client,
            .pool = pool_,
            .public_accounts = &public_accounts_,
            .private_accounts = &private_accounts_,
            .pipelines = &pipelines_,
            .storage_locations = storage_locations_.get()};
  }

  // A stored full schema; a null `document` stores SQL NULL.
  void StoreSchema(const std::string& project, const std::string& resource,
                   const std::optional<std::string>& document) {
    db::Value doc = document ? db::Value(*document) : db::Value();
    pool_->Exec(ctx_,
                "INSERT INTO sentrel.schemas (project_id, resource_id, schema) "
                "VALUES ($1, $2, $3::jsonb)",
                {project, resource, doc});
  }
  void StoreTableSchema(const std::string& project, const std::string& resource,
                        const std::string& document) {
    // Only project, resource and document vary; the other columns are fixed, so several tables of
    // one resource differ in their document alone.
    pool_->Exec(ctx_,
                "INSERT INTO sentrel.tableschemas (project_id, cluster_id, resource_id, "
                "database_name, schema_name, schema, hash) "
                "VALUES ($1, 'c', $2, 'app', 'public', $3::jsonb, '\\x00')",
                {project, resource, document});
  }
  void StoreEstate(const std::string& project, const std::string& resource, const std::string& type,
                   int age_hours, bool active) {
    // The age is subtracted from the database's own clock, so rows keep their place relative to a
    // time window whatever day the test runs: age_hours 50 gives a row created 50 hours ago.
    pool_->Exec(ctx_,
                "INSERT INTO sentrel.estate (ingestion_id, project_id, created_at, type, "
                "resource_id, tags, active, metadata) VALUES (1, $1, now() - make_interval("
                "hours => $2::int), $3, $4, '{}', $5::bool, '{}')",
                {project, age_hours, type, resource, active});
  }

  std::unique_ptr<db::Pgx> admin_;
  std::shared_ptr<db::Pgx> pool_;
  std::string name_;
  FakePublicAccountClient public_accounts_;
  FakePrivateAccountClient private_accounts_;
  FakePipelineRepository pipelines_;
  std::unique_ptr<db::servicedb::PgStorageLocationRepository> storage_locations_;
};

// ---- postgresql ----

class PostgresModuleTest : public ModulesDbTest {
 protected:
  // Goes through the registry, so the module's name and constructor are exercised as well. Each
  // call builds a new module, which lives until the end of this expression.
  json::Json Collect() { return AllModules().at("postgresql").Init(Deps())->Collect(ctx_); }

  // The object is named after the resource id, which ties it to the entry under pgResources.
  void ClusterResource(const std::string& id, const json::Json& spec) {
    CreateAgentObject("ClusterResource",
                      {{"metadata", {{"name", id}, {"namespace", "default"}}}, {"spec", spec}});
  }
};

// A resource that every step accepts, to be varied.
json::Json GoodResource(const std::string& id) {
  // Storage sizes are absent on purpose: a resource without primaryStorage or walStorage is still
  // accepted, and tests add them where they matter.
  return {{"id", id},
          {"architecture", "psr"},
          {"pgType", "postgresql"},
          {"pgMajorVersion", 16},
          {"imageName", "postgres:16"},
          {"hardware", {{"cpu", "1"}, {"memory", "1Gi"}}},
          {"createdAt", "2024-05-01T10:00:00Z"}};
}

// Two wrappers hold two resources to report, r-psr with everything filled in and r-mvk with as
// little as possible, among others that each fail at one step. A failing resource costs only its
// own entry, not the report.
TEST_F(PostgresModuleTest, GoldenReportAndLeftOutResources) {
  testing::LogCapture logs;
  // plpgsql 1.0 occurs in both databases, once with a schema name and once without, next to one
  // extension found only in each.
  const std::string full_schema = R"({"resource_id":"r-psr","databases":{
      "app":{"name":"app","extensions":[{"name":"plpgsql","version":"1.0","schema_name":"pg_catalog"},
                                         {"name":"vector","version":"0.7.0"}]},
      "analytics":{"name":"analytics","extensions":[{"name":"plpgsql","version":"1.0"},
                                                   {"name":"frov","version":"1.2"}]}}})";

  json::Json psr = GoodResource("r-psr");
  // This reference has two colons, the port's and the tag's, so the tag cannot be found by taking
  // the first one.
  psr["imageName"] = "registry.example.com:5000/sentrel/postgres:16.4";
  // As Kubernetes quantities, 1500m is 1.5 CPUs and 4Gi is 4294967296 bytes; the 1.5Gi of WAL
  // storage below is 1610612736 bytes.
  psr["hardware"] = {{"cpu", "1500m"}, {"memory", "4Gi"}};
  psr["primaryStorage"] = {{"size", "10Gi"}};
  psr["walStorage"] = {{"size", "1.5Gi"}};
  StoreSchema("p1", "r-psr", full_schema);
  // Two tables of p1 carry a frov object, each with a different key inside, and one has none. The
  // p2 row shares the resource id, so a lookup that ignored the project would pick up one table
  // too many.
  StoreTableSchema("p1", "r-psr", R"({"name":"t1","frov":{"format":1}})");
  StoreTableSchema("p1", "r-psr", R"({"name":"t2","frov":{"sync_status":3}})");
  StoreTableSchema("p1", "r-psr", R"({"name":"plain"})");
  StoreTableSchema("p2", "r-psr", R"({"name":"elsewhere","frov":{"format":1}})");
  pipelines_.per_resource["r-psr"] = 3;
  ClusterResource("r-psr", {{"architecture", "psr"}, {"tqsClusterSpec", {{"instances", 3}}}});

  // No memory, no storage, an official image, a document-less schema row,
  // deleted, no creation time: zeros, a null list and no wal_storage key.
  json::Json mvk = GoodResource("r-mvk");
  mvk["architecture"] = "mvk";
  mvk["pgType"] = "quon";
  mvk["imageName"] = "postgres";
  mvk["hardware"] = {{"cpu", "2"}};
  mvk.erase("createdAt");
  mvk["deletedAt"] = "2024-06-01T00:00:00Z";
  StoreSchema("p1", "r-mvk", std::nullopt);
  ClusterResource("r-mvk", {{"architecture", "mvk"},
                            {"mvkGroupSpec", {{"instances", 2}, {"witnessInstances", 1}}}});

  // Left out, each with the warning of its first failing step.
  struct LeftOut {
    std::string id;
    // Null when the resource itself stays good and the failure comes from its surroundings: a
    // missing row, a missing object or a failing pipeline store.
    std::function<void(json::Json&)> vary;
    std::string warning;
  };
  const std::vector<LeftOut> left_out = {
      {"x-no-schema", nullptr, "could not collect postgres resource extensions"},
      {"x-empty-cpu", [](json::Json& r) { r["hardware"]["cpu"] = ""; },
       "could not parse postgres resource CPU"},
      {"x-no-hardware", [](json::Json& r) { r.erase("hardware"); },
       "could not parse postgres resource CPU"},
      {"x-bad-memory", [](json::Json& r) { r["hardware"]["memory"] = "lots"; },
       "could not parse postgres resource Memory"},
      {"x-bad-storage",
       [](json::Json& r) {
         // The space between number and unit makes this an invalid quantity.
         r["primaryStorage"] = {{"size", "10 Gi"}};
       },
       "could not parse postgres resource Storage"},
      {"x-bad-wal",
       [](json::Json& r) {
         // The shape fits the Kubernetes quantity grammar, but a negative size is expected to be
         // refused.
         r["walStorage"] = {{"size", "-1Gi"}};
       },
       "could not parse postgres resource WAL Storage"},
      {"x-pipelines", nullptr, "could not collect mnex pipeline count"},
      {"x-no-cluster-resource", nullptr, "could not get cluster resource for postgres resource"},
  };
  // r-null maps to a JSON null instead of an object; no warning is asserted for it, and the golden
  // report fixes the outcome.
  json::Json resources = {{"r-psr", psr}, {"r-null", nullptr}};
  for (const LeftOut& l : left_out) {
    json::Json r = GoodResource(l.id);
    if (l.vary) l.vary(r);
    resources[l.id] = r;
    // Everything else a resource needs is stored, so each case meets exactly one obstacle and its
    // warning can come from no other step.
    if (l.id != "x-no-schema") StoreSchema("p1", l.id, R"({"databases":{}})");
    if (l.id != "x-no-cluster-resource") ClusterResource(l.id, {{"architecture", "psr"}});
  }
  pipelines_.fail_for["x-pipelines"] = "pipeline store down";
  CreateAgentObject("ClusterWrapper", {{"metadata", {{"name", "cw-1"}, {"namespace", "default"}}},
                                       {"spec", {{"projectId", "p1"}, {"pgResources", resources}}},
                                       {"status", {{"state", "Healthy"}}}});
  // A wrapper in state Deleting, holding the resource that is itself marked deleted.
  CreateAgentObject("ClusterWrapper",
                    {{"metadata", {{"name", "cw-2"}, {"namespace", "default"}}},
                     {"spec", {{"projectId", "p1"}, {"pgResources", {{"r-mvk", mvk}}}}},
                     {"status", {{"state", "Deleting"}}}});

  // Comparing the printed text makes key order count and gives a line-by-line diff on failure.
  EXPECT_EQ(Collect().dump(2), ModulesGolden("postgresql.json").dump(2));
  for (const LeftOut& l : left_out) {
    // Matching on the resource id ties each warning to its own case; x-empty-cpu and x-no-hardware
    // share the same text.
    EXPECT_TRUE(logs.Has(l.warning, "resource_id", l.id)) << l.id << "\n" << logs.Text();
  }
  // The pipelines are asked for by project, resource and wrapper.
  ASSERT_FALSE(pipelines_.requests.empty());
  // r-mvk is the one resource of cw-2, so the last request names cw-2 only if the wrappers are
  // visited with cw-1 first.
  const auto& asked = pipelines_.requests.back();
  EXPECT_EQ(asked.project_id(), "p1");
  EXPECT_EQ(asked.cluster_ids_filter_size(), 1);
  EXPECT_EQ(asked.cluster_ids_filter(0), "cw-2");
}

// With no wrappers the list key is left out altogether, rather than written as null or an empty
// array.
TEST_F(PostgresModuleTest, NoWrappersGiveAnEmptyObject) { EXPECT_EQ(Collect().dump(), "{}"); }

// Unlike a bad resource, a failed wrapper list leaves nothing to report, so it ends Collect with
// an error.
TEST_F(PostgresModuleTest, ListFailureIsRetryable) {
  testing::LogCapture logs;
  FailList("clusterwrappers");
  try {
    Collect();
    FAIL() << "no error";
  } catch (const submitter::Error& e) {
    EXPECT_TRUE(e.IsRetryable());
    EXPECT_TRUE(std::string(e.what()).starts_with("could not list clusterwrappers: ")) << e.what();
  }
  // The whole list of levels is compared, so this also proves that the failure is logged exactly
  // once.
  EXPECT_EQ(logs.Values("could not list clusterwrappers", "level"),
            std::vector<std::string>{"error"});
}

TEST_F(PostgresModuleTest, CollectExtensionsNeedsAStoredSchema) {
  db::schemas::Repository schemas(*pool_);
  // A missing row is an error, whereas a row holding SQL NULL, like that of r-mvk above, is
  // accepted.
  EXPECT_THROW(CollectExtensions(ctx_, schemas, "p1", "missing"), db::NoRowsError);
  StoreSchema("p1", "r", R"({"databases":{"a":{"extensions":[{"name":"x","version":"1"}]},
                             "b":{"extensions":[{"name":"x","version":"2"},{"name":"x","version":"1"}]}}})");
  // Three entries over two databases shrink to two: x 1 occurs in both a and b and is kept once,
  // while x 2 is a separate entry because the version differs.
  EXPECT_EQ(CollectExtensions(ctx_, schemas, "p1", "r"),
            (std::vector<Extension>{{"x", "1"}, {"x", "2"}}));
}

// ---- velde_manager ----

json::Json ControlPlane(const std::string& name, json::Json spec = nullptr) {
  // The kind is cluster-scoped, hence no namespace. Without a spec the object still carries kind
  // and name, which is enough to name it in a Delete.
  json::Json o = {{"apiVersion", std::string(config::kControlPlaneGroup) + "/v1alpha1"},
                  {"kind", "VeldeControlPlane"},
                  {"metadata", {{"name", name}}}};
  if (!spec.is_null()) o["spec"] = std::move(spec);
  return o;
}

// A location's stored capabilities holding `capabilities`.
std::string CapabilityBytes(const sentrel_stream::v1::CapabilityList& capabilities) {
  // The message is packed to compressed bytes first and then written as base64, the JSON form of a
  // bytes field.
  return EncodeBase64(link::capabilities::ProtoToBytes(capabilities));
}

// Sets up a complete installation in which every step of Collect succeeds; each test then changes
// the one part it is about.
class VeldeManagerModuleTest : public ModulesDbTest {
 protected:
  void SetUp() override {
    ModulesDbTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp. Without this check
    // the code below would go on to use a pool that was never opened.
    if (IsSkipped() || HasFatalFailure()) return;
    fake_.Create(
        ControlPlane(kControlPlaneName,
                     {{"flavour", "eks"},
                      {"imageRegistry", "registry.example.com"},
                      {"globalParameters", {{"WYL_VERSION", "2.4.0"}, {"OTHER", "x"}}},
                      {"sentrelAgent", {{"transparentDataEncryptionMethods", {"kms", "vault"}}}}}));

    // The first item is a different capability, so the image set has to be searched for and is not
    // simply item 0.
    sentrel_stream::v1::CapabilityList frankfurt;
    frankfurt.add_items()->mutable_kubernetes_flavor();
    auto* images = frankfurt.add_items()->mutable_provisioning()->mutable_image_set();
    // Four images: one under the location's registry, one whose host merely begins with the same
    // text, one with metadata but no reference, and one from another registry.
    images->add_images()->mutable_image_ref()->set_url("registry.example.com/sentrel/pg:16");
    images->add_images()->mutable_image_ref()->set_url("registry.example.com.evil/pg:15");
    images->add_images()->mutable_image_metadata()->set_name("no reference");
    images->add_images()->mutable_image_ref()->set_url("other.io/pg:14");
    // A second image set is never read.
    frankfurt.add_items()
        ->mutable_provisioning()
        ->mutable_image_set()
        ->add_images()
        ->mutable_image_ref()
        ->set_url("registry.example.com/second:1");
    AddLocation("frankfurt", "Frankfurt", "registry.example.com", CapabilityBytes(frankfurt));

    // Three more locations have no images for different reasons: an empty image set, provisioning
    // without a set, and no stored capabilities at all.
    sentrel_stream::v1::CapabilityList empty_set;
    empty_set.add_items()->mutable_provisioning()->mutable_image_set();
    AddLocation("empty", "Empty", "registry.example.com", CapabilityBytes(empty_set));

    sentrel_stream::v1::CapabilityList no_images;
    no_images.add_items()->mutable_provisioning();  // no image set
    AddLocation("no-images", "No images", "registry.example.com", CapabilityBytes(no_images));
    AddLocation("no-discovery", "No discovery", std::nullopt, "");

    // The counts 5, 3 and 4 all differ, so a mix-up between users, roles and projects shows in the
    // report.
    public_accounts_.users = 5;
    public_accounts_.roles = 3;
    private_accounts_.projects = 4;
    StoreEstate("p1", "r1", "onprem/cluster", 1, true);
    // r2 has two rows within 72 hours, at 50 and 2 hours, so counting rows and counting resources
    // give different results. r4 likewise has two, where the newer one turns it inactive.
    StoreEstate("p2", "r2", "k8s/cluster", 50, true);
    StoreEstate("p2", "r2", "k8s/cluster", 2, true);
    StoreEstate("p3", "r3", "k8s/mvkgroup", 3, true);
    StoreEstate("p3", "r4", "onprem/oracle", 10, true);
    StoreEstate("p3", "r4", "onprem/oracle", 1, false);   // now inactive
    StoreEstate("p1", "r5", "onprem/cluster", 80, true);  // older than 72 hours
    StoreEstate("p1", "r6", "onprem/postgres", 1, true);  // not a self-managed type
    for (const char* id : {"s1", "s2"}) {
      pool_->Exec(ctx_,
                  "INSERT INTO sentrel.managed_storage_locations (id, project_id, "
                  "cloud_provider_id, region_id, prefix, storage_location_id, bucket_name) "
                  "VALUES ($1, 'p1', 'aws', 'eu', '', 'sl', 'b')",
                  {std::string(id)});
    }
  }

  void AddLocation(const std::string& name, const std::string& display,
                   const std::optional<std::string>& registry, const std::string& capabilities) {
    // Starts as an empty object, so a location with neither registry nor capabilities still has a
    // status, just without those keys.
    json::Json status = json::Json::object();
    if (registry) status["imageDiscovery"] = {{"containerRegistryURL", *registry}};
    if (!capabilities.empty()) status["capabilities"] = capabilities;
    CreateAgentObject("Location", {{"metadata", {{"name", name}, {"namespace", "default"}}},
                                   {"spec", {{"displayName", display}}},
                                   {"status", status}});
  }

  json::Json Collect() { return AllModules().at("velde_manager").Init(Deps())->Collect(ctx_); }
};

TEST_F(VeldeManagerModuleTest, GoldenReportWithoutNodes) {
  // The fixture creates no Node, so this covers the report as it looks before node_count joins it.
  EXPECT_EQ(Collect().dump(2), ModulesGolden("velde_manager.json").dump(2));
}

TEST_F(VeldeManagerModuleTest, CountsNodesAndEmptyLists) {
  for (const char* n : {"node-a", "node-b"}) {
    fake_.Create({{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", n}}}});
  }
  // A second control plane with another flavour must not disturb Collect, which needs the one
  // named kControlPlaneName.
  fake_.Create(ControlPlane("another", {{"flavour", "rhos"}}));
  json::Json got = Collect();
  EXPECT_EQ(got["node_count"], 2);
  // Keys in the report's order, node_count among them now.
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this relies on the JSON type keeping keys as they
  // were inserted.
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "project_count", "user_count", "role_count",
                                            "managed_locations", "storage_location_count",
                                            "node_count", "self_managed_resource_count", "flavor",
                                            "transparentDataEncryptionMethods"}));
}

TEST_F(VeldeManagerModuleTest, WithoutVersionOrMethods) {
  // The fixture's object is removed first because the replacement bears the same name.
  api_->client.Delete(ctx_, ControlPlane(kControlPlaneName));
  fake_.Create(ControlPlane(kControlPlaneName, {{"flavour", "rhos"}}));
  json::Json got = Collect();
  // With no globalParameters there is no WYL_VERSION to read, and the version becomes an empty
  // text instead of an error.
  EXPECT_EQ(got["version"], "");
  EXPECT_EQ(got["flavor"], "rhos");
  EXPECT_TRUE(got["transparentDataEncryptionMethods"].is_null());
}

TEST_F(VeldeManagerModuleTest, EachStepFailsRetryably) {
  struct Case {
    std::string prefix;
    std::function<void()> break_it;
    std::string cause;  // a part of the error text
  };
  // Listed in the order in which Collect takes its steps and run from the last to the first. The
  // storage table is dropped first; the estate table is renamed next, and its step comes earlier,
  // so its error is the one seen. A new step belongs at its place in that order, or a step already
  // broken would hide it.
  const std::vector<Case> cases = {
      {"failed to get control plane custom resource: ",
       [&] { api_->client.Delete(ctx_, ControlPlane(kControlPlaneName)); }, "not found"},
      {"failed to list sentrel locations: ", [&] { FailList("locations"); }, "etcd unavailable"},
      {"failed to list k8s nodes: ", [&] { FailList("nodes"); }, "etcd unavailable"},
      {"failed to retrieve user count: ", [&] { public_accounts_.fail_users = "users down"; },
       "users down"},
      {"failed to list retrieve project count: ", [&] { private_accounts_.fail = "projects down"; },
       "projects down"},
      {"failed to retrieve roles count: ", [&] { public_accounts_.fail_roles = "roles down"; },
       "roles down"},
      {"failed to retrieve self managed resource count: ",
       [&] { pool_->Exec(ctx_, "ALTER TABLE sentrel.estate RENAME TO gone"); }, "sentrel.estate"},
      {"failed to retrieve StorageLocation count: ",
       [&] { pool_->Exec(ctx_, "DROP TABLE sentrel.managed_storage_locations"); },
       "managed_storage_locations"},
  };
  // In order: each case breaks one more step, later ones stay broken but
  // are never reached.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    SCOPED_TRACE(it->prefix);
    it->break_it();
    try {
      Collect();
      ADD_FAILURE() << "no error";
    } catch (const submitter::Error& e) {
      const std::string text = e.what();
      EXPECT_TRUE(e.IsRetryable());
      EXPECT_TRUE(text.starts_with(it->prefix)) << text;
      // The underlying error's text has to survive behind the prefix, so a reader of the message
      // still learns the cause.
      EXPECT_NE(text.find(it->cause), std::string::npos) << text;
    }
  }
}

TEST_F(VeldeManagerModuleTest, UndecodableCapabilitiesAreNotRetryable) {
  // Valid base64 around bytes without a gzip header: the first decoding succeeds and decompression
  // is what fails.
  AddLocation("broken", "Broken", "registry.example.com", EncodeBase64("not gzip"));
  try {
    Collect();
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // Stored bytes stay the same on another attempt, so a retry could not help. The base exception
    // type is caught because this error need not be a submitter::Error.
    EXPECT_FALSE(submitter::IsRetryable(e));
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to decompress capabilities")) << e.what();
  }
}

}  // namespace
}  // namespace sentrel::usage::modules
