// The streamed kinds: which objects each kind sends on a change and in a
// resynchronisation, what each change does to the JSON, which kinds are set
// up, and a Pod streamed by a real dispatcher to the fake platform server.
#include "kube/resourcestream/streamed_kinds.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "apis/shared_scheme.h"
#include "platform/kube/discovery.h"
#include "platform/kube/object.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"

namespace sentrel::kube::resourcestream {
namespace {

using namespace std::chrono_literals;
using json::Json;
using sentrel::testing::LogCapture;

const char kKindsLabel[] = "managed.cloud.kvo.io/managed-resource";
const char kKindsOperatorV1[] = "postgresql.pg.kvo.io/v1";

Json KindsObject(const std::string& api_version, const std::string& kind, const std::string& name,
                 Json labels = Json::object(), Json annotations = Json::object(),
                 const std::string& ns = "default") {
  Json meta = {{"name", name}, {"labels", labels}, {"annotations", annotations}};
  if (!ns.empty()) meta["namespace"] = ns;
  return {{"apiVersion", api_version}, {"kind", kind}, {"metadata", meta}};
}

Json OwnedSecret(const std::string& name, const std::string& cluster) {
  Json s = KindsObject("v1", "Secret", name);
  s["metadata"]["ownerReferences"] = {{{"apiVersion", kKindsOperatorV1},
                                       {"kind", "Cluster"},
                                       {"name", cluster},
                                       {"uid", "u-" + cluster},
                                       {"controller", true}}};
  s["data"] = {{"password", "c2VjcmV0"}};
  return s;
}

class StreamedKindsTest : public ::testing::Test {
 protected:
  StreamedKindsTest() {
    setenv("POD_NAMESPACE", "agent", 1);
    apis::AddSharedKinds(scheme_);
    platform::kube::RestConfig rc;
    rc.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(rc);
    mapper_ = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest_));
    fake_.Create({{"apiVersion", "v1"},
                  {"kind", "Namespace"},
                  {"metadata",
                   {{"name", "agent"},
                    {"annotations",
                     {{"openshift.io/sa.scc.uid-range", "1000/10"},
                      {"openshift.io/sa.scc.mcs", "s0:c1"}}}}}});
    settings_.cfg.capabilities.provisioning.enabled = true;
    settings_.cfg.capabilities.provisioning.images.enable_discovery = true;
    settings_.server_id = "sid";
  }
  ~StreamedKindsTest() override {
    StopManager();
    unsetenv("POD_NAMESPACE");
  }

  void StopManager() {
    root_.Cancel();
    if (manager_) manager_->Shutdown();
  }

  void ServeAll(bool snapshots = true, bool snapshot_classes = true, bool packages = true) {
    std::vector<sentrel::testing::FakeKind> kinds = {
        {"postgresql.pg.kvo.io", "v1", "Cluster", "clusters"},
        {"postgresql.pg.kvo.io", "v1", "Backup", "backups"},
        {"postgresql.pg.kvo.io", "v1", "ScheduledBackup", "scheduledbackups"},
        {"quillancloud.cnpg.io", "v1", "ObjectStore", "objectstores"},
        {"mvk.pg.kvo.io", "v1beta1", "MVKGroup", "mvkgroups"},
        {"mvk.pg.kvo.io", "v1beta1", "MVKGroupCleanup", "mvkgroupcleanups"},
        {"sentrel.kvo.io", "v1", "SentrelApp", "sentrelapps"},
    };
    if (snapshots) {
      kinds.push_back({"snapshot.storage.k8s.io", "v1", "VolumeSnapshot", "volumesnapshots"});
    }
    if (snapshot_classes) {
      kinds.push_back({"snapshot.storage.k8s.io", "v1", "VolumeSnapshotContent",
                       "volumesnapshotcontents", false});
      kinds.push_back(
          {"snapshot.storage.k8s.io", "v1", "VolumeSnapshotClass", "volumesnapshotclasses", false});
    }
    if (packages) {
      kinds.push_back(
          {"data.packaging.carvel.dev", "v1alpha1", "PackageMetadata", "packagemetadatas"});
      kinds.push_back({"data.packaging.carvel.dev", "v1alpha1", "Package", "packages"});
    }
    for (const auto& k : kinds) fake_.AddKind(k);
  }

  void StartManager() {
    manager_ = std::make_unique<platform::kube::Manager>(
        rest_, mapper_,
        platform::kube::ManagerOptions{.scheme = &scheme_, .sync_period = Duration::zero()});
    manager_->Start(root_);
  }

  std::vector<std::string> KindNames(const std::vector<StreamedKind>& kinds) {
    std::vector<std::string> names;
    for (const auto& k : kinds) names.push_back(k.gvk.kind);
    return names;
  }

  const StreamedKind& Find(const std::vector<StreamedKind>& kinds, const std::string& name) {
    for (const auto& k : kinds) {
      if (k.gvk.kind == name) return k;
    }
    throw Error("no kind " + name);
  }

  CancelableContext root_ = WithCancel(Context::Background());
  sentrel::testing::FakeKubeServer fake_;
  platform::kube::meta::Scheme scheme_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<platform::kube::RestMapper> mapper_;
  std::unique_ptr<platform::kube::Manager> manager_;
  StreamedKindsSettings settings_;
};

TEST_F(StreamedKindsTest, EachKindsFilterOnChangeAndInTheResynchronisation) {
  ServeAll();
  const Json sid = {{kKindsLabel, "sid"}};
  const Json managed = {{kKindsLabel, "managed"}};
  fake_.Create(KindsObject(kKindsOperatorV1, "Cluster", "db", sid));
  fake_.Create(KindsObject(kKindsOperatorV1, "Cluster", "db-managed", managed));
  StartManager();
  std::vector<StreamedKind> kinds = StreamedKinds(root_, settings_, *manager_);

  struct Case {
    const char* what;
    Json object;
    bool on_change;
    bool in_resync;
  };
  Json group_label = sid;
  group_label["mvk.kvo.io/group"] = "g";
  Json restore = sid;
  restore["sentrel.kvo.io/volume-snapshot-for-restore"] = "true";
  const Json backup_named = {{"sentrel.kvo.io/backup-name", "b"}};
  const Json pvc_role = {{"pg.kvo.io/pvcRole", "PG_DATA"}};
  std::vector<Case> cases = {
      {"cluster with the group label", KindsObject(kKindsOperatorV1, "Cluster", "c1", group_label),
       false, false},
      {"cluster of this server", KindsObject(kKindsOperatorV1, "Cluster", "c2", sid), true, true},
      {"managed service", KindsObject("v1", "Service", "s1", managed), true, false},
      {"service of this server", KindsObject("v1", "Service", "s2", sid), true, true},
      {"replication secret of a cluster of this server", OwnedSecret("db-replication", "db"), true,
       true},
      {"ca secret of a cluster of this server", OwnedSecret("db-ca", "db"), true, true},
      {"other secret of a cluster of this server", OwnedSecret("db-app", "db"), false, false},
      {"ca secret of a managed cluster", OwnedSecret("db-managed-ca", "db-managed"), false, false},
      {"unlabelled cleanup", KindsObject("mvk.pg.kvo.io/v1beta1", "MVKGroupCleanup", "k1"), true,
       false},
      {"cleanup of this server", KindsObject("mvk.pg.kvo.io/v1beta1", "MVKGroupCleanup", "k2", sid),
       true, true},
      {"annotated unmanaged backup",
       KindsObject(kKindsOperatorV1, "Backup", "b1", Json::object(), backup_named), true, true},
      {"managed backup", KindsObject(kKindsOperatorV1, "Backup", "b2", managed), true, true},
      {"annotated unmanaged scheduled backup",
       KindsObject(kKindsOperatorV1, "ScheduledBackup", "sb1", Json::object(), backup_named), true,
       false},
      {"snapshot for a restore",
       KindsObject("snapshot.storage.k8s.io/v1", "VolumeSnapshot", "vs1", restore, pvc_role), false,
       false},
      {"snapshot of a volume",
       KindsObject("snapshot.storage.k8s.io/v1", "VolumeSnapshot", "vs2", sid, pvc_role), true,
       true},
      {"snapshot content",
       KindsObject("snapshot.storage.k8s.io/v1", "VolumeSnapshotContent", "vsc", sid,
                   Json::object(), ""),
       true, true},
      {"image set in the agent's namespace",
       KindsObject("v1", "ConfigMap", "imageset", Json::object(), Json::object(), "agent"), true,
       true},
      {"image set elsewhere", KindsObject("v1", "ConfigMap", "imageset"), false, false},
      {"other config map in the agent's namespace",
       KindsObject("v1", "ConfigMap", "other", sid, Json::object(), "agent"), false, false},
      {"package", KindsObject("data.packaging.carvel.dev/v1alpha1", "Package", "p"), true, true},
  };
  platform::kube::ApiReader reader(rest_, mapper_);
  for (const Case& c : cases) {
    const StreamedKind& kind = Find(kinds, c.object["kind"]);
    Json stored = fake_.Create(c.object);
    auto ptr = std::make_shared<const Json>(stored);
    EXPECT_EQ(kind.event_filter.Create({ptr}), c.on_change) << c.what;
    // The resynchronisation: listed with the kind's options, then the filter.
    bool listed = false;
    for (const Json& o : reader.List(root_, kind.gvk, kind.list_options)) {
      listed |= platform::kube::NameOf(o) == platform::kube::NameOf(stored) &&
                platform::kube::NamespaceOf(o) == platform::kube::NamespaceOf(stored);
    }
    EXPECT_EQ(listed && kind.event_filter.Generic({ptr}), c.in_resync) << c.what;
  }
  auto content = std::make_shared<const Json>(
      KindsObject("snapshot.storage.k8s.io/v1", "VolumeSnapshotContent", "x", {}, {}, ""));
  EXPECT_FALSE(Find(kinds, "VolumeSnapshotContent").event_filter.Delete({content}));
  EXPECT_TRUE(Find(kinds, "VolumeSnapshotContent").event_filter.Update({content, content}));
}

TEST_F(StreamedKindsTest, ChangesBeforeSending) {
  ServeAll();
  fake_.Create(KindsObject(kKindsOperatorV1, "Cluster", "db", {{kKindsLabel, "sid"}}));
  StartManager();
  std::vector<StreamedKind> kinds = StreamedKinds(root_, settings_, *manager_);
  const Json last_applied = {{"kubectl.kubernetes.io/last-applied-configuration", "{}"},
                             {"keep", "me"}};
  const Json managed_fields = Json::array({{{"manager", "kubectl"}}});

  Json pod = KindsObject("v1", "Pod", "p", {{kKindsLabel, "sid"}}, last_applied);
  pod["metadata"]["managedFields"] = managed_fields;
  pod["spec"] = {{"containers", {{{"name", "pg"}, {"image", "pg:16"}}}}, {"nodeName", "n1"}};
  pod["status"] = {{"phase", "Running"},
                   {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
                   {"message", "m"},
                   {"reason", "r"},
                   {"podIP", "10.0.0.1"},
                   {"observedGeneration", 3},
                   {"containerStatuses", Json::array({{{"name", "pg"}}})}};
  Find(kinds, "Pod").mutator(root_, pod);
  EXPECT_EQ(pod["status"], (Json{{"phase", "Running"},
                                 {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
                                 {"message", "m"},
                                 {"reason", "r"}}));
  EXPECT_FALSE(pod["spec"].contains("nodeName")) << pod["spec"].dump();
  EXPECT_TRUE(pod["spec"].value("containers", Json::array()).empty()) << pod["spec"].dump();
  EXPECT_FALSE(pod["metadata"].contains("managedFields"));
  EXPECT_EQ(pod["metadata"]["annotations"], (Json{{"keep", "me"}}));
  EXPECT_EQ(pod["metadata"]["labels"], (Json{{kKindsLabel, "sid"}}));

  Json backup = KindsObject(kKindsOperatorV1, "Backup", "b", Json::object(),
                            {{"openshift.io/sa.scc.mcs", "own"}}, "agent");
  backup["metadata"]["managedFields"] = managed_fields;
  backup["spec"] = {{"cluster", {{"name", "db"}}}, {"method", "volumeSnapshot"}, {"online", true}};
  Find(kinds, "Backup").mutator(root_, backup);
  EXPECT_FALSE(backup["spec"].contains("method")) << backup["spec"].dump();
  EXPECT_FALSE(backup["spec"].contains("online")) << backup["spec"].dump();
  EXPECT_EQ(backup["spec"].value("cluster", Json::object()).value("name", ""), "");
  EXPECT_FALSE(backup["metadata"].contains("managedFields"));
  EXPECT_EQ(
      backup["metadata"]["annotations"],
      (Json{{"openshift.io/sa.scc.mcs", "own"}, {"openshift.io/sa.scc.uid-range", "1000/10"}}));
  // A Backup whose Namespace cannot be read is not sent.
  Json lost = KindsObject(kKindsOperatorV1, "Backup", "b", Json::object(), Json::object(), "gone");
  EXPECT_ANY_THROW(Find(kinds, "Backup").mutator(root_, lost));

  Json secret = OwnedSecret("db-replication", "db");
  secret["metadata"].erase("labels");
  Find(kinds, "Secret").mutator(root_, secret);
  EXPECT_EQ(secret["metadata"]["labels"],
            (Json{{kKindsLabel, "sid"}, {"sentrel.kvo.io/clusterresource-name", "db"}}));
  EXPECT_EQ(secret["data"], (Json{{"password", "c2VjcmV0"}}));

  Json cleanup = KindsObject("mvk.pg.kvo.io/v1beta1", "MVKGroupCleanup", "k");
  cleanup["spec"] = {{"force", true}, {"target", {{"name", "g"}}}};
  Find(kinds, "MVKGroupCleanup").mutator(root_, cleanup);
  EXPECT_NE(cleanup["spec"].value("force", false), true) << cleanup["spec"].dump();

  // Without an image set the ConfigMap waits a minute and tries again.
  Json cm = KindsObject("v1", "ConfigMap", "imageset", Json::object(), Json::object(), "agent");
  try {
    Find(kinds, "ConfigMap").mutator(root_, cm);
    FAIL() << "no error";
  } catch (const ResourceError& e) {
    EXPECT_EQ(e.RequeueAfter(), 60s);
    EXPECT_STREQ(e.what(), "no imageset found in provisioning capability");
  }
}

TEST_F(StreamedKindsTest, WhichKindsAreSetUp) {
  struct Case {
    const char* what;
    bool snapshots, snapshot_classes, packages, discovery;
    std::string mode;
    std::vector<std::string> kinds;
  };
  const std::vector<std::string> head = {"Cluster", "Service",        "ObjectStore",
                                         "Secret",  "MVKGroup",       "MVKGroupCleanup",
                                         "Backup",  "ScheduledBackup"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  for (const Case& c : std::vector<Case>{
           {"everything", true, true, true, true, "resourcestream",
            with({"ConfigMap", "VolumeSnapshot", "VolumeSnapshotContent", "Pod", "SentrelApp",
                  "PackageMetadata", "Package"})},
           {"contents without snapshots, no packages, no discovery", false, true, false, false,
            "resourcestream", with({"VolumeSnapshotContent", "Pod", "SentrelApp"})},
           {"image set in the heartbeat", false, false, false, true, "heartbeat",
            with({"Pod", "SentrelApp"})},
       }) {
    sentrel::testing::FakeKubeServer fake;
    platform::kube::RestConfig rc;
    rc.host = fake.url();
    auto rest = std::make_shared<platform::kube::RestClient>(rc);
    for (auto k : std::vector<sentrel::testing::FakeKind>{
             {"snapshot.storage.k8s.io", "v1", "VolumeSnapshot", "volumesnapshots"},
             {"snapshot.storage.k8s.io", "v1", "VolumeSnapshotClass", "volumesnapshotclasses",
              false},
             {"data.packaging.carvel.dev", "v1alpha1", "PackageMetadata", "packagemetadatas"}}) {
      bool on = k.kind == "VolumeSnapshot"        ? c.snapshots
                : k.kind == "VolumeSnapshotClass" ? c.snapshot_classes
                                                  : c.packages;
      if (on) fake.AddKind(k);
    }
    platform::kube::Manager manager(rest,
                                    std::make_shared<platform::kube::RestMapper>(
                                        std::make_shared<platform::kube::Discovery>(rest)),
                                    {.scheme = &scheme_});
    StreamedKindsSettings settings = settings_;
    settings.cfg.capabilities.provisioning.images.enable_discovery = c.discovery;
    settings.cfg.capabilities.provisioning.images.mode = c.mode;
    LogCapture logs;
    EXPECT_EQ(KindNames(StreamedKinds(root_, settings, manager)), c.kinds) << c.what;
    EXPECT_EQ(logs.Count("VolumeSnapshot CRD not found, skipping controller setup"),
              c.snapshots ? 0 : 1);
    EXPECT_EQ(logs.Count("PackageMetadata CRD not found, skipping marketplace catalog streaming"),
              c.packages ? 0 : 1);
  }
}

TEST_F(StreamedKindsTest, AnUnservedKindWarnsAndKeepsItsSenderAndAPodGoesOutChanged) {
  ServeAll();
  fake_.RemoveKind("quillancloud.cnpg.io", "v1", "objectstores");
  StartManager();
  sentrel::testing::FakeServer server;
  config::DispatcherConfiguration cfg;
  cfg.enabled = true;
  cfg.mode = "standalone";
  cfg.location_id = "loc";
  cfg.heartbeat_interval = 1h;
  link::dispatcher::Dispatcher d(
      link::dispatcher::GrpcDispatchConnector(
          grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials())),
      cfg, std::vector<link::dispatcher::DispatcherOption>{link::dispatcher::WithServerID("sid")});
  d.Start(root_);
  // The stream controllers send through the dispatcher: they stop before it
  // goes, whichever way the test ends.
  auto stop_controllers = [this] { StopManager(); };
  struct StopFirst {
    decltype(stop_controllers)& stop;
    ~StopFirst() { stop(); }
  } stop_first{stop_controllers};
  auto stream = server.AcceptDispatch(WithTimeout(root_, 10s));
  ASSERT_TRUE(stream);

  LogCapture logs;
  std::vector<std::string> registered;
  std::shared_ptr<link::dispatcher::ResourceStreamRefresher> image_set;
  SetupResourceStreams(root_, StreamedKinds(root_, settings_, *manager_), d, *manager_,
                       d.synced_versions(),
                       [&](std::shared_ptr<link::dispatcher::ResourceStreamRefresher> r) {
                         registered.push_back(r->StreamFinalizerTargets().first.kind);
                         if (registered.back() == "ConfigMap") image_set = r;
                       });
  EXPECT_EQ(registered.size(), 15u);
  EXPECT_EQ(registered[2], "ObjectStore");
  EXPECT_EQ(logs.Count("could not find resource, not sending updates to server"), 1);

  // Without an image set the image-set ConfigMap fails a resynchronisation
  // pass (which is then retried), and only that ConfigMap is its business.
  ASSERT_TRUE(image_set);
  EXPECT_EQ(image_set->StreamFinalizerTargets().second.namespace_, "agent");
  fake_.Create(KindsObject("v1", "ConfigMap", "imageset", Json::object(), Json::object(), "agent"));
  bool failed = false;
  for (int i = 0; i < 500 && !failed; ++i) {
    try {
      image_set->RefreshStreamResources(root_);
      std::this_thread::sleep_for(10ms);  // the cache has not seen it yet
    } catch (const ResourceError& e) {
      failed = true;
      EXPECT_EQ(e.RequeueAfter(), 60s);
    }
  }
  EXPECT_TRUE(failed);

  Json pod = KindsObject("v1", "Pod", "p", {{kKindsLabel, "sid"}});
  pod["spec"] = {{"containers", {{{"name", "pg"}, {"image", "pg:16"}}}}};
  fake_.Create(pod);
  for (;;) {
    auto m = stream->Receive(WithTimeout(root_, 10s));
    ASSERT_TRUE(m);
    if (!m->location_message().has_kubernetes_resources()) continue;
    Json sent = Json::parse(m->location_message().kubernetes_resources().resources(0));
    if (sent["kind"] != "Pod") continue;
    EXPECT_EQ(sent["apiVersion"], "v1");
    EXPECT_TRUE(sent["spec"].value("containers", Json::array()).empty()) << sent.dump();
    EXPECT_FALSE(sent["metadata"].contains("managedFields"));
    break;
  }
}

TEST(LabelKeyTest, ValidAndInvalidKeys) {
  for (const char* key : {"managed.cloud.kvo.io/managed-resource", "plain", "a.b/c_d.e-f"}) {
    EXPECT_EQ(LabelKeyProblem(key), "") << key;
  }
  for (const char* key : {"/x", "Bad.Domain/x", "x/", "a/b/c", "-x", "with space",
                          "d/0123456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_NE(LabelKeyProblem(key), "") << key;
  }
}

}  // namespace
}  // namespace sentrel::kube::resourcestream
