// The Kubernetes provider against the fake API server, through a real
// controller manager: which cluster kind it reports, what an operator
// cluster and a distributed group become, how ids are resolved, and when
// groups wait for their global node group uuid.
//
// A poll's items are taken one by one; the poll is over once the provider
// sleeps on its clock (an item it still had to send would keep it in the
// channel's send instead).
#include "inventory/kubernetes_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apis/core/register.h"
#include "apis/postgres/register.h"
#include "config/domains.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/informer.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/log_capture.h"
#include "testing/text_recorder.h"

namespace sentrel::inventory {
namespace {

using namespace std::chrono_literals;
using json::Json;
using platform::kube::GroupVersionKind;
using sentrel::testing::FakeClock;
using sentrel::testing::FakeKind;
using sentrel::testing::FakeKubeServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Has to stay above kMakerClusters, which copies it: namespace-scope objects of one file are
// initialised in the order they are written.
const std::string kMakerGroup = "postgresql.pg.kvo.io";
// A label key. The tests attach it once with an empty value and once with "yes", and expect both
// objects to be left out, so its presence counts and not its value.
const std::string kManaged = "managed.cloud.kvo.io/managed-resource";
// Same version, kind and plural as kMakerClusters, so the API group is the one thing that tells
// the two apart. That is why the tests check cluster_kind().group and not the kind.
const FakeKind kCommunityClusters{"postgresql.cnpg.io", "v1", "Cluster", "clusters"};
const FakeKind kMakerClusters{kMakerGroup, "v1", "Cluster", "clusters"};
// On a maker's cluster this label means that its group reports it; on a community cluster it has
// no effect. The tests below cover both sides.
const std::string kGroupLabel = std::string(config::kDistributedOperatorLabelDomain) + "/group";

// An argument written as {} arrives here as a null Json and is sent as such, so "status": null
// stands for a cluster that has no status yet. No uid is set; the tests that need one read it back
// from the fake server.
Json ClusterObject(const std::string& group, const std::string& name, Json spec, Json status,
                   Json labels = Json::object(), const std::string& ns = "default") {
  return {{"apiVersion", group + "/v1"},
          {"kind", "Cluster"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
          {"spec", spec},
          {"status", status}};
}

Json GroupObject(const std::string& name, Json spec, Json status, Json labels = Json::object()) {
  // Callers pass {} for a group without status, which is null and not an empty object. It is
  // replaced so that the stored group carries a status object.
  if (status.is_null()) status = Json::object();
  return {{"apiVersion", std::string(config::kDistributedOperatorGroup) + "/v1beta1"},
          {"kind", "MVKGroup"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", labels}}},
          {"spec", spec},
          {"status", status}};
}

// The group's definition; `with_uuid` declares status.MVK.globalNodeGroup.uuid.
Json GroupDefinition(bool with_uuid) {
  Json status = {{"type", "object"}};
  // Without this branch the schema still declares status, just with no properties. The provider's
  // global_node_group() is expected to follow this difference, whatever the groups themselves
  // contain.
  if (with_uuid) {
    status["properties"] = {
        {"MVK",
         {{"type", "object"},
          {"properties",
           {{"globalNodeGroup",
             {{"type", "object"}, {"properties", {{"uuid", {{"type", "string"}}}}}}}}}}}};
  }
  const std::string group(config::kDistributedOperatorGroup);
  // Kubernetes requires a definition to be named "<plural>.<group>", hence "mvkgroups." in front
  // of the group. Creating this object is also what makes the fake server serve the kind: no test
  // calls AddKind for MVKGroup.
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", "mvkgroups." + group}}},
          {"spec",
           {{"group", group},
            {"scope", "Namespaced"},
            {"names",
             {{"kind", "MVKGroup"},
              {"listKind", "MVKGroupList"},
              {"plural", "mvkgroups"},
              {"singular", "mvkgroup"}}},
            {"versions",
             {{{"name", "v1beta1"},
               {"served", true},
               {"storage", true},
               {"schema",
                {{"openAPIV3Schema",
                  {{"type", "object"}, {"properties", {{"status", status}}}}}}}}}}}}};
}

// "<type> <project> <id>".
std::string Brief(const ProjectScopedIngestion& item) {
  return item.ingestion->type() + " " + item.project_id + " " + item.ingestion->id();
}

// Holds one fake server, one manager and one provider per test. Kinds and objects are created on
// fake_ first, then Start() runs discovery and opens the channel, then Poll() drains one round.
// settings_ has to be filled before Start(), which hands it to the provider.
class KubernetesProviderTest : public ::testing::Test {
 protected:
  KubernetesProviderTest() {
    platform::kube::RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(config);
    mapper_ = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest_));
    // Both Cluster types are registered whichever one a test serves, since the provider picks the
    // group only when it starts.
    apis::core::AddToScheme(scheme_);
    apis::postgres::AddToScheme(scheme_);
    apis::postgres::AddCommunityClusterToScheme(scheme_);
    settings_.poll_interval = 5min;
  }
  // The provider works on the manager's cache, so it stops first. The null checks matter: some
  // tests never call Start(), and others have already released their provider.
  ~KubernetesProviderTest() override {
    if (provider_) provider_->Shutdown();
    if (manager_) manager_->Shutdown();
  }

  // May be called again in one test, but only after provider_ has been shut down and reset: the
  // assignment to manager_ destroys the manager the old provider was built on.
  KubernetesProvider& Start(std::string project_id = "agent-p") {
    manager_ = std::make_unique<platform::kube::Manager>(
        rest_, mapper_,
        platform::kube::ManagerOptions{.scheme = &scheme_, .sync_period = Duration::zero()});
    manager_->Start(ctx_);
    provider_ = std::make_unique<KubernetesProvider>(std::move(project_id), "loc-1", settings_,
                                                     *manager_, kManaged, clock_);
    // Each start replaces the channel, so Poll() reads from the latest provider and items left in
    // an earlier channel are not seen.
    channel_ = provider_->Start(ctx_);
    return *provider_;
  }

  // The items of the poll under way (`n` of them), in order; fails when the
  // provider has more.
  std::vector<ProjectScopedIngestion> Poll(size_t n) {
    std::vector<ProjectScopedIngestion> items;
    // One deadline for the whole loop, not one per item. It is not tied to clock_, so a provider
    // that never sends ends the wait with a failure even though the fake time stands still.
    auto ctx = WithTimeout(ctx_, 20s);
    while (items.size() < n) {
      auto any = channel_->Receive(ctx);
      if (!any) {
        ADD_FAILURE() << "only " << items.size() << " of " << n << " items";
        // Hands back the short list instead of aborting, since ADD_FAILURE does not leave the
        // function. Callers therefore assert the size before they index into the result.
        return items;
      }
      items.push_back(std::any_cast<ProjectScopedIngestion>(*any));
    }
    // With n = 0 the loop above is skipped and this wait does the work: it gives the provider time
    // to finish a poll that should send nothing. It also guarantees a sleeper for a following
    // clock_.Advance() to wake.
    clock_.WaitForSleepers(1);
    EXPECT_FALSE(channel_->TryReceive().has_value()) << "more than " << n << " items";
    return items;
  }

  // Members are destroyed in reverse order: the provider goes before the manager, and both before
  // the clock and the server they use. The log capture comes first here so that it outlives them
  // all.
  sentrel::testing::LogCapture logs_;
  FakeKubeServer fake_;
  FakeClock clock_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<platform::kube::RestMapper> mapper_;
  platform::kube::meta::Scheme scheme_;
  config::KubernetesConfiguration settings_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::unique_ptr<platform::kube::Manager> manager_;
  std::unique_ptr<KubernetesProvider> provider_;
  std::shared_ptr<workpool::ItemChannel> channel_;
};

// Two things are decided at start: the community kind wins when both are served, and a missing
// MVKGroup kind turns group support off with a warning instead of failing. Poll(1) also proves
// that "maker" is not sent, because a second item would fail it.
TEST_F(KubernetesProviderTest, WithBothOperatorsOnlyCommunityClustersAreReported) {
  fake_.AddKind(kCommunityClusters);
  fake_.AddKind(kMakerClusters);
  fake_.Create(ClusterObject("postgresql.cnpg.io", "community", {{"instances", 1}}, {}));
  fake_.Create(ClusterObject(kMakerGroup, "maker", {{"instances", 1}}, {}));
  KubernetesProvider& p = Start();
  EXPECT_EQ(p.cluster_kind().group, "postgresql.cnpg.io");
  EXPECT_FALSE(p.mvk_enabled());
  auto items = Poll(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ingestion->metadata().appliance_cluster_metadata().cluster_name(),
            "community");
  EXPECT_TRUE(logs_.Has("error fetching mvk resource, disabling mvk support", "level", "warn"));
}

TEST_F(KubernetesProviderTest, MakersClustersWithoutCommunityKindAndNeitherFailsStart) {
  fake_.AddKind(kMakerClusters);
  // Differs from "in-group" just by the missing group label, so the single item expected below
  // shows that the label is what excludes a maker's cluster.
  fake_.Create(ClusterObject(kMakerGroup, "plain", {{"instances", 1}}, {}));
  fake_.Create(ClusterObject(kMakerGroup, "in-group", {{"instances", 1}}, {},
                             {{kGroupLabel, "g1"}}));  // left to its group
  KubernetesProvider& p = Start();
  EXPECT_EQ(p.cluster_kind().group, kMakerGroup);
  auto items = Poll(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ingestion->metadata().appliance_cluster_metadata().cluster_name(), "plain");
  EXPECT_TRUE(logs_.Has("could not discover CNPG Cluster resource, trying closed source version",
                        "level", "info"));
  // The running provider is stopped and released before its kind disappears from the server, so
  // the next start is the only one that meets the missing kind.
  provider_->Shutdown();
  provider_.reset();

  fake_.RemoveKind(kMakerGroup, "v1", "clusters");
  // Uses the same manager and mapper as the provider before it, so its start must notice the
  // removal although this kind was found earlier. With neither kind served there is nothing to
  // fall back to and Start throws.
  KubernetesProvider none("p", "", settings_, *manager_, kManaged, clock_);
  EXPECT_THROW(none.Start(ctx_), std::exception);
}

TEST_F(KubernetesProviderTest, StartRefusesANonPositivePollIntervalAndABadSelector) {
  fake_.AddKind(kCommunityClusters);
  // Goes round the fixture's Start(), because these providers are meant to throw. provider_ stays
  // null and the destructor then stops the manager alone.
  manager_ = std::make_unique<platform::kube::Manager>(
      rest_, mapper_, platform::kube::ManagerOptions{.scheme = &scheme_});
  manager_->Start(ctx_);
  // Zero is tested next to a negative value because the limit is exclusive: an interval of 0 would
  // poll without pause.
  for (Duration interval : {Duration::zero(), Duration(-1s)}) {
    settings_.poll_interval = interval;
    KubernetesProvider p("p", "", settings_, *manager_, kManaged, clock_);
    try {
      p.Start(ctx_);
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("poll_interval")) << e.what();
    }
  }
  // A valid interval again, so that the exception below can come from the selector and not from
  // the check above.
  settings_.poll_interval = 1min;
  // A set expression that is never closed, so it cannot be parsed as a label selector.
  settings_.cluster_selector = "a in (";
  KubernetesProvider p("p", "", settings_, *manager_, kManaged, clock_);
  try {
    p.Start(ctx_);
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to parse cluster_selector"));
  }
}

// Builds one object per rule and compares the whole result: c1 for version and primary choice, c2
// for bootstrap choice, c3 for missing fields, "managed" and g2 for exclusion, g1 for the group
// mapping. Of the six objects four must come out, the clusters before the group.
TEST_F(KubernetesProviderTest, ClustersAndGroupsBecomeApplianceMetadata) {
  fake_.AddKind(kCommunityClusters);
  fake_.Create(GroupDefinition(/*with_uuid=*/false));
  Json resources = {{"requests", {{"cpu", "500m"}, {"memory", "1Gi"}}}};
  // Labelled with the group label: community clusters are not tested for it.
  Json c1 =
      ClusterObject("postgresql.cnpg.io", "c1",
                    {{"instances", 3},
                     {"imageName", "ghcr.io/x/postgresql:17.1"},
                     {"imageCatalogRef",
                      {{"apiGroup", "postgresql.cnpg.io"},
                       {"kind", "ImageCatalog"},
                       {"name", "cat"},
                       {"major", 15}}},
                     {"resources", resources},
                     {"storage", {{"size", "10Gi"}}},
                     {"bootstrap", {{"initdb", {{"database", "app"}, {"owner", "appuser"}}}}}},
                    {{"phase", "Cluster in healthy state"},
                     {"instanceNames", {"c1-1", "c1-2", "c1-3"}},
                     {"instancesReportedState",
                      {{"c1-1", {{"isPrimary", false}}},
                       {"c1-2", {{"isPrimary", true}}},
                       {"c1-3", {{"isPrimary", true}}}}},
                     {"instancesStatus", {{"healthy", {"c1-1", "c1-2"}}, {"failed", {"c1-3"}}}},
                     {"lastSuccessfulBackup", "2026-12-01T00:00:00Z"},
                     {"writeService", "c1-rw"}},
                    {{kGroupLabel, "g1"}});
  fake_.Create(c1);
  // Has both bootstrap methods, with different names in each, to show which one supplies the
  // database and owner: recovery wins over initdb.
  fake_.Create(ClusterObject("postgresql.cnpg.io", "c2",
                             {{"instances", 1},
                              {"imageName", "ghcr.io/x/quon:16.4-3"},
                              {"bootstrap",
                               {{"initdb", {{"database", "a"}, {"owner", "b"}}},
                                {"recovery", {{"database", "rec"}, {"owner", "recowner"}}}}}},
                             {{"phase", "Setting up primary"}, {"instanceNames", {"c2-1"}}}));
  // The colon belongs to the registry port, not to a tag, so no version can be read from this
  // image. Phase, bootstrap and write service are missing as well.
  fake_.Create(ClusterObject("postgresql.cnpg.io", "c3",
                             {{"instances", 1}, {"imageName", "registry:5000/korrin"}},
                             {{"instanceNames", {"c3-1"}}}));
  fake_.Create(
      ClusterObject("postgresql.cnpg.io", "managed", {{"instances", 1}}, {}, {{kManaged, ""}}));
  // Three data instances and one witness make four nodes. The status is uneven on purpose: g1-1 is
  // a data node without a healthy cluster entry, g1-3 is healthy but not in the node list, and
  // g1-4 is healthy but a witness. That leaves g1-2 as the one node that meets both conditions.
  fake_.Create(GroupObject("g1",
                           {{"instances", 3},
                            {"witnessInstances", 1},
                            {"imageName", "repo/vtl-postgres-advanced:16.2-mvkx"},
                            {"tqs",
                             {{"resources", {{"requests", {{"cpu", "2"}, {"memory", "4Gi"}}}}},
                              {"storage", {{"size", "20Gi"}}}}},
                            {"mvk", {{"databaseName", "appdb"}, {"ownerName", "owner"}}}},
                           {{"phase", "MVKGroup - Healthy"},
                            {"nodes",
                             {{{"node_name", "g1-1"}, {"node_kind_name", "data"}},
                              {{"node_name", "g1-2"}, {"node_kind_name", "data"}},
                              {{"node_name", "g1-4"}, {"node_kind_name", "witness"}}}},
                            {"TQS",
                             {{"clusterStatus",
                               {{{"name", "g1-2"}, {"phase", "Cluster in healthy state"}},
                                {{"name", "g1-3"}, {"phase", "Cluster in healthy state"}},
                                {{"name", "g1-4"}, {"phase", "Cluster in healthy state"}}}}}}}));
  // Excluded by its label, so the unusable "three" must not lead to an item or stop the poll for
  // the others.
  fake_.Create(GroupObject("g2", {{"instances", "three"}}, {}, {{kManaged, "yes"}}));

  KubernetesProvider& p = Start();
  EXPECT_TRUE(p.mvk_enabled());
  EXPECT_FALSE(p.global_node_group());
  auto items = Poll(4);
  ASSERT_EQ(items.size(), 4u);
  // The id is "<name>-<uid>", and the uid exists only on the server, which assigned it at
  // creation.
  const std::string uid_c1 = *fake_.Get("postgresql.cnpg.io", "clusters", "default", "c1")
                                  ->at("metadata")
                                  .at("uid")
                                  .get_ptr<const std::string*>();
  EXPECT_EQ(Brief(items[0]), "k8s/cluster agent-p c1-" + uid_c1);
  EXPECT_EQ(items[0].ingestion->version(), "v0.1.0");
  EXPECT_FALSE(items[0].callbacks);

  // A flat copy of the fields that differ between nodes, so that a whole list can be compared as
  // lines of text. Fields that are equal for each node are checked one by one further down.
  struct Node {
    std::string node_id, status, pg_type, pg_version, db_name, db_user, db_host;
    bool writable;
  };
  auto nodes = [](const ProjectScopedIngestion& item) {
    std::vector<Node> out;
    for (const auto& n :
         item.ingestion->metadata().appliance_cluster_metadata().appliance_cluster_metadata()) {
      out.push_back({n.node_id(), n.status(), n.pg_type(), n.pg_version(), n.db_name(),
                     n.db_username(), n.db_host(), n.writable()});
    }
    return out;
  };
  auto text = [](const std::vector<Node>& ns) {
    std::vector<std::string> out;
    for (const Node& n : ns) {
      // An empty field still leaves its separators, which explains the double spaces and the bare
      // "/" in the expected lines below.
      out.push_back(fmt::format("{} [{}] {} {} {}/{} {} {}", n.node_id, n.status, n.pg_type,
                                n.pg_version, n.db_name, n.db_user, n.db_host,
                                n.writable ? "rw" : "ro"));
    }
    return out;
  };
  const auto& w1 = items[0].ingestion->metadata().appliance_cluster_metadata();
  EXPECT_EQ(w1.cluster_id(), "c1-" + uid_c1);
  EXPECT_EQ(w1.arch_id(), "psr");
  EXPECT_EQ(w1.status(), "Cluster in healthy state");
  // The catalog's major 15 outranks the image tag 17.1 and is written as 15.0. c1-2 and c1-3 both
  // claim to be primary, but c1-3 is listed as failed, so just c1-2 is "rw". The host is the write
  // service for replicas too.
  EXPECT_THAT(text(nodes(items[0])),
              ElementsAre("c1-1 [Cluster in healthy state] postgresql 15.0 app/appuser c1-rw ro",
                          "c1-2 [Cluster in healthy state] postgresql 15.0 app/appuser c1-rw rw",
                          "c1-3 [Cluster in healthy state] postgresql 15.0 app/appuser c1-rw ro"));
  const auto& n1 = w1.appliance_cluster_metadata(0);
  EXPECT_EQ(n1.location_id(), "loc-1");
  // The size of the cluster, repeated on each node entry, and not an index.
  EXPECT_EQ(n1.nodes(), 3);
  EXPECT_EQ(n1.cpu(), "500m");
  EXPECT_EQ(n1.ram(), "1Gi");
  EXPECT_EQ(n1.storage_size(), "10Gi");
  // The object names no port; this is PostgreSQL's standard one.
  EXPECT_EQ(n1.db_port(), 5432);
  EXPECT_EQ(n1.last_successful_backup(), "2026-12-01T00:00:00Z");

  EXPECT_THAT(text(nodes(items[1])),
              ElementsAre("c2-1 [Setting up primary] quon 16.4 rec/recowner  ro"));
  // c2 requests no resources: a missing cpu request is reported as "0" and not as an empty string.
  EXPECT_EQ(items[1]
                .ingestion->metadata()
                .appliance_cluster_metadata()
                .appliance_cluster_metadata(0)
                .cpu(),
            "0");
  EXPECT_THAT(text(nodes(items[2])), ElementsAre("c3-1 [] korrin  /  ro"));

  const auto& g = items[3];
  const std::string uid_g1 =
      *fake_.Get(std::string(config::kDistributedOperatorGroup), "mvkgroups", "default", "g1")
           ->at("metadata")
           .at("uid")
           .get_ptr<const std::string*>();
  EXPECT_EQ(Brief(g), "k8s/mvkgroup agent-p g1-" + uid_g1);
  const auto& gw = g.ingestion->metadata().appliance_cluster_metadata();
  EXPECT_EQ(gw.cluster_id(), "g1-" + uid_g1);
  EXPECT_EQ(gw.cluster_name(), "g1");
  EXPECT_EQ(gw.arch_id(), "mvk");
  // The group's own phase, "MVKGroup - Healthy", is translated into the wording used for clusters.
  // The cluster phases above come through unchanged.
  EXPECT_EQ(gw.status(), "Cluster in healthy state");
  // The nodes come from the counts, 3 + 1, and not from the status lists: g1-3 is reported
  // although the status names no such node. Each id is "<group>-<n>-1", the host is
  // "<group>-proxy", and "vtl-postgres-advanced" is reported as type quon.
  EXPECT_THAT(text(nodes(g)),
              ElementsAre("g1-1-1 [Cluster in healthy state] quon 16.2 appdb/owner g1-proxy ro",
                          "g1-2-1 [Cluster in healthy state] quon 16.2 appdb/owner g1-proxy rw",
                          "g1-3-1 [Cluster in healthy state] quon 16.2 appdb/owner g1-proxy ro",
                          "g1-4-1 [Cluster in healthy state] quon 16.2 appdb/owner g1-proxy ro"));
  // The witness is included in the count of 4 and carries the same resources as the data nodes.
  // mvk_group_id is the bare name, while cluster_resource_id includes the uid.
  for (const auto& n : gw.appliance_cluster_metadata()) {
    EXPECT_EQ(n.nodes(), 4);
    EXPECT_EQ(n.cpu(), "2");
    EXPECT_EQ(n.ram(), "4Gi");
    EXPECT_EQ(n.storage_size(), "20Gi");
    EXPECT_EQ(n.mvk_group_id(), "g1");
    EXPECT_EQ(n.cluster_resource_id(), "g1-" + uid_g1);
    EXPECT_EQ(n.cluster_resource_name(), "g1");
  }

  // The next tick polls again and reports the same, nothing being kept.
  clock_.Advance(5min);
  EXPECT_EQ(Poll(4).size(), 4u);
}

TEST_F(KubernetesProviderTest, AGroupWaitsForItsGlobalNodeGroupUuid) {
  fake_.AddKind(kCommunityClusters);
  fake_.Create(GroupDefinition(/*with_uuid=*/true));
  // The definition declares the uuid but this group has none yet. That combination, and not the
  // missing value alone, makes the provider hold the group back: g1 in the previous test had no
  // uuid either and was sent.
  fake_.Create(GroupObject("g1", {{"instances", 1}, {"imageName", "postgres:16"}},
                           {{"phase", "Pause - pause nodes"}}));
  KubernetesProvider& p = Start();
  EXPECT_TRUE(p.global_node_group());
  EXPECT_THAT(Poll(0), IsEmpty());
  EXPECT_TRUE(
      logs_.Has("globalNodeGroup UUID not yet available, deferring ingestion", "mvkgroup", "g1"));

  // The operator fills the uuid; the cache has it before the next tick.
  const GroupVersionKind kind{std::string(config::kDistributedOperatorGroup), "v1beta1",
                              "MVKGroup"};
  // Taken from the manager's own cache, which lets the test see when the patched group has arrived
  // there.
  auto informer = manager_->cache().GetInformer(ctx_, kind);
  sentrel::testing::TextRecorder updates;
  // Counts updates only. The group already exists when the handler is added, so an add event for
  // it says nothing about the patch.
  struct UpdateRecorder : platform::kube::EventHandler {
    explicit UpdateRecorder(sentrel::testing::TextRecorder& r) : r(r) {}
    void OnAdd(const platform::kube::ObjectPtr&) override {}
    void OnUpdate(const platform::kube::ObjectPtr&, const platform::kube::ObjectPtr&) override {
      r.Put("updated");
    }
    void OnDelete(const platform::kube::ObjectPtr&, bool) override {}
    sentrel::testing::TextRecorder& r;
  };
  auto id = informer->AddEventHandler(std::make_shared<UpdateRecorder>(updates));
  // A merge patch adds status.MVK and leaves the other status fields alone, so the pause phase is
  // still there for the status check below.
  platform::kube::ResourceForKind(ctx_, rest_, *mapper_, kind, "default")
      .Patch(ctx_, "g1", platform::kube::PatchType::kMerge,
             {{"status", {{"MVK", {{"globalNodeGroup", {{"uuid", "0b7e-uuid"}}}}}}}});
  ASSERT_TRUE(updates.WaitFor("updated"));
  // The handler refers to the local recorder, so it is taken off the informer before the test goes
  // on.
  informer->RemoveEventHandler(id);

  clock_.Advance(5min);
  auto items = Poll(1);
  ASSERT_EQ(items.size(), 1u);
  const auto& w = items[0].ingestion->metadata().appliance_cluster_metadata();
  // Once present, the uuid replaces the "<name>-<uid>" form and also serves as the cluster's name.
  // The Kubernetes name survives in mvk_group_id alone.
  EXPECT_EQ(w.cluster_id(), "0b7e-uuid");
  EXPECT_EQ(w.cluster_name(), "0b7e-uuid");
  EXPECT_EQ(w.status(), "Cluster pause in progress");
  ASSERT_EQ(w.appliance_cluster_metadata_size(), 1);
  EXPECT_EQ(w.appliance_cluster_metadata(0).cluster_resource_id(), "0b7e-uuid");
  EXPECT_EQ(w.appliance_cluster_metadata(0).mvk_group_id(), "g1");
  EXPECT_EQ(w.appliance_cluster_metadata(0).pg_version(), "16.0");
}

TEST_F(KubernetesProviderTest, GroupFieldsOfAnotherTypeCountAsZeroWithAWarning) {
  fake_.AddKind(kCommunityClusters);
  fake_.Create(GroupDefinition(/*with_uuid=*/false));
  // "three" is not a number and counts as 0 instances, so 0 + 1 witness leaves one node, g3-1-1.
  // The numeric imageName counts as empty, which then causes a second warning when no version can
  // be parsed from it. ownerName is left out to contrast a missing field with a mistyped one.
  fake_.Create(GroupObject("g3",
                           {{"instances", "three"},
                            {"witnessInstances", 1},
                            {"imageName", 16},
                            {"mvk", {{"databaseName", "db"}}}},
                           {{"phase", "MVKGroup - Paused"}}));
  Start();
  auto items = Poll(1);
  ASSERT_EQ(items.size(), 1u);
  const auto& w = items[0].ingestion->metadata().appliance_cluster_metadata();
  EXPECT_EQ(w.status(), "Cluster has been paused");
  ASSERT_EQ(w.appliance_cluster_metadata_size(), 1);  // the witness only
  EXPECT_EQ(w.appliance_cluster_metadata(0).node_id(), "g3-1-1");
  EXPECT_EQ(w.appliance_cluster_metadata(0).db_name(), "db");
  EXPECT_EQ(w.appliance_cluster_metadata(0).pg_version(), "");
  for (const char* msg : {"failed to extract instances field", "failed to extract imageName field",
                          "failed to parse postgres version from image tag"}) {
    EXPECT_TRUE(logs_.Has(msg, "mvkgroup", "g3")) << msg;
  }
  // Missing fields are silent.
  EXPECT_FALSE(logs_.Has("failed to extract database owner field", "mvkgroup", "g3"));
}

// Runs one cluster through a table of id settings, restarting the provider for each row because
// the settings are passed in at construction. The cluster is created once, so its uid is the same
// in all rows.
TEST_F(KubernetesProviderTest, IdModes) {
  fake_.AddKind(kCommunityClusters);
  fake_.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-a"}}}});
  fake_.Create(ClusterObject("postgresql.cnpg.io", "db", {{"instances", 1}}, {},
                             {{"proj", "P-L"}, {"rid", "R-L"}}, "team-a"));
  const std::string uid = *fake_.Get("postgresql.cnpg.io", "clusters", "team-a", "db")
                               ->at("metadata")
                               .at("uid")
                               .get_ptr<const std::string*>();
  using Id = std::optional<config::IDConfiguration>;
  auto mode = [](std::string m, std::string id = "", std::string label = "") -> Id {
    return config::IDConfiguration{std::move(m), std::move(id), std::move(label)};
  };
  struct Case {
    std::string agent_project;
    Id project, resource;
    std::string want;  // "<project> <resource>", or "skip <field> <mode> <label>", or "skip"
  };
  // An unset mode, "inherit", "uid" and the unhandled "id" all fall back to the agent's project or
  // to "<name>-<uid>". "label" and "static" do not fall back: an empty result skips the cluster,
  // whereas "label_or_uid" turns to the uid. With an empty agent project the cluster is skipped
  // too, but a log entry is expected only when a project mode was configured.
  const Case cases[] = {
      {"agent-p", {}, {}, "agent-p db-" + uid},
      {"agent-p", mode("label", "", "proj"), mode("label", "", "rid"), "P-L R-L"},
      {"agent-p", mode("static", "S"), mode("static", "R"), "S R"},
      {"agent-p", mode("namespace"), mode("namespace"), "team-a team-a"},
      {"agent-p", mode("inherit"), mode("inherit"), "agent-p db-" + uid},
      {"agent-p", mode("uid"), mode("uid"), "agent-p db-" + uid},
      {"agent-p", mode("id", "x"), mode("id", "x"), "agent-p db-" + uid},
      {"agent-p", {}, mode("label_or_uid", "", "rid"), "agent-p R-L"},
      {"agent-p", {}, mode("label_or_uid", "", "nope"), "agent-p db-" + uid},
      {"agent-p", mode("label", "", "nope"), {}, "skip project_id label nope"},
      {"agent-p", {}, mode("label", "", "nope"), "skip resource_id label nope"},
      {"agent-p", {}, mode("static"), "skip resource_id static "},
      {"", {}, {}, "skip"},
      {"", mode("inherit"), {}, "skip project_id inherit "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    settings_.project_id_configuration = c.project;
    settings_.resource_id_configuration = c.resource;
    // Entries of earlier rows would otherwise be counted as skips of this one.
    logs_.Clear();
    Start(c.agent_project);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    bool skip = c.want.rfind("skip", 0) == 0;
    auto items = Poll(skip ? 0 : 1);
    std::vector<std::string> skipped;
    for (const auto& e : logs_.Entries()) {
      if (e.value("msg", "").rfind("skipping cluster ingestion", 0) != 0) continue;
      // The field is named in the message and again as an attribute; both have to agree.
      EXPECT_EQ(e.value("msg", ""),
                "skipping cluster ingestion: " + e.value("field", "") + " resolved to empty");
      EXPECT_EQ(e.value("cluster", ""), "db");
      skipped.push_back("skip " + e.value("field", "") + " " + e.value("mode", "") + " " +
                        e.value("label", ""));
    }
    if (skip) {
      // The comparison is on the whole list: a plain "skip" demands that nothing was logged, and
      // any other skip row demands exactly one entry, so a cluster reported twice fails as well.
      EXPECT_THAT(skipped,
                  c.want == "skip" ? std::vector<std::string>{} : std::vector<std::string>{c.want});
    } else if (items.size() == 1) {
      EXPECT_EQ(items[0].project_id + " " + items[0].ingestion->id(), c.want);
      EXPECT_THAT(skipped, IsEmpty());
    }
    // Provider before manager, as in the destructor, and the provider is released so that the next
    // Start() can replace the manager.
    provider_->Shutdown();
    provider_.reset();
    manager_->Shutdown();
  }
}

TEST(PGVersion, TagRule) {
  struct Case {
    std::string image, version, type;
  };
  // The version is the leading "major.minor" of the tag: 14.10.2 gives 14.10, a bare 17 gives
  // 17.0, and a suffix or digest is dropped. A tag that starts with a letter, such as v16.1, gives
  // no version. The type is guessed from the image name, so it is found even where the version is
  // empty.
  const Case cases[] = {
      {"ghcr.io/org/postgresql:16.4-3", "16.4", "postgresql"},
      {"postgres:17", "17.0", "postgresql"},
      {"registry:5000/postgres", "", "postgresql"},  // "latest"
      {"quon:15.2@sha256:abcdef", "15.2", "quon"},
      {"repo/krn@sha256:abcdef", "", "korrin"},
      {"img:v16.1", "", "unknown"},
      {"vtl-postgres-advanced:14.10.2", "14.10", "quon"},
      {"", "", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PGVersionFromImageTag(c.image), c.version) << c.image;
    EXPECT_EQ(GuessPGTypeFromImage(c.image), c.type) << c.image;
  }
  // The sources are added from weakest to strongest on the same object, so each step shows the new
  // one overriding those before it: the image in the spec, then the image in the status, then the
  // catalog's major version.
  apis::postgres::Cluster cluster;
  cluster.spec.image_name = "postgres:13.1";
  EXPECT_EQ(GuessPGVersion(cluster), "13.1");
  cluster.status.image = "postgres:14.2";
  EXPECT_EQ(GuessPGVersion(cluster), "14.2");
  cluster.spec.image_catalog_ref.emplace();
  cluster.spec.image_catalog_ref->major = 16;
  EXPECT_EQ(GuessPGVersion(cluster), "16.0");
}

}  // namespace
}  // namespace sentrel::inventory
