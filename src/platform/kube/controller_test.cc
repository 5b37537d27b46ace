// The controller run time against the fake API server: the manager, the
// builder's sources (own kind, owned kinds, map functions, channels),
// predicates, requeues and back-off on an injected clock, conflicts, cache
// sync, relists, field indexes, the cached client and the stop.
//
// Several tests show that something did NOT happen with a sentinel: one
// worker takes requests in the order the informer saw their events, so once
// the sentinel's reconcile has run, any request queued before it has run too.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "apis/core/config_map.h"
#include "apis/core/register.h"
#include "base/channel.h"
#include "base/text.h"
#include "platform/kube/builder.h"
#include "platform/kube/errors.h"
#include "platform/kube/manager.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/text_recorder.h"

namespace sentrel::platform::kube {
namespace {

using namespace std::chrono_literals;
using json::Json;
using sentrel::testing::FakeClock;
using sentrel::testing::FakeFault;
using sentrel::testing::FakeKind;
using sentrel::testing::FakeKubeServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionKind kSecret{"", "v1", "Secret"};
const GroupVersionKind kNamespace{"", "v1", "Namespace"};
// The fixture registers this kind with the fake server; the status test uses it.
const GroupVersionKind kWidget{"example.com", "v1", "Widget"};

// An empty namespace is left out of the metadata, which is how cluster-scoped objects are built
// here, and empty labels are left out too. The apiVersion is fixed to v1, so this suits core kinds
// only.
Json Object(const char* kind, const std::string& ns, const std::string& name,
            Json labels = Json::object()) {
  Json o = {{"apiVersion", "v1"}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!labels.empty()) o["metadata"]["labels"] = std::move(labels);
  return o;
}

Json ConfigMap(const std::string& name, Json labels = Json::object(), const std::string& k = "1") {
  Json o = Object("ConfigMap", "default", name, std::move(labels));
  o["data"] = {{"k", k}};
  return o;
}

// The controller flag is what the owner mapping looks at first: a reference with false is skipped
// even if its group and kind match.
Json OwnerRef(const char* api_version, const char* kind, const std::string& name,
              const std::string& uid, bool controller) {
  return {{"apiVersion", api_version},
          {"kind", kind},
          {"name", name},
          {"uid", uid},
          {"controller", controller}};
}

// What reconciles saw, one text each, in order.
using Calls = sentrel::testing::TextRecorder;

// Gives each test its own fake API server, clients, recorder and manager. Tests write through the
// plain REST client, let the manager's cache pick the change up from the server, and then wait for
// the texts their reconcilers record in calls_.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    // The kind is added before the mapper exists, so that discovery can find it when a test first
    // resolves a Widget.
    fake_.AddKind(FakeKind{"example.com", "v1", "Widget", "widgets", true, true, false});
    RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<RestClient>(config);
    mapper_ = std::make_shared<RestMapper>(std::make_shared<Discovery>(rest_));
    apis::core::AddToScheme(scheme_);
  }

  // The fixture keeps the manager and hands out a reference. Pass start as false to add
  // controllers or indexes before the run; the test then calls Start itself. A null clock leaves
  // the manager without an injected one. The short watch back-off without jitter keeps the tests
  // that break watches quick, and the memory sink lets a test read what was logged.
  Manager& StartManager(Clock* clock = nullptr, bool start = true) {
    manager_ = std::make_unique<Manager>(
        rest_, mapper_,
        ManagerOptions{.scheme = &scheme_,
                       .clock = clock,
                       .sync_period = Duration::zero(),
                       .watch_backoff = {.initial = 5ms, .max = 20ms, .multiplier = 2, .jitter = 0},
                       .logger = log::Logger(log_, log::Format::kJson, log::Level::kInfo)});
    if (start) manager_->Start(root_);
    return *manager_;
  }

  // Goes straight to the server with the REST client, past the manager's cache, so it works before
  // the manager has started and after a cached copy has become stale.
  ResourceClient Resource(const GroupVersionKind& gvk, const std::string& ns) {
    return ResourceForKind(ctx_, rest_, *mapper_, gvk, ns);
  }
  // Returns the object as the server stored it, with the fields the server adds, such as the uid
  // that owner references need.
  Json Create(const Json& object) {
    return Resource(KindOf(object), NamespaceOf(object)).Create(ctx_, object);
  }
  // Sets data.k of a ConfigMap or a Secret.
  void SetData(const GroupVersionKind& gvk, const std::string& ns, const std::string& name,
               const std::string& k) {
    // Secret data is base64 in JSON, so the value 2 arrives in a reconcile as Mg== for a Secret
    // but as a plain 2 for a ConfigMap. A merge patch leaves the object's other fields alone.
    Resource(gvk, ns).Patch(ctx_, name, PatchType::kMerge,
                            {{"data", {{"k", gvk == kSecret ? EncodeBase64(k) : k}}}});
  }

  // Waits until the cache holds the object at the fake's current version of
  // it and every handler has had its event.
  void Settle(const GroupVersionKind& gvk, const ObjectKey& key, bool present = true) {
    std::shared_ptr<Informer> informer = manager_->cache().GetInformer(ctx_, gvk);
    ASSERT_TRUE(informer->WaitForSync(WithTimeout(ctx_, 20s)));
    // Polls about once a millisecond, up to 20000 times, and looks only at whether the key is in
    // the store: there when present is true, absent when it is false.
    for (int i = 0; i < 20000; ++i) {
      ObjectPtr have = informer->store().Get(key);
      if (present == (have != nullptr)) break;
      std::this_thread::sleep_for(1ms);
    }
    // Adding a handler waits for the informer's current delivery.
    auto id = informer->AddEventHandler(std::make_shared<NoopHandler>());
    // The handler was needed only for the wait that adding it brings, so it goes at once.
    informer->RemoveEventHandler(id);
  }

  // Ignores its events; Settle needs some handler to register.
  struct NoopHandler : EventHandler {
    void OnAdd(const ObjectPtr&) override {}
    void OnUpdate(const ObjectPtr&, const ObjectPtr&) override {}
    void OnDelete(const ObjectPtr&, bool) override {}
  };

  FakeKubeServer fake_;
  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<RestMapper> mapper_;
  platform::kube::meta::Scheme scheme_;
  std::shared_ptr<log::MemorySink> log_ = std::make_shared<log::MemorySink>();
  // The manager runs under root_, while the tests' own calls use ctx_. Cancelling root_ therefore
  // stops the manager but leaves a test able to make further calls.
  CancelableContext root_ = WithCancel(Context::Background());
  Context ctx_;
  Calls calls_;
  // What the manager's tasks use lives longer than the manager, which the
  // fixture stops after the test body's locals are gone.
  FakeClock clock_;
  std::atomic<int> n_ = 0;
  std::unique_ptr<Manager> manager_;
};

// Each write is waited for before the next one. Without that, a create and an update in quick
// succession could both be read as k=2 and the text for k=1 would never come.
TEST_F(ControllerTest, ReconcilesOnCreateUpdateAndDelete) {
  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kConfigMap)
      .Complete(ctx_, ReconcilerFunc([&](const Context& ctx, const Request& r) {
                  try {
                    Json cm = m.client().Get(ctx, kConfigMap, r);
                    calls_.Put(fmt::format("{} k={}", r.String(), cm["data"].value("k", "")));
                  } catch (const NotFoundError&) {
                    // A request carries only a key, not the kind of event, so a delete shows
                    // itself as a key that the cache no longer holds.
                    calls_.Put(r.String() + " gone");
                  }
                  return Result{};
                }));
  Create(ConfigMap("a"));
  EXPECT_TRUE(calls_.WaitFor("default/a k=1"));
  SetData(kConfigMap, "default", "a", "2");
  EXPECT_TRUE(calls_.WaitFor("default/a k=2"));
  // The recorder sees gone only if the delete event also maps to the object's own key.
  Resource(kConfigMap, "default").Delete(ctx_, "a");
  EXPECT_TRUE(calls_.WaitFor("default/a gone"));
}

// Objects that exist before the manager starts must be reconciled as if they had just been
// created, and nothing may run before Start.
TEST_F(ControllerTest, ControllerAddedBeforeStartReconcilesExistingObjects) {
  Create(ConfigMap("a"));
  Create(ConfigMap("b"));
  Manager& m = StartManager(nullptr, /*start=*/false);
  ControllerBuilder(m)
      .For(kConfigMap)
      .Complete(ctx_, ReconcilerFunc([&](const Context&, const Request& r) {
                  calls_.Put(r.String());
                  return Result{};
                }));
  EXPECT_EQ(calls_.Count(), 0u);
  m.Start(root_);
  EXPECT_THAT(calls_.Next(2), UnorderedElementsAre("default/a", "default/b"));
  // A second start of the manager is an error, unlike Controller::Start, which ignores it.
  EXPECT_THROW(m.Start(root_), Error);
}

// Four Secrets each carry one owner reference, and just one of them may lead to a request. The
// other three each break one condition of the owner mapping: the controller flag, the kind, or the
// group.
TEST_F(ControllerTest, OwnedObjectChangeReachesItsControllingOwner) {
  Json owner = Create(ConfigMap("owner"));
  std::string uid = owner["metadata"]["uid"];
  // Each Secret starts with the value 1, which is MQ== in base64.
  auto secret = [&](const std::string& name, Json refs) {
    Json s = Object("Secret", "default", name);
    s["metadata"]["ownerReferences"] = std::move(refs);
    s["data"] = {{"k", EncodeBase64("1")}};
    Create(s);
  };
  secret("owned", Json::array({OwnerRef("v1", "ConfigMap", "owner", uid, true)}));
  secret("not-controller", Json::array({OwnerRef("v1", "ConfigMap", "other-owner", "u2", false)}));
  secret("other-kind", Json::array({OwnerRef("v1", "Pod", "pod-owner", "u3", true)}));
  // The kind matches here and only the group differs: apps against the empty core group.
  secret("other-group", Json::array({OwnerRef("apps/v1", "ConfigMap", "group-owner", "u4", true)}));

  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kConfigMap)
      .Owns(kSecret)
      .Complete(ctx_, ReconcilerFunc([&](const Context& ctx, const Request& r) {
                  std::string k;
                  // The cached Secret is read only for the real owner, so a wrongly mapped request
                  // would be recorded with its own name and an empty value.
                  if (r.name == "owner") {
                    k = m.client().Get(ctx, kSecret, {"default", "owned"})["data"].value("k", "");
                  }
                  calls_.Put(fmt::format("{} {}", r.String(), k));
                  return Result{};
                }));
  EXPECT_TRUE(calls_.WaitFor("default/owner MQ=="));
  // These three are changed before the owned Secret, so any wrong request from them would be
  // queued ahead of the one that the wait below looks for.
  for (const char* name : {"not-controller", "other-kind", "other-group"}) {
    SetData(kSecret, "default", name, "2");
  }
  SetData(kSecret, "default", "owned", "2");
  EXPECT_TRUE(calls_.WaitFor("default/owner Mg=="));
  // Names such as other-owner, pod-owner or group-owner would fail this check. The space after
  // owner ends the name, so a longer name starting with owner would fail as well.
  for (const std::string& call : calls_.All()) {
    EXPECT_THAT(call, ::testing::StartsWith("default/owner ")) << call;
  }
}

// The Secret is in namespace team and so is its owner's name, which makes the two easy to mix up.
// The request must print as team alone; with the Secret's namespace kept it would print as
// team/team.
TEST_F(ControllerTest, OwnerOfClusterScopedKindIsRequestedWithoutNamespace) {
  Json ns = fake_.Create(Object("Namespace", "", "team"));
  Json s = Object("Secret", "team", "s");
  s["metadata"]["ownerReferences"] = {
      OwnerRef("v1", "Namespace", "team", ns["metadata"]["uid"], true)};
  Create(s);
  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kNamespace)
      .Owns(kSecret)
      .Complete(
          ctx_, ReconcilerFunc([&](const Context& ctx, const Request& r) {
            if (r.name == "team") {
              calls_.Put(r.String() + " " +
                         m.client().Get(ctx, kSecret, {"team", "s"})["data"].value("k", "none"));
            }
            return Result{};
          }));
  // Once the Secret is in the cache, the patch below reaches the controller as an update, which
  // goes through the owner mapping for both versions.
  Settle(kSecret, {"team", "s"});
  SetData(kSecret, "team", "s", "2");
  EXPECT_TRUE(calls_.WaitFor("team Mg=="));
}

// The Secret and the ConfigMaps a and b carry app=x, while c carries app=y. A change of the Secret
// must therefore reach a and b but not c.
TEST_F(ControllerTest, MapFunctionFansOutToEveryMappedObject) {
  Create(ConfigMap("a", {{"app", "x"}}));
  Create(ConfigMap("b", {{"app", "x"}}));
  Create(ConfigMap("c", {{"app", "y"}}));
  Json s = Object("Secret", "default", "s", {{"app", "x"}});
  s["data"] = {{"k", EncodeBase64("1")}};
  Create(s);

  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kConfigMap)
      .Watches(kSecret,
               [&](const Context& ctx, const Json& secret) {
                 std::vector<Request> out;
                 ListFilter filter{.namespace_ = NamespaceOf(secret),
                                   .label_selector = "app=" + LabelsOf(secret)["app"]};
                 for (const Json& cm : m.client().List(ctx, kConfigMap, filter)) {
                   out.push_back(KeyOf(cm));
                 }
                 return out;
               })
      .Complete(ctx_, ReconcilerFunc([&](const Context& ctx, const Request& r) {
                  // Whatever the request, the same Secret is read, so the recorded value tells
                  // whether a reconcile ran before or after the Secret's change.
                  Json secret = m.client().Get(ctx, kSecret, {"default", "s"});
                  calls_.Put(fmt::format("{} {}", r.name, secret["data"].value("k", "")));
                  return Result{};
                }));
  // c's own first reconcile, after a's and b's (the cache lists in key order).
  EXPECT_TRUE(calls_.WaitFor("c MQ=="));
  // Makes sure the Secret's first event has been handled, so that requests from it are not
  // confused with those from the patch.
  Settle(kSecret, {"default", "s"});
  SetData(kSecret, "default", "s", "2");
  // Both mapped objects, each reconciled on its own; only then is the
  // sentinel (of the other informer) a barrier for what was not mapped.
  EXPECT_TRUE(calls_.WaitFor("a Mg=="));
  EXPECT_TRUE(calls_.WaitFor("b Mg=="));
  // The sentinel has no app label and comes in through its own creation. It reads the Secret after
  // the patch and so records Mg== as well.
  Create(ConfigMap("sentinel"));
  EXPECT_TRUE(calls_.WaitFor("sentinel Mg=="));
  EXPECT_THAT(calls_.All(), Not(Contains("c Mg==")));
}

// Each event type gets a rule of its own: creates need the label watch=yes, updates need a change
// in data, and deletes never pass. The exact lists of calls below then show both what passed and
// what was held back.
TEST_F(ControllerTest, PredicatesFilterEachEventType) {
  Predicate filter{
      .create = [](const CreateEvent& e) { return LabelsOf(*e.object)["watch"] == "yes"; },
      .update =
          [](const UpdateEvent& e) { return (*e.old_object)["data"] != (*e.new_object)["data"]; },
      .delete_ = [](const DeleteEvent&) { return false; },
  };
  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kConfigMap, {filter})
      .Complete(ctx_, ReconcilerFunc([&](const Context& ctx, const Request& r) {
                  // The value stays gone if the lookup throws, so a delete that slipped through
                  // would be recorded as yes gone.
                  std::string k = "gone";
                  try {
                    k = m.client().Get(ctx, kConfigMap, r)["data"].value("k", "");
                  } catch (const NotFoundError&) {
                  }
                  calls_.Put(r.name + " " + k);
                  return Result{};
                }));
  // This create lacks the label and is refused, yet the object is in the cache, which the later
  // update relies on.
  Create(ConfigMap("no"));
  Create(ConfigMap("yes", {{"watch", "yes"}}));
  EXPECT_TRUE(calls_.WaitFor("yes 1"));
  // A change outside data does not pass.
  Resource(kConfigMap, "default")
      .Patch(ctx_, "yes", PatchType::kMerge, {{"metadata", {{"labels", {{"extra", "1"}}}}}});
  // Created after the label patch, so by the time its call is recorded, a request from that patch
  // would have been recorded too.
  Create(ConfigMap("sentinel-1", {{"watch", "yes"}}));
  EXPECT_TRUE(calls_.WaitFor("sentinel-1 1"));
  EXPECT_THAT(calls_.All(), ElementsAre("yes 1", "sentinel-1 1"));
  // A change of data does; a delete does not.
  SetData(kConfigMap, "default", "no", "2");
  EXPECT_TRUE(calls_.WaitFor("no 2"));
  Resource(kConfigMap, "default").Delete(ctx_, "yes");
  Create(ConfigMap("sentinel-2", {{"watch", "yes"}}));
  EXPECT_TRUE(calls_.WaitFor("sentinel-2 1"));
  // The list is exact: neither the refused create of no, nor the label change, nor the delete of
  // yes has left a call.
  EXPECT_THAT(calls_.All(), ElementsAre("yes 1", "sentinel-1 1", "no 2", "sentinel-2 1"));
}

// The event filter refuses each object, so a recorded request can only have come through the
// channel. The reconciler looks nothing up, which is why the requested objects need not exist.
TEST_F(ControllerTest, ChannelRequestsPassNoPredicate) {
  auto channel = std::make_shared<Channel<Request>>(0);
  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kConfigMap)
      .WithEventFilter(NewPredicateFuncs([](const Json&) { return false; }))
      .WatchesChannel(channel)
      .Complete(ctx_, ReconcilerFunc([&](const Context&, const Request& r) {
                  calls_.Put(r.String());
                  return Result{};
                }));
  ASSERT_TRUE(channel->Send(WithTimeout(ctx_, 20s), Request{"default", "x"}));
  EXPECT_TRUE(calls_.WaitFor("default/x"));
  Create(ConfigMap("filtered"));
  // Channel requests and informer events reach the queue from different threads, so sending y
  // alone would prove nothing about the order. Waiting for the create event to be delivered first
  // makes y a valid sentinel.
  Settle(kConfigMap, {"default", "filtered"});
  // Without a namespace the request prints as y, with no slash.
  ASSERT_TRUE(channel->Send(WithTimeout(ctx_, 20s), Request{"", "y"}));
  EXPECT_TRUE(calls_.WaitFor("y"));
  EXPECT_THAT(calls_.All(), ElementsAre("default/x", "y"));
}

TEST_F(ControllerTest, RequeueAfterWaitsOnTheInjectedClock) {
  FakeClock& clock = clock_;
  // The clock moves on by itself, so the 30 second wait costs no real time.
  clock.set_auto_advance(true);
  Manager& m = StartManager(&clock);
  std::atomic<int>& n = n_;
  ControllerBuilder(m)
      .For(kConfigMap)
      .Complete(ctx_, ReconcilerFunc([&](const Context&, const Request& r) {
                  if (r.name != "a") return Result{};
                  // Times are recorded as tick counts since the clock type's epoch; only their
                  // differences matter.
                  calls_.Put(std::to_string((clock.Now() - TimePoint()).count()));
                  ++n;
                  if (n == 1) return Result{.requeue_after = 30s};
                  // Both fields are set on purpose. ReconcileOne tests requeue_after first, so the
                  // gap must be 2 seconds and not the rate limiter's short delay.
                  if (n == 2) return Result{.requeue = true, .requeue_after = 2s};
                  // The third call asks for nothing, which ends the chain at three recorded times.
                  return Result{};
                }));
  Create(ConfigMap("a"));
  std::vector<std::string> at = calls_.Next(3);
  ASSERT_EQ(at.size(), 3u);
  Duration first(std::stoll(at[0])), second(std::stoll(at[1])), third(std::stoll(at[2]));
  EXPECT_EQ(second - first, 30s);
  EXPECT_EQ(third - second, 2s);  // requeue_after wins over requeue
}

// Calls 1 to 3 fail and call 4 succeeds, then call 5 fails and call 6 succeeds. The gaps between
// the recorded times show the delay growing after each failure and starting over after the
// success.
TEST_F(ControllerTest, FailedReconcilesBackOffOnTheInjectedClockUntilSuccess) {
  FakeClock& clock = clock_;
  clock.set_auto_advance(true);
  Manager& m = StartManager(&clock);
  std::atomic<int>& n = n_;
  ControllerBuilder(m)
      .Named("failing")
      .For(kConfigMap)
      .Complete(ctx_, ReconcilerFunc([&](const Context&, const Request& r) {
                  if (r.name != "a") return Result{};
                  calls_.Put(std::to_string((clock.Now() - TimePoint()).count()));
                  int call = ++n;
                  if (call <= 3 || call == 5) throw Error(fmt::format("attempt {} failed", call));
                  return Result{};
                }));
  Create(ConfigMap("a"));
  // Takes the times of calls 1 to 4, which give three gaps: 5, 10 and 20 ms, doubling each time.
  std::vector<std::string> at = calls_.Next(4);
  ASSERT_EQ(at.size(), 4u);
  std::vector<Duration> gaps;
  for (size_t i = 1; i < at.size(); ++i) {
    gaps.push_back(Duration(std::stoll(at[i]) - std::stoll(at[i - 1])));
  }
  EXPECT_THAT(gaps, ElementsAre(5ms, 10ms, 20ms));

  // After a success the failures are forgotten: the next failure waits 5 ms.
  SetData(kConfigMap, "default", "a", "2");
  // Call 5 comes from the data change and call 6 from its failure. Had the success not cleared the
  // count, this gap would have gone on from 20 ms instead of starting again at 5 ms.
  at = calls_.Next(2);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(Duration(std::stoll(at[1]) - std::stoll(at[0])), 5ms);

  bool logged = false;
  for (const auto& e : log_->Entries()) {
    // The controller name comes from the logger the controller builds for itself, the object's
    // name and the error text from the entry written in ReconcileOne.
    if (e.value("msg", "") == "Reconciler error" && e.value("controller", "") == "failing" &&
        e.value("name", "") == "a" && e.value("error", "") == "attempt 1 failed") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// The first reconcile is made to write from a stale copy. Its ConflictError must bring the request
// back, and the retry must add the label without losing the other writer's annotation.
TEST_F(ControllerTest, ConflictOnWriteIsRetriedWithFreshObject) {
  Create(ConfigMap("a"));
  Manager& m = StartManager();
  std::atomic<bool> first = true;
  ControllerBuilder(m)
      .For(kConfigMap)
      .Complete(ctx_, ReconcilerFunc([&](const Context& ctx, const Request& r) {
                  Json cached = m.client().Get(ctx, kConfigMap, r);
                  // The controller's own patch causes another update event. This check ends the
                  // cycle instead of patching again.
                  if (LabelsOf(cached)["reconciled"] == "yes") {
                    calls_.Put("done");
                    return Result{};
                  }
                  // exchange returns the old value, so only the first reconcile makes the
                  // competing write.
                  if (first.exchange(false)) {
                    // Someone else writes between our read and our write.
                    Resource(kConfigMap, "default")
                        .Patch(ctx, r.name, PatchType::kMerge,
                               {{"metadata", {{"annotations", {{"touched", "yes"}}}}}});
                  }
                  Json modified = cached;
                  modified["metadata"]["labels"]["reconciled"] = "yes";
                  try {
                    // With the optimistic lock the patch is bound to the version of the cached
                    // object, which the write above has already replaced on the server.
                    m.client().MergePatch(ctx, cached, modified, {.optimistic_lock = true});
                    calls_.Put("patched");
                  } catch (const ConflictError&) {
                    calls_.Put("conflict");
                    // Throwing again is what makes the controller queue the request with back-off;
                    // returning here would count as a success.
                    throw;
                  }
                  return Result{};
                }));
  EXPECT_TRUE(calls_.WaitFor("done"));
  std::vector<std::string> all = calls_.All();
  // The shortest run is conflict, patched, done. A retry may still read the old copy from the
  // cache and conflict once more, so the count is only a lower bound.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), "conflict");
  EXPECT_THAT(all, Contains("patched"));
  Json stored = *fake_.Get("", "configmaps", "default", "a");
  EXPECT_EQ(stored["metadata"]["annotations"]["touched"], "yes");
  EXPECT_EQ(stored["metadata"]["labels"]["reconciled"], "yes");
}

TEST_F(ControllerTest, FirstReconcileWaitsForEveryWatchedKindsCache) {
  Create(ConfigMap("a"));
  // Listing Secrets fails until the faults are cleared, which keeps that one informer from
  // syncing.
  fake_.InjectFault({.method = "GET", .path_regex = "/api/v1/secrets", .times = 0, .status = 500});
  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kConfigMap)
      .Owns(kSecret)
      .Complete(ctx_, ReconcilerFunc([&](const Context& ctx, const Request& r) {
                  bool synced = m.cache().GetInformer(ctx, kSecret)->HasSynced() &&
                                m.cache().GetInformer(ctx, kConfigMap)->HasSynced();
                  calls_.Put(r.name + (synced ? " synced" : " unsynced"));
                  return Result{};
                }));
  // Counts the requests to the Secret path. Seeing three of them shows that the informer keeps
  // trying while the controller waits.
  auto secret_lists = [&] {
    int n = 0;
    for (const auto& r : fake_.Requests()) n += r.path == "/api/v1/secrets";
    return n;
  };
  for (int i = 0; i < 20000 && secret_lists() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(secret_lists(), 3);
  // The ConfigMap cache is filled by now, so the absence of calls is due to the Secret cache
  // alone.
  EXPECT_TRUE(m.cache().GetInformer(ctx_, kConfigMap)->WaitForSync(WithTimeout(ctx_, 20s)));
  EXPECT_EQ(calls_.Count(), 0u);
  fake_.ClearFaults();
  EXPECT_THAT(calls_.Next(1), ElementsAre("a synced"));
}

TEST_F(ControllerTest, ExpiredWatchRelistsAndReconcilesWhatChangedMeanwhile) {
  Create(ConfigMap("gone"));
  Create(ConfigMap("stays"));
  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kConfigMap)
      .Complete(ctx_, ReconcilerFunc([&](const Context& ctx, const Request& r) {
                  bool present = true;
                  try {
                    m.client().Get(ctx, kConfigMap, r);
                  } catch (const NotFoundError&) {
                    present = false;
                  }
                  calls_.Put(r.name + (present ? " present" : " absent"));
                  return Result{};
                }));
  EXPECT_THAT(calls_.Next(2), UnorderedElementsAre("gone present", "stays present"));
  // A watch has to be open before it can be dropped below.
  ASSERT_TRUE(fake_.WaitForWatches(1));

  // The order matters. New watches are refused before the open one is dropped, so the informer
  // cannot reconnect and see the delete and the create as ordinary events. The history is
  // compacted before watches are allowed again, which leaves a new list as the way to learn of
  // both changes.
  fake_.InjectFault({.method = "GET", .watch_only = true, .times = 0, .status = 500});
  fake_.DropWatches();
  Resource(kConfigMap, "default").Delete(ctx_, "gone");
  Create(ConfigMap("new"));
  fake_.CompactHistory();
  fake_.ClearFaults();
  // The list no longer holds gone and now holds new, and each difference must lead to a request.
  EXPECT_THAT(calls_.Next(2), UnorderedElementsAre("gone absent", "new present"));
}

TEST_F(ControllerTest, FieldIndexesServeCachedListsWithNamespacesAndLabels) {
  fake_.Create(Object("Namespace", "", "other"));
  auto target = [](const std::string& ns, const std::string& name, const std::string& t,
                   Json labels = Json::object()) {
    Json cm = Object("ConfigMap", ns, name, std::move(labels));
    cm["data"] = {{"target", t}};
    return cm;
  };
  Create(target("default", "a", "x", {{"tier", "web"}}));
  Create(target("default", "b", "x"));
  Create(target("other", "c", "x", {{"tier", "web"}}));
  Create(target("default", "d", "y"));

  Manager& m = StartManager(nullptr, /*start=*/false);
  EXPECT_THROW(m.client().Get(ctx_, kConfigMap, {"default", "a"}), CacheNotStartedError);
  m.IndexField(ctx_, kConfigMap, "data.target", [](const Json& cm) -> std::vector<std::string> {
    // An object without data.target yields no index value, so a lookup by that field does not find
    // it.
    if (!cm.contains("data") || !cm["data"].contains("target")) return {};
    return {cm["data"]["target"].get<std::string>()};
  });
  m.Start(root_);

  auto names = [&](const ListFilter& filter) {
    std::vector<std::string> out;
    for (const Json& cm : m.client().List(ctx_, kConfigMap, filter)) {
      out.push_back(KeyOf(cm).String());
    }
    return out;
  };
  // Without a namespace the lookup covers all of them: a, b and c have target x, while d has y.
  EXPECT_THAT(names({.fields = {{"data.target", "x"}}}),
              ElementsAre("default/a", "default/b", "other/c"));
  EXPECT_THAT(names({.namespace_ = "default", .fields = {{"data.target", "x"}}}),
              ElementsAre("default/a", "default/b"));
  // The label selector and the index both have to match: b has the target but not the label, so it
  // drops out.
  EXPECT_THAT(names({.label_selector = "tier=web", .fields = {{"data.target", "x"}}}),
              ElementsAre("default/a", "other/c"));
  EXPECT_THAT(names({.namespace_ = "other"}), ElementsAre("other/c"));
  // A value that no object has gives an empty list, while a field without an index is an error.
  EXPECT_THAT(names({.fields = {{"data.target", "z"}}}), IsEmpty());
  EXPECT_THROW(names({.fields = {{"spec.unknown", "x"}}}), IndexError);
  EXPECT_THROW(m.client().Get(ctx_, kConfigMap, {"default", "missing"}), NotFoundError);

  // A second index can be added while the cache runs.
  m.IndexField(ctx_, kConfigMap, "name-length", [](const Json& cm) -> std::vector<std::string> {
    return {std::to_string(NameOf(cm).size())};
  });
  // All four names are one character long, so the first field alone would match each of them; the
  // second leaves only d.
  EXPECT_THAT(names({.fields = {{"name-length", "1"}, {"data.target", "y"}}}),
              ElementsAre("default/d"));
}

// A mistake in the set-up has to surface as an exception while the controller is being built: an
// unknown own kind, an unknown owned kind, or no kind at all.
TEST_F(ControllerTest, KindTheClusterDoesNotServeFailsTheBuild) {
  Manager& m = StartManager();
  EXPECT_THROW(
      ControllerBuilder(m)
          .For({"example.com", "v1", "Gadget"})
          .Complete(ctx_, ReconcilerFunc([](const Context&, const Request&) { return Result{}; })),
      NoKindMatchError);
  EXPECT_THROW(
      ControllerBuilder(m)
          .For(kConfigMap)
          .Owns({"", "v1", "Gadget"})
          .Complete(ctx_, ReconcilerFunc([](const Context&, const Request&) { return Result{}; })),
      NoKindMatchError);
  EXPECT_THROW(ControllerBuilder(m).Complete(
                   ctx_, ReconcilerFunc([](const Context&, const Request&) { return Result{}; })),
               Error);
}

// The reconcile blocks until its context ends, so cancelling root_ is the only thing that lets it
// finish. Wait must not return before it has.
TEST_F(ControllerTest, RootContextStopsReconcilesBeforeTheManagerEnds) {
  Create(ConfigMap("a"));
  Manager& m = StartManager();
  ControllerBuilder(m)
      .For(kConfigMap)
      .Complete(ctx_, ReconcilerFunc([&](const Context& ctx, const Request&) {
                  calls_.Put("started");
                  ctx.Wait();
                  calls_.Put("cancelled");
                  return Result{};
                }));
  EXPECT_TRUE(calls_.WaitFor("started"));
  EXPECT_TRUE(m.Running());
  root_.Cancel();
  m.Wait();
  EXPECT_FALSE(m.Running());
  // Exactly one pair: the request is not run a second time during the stop.
  EXPECT_THAT(calls_.All(), ElementsAre("started", "cancelled"));
  // ctx_ is still live here, so the error comes from the manager being stopped and not from a
  // cancelled call.
  EXPECT_THROW(
      ControllerBuilder(m)
          .For(kConfigMap)
          .Complete(ctx_, ReconcilerFunc([](const Context&, const Request&) { return Result{}; })),
      Error);
}

TEST_F(ControllerTest, TypedClientPatchesWithOptimisticLockAndWritesStatus) {
  Create(ConfigMap("a"));
  Manager& m = StartManager();
  auto cm = m.client().Get<apis::core::ConfigMap>(ctx_, {"default", "a"});
  EXPECT_EQ(cm.data["k"], "1");
  auto changed = cm;
  changed.data["k"] = "2";
  // The patch is made from the difference between the two objects and is tied to the version of
  // cm. It succeeds because nobody has written since, and it moves the server to a new version.
  auto patched = m.client().MergePatch(ctx_, cm, changed, {.optimistic_lock = true});
  EXPECT_EQ(patched.data["k"], "2");
  // The same original is stale now.
  changed.data["k"] = "3";
  // cm still has the version from before the first patch, so the server refuses the write and
  // data.k stays at 2.
  EXPECT_THROW(m.client().MergePatch(ctx_, cm, changed, {.optimistic_lock = true}), ConflictError);
  EXPECT_EQ((*fake_.Get("", "configmaps", "default", "a"))["data"]["k"], "2");

  // The API reader reads around the cache.
  EXPECT_EQ(m.api_reader().Get(ctx_, kConfigMap, {"default", "a"})["data"]["k"], "2");
  EXPECT_EQ(m.api_reader().List(ctx_, kConfigMap, {.namespace_ = "default"}).size(), 1u);

  // Status goes through the status subresource only.
  Json widget = Create(Json{{"apiVersion", "example.com/v1"},
                            {"kind", "Widget"},
                            {"metadata", {{"name", "w"}, {"namespace", "default"}}},
                            {"spec", {{"size", 1}}}});
  widget["status"] = {{"phase", "Ready"}};
  // The spec is changed along with the status to show that a status update drops it: the stored
  // size must still be 1.
  widget["spec"]["size"] = 2;
  m.client().Status().Update(ctx_, widget);
  m.client().Status().Patch(ctx_, widget, PatchType::kMerge, {{"status", {{"observed", 1}}}});
  Json stored = *fake_.Get("example.com", "widgets", "default", "w");
  // The update set the phase and the merge patch added observed beside it, so both are expected.
  EXPECT_EQ(stored["status"], Json({{"phase", "Ready"}, {"observed", 1}}));
  EXPECT_EQ(stored["spec"]["size"], 1);
}

}  // namespace
}  // namespace sentrel::platform::kube
