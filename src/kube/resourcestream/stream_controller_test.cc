// One streamed object's life against the fake API server, sent by a real
// dispatcher to the fake platform server; the predicates; the kind's part of
// a resynchronisation.
//
// The manager, the fake API server and the reconciler share one fake clock:
// requeues and the finalizer removal timeout move only when a test advances
// it. Absence is shown with a sentinel object: one worker takes requests in
// the order their events came, so once the sentinel has been sent, an
// earlier request has been handled.
#include "kube/resourcestream/stream_controller.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <thread>

#include "apis/core/register.h"
#include "kube/resourcestream/predicates.h"
#include "link/dispatcher/dispatcher.h"
#include "platform/kube/discovery.h"
#include "platform/kube/errors.h"
#include "platform/kube/manager.h"
#include "platform/kube/object.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/within.h"

namespace sentrel::kube::resourcestream {
namespace {

using testing::Within;

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;
using json::Json;

const platform::kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const platform::kube::GroupVersionKind kSecret{"", "v1", "Secret"};
const char kManagedBy[] = "managed.cloud.kvo.io/managed-resource";

// The dispatcher's sends, with the other slots of the contract set by the
// test (the dispatcher turns `SupportsStreamFinalizer` on only with its own
// Deployment and service account).
class TestSender : public link::dispatcher::ResourceSender {
 public:
  explicit TestSender(link::dispatcher::Dispatcher& d) : d_(d) {}
  Duration FinalizerRemovalTimeout() const override { return timeout; }
  bool IsShuttingDown() const override { return shutting_down; }
  void SendResourceUpdate(const Json& object) override { d_.SendResourceUpdate(object); }
  void SendSynchronousResourcesUpdate(const Context& ctx, std::span<const Json> objects) override {
    for (const Json& o : objects) synchronous.push_back(platform::kube::NameOf(o));
    d_.SendSynchronousResourcesUpdate(ctx, objects);
  }
  bool SupportsStreamFinalizer() const override { return supports; }

  std::atomic<bool> supports{true};
  std::atomic<bool> shutting_down{false};
  Duration timeout = 10min;
  std::vector<std::string> synchronous;

 private:
  link::dispatcher::Dispatcher& d_;
};

Json ConfigMap(const std::string& name, Json labels = {{kManagedBy, "sid"}}) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", labels}}},
          {"data", {{"k", "v"}}}};
}

class StreamControllerTest : public ::testing::Test {
 protected:
  StreamControllerTest() : fake_({.clock = &clock_}) {
    apis::core::AddToScheme(scheme_);
    platform::kube::RestConfig rc;
    rc.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(rc);
    mapper_ = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest_));
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.mode = "standalone";
    cfg.location_id = "loc";
    cfg.heartbeat_interval = 1h;
    dispatcher_ = std::make_unique<link::dispatcher::Dispatcher>(
        link::dispatcher::GrpcDispatchConnector(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        cfg,
        std::vector<link::dispatcher::DispatcherOption>{link::dispatcher::WithServerID("sid")});
    sender_ = std::make_unique<TestSender>(*dispatcher_);
  }

  void SetUp() override {
    dispatcher_->Start(root_);
    stream_ = server_.AcceptDispatch(Within(10s));
    ASSERT_TRUE(stream_);
    manager_ = std::make_unique<platform::kube::Manager>(
        rest_, mapper_,
        platform::kube::ManagerOptions{
            .scheme = &scheme_, .clock = &clock_, .sync_period = Duration::zero()});
    manager_->Start(root_);
  }

  void TearDown() override {
    root_.Cancel();
    manager_->Shutdown();
    dispatcher_.reset();
  }

  void Stream(StreamedKind kind) {
    stream_sender_ = std::make_unique<ResourceStreamSender>(
        root_, std::move(kind), *sender_, *manager_, dispatcher_->synced_versions(),
        StreamOptions{.clock = &clock_});
  }
  void StreamConfigMaps() {
    Stream({.gvk = kConfigMap, .event_filter = ManagedByPredicate(kManagedBy, "sid")});
  }

  // The next object the server received on its own.
  std::optional<Json> NextUpdate() {
    for (;;) {
      auto m = stream_->Receive(Within(10s));
      if (!m) return std::nullopt;
      const auto& l = m->location_message();
      if (!l.has_kubernetes_resources()) continue;
      EXPECT_EQ(l.message_id(), "");
      EXPECT_FALSE(l.has_correlation_id());
      EXPECT_EQ(l.kubernetes_resources().resources_size(), 1);
      return Json::parse(l.kubernetes_resources().resources(0));
    }
  }
  // Creates a sentinel and returns the names sent before it.
  std::vector<std::string> SentBeforeSentinel(const std::string& sentinel) {
    Create(ConfigMap(sentinel));
    std::vector<std::string> before;
    for (;;) {
      auto o = NextUpdate();
      if (!o) {
        ADD_FAILURE() << "no sentinel";
        return before;
      }
      if (platform::kube::NameOf(*o) == sentinel) return before;
      before.push_back(platform::kube::NameOf(*o));
    }
  }

  platform::kube::ResourceClient ConfigMaps() {
    return platform::kube::ResourceForKind(root_, rest_, *mapper_, kConfigMap, "default");
  }
  Json Create(const Json& o) { return ConfigMaps().Create(root_, o); }
  std::optional<Json> Stored(const std::string& name) {
    return fake_.Get("", "configmaps", "default", name);
  }
  void Sync(const Json& o) {
    dispatcher_->synced_versions().SyncVersion(platform::kube::MetaText(o, "uid"),
                                               platform::kube::ResourceVersionOf(o));
  }
  // Waits until the stored object satisfies `pred`.
  bool WaitStored(const std::string& name,
                  const std::function<bool(const std::optional<Json>&)>& pred) {
    for (int i = 0; i < 5000; ++i) {
      if (pred(Stored(name))) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  CancelableContext root_ = WithCancel(Context::Background());
  sentrel::testing::FakeClock clock_;
  sentrel::testing::FakeKubeServer fake_;
  sentrel::testing::FakeServer server_;
  platform::kube::meta::Scheme scheme_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<platform::kube::RestMapper> mapper_;
  std::unique_ptr<link::dispatcher::Dispatcher> dispatcher_;
  std::unique_ptr<TestSender> sender_;
  std::shared_ptr<sentrel::testing::FakeDispatchStream> stream_;
  std::unique_ptr<platform::kube::Manager> manager_;
  std::unique_ptr<ResourceStreamSender> stream_sender_;
};

TEST_F(StreamControllerTest, OneObjectsLife) {
  StreamConfigMaps();
  Create(ConfigMap("life"));
  auto sent = NextUpdate();
  ASSERT_TRUE(sent);
  EXPECT_EQ(platform::kube::NameOf(*sent), "life");
  EXPECT_EQ((*sent)["apiVersion"], "v1");
  EXPECT_EQ((*sent)["kind"], "ConfigMap");
  EXPECT_TRUE(platform::kube::ContainsFinalizer(*sent, StreamFinalizer()));

  // The server has the current version: nothing more is sent.
  Sync(*sent);
  EXPECT_EQ(SentBeforeSentinel("sentinel-1"), std::vector<std::string>{});

  // An older version counts for nothing.
  dispatcher_->synced_versions().SyncVersion(platform::kube::MetaText(*sent, "uid"), "1");
  auto again = NextUpdate();
  ASSERT_TRUE(again);
  EXPECT_EQ(platform::kube::NameOf(*again), "life");

  // Deleted: held by the finalizer and sent with its deletion time...
  ConfigMaps().Delete(root_, "life");
  std::optional<Json> deleted;
  while (!deleted || platform::kube::MetaText(*deleted, "deletionTimestamp").empty()) {
    deleted = NextUpdate();
    ASSERT_TRUE(deleted);
  }
  ASSERT_TRUE(Stored("life"));
  // ...until the server has that version; then it goes.
  Sync(*deleted);
  EXPECT_TRUE(WaitStored("life", [](const auto& o) { return !o; }));
}

TEST_F(StreamControllerTest, NoFinalizerWithoutSupportButExistingOnesAreReleased) {
  sender_->supports = false;
  StreamConfigMaps();
  Json held = ConfigMap("held");
  held["metadata"]["finalizers"] = {StreamFinalizer()};
  Create(held);
  Create(ConfigMap("plain"));
  for (int i = 0; i < 2; ++i) {
    auto o = NextUpdate();
    ASSERT_TRUE(o);
    if (platform::kube::NameOf(*o) == "plain") {
      EXPECT_FALSE(platform::kube::ContainsFinalizer(*o, StreamFinalizer()));
    }
  }
  EXPECT_FALSE(platform::kube::ContainsFinalizer(*Stored("plain"), StreamFinalizer()));
  ConfigMaps().Delete(root_, "held");
  std::optional<Json> deleted;
  while (!deleted || platform::kube::MetaText(*deleted, "deletionTimestamp").empty()) {
    deleted = NextUpdate();
    ASSERT_TRUE(deleted);
  }
  Sync(*deleted);
  EXPECT_TRUE(WaitStored("held", [](const auto& o) { return !o; }));
}

TEST_F(StreamControllerTest, ForcedRemovalAfterTheTimeoutAndNeverWithZero) {
  for (Duration timeout : {Duration(10min), Duration::zero()}) {
    SCOPED_TRACE(timeout.count());
    sender_->timeout = timeout;
    if (!stream_sender_) StreamConfigMaps();
    std::string name = timeout > Duration::zero() ? "forced" : "kept";
    Create(ConfigMap(name));
    auto first = NextUpdate();
    ASSERT_TRUE(first);
    ConfigMaps().Delete(root_, name);
    std::optional<Json> deleted;
    while (!deleted || platform::kube::MetaText(*deleted, "deletionTimestamp").empty()) {
      deleted = NextUpdate();
      ASSERT_TRUE(deleted);
    }
    double before = FinalizersForceRemoved().Value();
    // The requeue after each send brings the object back as time passes;
    // it is sent again while the timeout has not passed.
    for (int i = 0; i < 9; ++i) {
      // The requeue of the send just seen is due in 60 s.
      clock_.WaitForSleeperUntil(clock_.Now() + 60s);
      clock_.Advance(61s);
      auto o = NextUpdate();
      ASSERT_TRUE(o);
      EXPECT_EQ(platform::kube::NameOf(*o), name);
    }
    clock_.WaitForSleeperUntil(clock_.Now() + 60s);
    clock_.Advance(61s);
    if (timeout > Duration::zero()) {
      EXPECT_TRUE(WaitStored(name, [](const auto& o) { return !o; }));
      // Counted once the patch has returned.
      for (int i = 0; i < 5000 && FinalizersForceRemoved().Value() < before + 1; ++i) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(FinalizersForceRemoved().Value(), before + 1);
    } else {
      auto o = NextUpdate();
      ASSERT_TRUE(o);
      EXPECT_TRUE(Stored(name));
      EXPECT_EQ(FinalizersForceRemoved().Value(), before);
    }
  }
}

TEST_F(StreamControllerTest, AResourceErrorRequeuesWithoutError) {
  sentrel::testing::LogCapture log;
  std::atomic<int> calls{0};
  sender_->supports = false;
  Stream({.gvk = kConfigMap,
          .event_filter = ManagedByPredicate(kManagedBy, "sid"),
          .mutator = [&](const Context&, Json& o) {
            if (platform::kube::NameOf(o) == "later" && calls++ == 0)
              throw ResourceError(30s, "not yet");
            o["data"]["changed"] = "yes";
          }});
  Create(ConfigMap("later"));
  EXPECT_EQ(SentBeforeSentinel("sentinel"), std::vector<std::string>{});
  EXPECT_EQ(log.Count("error returned by resource mutator"), 1);
  clock_.WaitForSleeperUntil(clock_.Now() + 30s);
  clock_.Advance(31s);
  auto o = NextUpdate();
  ASSERT_TRUE(o);
  EXPECT_EQ(platform::kube::NameOf(*o), "later");
  EXPECT_EQ((*o)["data"]["changed"], "yes");
  // The cache's copy is untouched.
  EXPECT_FALSE(
      manager_->cache().Get(root_, kConfigMap, {"default", "later"})["data"].contains("changed"));
}

TEST_F(StreamControllerTest, NothingOnceShuttingDown) {
  Create(ConfigMap("quiet"));
  sender_->shutting_down = true;
  auto notifications = std::make_shared<Channel<platform::kube::Request>>(1);
  ResourceReconciler r({.gvk = kConfigMap}, manager_->client(), *sender_,
                       dispatcher_->synced_versions(), notifications, {.clock = &clock_});
  platform::kube::Result result = r.Reconcile(root_, {"default", "quiet"});
  EXPECT_EQ(result.requeue_after, Duration::zero());
  EXPECT_FALSE(result.requeue);
  EXPECT_FALSE(platform::kube::ContainsFinalizer(*Stored("quiet"), StreamFinalizer()));
}

TEST_F(StreamControllerTest, RefreshListsFiltersAndChanges) {
  Stream({.gvk = kConfigMap,
          .event_filter = WithValidSuffixPredicate({"-ca"}),
          .list_options = {.label_selector = std::string(kManagedBy) + "=sid"},
          .mutator = [](const Context&, Json& o) { platform::kube::StripManagedFields(o); }});
  Create(ConfigMap("a-ca"));
  Create(ConfigMap("b-other"));
  Create(ConfigMap("c-ca", {{kManagedBy, "managed"}}));
  ASSERT_TRUE(manager_->WaitForCacheSync(Within(10s)));
  for (int i = 0; i < 1000 && manager_->cache().List(root_, kConfigMap).size() < 3; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  std::thread acker([&] {
    for (;;) {
      auto m = stream_->Receive(Within(10s));
      if (!m) return;
      const auto& l = m->location_message();
      if (!l.has_kubernetes_resources() || l.message_id().empty()) continue;
      v1::ServerMessage ack;
      ack.mutable_location_message()->set_correlation_id(l.correlation_id());
      ack.mutable_location_message()->mutable_ack()->set_status(v1::STATUS_COMPLETE);
      stream_->Send(ack);
      return;
    }
  });
  stream_sender_->RefreshStreamResources(root_);
  acker.join();
  EXPECT_EQ(sender_->synchronous, std::vector<std::string>{"a-ca"});
}

// A stop while the controllers are being set up ends the set-up with the
// token's error, so that the agent goes on to its shut-down.
TEST_F(StreamControllerTest, AStopDuringSetUpEndsItWithTheTokensError) {
  CancelableContext stopped = WithCancel(root_);
  stopped.Cancel();
  int registered = 0;
  EXPECT_THROW(
      SetupResourceStreams(
          stopped, {{.gvk = kConfigMap}, {.gvk = kSecret}}, *sender_, *manager_,
          dispatcher_->synced_versions(),
          [&](std::shared_ptr<link::dispatcher::ResourceStreamRefresher>) { ++registered; },
          StreamOptions{.clock = &clock_}),
      CanceledError);
  EXPECT_EQ(registered, 0);
}

TEST(PredicatesTest, OneTable) {
  using platform::kube::ObjectPtr;
  auto obj = [](Json meta) {
    return std::make_shared<const Json>(Json{{"kind", "Pod"}, {"metadata", std::move(meta)}});
  };
  struct NoReader : platform::kube::Reader {
    Json Get(const Context&, const platform::kube::GroupVersionKind&,
             const platform::kube::ObjectKey& key) override {
      if (key.name == "ours") return Json{{"metadata", {{"labels", {{"k", "sid"}}}}}};
      if (key.name == "managed") return Json{{"metadata", {{"labels", {{"k", "managed"}}}}}};
      throw platform::kube::NotFoundError(404, "NotFound", "not found");
    }
    std::vector<Json> List(const Context&, const platform::kube::GroupVersionKind&,
                           const platform::kube::ListFilter&) override {
      return {};
    }
  } reader;
  auto owner = [](const std::string& name, const char* kind = "Cluster",
                  const char* api = "postgresql.pg.kvo.io/v1", bool controller = true) {
    return Json{{"apiVersion", api}, {"kind", kind}, {"name", name}, {"controller", controller}};
  };
  struct Case {
    const char* name;
    platform::kube::Predicate p;
    Json meta;
    bool want;
  } cases[] = {
      {"managed by server id", ManagedByPredicate("k", "sid"), {{"labels", {{"k", "sid"}}}}, true},
      {"managed by \"managed\"",
       ManagedByPredicate("k", "sid"),
       {{"labels", {{"k", "managed"}}}},
       true},
      {"managed by another", ManagedByPredicate("k", "sid"), {{"labels", {{"k", "x"}}}}, false},
      {"owner cluster ours",
       OwnedByManagedTQSClusterPredicate(Context::Background(), reader, "k", "sid"),
       {{"ownerReferences", {owner("ours")}}},
       true},
      {"owner cluster \"managed\"",
       OwnedByManagedTQSClusterPredicate(Context::Background(), reader, "k", "sid"),
       {{"ownerReferences", {owner("managed")}}},
       false},
      {"non-controller refs skipped, then ours",
       OwnedByManagedTQSClusterPredicate(Context::Background(), reader, "k", "sid"),
       {{"ownerReferences", {owner("x", "Deployment", "apps/v1", false), owner("ours")}}},
       true},
      {"controller of another kind",
       OwnedByManagedTQSClusterPredicate(Context::Background(), reader, "k", "sid"),
       {{"ownerReferences", {owner("x", "Deployment", "apps/v1"), owner("ours")}}},
       false},
      {"unreadable owner",
       OwnedByManagedTQSClusterPredicate(Context::Background(), reader, "k", "sid"),
       {{"ownerReferences", {owner("missing")}}},
       false},
      {"suffix", WithValidSuffixPredicate({"-replication", "-ca"}), {{"name", "x-ca"}}, true},
      {"no suffix", WithValidSuffixPredicate({"-replication", "-ca"}), {{"name", "x-cat"}}, false},
      {"annotation any value",
       ContainsAnnotationPredicate("a", ""),
       {{"annotations", {{"a", "1"}}}},
       true},
      {"annotation value differs",
       ContainsAnnotationPredicate("a", "2"),
       {{"annotations", {{"a", "1"}}}},
       false},
      {"no annotations", ContainsAnnotationPredicate("a", ""), Json::object(), false},
      {"label absent", DoesNotContainLabelPredicate("g"), Json::object(), true},
      {"label present", DoesNotContainLabelPredicate("g"), {{"labels", {{"g", ""}}}}, false},
      {"deleting with finalizer",
       DeletingWithFinalizerPredicate("f"),
       {{"deletionTimestamp", "2026-01-01T00:00:00Z"}, {"finalizers", {"f"}}},
       true},
      {"live with finalizer", DeletingWithFinalizerPredicate("f"), {{"finalizers", {"f"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectPtr o = obj(c.meta);
    EXPECT_EQ(c.p.Create({o}), c.want);
    EXPECT_EQ(c.p.Update({o, o}), c.want);
    EXPECT_EQ(c.p.Generic({o}), c.want);
  }

  // The change predicates.
  ObjectPtr a = obj({{"name", "p"}, {"resourceVersion", "1"}});
  ObjectPtr b = obj({{"name", "p"}, {"resourceVersion", "2"}});
  auto with_status = [](Json status) {
    return std::make_shared<const Json>(
        Json{{"kind", "Pod"}, {"metadata", {{"name", "p"}}}, {"status", std::move(status)}});
  };
  platform::kube::Predicate changed = StatusOrMetaChangedPredicate();
  platform::kube::Predicate pod = PodStatusOrMetaChangedPredicate();
  EXPECT_FALSE(changed.Update({a, a}));
  EXPECT_TRUE(changed.Update({a, b}));
  EXPECT_FALSE(changed.Update({nullptr, b}));
  EXPECT_TRUE(changed.Create({a}));
  EXPECT_FALSE(changed.Delete({a}));
  EXPECT_TRUE(changed.Generic({a}));
  EXPECT_TRUE(changed.Update({with_status({{"podIP", "1"}}), with_status({{"podIP", "2"}})}));
  EXPECT_FALSE(pod.Update({with_status({{"podIP", "1"}}), with_status({{"podIP", "2"}})}));
  EXPECT_TRUE(
      pod.Update({with_status({{"phase", "Pending"}}), with_status({{"phase", "Running"}})}));
  EXPECT_TRUE(pod.Update({a, b}));
}

}  // namespace
}  // namespace sentrel::kube::resourcestream
