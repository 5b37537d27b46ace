// The agent-shutdown finalizer and the shut-down sweep against the fake
// Kubernetes API server.
#include "link/dispatcher/shutdown_sweep.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "link/dispatcher/dispatcher.h"
#include "platform/kube/discovery.h"
#include "platform/kube/errors.h"
#include "platform/kube/manager.h"
#include "platform/kube/object.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"

namespace sentrel::link::dispatcher {
namespace {

using namespace std::chrono_literals;
using json::Json;
using sentrel::testing::FakeFault;
using sentrel::testing::FakeKubeServer;
using sentrel::testing::LogCapture;

// The core API group is the empty string, which is why this kind reads "/v1, Kind=ConfigMap" in
// error texts.
const platform::kube::GroupVersionKind kSweepConfigMap{"", "v1", "ConfigMap"};
const platform::kube::GroupVersionKind kSweepSecret{"", "v1", "Secret"};
const platform::kube::GroupVersionKind kSweepWidget{"example.test", "v1", "Widget"};
// The fixture does not register this kind with the fake server, so sweeping it takes the path for
// kinds the cluster does not serve.
const platform::kube::GroupVersionKind kSweepMissing{"absent.test", "v1", "Gadget"};

// Stands in for a streamed kind with a fixed answer. With `fail` set it throws instead, as a
// targeter may when it cannot name its kind.
class FixedTargeter : public StreamFinalizerTargeter {
 public:
  FixedTargeter(platform::kube::GroupVersionKind gvk, platform::kube::ListFilter filter = {},
                bool fail = false)
      : gvk_(std::move(gvk)), filter_(std::move(filter)), fail_(fail) {}
  std::pair<platform::kube::GroupVersionKind, platform::kube::ListFilter> StreamFinalizerTargets()
      const override {
    if (fail_) throw Error("no kind for this record");
    return {gvk_, filter_};
  }

 private:
  platform::kube::GroupVersionKind gvk_;
  platform::kube::ListFilter filter_;
  bool fail_;
};

// Builds a minimal object in namespace "default", apart from the agent's own objects, which live
// in namespace "agent".
Json SweepObject(const std::string& api_version, const std::string& kind, const std::string& name,
                 std::vector<std::string> finalizers, Json labels = Json::object()) {
  return {
      {"apiVersion", api_version},
      {"kind", kind},
      {"metadata",
       {{"name", name}, {"namespace", "default"}, {"finalizers", finalizers}, {"labels", labels}}}};
}

// Runs the real REST client, discovery and manager against an in-process fake API server, so the
// tests see actual requests, paging and conflicts. The manager is declared after the server and is
// therefore destroyed before it.
class ShutdownSweepTest : public ::testing::Test {
 protected:
  ShutdownSweepTest() {
    fake_.AddKind({"example.test", "v1", "Widget", "widgets"});
    platform::kube::RestConfig rc;
    rc.host = fake_.url();
    auto rest = std::make_shared<platform::kube::RestClient>(rc);
    auto mapper = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest));
    manager_ = std::make_unique<platform::kube::Manager>(rest, mapper);
    fake_.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "agent"}}}});
  }

  // Takes the pod spec by value and adds the container, so a test passes only the members it is
  // about. The selector matches the template's label, as the API server demands of a Deployment.
  void CreateDeployment(Json template_spec) {
    template_spec["containers"] = Json::array({{{"name", "agent"}, {"image", "agent:1"}}});
    fake_.Create({{"apiVersion", "apps/v1"},
                  {"kind", "Deployment"},
                  {"metadata", {{"name", "agent"}, {"namespace", "agent"}}},
                  {"spec",
                   {{"selector", {{"matchLabels", {{"app", "agent"}}}}},
                    {"template",
                     {{"metadata", {{"labels", {{"app", "agent"}}}}}, {"spec", template_spec}}}}}});
  }
  // The Deployment stays while being deleted: another finalizer holds it.
  void DeleteDeploymentHeld() {
    Json d = *fake_.Get("apps", "deployments", "agent", "agent");
    Json changed = d;
    // The hold has to be in place before the delete. In the other order the Deployment would
    // vanish at once, and the tests would cover the "not found" branch instead of the deletion
    // timestamp.
    platform::kube::AddFinalizer(changed, "example.test/hold");
    manager_->client().MergePatch(ctx_, d, changed);
    manager_->client().Delete(ctx_, changed);
  }
  void CreateServiceAccount(const std::string& name, std::vector<std::string> finalizers = {}) {
    fake_.Create(
        {{"apiVersion", "v1"},
         {"kind", "ServiceAccount"},
         {"metadata", {{"name", name}, {"namespace", "agent"}, {"finalizers", finalizers}}}});
  }
  std::vector<std::string> Finalizers(const std::string& group, const std::string& resource,
                                      const std::string& ns, const std::string& name) {
    auto o = fake_.Get(group, resource, ns, name);
    // The marker separates an object that no longer exists from one that exists without
    // finalizers, which gives an empty list.
    if (!o) return {"<gone>"};
    return o->at("metadata").value("finalizers", std::vector<std::string>{});
  }
  // Counts the PATCH requests recorded so far whose path contains the text; tests clear the record
  // first to look at one step alone.
  int Patches(const std::string& path_part) {
    int n = 0;
    for (const auto& r : fake_.Requests()) {
      n += r.method == "PATCH" && r.path.find(path_part) != std::string::npos;
    }
    return n;
  }
  // The default reference names the Deployment that CreateDeployment makes. A test that does not
  // create it sweeps as if the Deployment were gone. No clock is passed, so retry waits take real
  // time.
  void Sweep(std::vector<std::shared_ptr<StreamFinalizerTargeter>> targets,
             DeploymentRef ref = {"agent", "agent"}) {
    ReleaseStreamFinalizers(ctx_, manager_->api_reader(), manager_->client(), targets, ref);
  }

  Context ctx_;
  FakeKubeServer fake_;
  std::unique_ptr<platform::kube::Manager> manager_;
};

TEST(SweepBudgetTest, TheGracePeriodLessTheHeadroomAndNeverBelowThirtySeconds) {
  const std::string warning =
      "agent terminationGracePeriodSeconds is shorter than the minimum sweep budget; the shutdown "
      "sweep may be SIGKILLed before it completes, stranding stream finalizers";
  struct Case {
    std::optional<int64_t> grace;
    Duration budget;
    bool warns;
  };
  // 100 s less 40 s gives 60 s, and 70 s lands exactly on the floor. 50 s and 30 s are raised to
  // 30 s without a warning, since the grace period still covers the floor; 20 s does not and
  // warns.
  for (const Case& c : std::vector<Case>{{100, 60s, false},
                                         {70, 30s, false},
                                         {50, 30s, false},
                                         {30, 30s, false},
                                         {20, 30s, true},
                                         {std::nullopt, 80s, false}}) {
    // A fresh capture for each case, so the warning counts do not add up across the table.
    LogCapture logs;
    EXPECT_EQ(SweepBudgetFromGracePeriod(c.grace), c.budget) << c.grace.value_or(-1);
    EXPECT_EQ(logs.Count(warning), c.warns ? 1 : 0) << c.grace.value_or(-1);
    // What shut-down allows for the sweep: the look at the Deployment too,
    // and said without a second warning.
    EXPECT_EQ(SweepDurationLimit(c.grace), 10s + c.budget) << c.grace.value_or(-1);
    EXPECT_EQ(logs.Count(warning), c.warns ? 1 : 0) << c.grace.value_or(-1);
  }
}

// Follows one account through install, repeated install and release, with a foreign finalizer that
// has to survive each step.
TEST_F(ShutdownSweepTest, InstallsTheFinalizerOnThePodTemplatesServiceAccountOnce) {
  CreateDeployment({{"serviceAccountName", "agent-sa"}});
  CreateServiceAccount("agent-sa", {"example.test/other"});
  LogCapture logs;
  EnsureResult r = EnsureAgentShutdownFinalizer(ctx_, manager_->api_reader(), manager_->client(),
                                                {"agent", "agent"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.service_account, "agent-sa");
  EXPECT_EQ(r.grace_period_seconds, 30);  // the API server's default
  // The new finalizer is appended behind the existing one. Losing the first entry would mean that
  // the patch overwrote another party's hold.
  EXPECT_EQ(Finalizers("", "serviceaccounts", "agent", "agent-sa"),
            (std::vector<std::string>{"example.test/other", AgentShutdownFinalizer()}));
  EXPECT_EQ(logs.Count("installed agent shutdown finalizer on own ServiceAccount"), 1);

  // Already there: read, not patched.
  fake_.ClearRequests();
  r = EnsureAgentShutdownFinalizer(ctx_, manager_->api_reader(), manager_->client(),
                                   {"agent", "agent"});
  EXPECT_EQ(r.service_account, "agent-sa");
  EXPECT_EQ(Patches("serviceaccounts"), 0);

  // Released at shut-down, leaving the other finalizer.
  ReleaseAgentShutdownFinalizer(ctx_, manager_->api_reader(), manager_->client(), "agent",
                                "agent-sa");
  EXPECT_EQ(Finalizers("", "serviceaccounts", "agent", "agent-sa"),
            (std::vector<std::string>{"example.test/other"}));
}

// The order of the cases matters: the first needs a cluster without the Deployment, which the
// second then creates and the third reuses.
TEST_F(ShutdownSweepTest, InstallSkipsWhatIsMissingWithItsLogLine) {
  struct Case {
    const char* what;
    DeploymentRef ref;
    bool deployment;
    bool account;
    std::string name;
    std::string log;
  };
  for (const Case& c : std::vector<Case>{
           {"no deployment",
            {"agent", "agent"},
            false,
            false,
            "",
            "own Deployment not found; skipping agent shutdown finalizer install"},
           {"incomplete",
            {"", "agent"},
            true,
            false,
            "",
            "incomplete deployment ref; skipping agent shutdown finalizer install"},
           {"no account",
            {"agent", "agent"},
            true,
            false,
            "default",
            "own ServiceAccount not found; skipping agent shutdown finalizer install"},
       }) {
    if (c.deployment && !fake_.Get("apps", "deployments", "agent", "agent")) {
      // An empty account name must count as unset, hence the name "default" expected in the last
      // case.
      CreateDeployment({{"serviceAccountName", ""}});
    }
    LogCapture logs;
    EnsureResult r =
        EnsureAgentShutdownFinalizer(ctx_, manager_->api_reader(), manager_->client(), c.ref);
    EXPECT_FALSE(r.error) << c.what;
    EXPECT_EQ(r.service_account, c.name) << c.what;
    EXPECT_EQ(logs.Count(c.log), 1) << c.what;
  }
}

// Two releases of the same account. The refused read in the first leaves the finalizer in place,
// so the second still has something to patch and can run into the server error.
TEST_F(ShutdownSweepTest, ForbiddenReleaseIsOnlyWarnedAndOtherFailuresAreReturned) {
  CreateServiceAccount("default", {AgentShutdownFinalizer()});
  fake_.InjectFault({.method = "GET", .path_regex = ".*/serviceaccounts/default", .status = 403});
  LogCapture logs;
  EXPECT_NO_THROW(ReleaseAgentShutdownFinalizer(ctx_, manager_->api_reader(), manager_->client(),
                                                "agent", "default"));
  EXPECT_EQ(logs.Count("forbidden reading own ServiceAccount during shutdown finalizer release"),
            1);
  // A single 500 is enough: only conflicts are retried here, so the first failure goes straight to
  // the caller.
  fake_.InjectFault({.method = "PATCH", .path_regex = ".*/serviceaccounts/default", .status = 500});
  try {
    ReleaseAgentShutdownFinalizer(ctx_, manager_->api_reader(), manager_->client(), "agent",
                                  "default");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(
        std::string(e.what()).find("patching own ServiceAccount to remove shutdown finalizer: "),
        std::string::npos)
        << e.what();
  }
}

// The Deployment exists without a deletion timestamp, as during an ordinary restart, so the
// ConfigMap has to keep its finalizer.
TEST_F(ShutdownSweepTest, NoSweepWhileTheDeploymentStays) {
  CreateDeployment({});
  fake_.Create(SweepObject("v1", "ConfigMap", "cm", {StreamFinalizer()}));
  Sweep({std::make_shared<FixedTargeter>(kSweepConfigMap)});
  EXPECT_EQ(Finalizers("", "configmaps", "default", "cm"),
            (std::vector<std::string>{StreamFinalizer()}));
}

// Covers paging, mixed finalizers, retries, an unserved kind and an object that disappears, all in
// one sweep that must end without an error.
TEST_F(ShutdownSweepTest, StripsEveryStreamFinalizerOverSeveralPagesOnceTheDeploymentGoes) {
  // The grace period of 100 s gives the sweep 60 s.
  CreateDeployment({{"terminationGracePeriodSeconds", 100}});
  DeleteDeploymentHeld();
  // 450 ConfigMaps (three pages), every other one unlabelled: the sweep
  // looks at everything, not only what the resynchronisation lists.
  for (int i = 0; i < 450; ++i) {
    Json labels =
        i % 2 ? Json{{"managed.cloud.kvo.io/managed-resource", "managed"}} : Json::object();
    std::vector<std::string> f{StreamFinalizer()};
    // Three shapes result. cm-1 carries only the stream finalizer and cm-3 carries both. Multiples
    // of five carry only the foreign one, and this overrides the line above, so cm-15 has no
    // stream finalizer either.
    if (i % 3 == 0) f.push_back("example.test/other");
    if (i % 5 == 0) f = {"example.test/other"};
    fake_.Create(SweepObject("v1", "ConfigMap", "cm-" + std::to_string(i), f, labels));
  }
  fake_.Create(SweepObject("example.test/v1", "Widget", "w", {StreamFinalizer()}));
  fake_.Create(SweepObject("v1", "Secret", "s", {StreamFinalizer()}));
  fake_.Create(SweepObject("v1", "Secret", "s-gone", {StreamFinalizer()}));
  // Conflicts and rate limits are retried; an object gone before its patch
  // is neither counted nor reported.
  fake_.InjectFault({.method = "PATCH", .path_regex = ".*/configmaps/cm-7", .status = 409});
  // The retry condition of the sweep covers 429 as well as 409, unlike that of the ServiceAccount
  // calls.
  fake_.InjectFault({.method = "PATCH", .path_regex = ".*/configmaps/cm-8", .status = 429});
  // The object stays in the fake server; only the answer to its patch says that it is gone. It is
  // therefore left out of the expected count.
  fake_.InjectFault({.method = "PATCH", .path_regex = ".*/secrets/s-gone", .status = 404});

  // The counter belongs to the whole process and other tests add to it, so only the difference is
  // compared.
  double before = FinalizersStripped().Value();
  LogCapture logs;
  // Drops the requests made while setting up, so the page count below sees the sweep alone.
  fake_.ClearRequests();
  ASSERT_NO_THROW(Sweep({std::make_shared<FixedTargeter>(kSweepConfigMap),
                         std::make_shared<FixedTargeter>(kSweepMissing),
                         std::make_shared<FixedTargeter>(kSweepWidget),
                         std::make_shared<FixedTargeter>(kSweepSecret)}));
  int expected = 0;
  for (int i = 0; i < 450; ++i) {
    std::string name = "cm-" + std::to_string(i);
    std::vector<std::string> left = Finalizers("", "configmaps", "default", name);
    EXPECT_EQ(std::count(left.begin(), left.end(), StreamFinalizer()), 0) << name;
    // Of 450 ConfigMaps, the 90 multiples of five never had the stream finalizer, which leaves
    // 360. With the widget and one secret the sweep must report 362.
    if (i % 5 != 0) ++expected;
    if (i % 3 == 0 || i % 5 == 0) {
      EXPECT_EQ(left, (std::vector<std::string>{"example.test/other"})) << name;
    } else {
      EXPECT_EQ(left, std::vector<std::string>{}) << name;
    }
  }
  EXPECT_EQ(Finalizers("example.test", "widgets", "default", "w"), std::vector<std::string>{});
  expected += 2;  // the widget and the secret "s"
  EXPECT_EQ(FinalizersStripped().Value() - before, expected);

  int pages = 0;
  for (const auto& r : fake_.Requests()) {
    // Comparing the whole path picks out list requests; the second read of a single ConfigMap
    // after a conflict has a longer path.
    if (r.method == "GET" && r.path == "/api/v1/configmaps") {
      ++pages;
      auto limit = r.query.find("limit");
      EXPECT_TRUE(limit != r.query.end() && limit->second == "200");
    }
  }
  EXPECT_EQ(pages, 3);
  // Without this flag the loop would pass unnoticed if the summary line were not logged at all.
  bool summarised = false;
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") != "stream-finalizer shutdown sweep complete") continue;
    summarised = true;
    EXPECT_EQ(e["finalizers_stripped"], expected);
    // Neither the unserved kind nor the object that was gone counts as an error, and the repeated
    // patches succeeded in the end.
    EXPECT_EQ(e["errors"], 0);
    EXPECT_EQ(e["targets"], 4);
    EXPECT_EQ(e["ctx_expired"], false);
  }
  EXPECT_TRUE(summarised);
}

// No Deployment is created, so the sweep starts from the "not found" branch with its fixed budget
// of 80 s, logged as "1m20s".
TEST_F(ShutdownSweepTest, AGoneDeploymentSweepsAndFailuresAreJoinedWithTheirKinds) {
  fake_.Create(SweepObject("v1", "ConfigMap", "a", {StreamFinalizer()}));
  fake_.Create(SweepObject("v1", "ConfigMap", "b", {StreamFinalizer()}));
  // A 500 is not retried, so one fault makes this object fail.
  fake_.InjectFault({.method = "PATCH", .path_regex = ".*/configmaps/a", .status = 500});
  // Four conflicts use up the four attempts and the last one is reported. With three, the final
  // attempt would succeed.
  fake_.InjectFault(
      {.method = "PATCH", .path_regex = ".*/configmaps/b", .times = 4, .status = 409});
  LogCapture logs;
  try {
    // The second target fails before anything is listed, which shows that one kind's failure
    // leaves the other kind's sweep running.
    Sweep({std::make_shared<FixedTargeter>(kSweepConfigMap),
           std::make_shared<FixedTargeter>(kSweepSecret, platform::kube::ListFilter{}, true)});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("sweeping /v1, Kind=ConfigMap: patch default/a: "), std::string::npos)
        << text;
    EXPECT_NE(text.find("patch default/b: "), std::string::npos) << text;
    // The two kinds run on different workers, so the order of their lines is not fixed; each text
    // is searched for on its own.
    EXPECT_NE(text.find("resolving targets: no kind for this record"), std::string::npos) << text;
  }
  EXPECT_EQ(logs.Count("own Deployment not found; proceeding with finalizer sweep"), 1);
  EXPECT_TRUE(logs.Has("stream-finalizer shutdown sweep complete", "budget", "1m20s"))
      << logs.Text();
}

// The manager's client, with another party acting on an object just before
// the sweep's first patch of it, as a controller of the cluster might.
class InterferingClient : public platform::kube::Client {
 public:
  using Client::Get;
  using Client::List;
  using Client::MergePatch;
  using Interference = std::function<void(const std::string& name)>;

  // Wraps the manager's client and passes calls through. Only Patch does something more; the inner
  // client must outlive the wrapper.
  InterferingClient(platform::kube::Client& inner, Interference interfere)
      : inner_(inner), interfere_(std::move(interfere)) {}

  Json Get(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
           const platform::kube::ObjectKey& key) override {
    return inner_.Get(ctx, gvk, key);
  }
  std::vector<Json> List(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
                         const platform::kube::ListFilter& filter) override {
    return inner_.List(ctx, gvk, filter);
  }
  Json Create(const Context& ctx, const Json& object,
              const platform::kube::CreateOptions& o) override {
    return inner_.Create(ctx, object, o);
  }
  Json Update(const Context& ctx, const Json& object,
              const platform::kube::UpdateOptions& o) override {
    return inner_.Update(ctx, object, o);
  }
  void Delete(const Context& ctx, const Json& object,
              const platform::kube::DeleteOptions& o) override {
    inner_.Delete(ctx, object, o);
  }
  Json Patch(const Context& ctx, const Json& object, platform::kube::PatchType type,
             const Json& patch, const platform::kube::PatchOptions& o) override {
    std::string name = platform::kube::NameOf(object);
    // The insert succeeds only for the first patch of a name, so the retry goes through
    // undisturbed. The other party acts before the patch is forwarded, which makes the resource
    // version carried by the sweep's patch out of date.
    if (interfered_.insert(name).second) interfere_(name);
    return inner_.Patch(ctx, object, type, patch, o);
  }
  platform::kube::StatusWriter& Status() override { return inner_.Status(); }
  const platform::kube::meta::Scheme* scheme() const override { return inner_.scheme(); }

 private:
  platform::kube::Client& inner_;
  Interference interfere_;
  std::set<std::string> interfered_;  // the sweep patches from one task per kind
};

// Each case changes the object between the sweep's list and its first patch, then checks that the
// counter, the log lines and the summary agree on who removed the finalizer.
TEST_F(ShutdownSweepTest, OnlyFinalizersThatTheSweepTookOffAreCounted) {
  // In the first case the patch conflicts, the second read finds no stream finalizer and nothing
  // is counted. In the second, removing the last finalizer lets the pending deletion finish, so
  // the object is gone. In the third only a label changed, so the retry patches and counts 1.
  struct Case {
    const char* name;
    std::vector<std::string> finalizers;
    bool deleting;
    // What the other party does to the object right before the first patch.
    std::function<void(Json&)> change;
    int stripped;
    std::vector<std::string> left;
  } cases[] = {
      {"removed by someone else",
       {StreamFinalizer(), "example.test/other"},
       false,
       [](Json& o) { platform::kube::RemoveFinalizer(o, StreamFinalizer()); },
       0,
       {"example.test/other"}},
      {"removed by someone else, and with it the object",
       {StreamFinalizer()},
       true,
       [](Json& o) { platform::kube::RemoveFinalizer(o, StreamFinalizer()); },
       0,
       {"<gone>"}},
      {"changed otherwise: still ours after the conflict",
       {StreamFinalizer()},
       false,
       [](Json& o) { o["metadata"]["labels"]["touched"] = "yes"; },
       1,
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of its own: what earlier cases left carries no stream finalizer.
    const std::string object = "cm-" + std::to_string(n++);
    fake_.Create(SweepObject("v1", "ConfigMap", object, c.finalizers));
    if (c.deleting) {
      // Deleting an object that still has a finalizer only marks it, so the sweep can list it.
      manager_->client().Delete(ctx_, *fake_.Get("", "configmaps", "default", object));
    }
    // Writes through the manager's own client, not through the wrapper, so the interference does
    // not trigger itself.
    InterferingClient writer(manager_->client(), [&](const std::string& name) {
      Json current = *fake_.Get("", "configmaps", "default", name);
      Json changed = current;
      c.change(changed);
      manager_->client().MergePatch(ctx_, current, changed);
    });
    double before = FinalizersStripped().Value();
    LogCapture logs;
    ASSERT_NO_THROW(ReleaseStreamFinalizers(ctx_, manager_->api_reader(), writer,
                                            {std::make_shared<FixedTargeter>(kSweepConfigMap)},
                                            {"agent", "agent"}));
    EXPECT_EQ(Finalizers("", "configmaps", "default", object), c.left);
    EXPECT_EQ(FinalizersStripped().Value() - before, c.stripped);
    // One release line is logged for each finalizer taken off, so the number of lines has to match
    // the counter.
    EXPECT_EQ(logs.Count("released stream finalizer during shutdown"), c.stripped);
    int summaries = 0;
    for (const auto& e : logs.Entries()) {
      if (e.value("msg", "") != "stream-finalizer shutdown sweep complete") continue;
      ++summaries;
      EXPECT_EQ(e["finalizers_stripped"], c.stripped);
      EXPECT_EQ(e["errors"], 0);
    }
    EXPECT_EQ(summaries, 1);
  }
}

// A streamed kind as the dispatcher's shut-down sees it.
class SweepRefresher : public ResourceStreamRefresher {
 public:
  std::string Name() const override { return "config maps"; }
  // Refreshing plays no part here; shut-down only asks for the kind and its filter.
  void RefreshStreamResources(const Context&) override {}
  std::pair<platform::kube::GroupVersionKind, platform::kube::ListFilter> StreamFinalizerTargets()
      const override {
    return {kSweepConfigMap, {}};
  }
};

// Drives the install, the sweep and the release through a real Dispatcher connected to a fake
// server, to check how shut-down combines them.
class DispatcherShutdownTest : public ShutdownSweepTest {
 protected:
  void SetUp() override {
    // These objects must exist before the dispatcher starts, because starting reads the Deployment
    // and puts the finalizer on its account.
    CreateDeployment({{"serviceAccountName", "agent-sa"}});
    CreateServiceAccount("agent-sa");
    fake_.Create(SweepObject("v1", "ConfigMap", "cm", {StreamFinalizer()}));
  }
  void TearDown() override {
    // Cancels the running work before the dispatcher is destroyed. One test also calls this in its
    // loop, the first time with no dispatcher yet, when the reset does nothing.
    root_.Cancel();
    dispatcher_.reset();
  }

  void StartDispatcher(DeploymentRef ref = {"agent", "agent"}) {
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.mode = "standalone";
    cfg.location_id = "loc";
    // Long enough that no periodic heartbeat falls into a test.
    cfg.heartbeat_interval = 1h;
    cfg.kubernetes.informers.enabled = true;
    auto clientset = std::make_shared<KubernetesClientset>();
    // The fixture keeps ownership of the manager. The dispatcher is a member of the derived class
    // and so is destroyed before it.
    clientset->manager = manager_.get();
    dispatcher_ = std::make_unique<Dispatcher>(
        GrpcDispatchConnector(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        cfg,
        std::vector<DispatcherOption>{
            WithKubernetesClientset(clientset), WithServerID("sid"),
            WithDeploymentRef(ref.name, ref.namespace_),
            WithResourceStreamSetup([this](const Context&, Dispatcher& d) {
              d.AddResourceStreamRefresher(std::make_shared<SweepRefresher>());
              set_up_ = true;
            })});
    dispatcher_->Start(root_);
    // Waits up to about five seconds for the setup callback. The flag is atomic because the
    // callback may run on another thread than this one.
    for (int i = 0; i < 5000 && !set_up_; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(set_up_);
  }
  // The text of Shutdown's error, empty on success.
  std::string ShutdownError() {
    try {
      // Shutdown gets a context of its own rather than the root, so cancelling the root would not
      // cut the sweep or the release short.
      dispatcher_->Shutdown(Context::Background());
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  sentrel::testing::FakeServer server_;
  CancelableContext root_ = WithCancel(Context::Background());
  std::atomic<bool> set_up_{false};
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The Deployment is not being deleted, so shut-down releases the account but leaves the
// ConfigMap's finalizer for the next run of the agent.
TEST_F(DispatcherShutdownTest, StartInstallsAndAStayingDeploymentOnlyReleases) {
  StartDispatcher();
  EXPECT_TRUE(dispatcher_->SupportsStreamFinalizer());
  EXPECT_EQ(Finalizers("", "serviceaccounts", "agent", "agent-sa"),
            std::vector<std::string>{AgentShutdownFinalizer()});
  EXPECT_EQ(ShutdownError(), "");
  EXPECT_TRUE(dispatcher_->IsShuttingDown());
  EXPECT_EQ(Finalizers("", "serviceaccounts", "agent", "agent-sa"), std::vector<std::string>{});
  EXPECT_EQ(Finalizers("", "configmaps", "default", "cm"),
            std::vector<std::string>{StreamFinalizer()});
}

// An incomplete reference means that the agent could not later tell whether its Deployment is
// going. It therefore installs nothing and reports stream finalizers as unsupported, and shut-down
// still succeeds.
TEST_F(DispatcherShutdownTest, WithoutItsOwnDeploymentNameNoStreamFinalizerIsUsed) {
  StartDispatcher({"", "agent"});
  EXPECT_FALSE(dispatcher_->SupportsStreamFinalizer());
  EXPECT_EQ(Finalizers("", "serviceaccounts", "agent", "agent-sa"), std::vector<std::string>{});
  EXPECT_EQ(ShutdownError(), "");
}

// Tries the four combinations of a failing sweep and a failing release. The sweep's error is the
// one returned; a release that fails as well appears only in the log.
TEST_F(DispatcherShutdownTest, ShutdownReportsTheSweepsErrorBeforeTheReleases) {
  struct Case {
    const char* what;
    bool sweep_fails;
    bool release_fails;
    std::string error;  // a part of Shutdown's error; empty: none
    int both_logged;
  };
  for (const Case& c : std::vector<Case>{
           {"both succeed", false, false, "", 0},
           {"release fails", false, true,
            "patching own ServiceAccount to remove shutdown finalizer: ", 0},
           {"sweep fails", true, false, "sweeping /v1, Kind=ConfigMap: patch default/cm: ", 0},
           {"both fail", true, true, "sweeping /v1, Kind=ConfigMap: patch default/cm: ", 1},
       }) {
    SCOPED_TRACE(c.what);
    // Ends the dispatcher of the previous case. Its root context is then cancelled for good, so
    // the next one needs a new root, and the setup flag is cleared so that the wait does not end
    // at once.
    TearDown();
    root_ = WithCancel(Context::Background());
    set_up_ = false;
    StartDispatcher();
    // The held Deployment stays in deletion from the first case on, so it is deleted only once.
    if (!fake_.Get("apps", "deployments", "agent", "agent")
             ->at("metadata")
             .contains("deletionTimestamp")) {
      DeleteDeploymentHeld();
    }
    Json cm = *fake_.Get("", "configmaps", "default", "cm");
    // A successful sweep in an earlier case has stripped the ConfigMap, so the finalizer is put
    // back; otherwise there would be nothing to patch and the injected fault could not strike.
    if (!platform::kube::ContainsFinalizer(cm, StreamFinalizer())) {
      Json changed = cm;
      platform::kube::AddFinalizer(changed, StreamFinalizer());
      manager_->client().MergePatch(ctx_, cm, changed);
    }
    // Clears the faults before new ones are set, so that each case meets only its own.
    fake_.ClearFaults();
    if (c.sweep_fails) {
      fake_.InjectFault({.method = "PATCH", .path_regex = ".*/configmaps/cm", .status = 500});
    }
    if (c.release_fails) {
      fake_.InjectFault(
          {.method = "PATCH", .path_regex = ".*/serviceaccounts/agent-sa", .status = 500});
    }
    LogCapture logs;
    std::string error = ShutdownError();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The release error must not be mixed into the returned text, not even when both steps fail.
    if (c.sweep_fails) {
      EXPECT_EQ(error.find("ServiceAccount"), std::string::npos) << error;
    }
    EXPECT_EQ(logs.Count("failed to release agent shutdown finalizer (sweep also failed)"),
              c.both_logged);
    // The finalizer is left exactly when the sweep's patch failed, whatever happened to the
    // release.
    EXPECT_EQ(platform::kube::ContainsFinalizer(*fake_.Get("", "configmaps", "default", "cm"),
                                                StreamFinalizer()),
              c.sweep_fails);
    fake_.ClearFaults();
  }
}

}  // namespace
}  // namespace sentrel::link::dispatcher
