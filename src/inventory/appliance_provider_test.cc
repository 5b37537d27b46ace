// The appliance provider against the fake API server, through a real
// controller manager, with wrappers, cluster resources and RemotePG mirrors:
// the records of both builders, the architectures without one, the status
// texts, a missing resource, and when a wrapper is sent again.
//
// A poll runs on the fake clock's tick; its items are taken one by one and
// the poll is over once the provider sleeps again.
#include "inventory/appliance_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apis/agent/cluster_resource.h"
#include "apis/agent/register.h"
#include "config/domains.h"
#include "platform/kube/discovery.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/log_capture.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kApplianceGroup(config::kAgentDomain);
const std::string kApplianceNamespace = "appliance";

Json PGResourceJson(const std::string& id, const std::string& arch) {
  return {{"id", id + "-id"},
          {"architecture", arch},
          {"locationId", "loc-" + id},
          {"pgType", "quon"},
          {"displayName", "Display " + id}};
}

Json WrapperJson(const std::string& name, Json resources, bool post_deploy = true,
                 bool soft_deleted = false) {
  return {{"apiVersion", kApplianceGroup + "/v1"},
          {"kind", "ClusterWrapper"},
          {"metadata", {{"name", name}, {"namespace", kApplianceNamespace}}},
          {"spec",
           {{"clusterId", "cid-" + name},
            {"projectId", "proj-" + name},
            {"clusterName", "Name " + name},
            {"pgResources", resources},
            {"softDeleted", soft_deleted}}},
          {"status", {{"state", "state-" + name}, {"postDeployCompleted", post_deploy}}}};
}

Json OperatorSpecJson() {
  return {{"imageName", "registry.example/pg:16.2-3"},
          {"instances", 2},
          {"resources", {{"requests", {{"cpu", "2"}, {"memory", "4Gi"}}}}},
          {"storage", {{"size", "10Gi"}}},
          {"bootstrap",
           {{"initdb", {{"database", "app"}, {"owner", "app_owner"}}},
            {"recovery", {{"database", "restored"}, {"owner", "restored_owner"}}}}}};
}

Json OperatorStatusJson() {
  return {{"phase", "Cluster in healthy state"},
          {"instanceNames", {"db-1", "db-2", "db-3"}},
          {"instancesReportedState",
           {{"db-1", {{"isPrimary", true}}},
            {"db-2", {{"isPrimary", false}}},
            {"db-3", {{"isPrimary", true}}}}},
          {"instancesStatus", {{"healthy", {"db-1", "db-2"}}, {"failed", {"db-3"}}}},
          {"lastSuccessfulBackup", "2026-01-01T00:00:00Z"},
          {"writeService", "db-rw"}};
}

Json GroupSpecJson() {
  return {{"imageName", "registry.example/pg:17"},
          {"instances", 3},
          {"tqs",
           {{"resources", {{"requests", {{"cpu", "1500m"}, {"memory", "2Gi"}}}}},
            {"storage", {{"size", "5Gi"}}}}},
          {"mvk", {{"databaseName", "omradb"}, {"ownerName", "omradb_owner"}}}};
}

Json GroupStatusJson(const std::string& group) {
  return {
      {"phase", "MVKGroup - Healthy"},
      {"nodes",
       {{{"node_name", group + "-a"}, {"node_group_name", group}, {"node_kind_name", "data"}},
        {{"node_name", group + "-b"}, {"node_group_name", group}, {"node_kind_name", "data"}},
        {{"node_name", group + "-w"}, {"node_group_name", group}, {"node_kind_name", "witness"}},
        {{"node_name", "other-a"}, {"node_group_name", "other"}, {"node_kind_name", "data"}}}},
      {"TQS",
       {{"clusterStatus",
         {{{"name", group + "-a"}, {"phase", "Cluster in healthy state"}},
          {{"name", group + "-b"}, {"phase", "Setting up primary"}},
          {{"name", group + "-w"}, {"phase", "Cluster in healthy state"}}}}}}};
}

class ApplianceProviderTest : public ::testing::Test {
 protected:
  ApplianceProviderTest() {
    for (const auto& [kind, plural] :
         std::vector<std::pair<std::string, std::string>>{{"ClusterWrapper", "clusterwrappers"},
                                                          {"ClusterResource", "clusterresources"},
                                                          {"RemotePG", "remotepgs"}}) {
      fake_.AddKind({kApplianceGroup, "v1", kind, plural});
    }
    for (const char* ns : {"appliance", "loc-ns"}) {
      fake_.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
    platform::kube::RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(config);
    mapper_ = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest_));
    apis::agent::AddToScheme(scheme_);
    settings_.namespace_ = kApplianceNamespace;
    settings_.poll_interval = 4min;
    settings_.refresh_interval = 10min;
  }
  ~ApplianceProviderTest() override {
    if (provider_) provider_->Shutdown();
    if (manager_) manager_->Shutdown();
  }

  void ClusterResource(const std::string& id, Json spec) {
    fake_.Create({{"apiVersion", kApplianceGroup + "/v1"},
                  {"kind", "ClusterResource"},
                  {"metadata", {{"name", id}, {"namespace", "default"}}},
                  {"spec", spec}});
  }
  void Mirror(const std::string& id, const std::string& wrapper, const std::string& location,
              Json status) {
    fake_.Create({{"apiVersion", kApplianceGroup + "/v1"},
                  {"kind", "RemotePG"},
                  {"metadata",
                   {{"name", id},
                    {"namespace", "loc-ns"},
                    {"labels", {{apis::agent::ClusterWrapperNameLabel(), wrapper}}}}},
                  {"spec", {{"locationId", location}}},
                  {"status", status}});
  }
  // An operator cluster resource `id` of `wrapper`, with its mirror.
  void OperatorResource(const std::string& id, const std::string& wrapper) {
    ClusterResource(id, {{"tqsClusterSpec", OperatorSpecJson()}});
    Mirror(id, wrapper, "loc", {{"tqs", OperatorStatusJson()}});
  }

  void Start() {
    manager_ = std::make_unique<platform::kube::Manager>(
        rest_, mapper_,
        platform::kube::ManagerOptions{.scheme = &scheme_, .sync_period = Duration::zero()});
    manager_->Start(ctx_);
    provider_ = std::make_unique<ApplianceProvider>(settings_, *manager_, clock_);
    channel_ = provider_->Start(ctx_);
    clock_.WaitForSleepers(1);
  }

  // The items of the next poll (`n` of them); fails when there are more.
  std::vector<ProjectScopedIngestion> Tick(size_t n) {
    clock_.Advance(settings_.poll_interval);
    const TimePoint next = clock_.Now() + settings_.poll_interval;
    std::vector<ProjectScopedIngestion> items;
    auto ctx = WithTimeout(ctx_, 20s);
    while (items.size() < n) {
      auto any = channel_->Receive(ctx);
      if (!any) {
        ADD_FAILURE() << "only " << items.size() << " of " << n << " items";
        return items;
      }
      items.push_back(std::any_cast<ProjectScopedIngestion>(*any));
    }
    clock_.WaitForSleeperUntil(next);
    EXPECT_FALSE(channel_->TryReceive().has_value()) << "more than " << n << " items";
    return items;
  }

  // Waits until the manager's cache holds `name` at the server's version.
  void WaitForCachedWrapper(const std::string& name, bool present = true) {
    for (int i = 0; i < 2000; ++i) {
      auto stored = fake_.Get(kApplianceGroup, "clusterwrappers", kApplianceNamespace, name);
      bool found = false, same = false;
      for (const Json& w : manager_->client().List(ctx_, {kApplianceGroup, "v1", "ClusterWrapper"},
                                                   {kApplianceNamespace})) {
        if (w["metadata"]["name"] != name) continue;
        found = true;
        same =
            stored && w["metadata"]["resourceVersion"] == (*stored)["metadata"]["resourceVersion"];
      }
      if (present ? same : !found) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the cache did not follow " << name;
  }

  sentrel::testing::LogCapture logs_;
  sentrel::testing::FakeKubeServer fake_;
  sentrel::testing::FakeClock clock_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<platform::kube::RestMapper> mapper_;
  platform::kube::meta::Scheme scheme_;
  config::ApplianceConfiguration settings_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::unique_ptr<platform::kube::Manager> manager_;
  std::unique_ptr<ApplianceProvider> provider_;
  std::shared_ptr<workpool::ItemChannel> channel_;
};

TEST_F(ApplianceProviderTest, RecordsOfBothBuildersAndOfArchitecturesWithoutOne) {
  fake_.Create(WrapperJson("a-psr", {{"res", PGResourceJson("res", "psr")}}));
  OperatorResource("res", "a-psr");
  fake_.Create(WrapperJson("b-mvk", {{"grp", PGResourceJson("grp", "mvk")}}, false));
  ClusterResource("grp", {{"mvkGroupSpec", GroupSpecJson()}});
  Mirror("grp", "b-mvk", "loc", {{"mvkGroup", GroupStatusJson("grp")}});
  fake_.Create(WrapperJson(
      "c-mixed", {{"res", PGResourceJson("res", "psr")}, {"grp", PGResourceJson("grp", "mvk")}}));
  fake_.Create(WrapperJson("d-empty", Json::object()));
  fake_.Create(WrapperJson("e-other", {{"x", PGResourceJson("x", "cockroach")}}));
  Start();
  auto items = Tick(5);
  ASSERT_EQ(items.size(), 5u);
  std::map<std::string, ProjectScopedIngestion> by_name;
  for (auto& i : items) by_name[i.ingestion->id()] = i;

  const ProjectScopedIngestion& psr = by_name["a-psr"];
  EXPECT_EQ(psr.project_id, "proj-a-psr");
  EXPECT_EQ(psr.ingestion->version(), "v0.1.0");
  EXPECT_EQ(psr.ingestion->type(), "appliance/cluster");
  ASSERT_TRUE(psr.callbacks);
  EXPECT_TRUE(psr.callbacks->on_error);
  EXPECT_FALSE(psr.callbacks->on_success);
  const auto& pm = psr.ingestion->metadata().appliance_cluster_metadata();
  EXPECT_EQ(pm.cluster_id(), "cid-a-psr");
  EXPECT_EQ(pm.cluster_name(), "Name a-psr");
  EXPECT_EQ(pm.arch_id(), "psr");
  EXPECT_EQ(pm.status(), "state-a-psr");
  EXPECT_FALSE(pm.soft_deleted());
  ASSERT_EQ(pm.appliance_cluster_metadata_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& n = pm.appliance_cluster_metadata(i);
    SCOPED_TRACE(n.node_id());
    EXPECT_EQ(n.node_id(), "db-" + std::to_string(i + 1));
    EXPECT_EQ(n.cluster_resource_id(), "res-id");
    EXPECT_EQ(n.cluster_resource_name(), "Display res");
    EXPECT_EQ(n.location_id(), "loc-res");
    EXPECT_EQ(n.pg_type(), "quon");
    EXPECT_EQ(n.pg_version(), "16.2-3");
    EXPECT_EQ(n.nodes(), 2);
    EXPECT_EQ(n.cpu(), "2");
    EXPECT_EQ(n.ram(), "4Gi");
    EXPECT_EQ(n.storage_size(), "10Gi");
    EXPECT_EQ(n.db_port(), 5432);
    EXPECT_EQ(n.db_name(), "restored");  // the recovery section wins
    EXPECT_EQ(n.db_username(), "restored_owner");
    EXPECT_EQ(n.last_successful_backup(), "2026-01-01T00:00:00Z");
    EXPECT_EQ(n.db_host(), "db-rw");
    EXPECT_EQ(n.status(), "Cluster in healthy state");
    EXPECT_EQ(n.mvk_group_id(), "");
    EXPECT_EQ(n.mvk_group_name(), "");
    EXPECT_EQ(n.tqs_cluster_id(), "");
  }
  // Primary and healthy; healthy only; primary but failed.
  EXPECT_TRUE(pm.appliance_cluster_metadata(0).writable());
  EXPECT_FALSE(pm.appliance_cluster_metadata(1).writable());
  EXPECT_FALSE(pm.appliance_cluster_metadata(2).writable());

  const auto& gm = by_name["b-mvk"].ingestion->metadata().appliance_cluster_metadata();
  EXPECT_EQ(gm.arch_id(), "mvk");
  ASSERT_EQ(gm.appliance_cluster_metadata_size(), 4);
  struct NodeWant {
    std::string node_id;
    bool writable;
  };
  const std::vector<NodeWant> want = {
      {"grp-a-1", true}, {"grp-b-1", false}, {"grp-w-1", false}, {"", false}};
  for (int i = 0; i < 4; ++i) {
    const auto& n = gm.appliance_cluster_metadata(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(n.node_id(), want[i].node_id);
    EXPECT_EQ(n.writable(), want[i].writable);
    EXPECT_EQ(n.mvk_group_id(), "grp");
    EXPECT_EQ(n.mvk_group_name(), "Display grp");
    EXPECT_EQ(n.cluster_resource_id(), "grp-id");
    EXPECT_EQ(n.cluster_resource_name(), "Display grp");
    EXPECT_EQ(n.location_id(), "loc-grp");
    EXPECT_EQ(n.pg_type(), "quon");
    EXPECT_EQ(n.pg_version(), "17");
    EXPECT_EQ(n.nodes(), 3);
    EXPECT_EQ(n.cpu(), "1500m");
    EXPECT_EQ(n.ram(), "2Gi");
    EXPECT_EQ(n.storage_size(), "5Gi");
    EXPECT_EQ(n.db_name(), "omradb");
    EXPECT_EQ(n.db_username(), "omradb_owner");
    EXPECT_EQ(n.db_port(), 5432);
    EXPECT_EQ(n.db_host(), "grp-proxy");
    EXPECT_EQ(n.last_successful_backup(), "");
    // Post-deploy not completed.
    EXPECT_EQ(n.status(), "Taking first backup");
    EXPECT_EQ(n.tqs_cluster_id(), "");
  }

  for (const auto& [name, arch] : std::vector<std::pair<std::string, std::string>>{
           {"c-mixed", "unknown"}, {"d-empty", ""}, {"e-other", "cockroach"}}) {
    const auto& m = by_name[name].ingestion->metadata().appliance_cluster_metadata();
    EXPECT_EQ(m.arch_id(), arch) << name;
    EXPECT_EQ(m.appliance_cluster_metadata_size(), 0) << name;
  }
}

TEST_F(ApplianceProviderTest, FirstBackupAndSoftDeletionStatuses) {
  fake_.Create(WrapperJson("first-backup", {{"r1", PGResourceJson("r1", "psr")}}, false));
  OperatorResource("r1", "first-backup");
  fake_.Create(WrapperJson("deleted", {{"r2", PGResourceJson("r2", "analytics")}}, false, true));
  OperatorResource("r2", "deleted");
  fake_.Create(WrapperJson("grp-deleted", {{"g", PGResourceJson("g", "oxu")}}, true, true));
  ClusterResource("g", {{"mvkGroupSpec", GroupSpecJson()}});
  Mirror("g", "grp-deleted", "loc", {{"mvkGroup", GroupStatusJson("g")}});
  Start();
  std::map<std::string, pb::ApplianceClusterWrapperMetadata> by_name;
  for (auto& i : Tick(3))
    by_name[i.ingestion->id()] = i.ingestion->metadata().appliance_cluster_metadata();
  struct Case {
    std::string wrapper, status;
    bool soft_deleted;
  };
  for (const Case& c :
       {Case{"first-backup", "Taking first backup", false},
        Case{"deleted", "Cluster deleted", true}, Case{"grp-deleted", "Cluster deleted", true}}) {
    const auto& m = by_name[c.wrapper];
    EXPECT_EQ(m.soft_deleted(), c.soft_deleted) << c.wrapper;
    ASSERT_GT(m.appliance_cluster_metadata_size(), 0) << c.wrapper;
    for (const auto& n : m.appliance_cluster_metadata())
      EXPECT_EQ(n.status(), c.status) << c.wrapper;
  }
}

TEST_F(ApplianceProviderTest, AResourceWithoutItsObjectsIsLeftOutOfItsWrappersRecord) {
  fake_.Create(WrapperJson("w", {{"ok", PGResourceJson("ok", "psr")},
                                 {"no-resource", PGResourceJson("no-resource", "psr")},
                                 {"no-spec", PGResourceJson("no-spec", "psr")},
                                 {"no-location", PGResourceJson("no-location", "psr")},
                                 {"null", nullptr}}));
  OperatorResource("ok", "w");
  Mirror("no-resource", "w", "loc", {{"tqs", OperatorStatusJson()}});
  ClusterResource("no-spec", {{"mvkGroupSpec", GroupSpecJson()}});
  Mirror("no-spec", "w", "loc", {{"tqs", OperatorStatusJson()}});
  ClusterResource("no-location", {{"tqsClusterSpec", OperatorSpecJson()}});
  Mirror("no-location", "w", "", {{"tqs", OperatorStatusJson()}});
  Start();
  auto items = Tick(1);
  ASSERT_EQ(items.size(), 1u);
  const auto& m = items[0].ingestion->metadata().appliance_cluster_metadata();
  ASSERT_EQ(m.appliance_cluster_metadata_size(), 3);
  for (const auto& n : m.appliance_cluster_metadata()) EXPECT_EQ(n.cluster_resource_id(), "ok-id");
  const std::string skipped = "error fetching cluster data for appliance metadata, skipping";
  EXPECT_TRUE(logs_.Has(skipped, "clusterResourceID", "no-resource"));
  EXPECT_TRUE(logs_.Has(skipped, "error", "cluster spec is nil for cluster resource no-spec"));
  EXPECT_TRUE(
      logs_.Has(skipped, "error", "cluster status is nil for cluster resource no-location"));
  EXPECT_FALSE(logs_.Has(skipped, "clusterResourceID", "null"));
  // Stored all the same: the missing resource is looked at again only when
  // the wrapper is sent again.
  EXPECT_THAT(Tick(0), IsEmpty());
}

TEST_F(ApplianceProviderTest, WhenAWrapperIsSentAgain) {
  fake_.Create(WrapperJson("w", {{"r", PGResourceJson("r", "psr")}}));
  OperatorResource("r", "w");
  fake_.Create(WrapperJson("gone", Json::object()));
  Start();               // t = 0
  auto first = Tick(2);  // t = 4 min: both new; entries expire at 14 min
  ASSERT_EQ(first.size(), 2u);
  EXPECT_THAT(Tick(0), IsEmpty());  // t = 8 min: unchanged

  // A failed delivery: the next poll sends it again.
  const ProjectScopedIngestion& w = first[0].ingestion->id() == "w" ? first[0] : first[1];
  w.callbacks->Failure(ctx_, nullptr, std::make_exception_ptr(Error("unavailable")));
  EXPECT_TRUE(logs_.Has("error submitting ingestion, retrying next interval", "cluster", "w"));
  auto resent = Tick(1);  // t = 12 min; the entry of "w" now expires at 22 min
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].ingestion->id(), "w");

  // A removed wrapper is only forgotten.
  auto gone = fake_.Get(kApplianceGroup, "clusterwrappers", kApplianceNamespace, "gone");
  ASSERT_TRUE(gone);
  const std::string gone_uid = (*gone)["metadata"]["uid"];
  manager_->client().Delete(ctx_, *gone);
  WaitForCachedWrapper("gone", false);
  logs_.Clear();
  EXPECT_THAT(Tick(0), IsEmpty());  // t = 16 min ("gone" would have expired at 14)
  EXPECT_TRUE(logs_.Has("expiring cache for cluster, will resend ingestion", "uid", gone_uid));

  // A change is sent at the next poll.
  auto stored = fake_.Get(kApplianceGroup, "clusterwrappers", kApplianceNamespace, "w");
  Json changed = *stored;
  changed["status"]["state"] = "changed";
  manager_->client().Update(ctx_, changed);
  WaitForCachedWrapper("w");
  auto updated = Tick(1);  // t = 20 min; expires at 30
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].ingestion->metadata().appliance_cluster_metadata().status(), "changed");

  // Unchanged, it is sent again once its entry expired.
  EXPECT_THAT(Tick(0), IsEmpty());  // t = 24 min
  EXPECT_THAT(Tick(0), IsEmpty());  // t = 28 min
  EXPECT_EQ(Tick(1).size(), 1u);    // t = 32 min
}

TEST_F(ApplianceProviderTest, FailedStatusViewsLeaveTheWrapperForTheNextPoll) {
  fake_.Create(WrapperJson("w", {{"r", PGResourceJson("r", "psr")}}));
  OperatorResource("r", "w");
  fake_.RemoveKind(kApplianceGroup, "v1", "remotepgs");
  Start();
  EXPECT_THAT(Tick(0), IsEmpty());
  EXPECT_TRUE(logs_.Has("error generating appliance cluster metadata", "clusterWrapperID", "w"));
  EXPECT_TRUE(logs_.Has("error fetching remote PG statuses while generating appliance metadata",
                        "clusterWrapperID", "w"));
  fake_.AddKind({kApplianceGroup, "v1", "RemotePG", "remotepgs"});
  auto items = Tick(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(
      items[0].ingestion->metadata().appliance_cluster_metadata().appliance_cluster_metadata_size(),
      3);
}

}  // namespace
}  // namespace sentrel::inventory
