// The agent domain group's kinds and the access route kind: golden JSON
// through the shared scheme, strict types with key paths, the operations the
// controllers use (conditions on a manual clock, names, connection strings,
// finalizers), and a SentrelApp and a SentrelAppRoute through the fake API
// server as their controllers use them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "apis/agent/external_service.h"
#include "apis/agent/register.h"
#include "apis/agent/sentrel_app.h"
#include "apis/agent/sentrel_app_route.h"
#include "apis/approute/app_route.h"
#include "apis/shared_scheme.h"
#include "config/domains.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/informer.h"
#include "platform/kube/rest_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/text_recorder.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;
namespace {

using json::Json;
using namespace std::chrono_literals;

// Reads a whole test file byte for byte, final newline included, which the golden comparisons
// depend on. The check is EXPECT, since ASSERT cannot be used in a function that returns a value.
// A file that cannot be opened therefore marks the test failed, with its name, and the caller goes
// on with an empty string.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_AGENT_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AgentKindsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts from its own scheme with the
  // shared kinds registered a single time. EveryKindIsRegisteredOnce counts on this registration
  // having happened already.
  void SetUp() override { AddSharedKinds(scheme_); }
  meta::Scheme scheme_;
};

std::string AgentV1() { return std::string(config::kAgentDomain) + "/v1"; }
std::string AccessV1() { return std::string(config::kAccessControlGroup) + "/v1"; }

// Pins the JSON text of realistic objects, key order and indentation included. Renaming,
// reordering or dropping a key in a kind's field list shows up here as a difference from the
// golden file.
TEST_F(AgentKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  struct Case {
    const char* name;
    meta::GroupVersionKind gvk;
    // A reference is enough because typeid yields an object that lives until the program ends.
    const std::type_info& type;
  } cases[] = {
      {"sentrel_app", GroupVersion().WithKind("SentrelApp"), typeid(SentrelApp)},
      {"sentrel_app_route", GroupVersion().WithKind("SentrelAppRoute"), typeid(SentrelAppRoute)},
      {"external_service", GroupVersion().WithKind("ExternalService"), typeid(ExternalService)},
      {"app_route", approute::GroupVersion().WithKind("AppRoute"), typeid(approute::AppRoute)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing tells Decode which type to build: it has to find it from the text's apiVersion and
    // kind. The two checks that follow cover both the kind it reports and the C++ type it holds.
    meta::TypedObject o = scheme_.Decode(ReadTestdata(std::string(c.name) + ".json"));
    EXPECT_EQ(o.gvk(), c.gvk);
    EXPECT_EQ(o.value().type(), c.type);
    std::string golden = ReadTestdata(std::string(c.name) + ".golden.json");
    // dump(2) indents by two spaces and writes no final newline, so one is added to match the
    // file's ending.
    EXPECT_EQ(scheme_.ToJson(o).dump(2) + "\n", golden);
    // The golden text has to be a fixed point. Whatever the first pass normalises must come out
    // unchanged when it is decoded and encoded again.
    EXPECT_EQ(scheme_.ToJson(scheme_.Decode(golden)).dump(2) + "\n", golden);
  }
}

// Pins what each kind writes when nothing is set: which keys stay as "", 0, null or {}, and which
// vanish. An unset list, for example, is written with "items":null and not with [].
TEST_F(AgentKindsTest, EmptyObjects) {
  const std::string agent = AgentV1();
  const std::string access = AccessV1();
  struct Case {
    std::string kind;
    std::string api_version;
    std::string encoded;
  } cases[] = {
      {"SentrelApp", agent,
       R"({"kind":"SentrelApp","apiVersion":")" + agent +
           R"(","metadata":{"creationTimestamp":null},"spec":{"backend":{"type":""}},"status":{}})"},
      {"SentrelAppList", agent,
       R"({"kind":"SentrelAppList","apiVersion":")" + agent + R"(","metadata":{},"items":null})"},
      {"SentrelAppRoute", agent,
       R"({"kind":"SentrelAppRoute","apiVersion":")" + agent +
           R"(","metadata":{"creationTimestamp":null},)"
           R"("spec":{"appId":"","serviceName":"","port":0,"implementationType":""},"status":{}})"},
      {"SentrelAppRouteList", agent,
       R"({"kind":"SentrelAppRouteList","apiVersion":")" + agent +
           R"(","metadata":{},"items":null})"},
      {"ExternalService", agent,
       R"({"kind":"ExternalService","apiVersion":")" + agent +
           R"(","metadata":{"creationTimestamp":null},"spec":{},"status":{}})"},
      {"ExternalServiceList", agent,
       R"({"kind":"ExternalServiceList","apiVersion":")" + agent +
           R"(","metadata":{},"items":null})"},
      {"AppRoute", access,
       R"({"kind":"AppRoute","apiVersion":")" + access +
           R"(","metadata":{"creationTimestamp":null},"spec":{"projectID":"","appID":"",)"
           R"("destination":null,"forwardedPrefixHeader":"","permission":""},"status":{}})"},
      {"AppRouteList", access,
       R"({"kind":"AppRouteList","apiVersion":")" + access + R"(","metadata":{},"items":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The input holds these two keys and nothing else, so the rest of the expected text comes from
    // defaults. It also gives apiVersion before kind while the output has kind first, so the order
    // written does not follow the input.
    Json in = {{"apiVersion", c.api_version}, {"kind", c.kind}};
    EXPECT_EQ(scheme_.ToJson(scheme_.FromJson(in)).dump(), c.encoded);
  }
}

// These objects belong to another controller's API and the records here model part of them. A read
// followed by a write must not lose the remaining keys, or writing an object back would erase
// settings.
TEST_F(AgentKindsTest, KappKindsKeepWhatTheyDoNotDeclare) {
  Json pkgi = Json::parse(R"({"apiVersion": "packaging.carvel.dev/v1alpha1",
    "kind": "PackageInstall", "metadata": {"name": "shop-pkginstall", "namespace": "a-1"},
    "spec": {"serviceAccountName": "sa", "packageRef": {"refName": "shop.pkg",
      "versionSelection": {"constraints": ">=1", "prereleases": {}}},
      "values": [{"secretRef": {"name": "v"}}], "syncPeriod": "10m"},
    "status": {"conditions": [{"type": "ReconcileSucceeded", "status": "True"}],
      "version": "1.0.0", "deployedResources": 3}})");
  meta::TypedObject o = scheme_.FromJson(pkgi);
  // ASSERT and not EXPECT, as the next line dereferences the pointer.
  ASSERT_NE(o.As<PackageInstall>(), nullptr);
  const PackageInstall& typed = *o.As<PackageInstall>();
  // The typed part of a PackageInstall sits one level down, in spec.spec and status.status.
  // Package, further below, has its typed fields directly in spec.
  EXPECT_EQ(typed.spec.spec.package_ref->ref_name, "shop.pkg");
  EXPECT_EQ(typed.status.status.version, "1.0.0");
  Json back = scheme_.ToJson(o);
  // The kept values are checked at several depths. The empty prereleases object matters in
  // particular: it has to come back as {} and not be dropped for being empty.
  EXPECT_EQ(back["spec"]["values"], pkgi["spec"]["values"]);
  EXPECT_EQ(back["spec"]["syncPeriod"], "10m");
  EXPECT_EQ(back["spec"]["packageRef"]["versionSelection"]["prereleases"], Json::object());
  EXPECT_EQ(back["status"]["deployedResources"], 3);

  // The whole spec has to survive. Since the order of keys may change on the way, the last
  // comparison parses both sides into nlohmann::json, whose objects sort their keys, and so
  // compares content alone.
  Json package = Json::parse(R"({"apiVersion": "data.packaging.carvel.dev/v1alpha1",
    "kind": "Package", "metadata": {"name": "shop.pkg.1.0.0"},
    "spec": {"refName": "shop.pkg", "version": "1.0.0", "releasedAt": "2026-01-01T00:00:00Z",
      "valuesSchema": {"openAPIv3": {"info": {"x-sentrel-visibility": "internal"}}}}})");
  meta::TypedObject p = scheme_.FromJson(package);
  ASSERT_NE(p.As<Package>(), nullptr);
  EXPECT_EQ(p.As<Package>()->spec.values_schema.open_api_v3.at("info").size(), 1u);
  // Declared keys first, the kept ones after them.
  EXPECT_EQ(nlohmann::json::parse(scheme_.ToJson(p)["spec"].dump()),
            nlohmann::json::parse(package["spec"].dump()));
}

// A value of the wrong type must be refused, not converted: "3000" is not taken as 3000. The -1
// case is a proper JSON number and still has to fail, so the range counts as well as the type.
TEST_F(AgentKindsTest, WrongTypesFailNamingTheKeyPath) {
  struct Case {
    const char* name;
    // A brace list becomes an object when each of its elements is a pair that starts with a
    // string, and an array otherwise. So {{"port", "80"}} is an object, and one more pair of
    // braces around it makes an array of that one object, which routes and endpointPort need.
    Json object;
    const char* path;
  } cases[] = {
      {"route port",
       {{"apiVersion", AgentV1()}, {"kind", "SentrelAppRoute"}, {"spec", {{"port", "3000"}}}},
       "spec.port"},
      {"connection port",
       {{"apiVersion", AgentV1()},
        {"kind", "SentrelApp"},
        {"status", {{"routes", {{{"connectionInfo", {{"port", "80"}}}}}}}}},
       "status.routes[0].connectionInfo.port"},
      {"destination port",
       {{"apiVersion", AccessV1()},
        {"kind", "AppRoute"},
        {"spec", {{"destination", {{"port", -1}}}}}},
       "spec.destination.port"},
      {"endpoint port",
       {{"apiVersion", AgentV1()},
        {"kind", "ExternalService"},
        {"spec", {{"endpointPort", {{{"port", "5432"}}}}}}},
       "spec.endpointPort[0].port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      scheme_.FromJson(c.object);
      // Reached when nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      // Looks for the path anywhere in the message. The wording around it may change, but the path
      // may not, including its array index as in status.routes[0].
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

TEST_F(AgentKindsTest, EveryKindIsRegisteredOnce) {
  for (const char* kind : {"SentrelApp", "SentrelAppList", "SentrelAppRoute", "SentrelAppRouteList",
                           "ExternalService", "ExternalServiceList"}) {
    EXPECT_TRUE(scheme_.Recognizes(GroupVersion().WithKind(kind))) << kind;
  }
  // The reverse lookup, from the C++ type to its registered kind, for the one kind here that lives
  // in a group of its own.
  EXPECT_EQ(scheme_.KindFor<approute::AppRoute>(), approute::GroupVersion().WithKind("AppRoute"));
  EXPECT_EQ(scheme_.KindFor<approute::AppRouteList>(),
            approute::GroupVersion().WithKind("AppRouteList"));
  // SetUp has already registered the agent group, so this is a second registration of the same
  // kinds. It has to throw instead of being ignored or replacing the first.
  EXPECT_THROW(AddToScheme(scheme_), meta::SchemeError);
}

// The transition time records when a condition's status last changed, not when it was last
// written. The steps happen at t0, t0 + 10 s and t0 + 20 s, and the middle one must leave the time
// at t0.
TEST(SetConditionTest, OnAManualClock) {
  sentrel::testing::FakeClock clock;
  // The manual clock moves only through Advance, so the times can be compared for exact equality.
  const meta::Time t0(clock.SystemNow());
  SentrelApp app;
  app.SetCondition("Ready", "False", "Installing", "waiting", clock);
  ASSERT_EQ(app.status.conditions.size(), 1u);
  EXPECT_EQ(app.status.conditions[0].last_transition_time, t0);

  clock.Advance(10s);
  // Plants a generation that SetCondition is not given. It must be back at 0 afterwards, which
  // shows that the old condition's other fields are replaced and not merged.
  app.status.conditions[0].observed_generation = 4;
  // The status stays "False", so the reason and message change while the transition time stays at
  // t0, although ten seconds have passed.
  app.SetCondition("Ready", "False", "StillInstalling", "still waiting", clock);
  ASSERT_EQ(app.status.conditions.size(), 1u);
  // Refers into the vector, so it must not be used once a condition has been appended, as that can
  // move the elements. The later checks index the vector again.
  const meta::Condition& same = app.status.conditions[0];
  EXPECT_EQ(same.last_transition_time, t0);
  EXPECT_EQ(same.reason, "StillInstalling");
  EXPECT_EQ(same.message, "still waiting");
  EXPECT_EQ(same.observed_generation, 0);

  clock.Advance(10s);
  // "False" becomes "True" at t0 + 20 s, so this time the transition time moves.
  app.SetCondition("Ready", "True", "Installed", "", clock);
  EXPECT_EQ(app.status.conditions[0].last_transition_time, meta::Time(clock.SystemNow()));
  EXPECT_NE(app.status.conditions[0].last_transition_time, t0);

  // A type not yet present is appended, and the existing condition keeps its place.
  app.SetCondition("Synced", "True", "Synced", "", clock);
  ASSERT_EQ(app.status.conditions.size(), 2u);
  EXPECT_EQ(app.status.conditions[1].type, "Synced");

  // Of two conditions of one type only the first is seen.
  SentrelAppRoute route;
  route.status.conditions = {{.type = "Ready", .status = "True"},
                             {.type = "Ready", .status = "False"}};
  // Compares addresses: the result has to point at the element in the vector, not at a copy, for
  // the write through it below to reach the route.
  EXPECT_EQ(route.GetCondition("Ready"), &route.status.conditions[0]);
  route.SetCondition("Ready", "False", "Down", "", clock);
  EXPECT_EQ(route.status.conditions[0].status, "False");
  EXPECT_EQ(route.status.conditions[0].reason, "Down");
  EXPECT_EQ(route.status.conditions[1].reason, "");
  route.GetCondition("Ready")->message = "through the reference";
  EXPECT_EQ(route.status.conditions[0].message, "through the reference");
  EXPECT_EQ(route.GetCondition("Missing"), nullptr);
}

// The derived names tie the app to the objects made for it, so changing a suffix would lose track
// of those that already exist. The namespace comes from spec.app_id, not from the object's own
// name, and the service account is the same whatever the app.
TEST(SentrelAppTest, NamesAndTests) {
  SentrelApp app;
  app.metadata.name = "grafana";
  app.spec.app_id = "app-1";
  EXPECT_EQ(app.GetPackageInstallName(), "grafana-pkginstall");
  EXPECT_EQ(app.GetValuesSecretName(), "grafana-values");
  EXPECT_EQ(app.GetNamespaceName(), "app-1");
  EXPECT_EQ(app.GetServiceAccountName(), "sentrel-app-installer");
  EXPECT_EQ(app.GetPackageRefName(), "");
  app.spec.backend.type = "kapp";
  // Makes the kapp section present but leaves its package_ref absent. Both levels are optional,
  // and a gap at either one has to give "" without being dereferenced.
  app.spec.backend.kapp.emplace();
  EXPECT_EQ(app.GetPackageRefName(), "");
  app.spec.backend.kapp->spec.package_ref = PackageRef{.ref_name = "grafana.pkg"};
  EXPECT_EQ(app.GetPackageRefName(), "grafana.pkg");
  EXPECT_TRUE(app.IsKappBackend());
  EXPECT_FALSE(app.IsHelmBackend());
  // The backend type is compared case-sensitively, so "Kapp" does not count as "kapp".
  app.spec.backend.type = "Kapp";
  EXPECT_FALSE(app.IsKappBackend());
  app.status.state = "Deleting";
  EXPECT_TRUE(app.IsDeleting());
  EXPECT_FALSE(app.IsReady());
}

TEST(FinalizerTest, AddOnceRemoveAllKeepOrder) {
  SentrelApp app;
  const std::string f = std::string(config::kAgentDomain) + "/sentrelapp-finalizer";
  EXPECT_EQ(AppFinalizer(), f);
  app.metadata.finalizers = {"a"};
  // Removing a finalizer that is not in the list leaves the others alone.
  app.RemoveFinalizer();
  EXPECT_EQ(app.metadata.finalizers, std::vector<std::string>{"a"});
  // Added twice, present once: a controller can repeat this on each reconcile without growing the
  // list.
  app.AddFinalizer();
  app.AddFinalizer();
  EXPECT_EQ(app.metadata.finalizers, (std::vector<std::string>{"a", f}));
  // Both copies of f have to go while "a" and "b" keep their order. A removal that stopped at the
  // first match would leave the object held by the second.
  app.metadata.finalizers = {f, "a", f, "b"};
  EXPECT_TRUE(app.HasFinalizer());
  app.RemoveFinalizer();
  EXPECT_EQ(app.metadata.finalizers, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(app.HasFinalizer());

  SentrelAppRoute route;
  // The route has a finalizer of its own, under the same domain as the app's but with a different
  // name.
  route.AddFinalizer();
  EXPECT_EQ(route.metadata.finalizers, std::vector<std::string>{std::string(config::kAgentDomain) +
                                                                "/sentrelapproute-finalizer"});
}

TEST(SentrelAppRouteTest, NamesAndImplementations) {
  SentrelAppRoute r;
  r.metadata.name = "r1";
  r.spec.service_name = "web";
  r.spec.app_id = "app-1";
  EXPECT_EQ(r.GetRouteServiceName(), "r1-web-svc");
  EXPECT_EQ(r.GetAppRouteName(), "r1-web-ar");
  EXPECT_EQ(r.GetAppNamespace(), "app-1");
  struct Case {
    const char* type;
    // Each row has at most one true flag. "nodeport" and "" have none, so a caller cannot assume
    // that one of the four tests holds for a route.
    bool node_port, load_balancer, app_route, cluster_ip;
  } cases[] = {
      {"NodePort", true, false, false, false},  {"LoadBalancer", false, true, false, false},
      {"AppRoute", false, false, true, false},  {"ClusterIP", false, false, false, true},
      {"nodeport", false, false, false, false}, {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    r.spec.implementation_type = c.type;
    EXPECT_EQ(r.IsNodePort(), c.node_port);
    EXPECT_EQ(r.IsLoadBalancer(), c.load_balancer);
    EXPECT_EQ(r.IsAppRoute(), c.app_route);
    EXPECT_EQ(r.IsClusterIP(), c.cluster_ip);
  }
}

// A URL wins over host and port. Without one, the result needs a host and a port above 0, and is
// "" otherwise. An IPv6 host gets brackets so that its colons cannot be taken for the port
// separator, and one that already has them is not bracketed twice.
TEST(SentrelAppRouteTest, ConnectionStrings) {
  struct Case {
    const char* name;
    std::optional<RouteConnectionInfo> info;
    const char* want;
  } cases[] = {
      {"no information", std::nullopt, ""},
      {"URL before host", RouteConnectionInfo{"h", 5432, "https://h/x", "https"}, "https://h/x"},
      {"host and port", RouteConnectionInfo{"h", 5432, "", "tcp"}, "h:5432"},
      {"port 0", RouteConnectionInfo{"h", 0, "", "tcp"}, ""},
      {"negative port", RouteConnectionInfo{"h", -1, "", "tcp"}, ""},
      {"no host", RouteConnectionInfo{"", 5432, "", "tcp"}, ""},
      {"IPv4", RouteConnectionInfo{"10.0.0.7", 30080, "", "tcp"}, "10.0.0.7:30080"},
      {"IPv6", RouteConnectionInfo{"fd00::7", 30080, "", "tcp"}, "[fd00::7]:30080"},
      {"IPv6 in brackets", RouteConnectionInfo{"[fd00::7]", 5432, "", "tcp"}, "[fd00::7]:5432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SentrelAppRoute r;
    r.status.connection_info = c.info;
    EXPECT_EQ(r.GetConnectionString(), c.want);
  }
}

TEST(SentrelAppRouteTest, ConnectionInfoAndAppStatus) {
  SentrelAppRoute r;
  r.spec.service_name = "web";
  r.spec.display_name = "Web";
  r.spec.connect_role = "viewer";
  r.status.state = "Ready";
  r.SetConnectionInfo("h1", 1, "u1", "http");
  // The second call replaces the information as a whole: "u1" from the first call must not survive
  // next to h2.
  r.SetConnectionInfo("h2", 2, "", "tcp");
  EXPECT_EQ(r.status.connection_info, (RouteConnectionInfo{"h2", 2, "", "tcp"}));
  // Collects fields from both spec and status into the entry an app keeps about its route. The
  // empty URL is left out of the JSON, while the other connection fields are written.
  AppRouteConnectionStatus s = r.ToAppRouteStatus();
  EXPECT_EQ(json::Encode(s).dump(),
            R"({"serviceName":"web","displayName":"Web","state":"Ready","connectRole":"viewer",)"
            R"("connectionInfo":{"host":"h2","port":2,"protocol":"tcp"}})");
}

// Records each version of each object the informer delivers: "name rv".
class VersionRecorder : public platform::kube::EventHandler {
 public:
  void OnAdd(const platform::kube::ObjectPtr& o) override { Put(*o); }
  void OnUpdate(const platform::kube::ObjectPtr&, const platform::kube::ObjectPtr& o) override {
    Put(*o);
  }
  // Recorded without a resource version, so a test can wait for the deletion knowing just the
  // object's name.
  void OnDelete(const platform::kube::ObjectPtr& o, bool) override {
    versions.Put("deleted " + (*o)["metadata"].value("name", ""));
  }
  sentrel::testing::TextRecorder versions;

 private:
  // A missing name or version is recorded as an empty string instead of throwing inside the
  // informer's callback.
  void Put(const Json& o) {
    versions.Put(o["metadata"].value("name", "") + " " +
                 o["metadata"].value("resourceVersion", ""));
  }
};

class ThroughTheApiServerTest : public AgentKindsTest {
 protected:
  // Runs before SetUp, while the scheme is still empty, so it sets up nothing but the connection
  // to the fake server.
  ThroughTheApiServerTest() {
    platform::kube::RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(config);
  }

  // Takes an object through a controller's steps: create, add the finalizer, write the status, see
  // it in the informer, delete. Each write starts from the server's previous answer. A lambda does
  // not match void (*)(T&) during template deduction, so callers name T explicitly, and the lambda
  // must capture nothing to convert.
  template <typename T>
  void RoundTrip(T object, const std::string& kind, const std::string& resource,
                 void (*fill_status)(T&)) {
    SCOPED_TRACE(kind);
    const std::string group(config::kAgentDomain);
    // Has to come before the informer lists the resource. With the status subresource on,
    // Kubernetes ignores status in ordinary writes and takes nothing but status from UpdateStatus,
    // which is why the steps below write the two separately.
    fake_.AddKind({.group = group,
                   .version = "v1",
                   .kind = kind,
                   .resource = resource,
                   .namespaced = true,
                   .status_subresource = true});
    // The informer watches all namespaces, while the writes go through the client for "default".
    platform::kube::ResourceClient all =
        platform::kube::DynamicClient(rest_).Resource({group, "v1", resource});
    platform::kube::ResourceClient client = all.Namespace("default");
    auto informer = std::make_unique<platform::kube::Informer>(
        all, platform::kube::GroupVersionKind{group, "v1", kind});
    auto recorder = std::make_shared<VersionRecorder>();
    // Added before Start so that the recorder sees the deliveries from the beginning.
    informer->AddEventHandler(recorder);
    informer->Start(ctx_);
    ASSERT_TRUE(informer->WaitForSync(ctx_));

    const Context& ctx = ctx_;
    T created = scheme_.DecodeAs<T>(client.Create(ctx, scheme_.ToJson(object)));
    EXPECT_EQ(created.spec, object.spec);

    // The controller adds its finalizer by a merge patch of the list.
    T with_finalizer = created;
    // A JSON merge patch replaces an array as a whole, so the patch has to carry the complete
    // list. The finalizer is therefore added to a copy of what the server returned, and that full
    // list is sent.
    with_finalizer.AddFinalizer();
    T patched = scheme_.DecodeAs<T>(
        client.Patch(ctx, created.metadata.name, platform::kube::PatchType::kMerge,
                     {{"metadata", {{"finalizers", with_finalizer.metadata.finalizers}}}}));
    EXPECT_TRUE(patched.HasFinalizer());

    // Status through the status subresource, after SetCondition.
    patched.SetCondition("Ready", "True", "Reconciled", "all set", clock_);
    patched.status.state = "Ready";
    patched.status.observed_generation = patched.metadata.generation;
    fill_status(patched);
    T with_status = scheme_.DecodeAs<T>(client.UpdateStatus(ctx, scheme_.ToJson(patched)));
    EXPECT_EQ(with_status.status, patched.status);
    EXPECT_EQ(with_status.spec, object.spec);

    // The informer delivers the same object.
    recorder->versions.WaitFor(with_status.metadata.name + " " +
                               with_status.metadata.resource_version);
    // Without the wait above for this exact version, the store could still hold an earlier one.
    platform::kube::ObjectPtr cached = informer->store().Get({"default", object.metadata.name});
    ASSERT_NE(cached, nullptr);
    T seen = scheme_.DecodeAs<T>(*cached);
    // The cached object has no managedFields, so they are cleared on this side before the two are
    // compared.
    with_status.metadata.managed_fields.clear();
    EXPECT_EQ(seen, with_status);

    // Deleting waits for the finalizer; the controller removes it by a merge
    // patch and the object goes.
    client.Delete(ctx, object.metadata.name);
    // While a finalizer remains, a delete merely sets deletionTimestamp, so the object can still
    // be read here.
    T deleting = scheme_.DecodeAs<T>(client.Get(ctx, object.metadata.name));
    ASSERT_TRUE(deleting.metadata.deletion_timestamp.has_value());
    // Leaves an empty list, which the patch sends in place of the old one. That releases the
    // object and lets the server remove it.
    deleting.RemoveFinalizer();
    client.Patch(ctx, object.metadata.name, platform::kube::PatchType::kMerge,
                 {{"metadata", {{"finalizers", deleting.metadata.finalizers}}}});
    recorder->versions.WaitFor("deleted " + object.metadata.name);
    EXPECT_FALSE(fake_.Get(group, resource, "default", object.metadata.name).has_value());
    informer->Stop();
  }

  // Declared before rest_, and members are destroyed in reverse order, so the server outlives the
  // fixture's hold on the client.
  sentrel::testing::FakeKubeServer fake_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  sentrel::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
};

TEST_F(ThroughTheApiServerTest, SentrelApp) {
  SentrelApp app = scheme_.DecodeAs<SentrelApp>(Json::parse(ReadTestdata("sentrel_app.json")));
  // Just the sample's spec is kept. The server assigns metadata such as resourceVersion, and
  // Kubernetes refuses a create that already has one. The status is written later, through its
  // subresource.
  app.metadata = {};
  app.metadata.name = "grafana-7f3a";
  app.metadata.namespace_ = "default";
  app.status = {};
  RoundTrip<SentrelApp>(app, "SentrelApp", "sentrelapps", [](SentrelApp& a) {
    a.status.routes = {{.service_name = "grafana", .state = "Ready"}};
    a.status.version = "10.2.1";
  });
}

TEST_F(ThroughTheApiServerTest, SentrelAppRoute) {
  SentrelAppRoute route =
      scheme_.DecodeAs<SentrelAppRoute>(Json::parse(ReadTestdata("sentrel_app_route.json")));
  route.metadata = {};
  route.metadata.name = "grafana-7f3a-grafana";
  route.metadata.namespace_ = "default";
  route.status = {};
  RoundTrip<SentrelAppRoute>(route, "SentrelAppRoute", "sentrelapproutes", [](SentrelAppRoute& r) {
    // The empty URL is left out of the JSON and has to decode to "" again for the status
    // comparison in RoundTrip to hold.
    r.SetConnectionInfo("fd00::7", 30080, "", "tcp");
  });
}

}  // namespace
}  // namespace sentrel::apis::agent
