/*
 * Runs the application controller against the fixture's cluster and checks what it writes there.
 * The tests create SentrelApp objects, then take kapp-controller's part by patching the status of
 * the PackageInstall that the reconciler made, and wait for the outcome in the application's
 * status, its routes and the log. Reconciling goes on beside the test body, so a one-shot Get or
 * count is used after a wait that shows the pass has got far enough. Configuration and whatever
 * the controller looks up at construction must be in place before it is started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/controller/app_reconciler.h"
#include "testing/kube/controller_fixture.h"

namespace sentrel::kube::controller {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds the sample objects and readers for tests on a cluster that serves the kapp kinds. Starting
// the controller is left to the test body, so that a test can first prepare secrets, namespaces,
// the template role or cfg_.
class AppControllerTest : public ControllerFixture {
 protected:
  // The reconciler keeps its configuration as a const member, so a change to cfg_ after this call
  // doesn't reach it.
  void StartAppController() {
    platform::kube::Manager& m = StartManager();
    NewSentrelAppController(ctx_, m, cfg_);
  }
  // Covers four shapes of values entry: a plain secret reference, a reference with a blank name,
  // an inline entry and a reference limited to one key. CreateSourceSecrets supplies the two named
  // secrets; the other two entries have nothing to copy and must not stop the pass.
  Json AppWithValues() {
    return App("apps", "shop", "a-123",
               KappBackend("shop.pkg.example",
                           Json::array({{{"secretRef", {{"name", "shop-values"}}}},
                                        {{"secretRef", {{"name", ""}}}},
                                        {{"inline", {{"paths", Json::object()}}}},
                                        {{"secretRef", {{"name", "shop-extra"}, {"key", "k"}}}}})));
  }
  // The secrets live in the application's namespace, "apps", and the controller has to copy them
  // to the target namespace. "shop-extra" has a second key, "l", that the application doesn't
  // refer to, and a type of its own, so a copy that drops either one shows up.
  void CreateSourceSecrets() {
    Create({{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", "shop-values"}, {"namespace", "apps"}}},
            {"type", "Opaque"},
            {"data", {{"values.yaml", EncodeBase64("size: 1\n")}}}});
    Create({{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", "shop-extra"}, {"namespace", "apps"}}},
            {"type", "sentrel/values"},
            {"data", {{"k", EncodeBase64("v")}, {"l", EncodeBase64("w")}}}});
  }
  // Waits for the secret because a reconcile pass writes it, then returns the decoded document so
  // that tests can compare the YAML byte for byte, indentation included.
  std::string PlatformValuesText(const std::string& ns) {
    auto secret = WaitPresent("", "secrets", ns, "sentrel-platform-values");
    return *DecodeBase64((*secret)["data"]["values.yaml"].get<std::string>());
  }
  // Lists once, without waiting, and keeps the order of the list, on which the ElementsAre checks
  // depend. Call it after a wait that shows the routes have settled. It returns the routes of all
  // applications in the namespace, not of one.
  std::vector<std::string> RouteNames(const std::string& ns) {
    std::vector<std::string> names;
    auto list = Resource(AgentGroup() + "/v1", "SentrelAppRoute", ns).List(ctx_);
    for (const Json& item : list["items"]) names.push_back(item["metadata"]["name"]);
    return names;
  }
};

TEST_F(AppControllerTest, OneApplicationsLifeThroughKapp) {
  CreateTemplateRole();
  CreateSourceSecrets();
  // Must exist before the controller starts: the reconciler takes the presence of this secret as a
  // constructor argument and holds it as a const flag. It is what leads to the fetch annotation
  // checked on the PackageInstall below.
  Create({{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", "vtl-cred"}, {"namespace", "kvo-sentrel-agent-k8s"}}}});
  StartAppController();
  Json app = Create(AppWithValues());

  auto pkgi = WaitPresent("packaging.carvel.dev", "packageinstalls", "a-123", "shop-pkginstall");
  auto got = WaitAppState("apps", "shop", "Provisioning");
  // The finalizer has to be there by the time cluster objects exist; it holds the application back
  // on deletion until those objects have been removed.
  EXPECT_THAT((*got)["metadata"]["finalizers"], ElementsAre(apis::agent::AppFinalizer()));
  // The pass after the creation already mirrors the (empty) install status.
  Json ready = Condition(*got, "Ready");
  EXPECT_EQ(ready["status"], "False");
  EXPECT_THAT(ready["reason"].get<std::string>(), ::testing::AnyOf("Provisioning", "Reconciling"));
  EXPECT_TRUE(logs_.Has("PackageInstall created", "packageInstall", "shop-pkginstall"));

  // The target namespace and what the installer runs as.
  Json ns = *Get("", "namespaces", "", "a-123");
  // The application id doubles as the name of the target namespace. These labels also mark the
  // namespace as the controller's own, which decides whether it goes when the application is
  // deleted.
  EXPECT_EQ(ns["metadata"]["labels"][ManagedByKey()], "sentrelapp-controller");
  EXPECT_EQ(ns["metadata"]["labels"][AppIdKey()], "a-123");
  EXPECT_EQ(ns["metadata"]["labels"][apis::agent::AgentKey("app-project-id")], "p-1");
  EXPECT_FALSE(ns["metadata"]["labels"].contains("istio-injection"));
  EXPECT_TRUE(Get("", "serviceaccounts", "a-123", "sentrel-app-installer"));
  Json role = *Get("rbac.authorization.k8s.io", "roles", "a-123", "sentrel-app-installer");
  EXPECT_EQ(role["rules"].size(), 2u);
  EXPECT_EQ(role["rules"][1]["verbs"], Json::array({"get", "list"}));
  Json binding =
      *Get("rbac.authorization.k8s.io", "rolebindings", "a-123", "sentrel-app-installer");
  // The binding names the Role in the target namespace, not the template ClusterRole, so both the
  // rules and the account they apply to are found in "a-123".
  EXPECT_EQ(binding["roleRef"]["kind"], "Role");
  EXPECT_EQ(binding["subjects"][0]["namespace"], "a-123");

  // Values secrets copied whole, with the source's type.
  Json copy = *Get("", "secrets", "a-123", "shop-extra");
  EXPECT_EQ(copy["type"], "sentrel/values");
  // Both keys arrive although the application refers to "k" alone; the key matters in the
  // PackageInstall's values, not in the copy.
  EXPECT_EQ(copy["data"].size(), 2u);
  EXPECT_EQ(copy["metadata"]["labels"][AppIdKey()], "a-123");
  // There is no "platform" section because openshift is false here, and sections with nothing to
  // say are left out.
  EXPECT_EQ(
      PlatformValuesText("a-123"),
      "global:\n    registry: reg.example/sentrel\napp:\n    project_id: p-1\n    app_id: a-123\n");

  EXPECT_EQ((*pkgi)["spec"]["serviceAccountName"], "sentrel-app-installer");
  EXPECT_EQ((*pkgi)["spec"]["syncPeriod"], "10m");
  EXPECT_EQ((*pkgi)["spec"]["packageRef"]["refName"], "shop.pkg.example");
  Json values = (*pkgi)["spec"]["values"];
  // Five is the platform values entry plus the application's four, in their own order behind it;
  // the blank and inline entries are passed on too. The check is an ASSERT because the lines below
  // index up to 4.
  ASSERT_EQ(values.size(), 5u) << values.dump();
  EXPECT_EQ(values[0], Json({{"secretRef", {{"name", "sentrel-platform-values"}}}}));
  EXPECT_EQ(values[1]["secretRef"]["name"], "shop-values");
  EXPECT_EQ(values[4]["secretRef"]["key"], "k");
  EXPECT_EQ((*pkgi)["metadata"]["labels"][AppIdKey()], "a-123");
  EXPECT_FALSE((*pkgi)["metadata"]["labels"].contains(ManagedByKey()));
  EXPECT_EQ((*pkgi)["metadata"]["annotations"],
            Json({{"ext.packaging.carvel.dev/fetch-0-secret-name", "vtl-cred"}}));
  // Kubernetes owner references can't cross namespaces, and the application is in "apps" while
  // this object is in "a-123". Garbage collection therefore can't remove it, and the deletion pass
  // has to.
  EXPECT_FALSE((*pkgi)["metadata"].contains("ownerReferences"));

  // kapp-controller reports success; the package exposes three services.
  Create(PackageWith("shop.pkg.example.1.0.0", "shop.pkg.example", "1.0.0",
                     Json::array({Exposed("web", 443), Exposed("api", 8080), Exposed("api", 80)})));
  PatchStatus(*pkgi, {{"conditions", {{{"type", "ReconcileSucceeded"}, {"status", "True"}}}},
                      {"friendlyDescription", "Reconcile succeeded"},
                      {"version", "1.0.0"},
                      {"deployedResources", 7}});
  // Waits for the state and the route count together, since "Ready" alone wouldn't show that the
  // three routes had been collected into the status.
  got = WaitFor(AgentGroup(), "sentrelapps", "apps", "shop", [](const auto& o) {
    return o && (*o)["status"].value("state", "") == "Ready" &&
           (*o)["status"].value("routes", Json::array()).size() == 3;
  });
  EXPECT_EQ((*got)["status"]["version"], "1.0.0");
  EXPECT_EQ(Condition(*got, "Ready")["reason"], "AppDeployed");
  Json resolved = Condition(*got, "PackageResolved");
  EXPECT_EQ(resolved["reason"], "PackageReconciled");
  EXPECT_EQ(resolved["message"], "Reconcile succeeded");
  Json kapp = (*got)["status"]["backendStatus"]["kapp"];
  EXPECT_EQ(kapp["packageInstallName"], "shop-pkginstall");
  EXPECT_EQ(kapp["deployedResources"], 7);
  EXPECT_EQ((*got)["status"]["observedGeneration"], (*got)["metadata"]["generation"]);
  // A route name is application, service, port and position. The position comes from the services
  // sorted by name and then port: web 443, api 8080, api 80 become api 80 at 0, api 8080 at 1 and
  // web 443 at 2.
  EXPECT_THAT(RouteNames("apps"),
              ElementsAre("shop-api-80-0-route", "shop-api-8080-1-route", "shop-web-443-2-route"));
  Json route = *Get(AgentGroup(), "sentrelapproutes", "apps", "shop-api-8080-1-route");
  EXPECT_EQ(route["spec"]["implementationType"], "NodePort");
  EXPECT_EQ(route["spec"]["nodePortConfig"], Json::object());
  EXPECT_EQ(route["metadata"]["labels"][apis::agent::AgentKey("route-app-id")], "a-123");
  EXPECT_EQ(route["metadata"]["labels"][apis::agent::AgentKey("route-service-name")], "api");
  // Routes share the application's namespace, so unlike the PackageInstall they can be owned by it
  // and are collected with it.
  EXPECT_EQ(route["metadata"]["ownerReferences"][0]["uid"], app["metadata"]["uid"]);
  EXPECT_EQ(route["metadata"]["ownerReferences"][0]["controller"], true);

  // kapp-controller starts over: neither condition.
  PatchStatus(*pkgi, {{"conditions", {{{"type", "Reconciling"}, {"status", "True"}}}}});
  got = WaitAppState("apps", "shop", "Provisioning");
  EXPECT_EQ(Condition(*got, "Ready")["reason"], "Reconciling");

  // A spec change updates the PackageInstall as read and upgrades.
  MergePatch(*pkgi, {{"metadata", {{"annotations", {{"kept", "yes"}}}}}});
  MergePatch(app, {{"spec", {{"backend", {{"kapp", {{"syncPeriod", "20m"}}}}}}}});
  got = WaitAppState("apps", "shop", "Upgrading");
  // The update writes "Upgrading"; the sync right after it keeps the state
  // and, with neither condition, says "Reconciling".
  EXPECT_THAT(Condition(*got, "Ready")["reason"].get<std::string>(),
              ::testing::AnyOf("Upgrading", "Reconciling"));
  // Reads the object again, as the copy held so far predates the update. The old deployedResources
  // value of 7 must still be in it, because a spec update leaves the status alone.
  pkgi = WaitFor("packaging.carvel.dev", "packageinstalls", "a-123", "shop-pkginstall",
                 [](const auto& o) { return o && (*o)["spec"].value("syncPeriod", "") == "20m"; });
  EXPECT_EQ((*pkgi)["metadata"]["annotations"]["kept"], "yes");
  EXPECT_EQ((*pkgi)["status"]["deployedResources"], 7);
  // Neither condition keeps "Upgrading".
  PatchStatus(*pkgi, {{"usefulErrorMessage", "still going"}});
  // The mirrored message proves that a sync pass has run since the patch. Without this wait the
  // "Upgrading" check could pass on a status written earlier.
  got = WaitFor(AgentGroup(), "sentrelapps", "apps", "shop", [](const auto& o) {
    return o &&
           (*o)["status"]["backendStatus"]["kapp"].value("usefulErrorMessage", "") == "still going";
  });
  EXPECT_EQ((*got)["status"]["state"], "Upgrading");

  // Failure only, then both: success wins.
  PatchStatus(*pkgi, {{"conditions", {{{"type", "ReconcileFailed"}, {"status", "True"}}}},
                      {"friendlyDescription", "Reconcile failed: boom"}});
  // The message of the Ready condition is taken from the install's friendlyDescription.
  got = WaitAppState("apps", "shop", "Failed");
  EXPECT_EQ(Condition(*got, "Ready")["reason"], "ReconcileFailed");
  EXPECT_EQ(Condition(*got, "Ready")["message"], "Reconcile failed: boom");
  PatchStatus(*pkgi, {{"conditions",
                       {{{"type", "ReconcileFailed"}, {"status", "True"}},
                        {{"type", "ReconcileSucceeded"}, {"status", "True"}}}}});
  WaitAppState("apps", "shop", "Ready");

  // Deletion: the PackageInstall, then the namespace, then the finalizer.
  Delete(app);
  // The finalizer goes last, so once the application has vanished the PackageInstall and the
  // namespace must be gone already, and plain Gets are enough to check them.
  WaitGone(AgentGroup(), "sentrelapps", "apps", "shop");
  EXPECT_FALSE(Get("packaging.carvel.dev", "packageinstalls", "a-123", "shop-pkginstall"));
  EXPECT_FALSE(Get("", "namespaces", "", "a-123"));
  // The log entry is waited for, as it may come slightly after the object disappears.
  EXPECT_TRUE(logs_.WaitForEntry("SentrelApp deletion complete", "name", "shop"));
}

// Guards against a loop: a status write is itself an event on the application, so a pass that
// wrote an unchanged status could set off the next one.
TEST_F(AppControllerTest, UnchangedStatusIsNotWrittenAgain) {
  CreateTemplateRole();
  StartAppController();
  Create(App("apps", "calm", "a-calm", KappBackend("calm.pkg")));
  auto pkgi = WaitPresent("packaging.carvel.dev", "packageinstalls", "a-calm", "calm-pkginstall");
  PatchStatus(*pkgi, {{"conditions", {{{"type", "Reconciling"}, {"status", "True"}}}}});
  // Waits until both the Ready reason and the mirrored conditions are in, so that the
  // resourceVersion taken next belongs to a settled status.
  auto got = WaitFor(AgentGroup(), "sentrelapps", "apps", "calm", [](const auto& o) {
    return o && Condition(*o, "Ready").value("reason", "") == "Reconciling" &&
           (*o)["status"]["backendStatus"]["kapp"].contains("conditions");
  });
  std::string version = (*got)["metadata"]["resourceVersion"];
  // Counted before the poke, so that passes + 1 can only be reached by a further pass.
  int passes = logs_.Count("reconciling SentrelApp");
  // An event on a labelled object queues the application again.
  Create({{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata",
           {{"name", "poke"}, {"namespace", "apps"}, {"labels", {{AppIdKey(), "a-calm"}}}}}});
  ASSERT_TRUE(logs_.WaitFor("reconciling SentrelApp", passes + 1));
  ASSERT_TRUE(logs_.WaitFor("reconciling app for dependant resource", 1));
  // The log entries don't show that the pass has finished, and a write that doesn't happen can't
  // be waited for, so the pass is given a moment to end.
  std::this_thread::sleep_for(200ms);
  Json now = *Get(AgentGroup(), "sentrelapps", "apps", "calm");
  EXPECT_EQ(now["metadata"]["resourceVersion"], version) << got->dump() << "\n" << now.dump();
}

// No template role is created: these configurations are turned down before the controller sets up
// anything in a target namespace, as the last check shows for "a-helm".
TEST_F(AppControllerTest, UnworkableConfigurationsMarkTheApplicationFailed) {
  StartAppController();
  // An absent type is reported like an unknown one, with nothing after the colon. A kapp type
  // without its section gets a reason of its own, since the backend is supported but not
  // configured.
  struct Case {
    const char* name;
    Json backend;
    const char* reason;
    const char* message;
  } cases[] = {
      {"helm", {{"type", "helm"}}, "UnsupportedBackend", "Helm backend is not yet supported"},
      {"odd", {{"type", "odd"}}, "UnsupportedBackend", "Unknown backend type: odd"},
      {"blank", Json::object(), "UnsupportedBackend", "Unknown backend type: "},
      {"nokapp",
       {{"type", "kapp"}},
       "InvalidConfiguration",
       "kapp backend configuration is required"},
  };
  // Creates all the applications before waiting for one, so the single worker also has to get past
  // a failed application to reach the others.
  for (const Case& c : cases) Create(App("apps", c.name, std::string("a-") + c.name, c.backend));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WaitAppState("apps", c.name, "Failed");
    Json ready = Condition(*got, "Ready");
    EXPECT_EQ(ready["status"], "False");
    EXPECT_EQ(ready["reason"], c.reason);
    EXPECT_EQ(ready["message"], c.message);
    // Failures record the observed generation too, so a reader can tell that the verdict is about
    // the current spec.
    EXPECT_EQ((*got)["status"]["observedGeneration"], (*got)["metadata"]["generation"]);
  }
  EXPECT_FALSE(Get("", "namespaces", "", "a-helm"));
}

TEST_F(AppControllerTest, MissingTemplateClusterRoleStopsBeforeTheRole) {
  StartAppController();
  Create(App("apps", "norole", "a-norole", KappBackend("x.pkg")));
  // The second entry shows that the failed pass was tried again. The missing role is treated as
  // something that may still turn up, which is why the state below stays "Pending" and doesn't
  // become "Failed".
  ASSERT_TRUE(logs_.WaitFor("unable to get template ClusterRole", 2));
  // Shows the order of the steps: the service account comes before the role, and the
  // PackageInstall after it, so no install starts without its permissions.
  EXPECT_TRUE(Get("", "serviceaccounts", "a-norole", "sentrel-app-installer"));
  EXPECT_FALSE(Get("rbac.authorization.k8s.io", "roles", "a-norole", "sentrel-app-installer"));
  EXPECT_FALSE(Get("packaging.carvel.dev", "packageinstalls", "a-norole", "norole-pkginstall"));
  EXPECT_EQ((*Get(AgentGroup(), "sentrelapps", "apps", "norole"))["status"]["state"], "Pending");
}

TEST_F(AppControllerTest, PreExistingNamespaceSurvivesTheApplication) {
  CreateTemplateRole();
  Create({{"apiVersion", "v1"},
          {"kind", "Namespace"},
          {"metadata", {{"name", "shared"}, {"labels", {{"team", "data"}}}}}});
  Create({{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "keep-me"}, {"namespace", "shared"}}}});
  StartAppController();
  // The application id is "shared", which makes the existing namespace the target.
  Json app = Create(App("apps", "guest", "shared", KappBackend("guest.pkg")));
  WaitPresent("packaging.carvel.dev", "packageinstalls", "shared", "guest-pkginstall");
  Json labels = (*Get("", "namespaces", "", "shared"))["metadata"]["labels"];
  EXPECT_EQ(labels["team"], "data");
  // The controller must not put its labels on a namespace it didn't create. They are the mark by
  // which deletion tells its own namespaces, and adding them here would take "keep-me" away with
  // the application.
  EXPECT_FALSE(labels.contains(ManagedByKey()));
  EXPECT_FALSE(labels.contains(AppIdKey()));
  Delete(app);
  WaitGone(AgentGroup(), "sentrelapps", "apps", "guest");
  EXPECT_FALSE(Get("packaging.carvel.dev", "packageinstalls", "shared", "guest-pkginstall"));
  EXPECT_TRUE(Get("", "namespaces", "", "shared"));
  EXPECT_TRUE(Get("", "configmaps", "shared", "keep-me"));
}

TEST_F(AppControllerTest, PlatformValuesWithOpenShiftAndCloudAuth) {
  CreateTemplateRole();
  // Both settings have to be made before the start, because the platform values and the
  // authentication type are fixed when the reconciler is constructed.
  cfg_.dispatcher.capabilities.provisioning.networking.openshift = true;
  cfg_.dispatcher.capabilities.provisioning.images.discovery.registry.authentication_type =
      "eks_managed_identity";
  StartAppController();
  Create(App("apps", "os", "a-os", KappBackend("os.pkg")));
  auto pkgi = WaitPresent("packaging.carvel.dev", "packageinstalls", "a-os", "os-pkginstall");
  EXPECT_EQ(PlatformValuesText("a-os"),
            "global:\n    registry: reg.example/sentrel\nplatform:\n    openshift: true\n"
            "app:\n    project_id: p-1\n    app_id: a-os\n");
  // No credentials secret: only the cloud-auth annotations.
  EXPECT_EQ((*pkgi)["metadata"]["annotations"],
            Json({{"kappctrl.carvel.dev/cloud-auth", "auto"},
                  {"kappctrl.carvel.dev/optional-fetch-secrets", "true"}}));
  // A hand-edited platform values secret is rewritten whole.
  Json secret = *Get("", "secrets", "a-os", "sentrel-platform-values");
  MergePatch(secret, {{"data", {{"extra", EncodeBase64("x")}}}});
  WaitFor("", "secrets", "a-os", "sentrel-platform-values",
          [](const auto& o) { return o && (*o)["data"].size() == 1; });
}

TEST_F(AppControllerTest, RoutesFollowThePackagesServices) {
  CreateTemplateRole();
  StartAppController();
  Json app = Create(App("apps", "shop", "a-r", KappBackend("r.pkg")));
  auto pkgi = WaitPresent("packaging.carvel.dev", "packageinstalls", "a-r", "shop-pkginstall");
  // Two versions of one package exist side by side; the version in the PackageInstall's status
  // picks the one whose services become routes.
  Create(
      PackageWith("r.1", "r.pkg", "1.0.0", Json::array({Exposed("web", 443), Exposed("api", 80)})));
  Create(PackageWith("r.2", "r.pkg", "2.0.0",
                     Json::array({Exposed("web", 443, "Web UI", "http"), Exposed("api", 80),
                                  Exposed("aaa", 5432)})));
  // Version 1.0.0 exposes web and api, which sort to api at 0 and web at 1.
  PatchStatus(*pkgi, {{"conditions", {{{"type", "ReconcileSucceeded"}, {"status", "True"}}}},
                      {"version", "1.0.0"}});
  WaitPresent(AgentGroup(), "sentrelapproutes", "apps", "shop-web-443-1-route");
  EXPECT_THAT(RouteNames("apps"), ElementsAre("shop-api-80-0-route", "shop-web-443-1-route"));

  // The cluster starts serving access routes: new routes use them, the
  // override wins where set, existing routes keep their type.
  AddAppRouteKind();
  MergePatch(app, {{"spec", {{"routeImplementationOverride", "NodePort"}}}});
  // Version 2.0.0 adds "aaa", which sorts first and moves api from 0 to 1 and web from 1 to 2. As
  // the position is part of the name, both services get new routes and the old ones become stale.
  PatchStatus(*pkgi, {{"version", "2.0.0"}});
  auto renamed = WaitPresent(AgentGroup(), "sentrelapproutes", "apps", "shop-web-443-2-route");
  EXPECT_EQ((*renamed)["spec"]["implementationType"], "NodePort");
  WaitGone(AgentGroup(), "sentrelapproutes", "apps", "shop-web-443-1-route");
  EXPECT_THAT(RouteNames("apps"),
              ElementsAre("shop-aaa-5432-0-route", "shop-api-80-1-route", "shop-web-443-2-route"));
  EXPECT_TRUE(logs_.Has("deleting stale SentrelAppRoute", "route", "shop-web-443-1-route"));
  // The default implementation is switched inside a reconcile, so this needs a pass that runs
  // after the kind was added; the controller isn't restarted.
  ASSERT_TRUE(
      logs_.WaitFor("AppRoute CRD now available, upgrading route implementation from NodePort", 1));

  // Display name updated in place, protocol not.
  Create(PackageWith("r.3", "r.pkg", "3.0.0",
                     Json::array({Exposed("web", 443, "Shop", "grpc"), Exposed("api", 80),
                                  Exposed("aaa", 5432)})));
  // In a merge patch null removes the field, which ends the override.
  MergePatch(app, {{"spec", {{"routeImplementationOverride", nullptr}}}});
  PatchStatus(*pkgi, {{"version", "3.0.0"}});
  // Version 3.0.0 has the same services and ports, so the positions and names stay as they were
  // and the existing route is updated. Its protocol remains the "http" it was created with,
  // although the package now says "grpc".
  auto web =
      WaitFor(AgentGroup(), "sentrelapproutes", "apps", "shop-web-443-2-route",
              [](const auto& o) { return o && (*o)["spec"].value("displayName", "") == "Shop"; });
  EXPECT_EQ((*web)["spec"]["protocol"], "http");

  // A new application gets access routes with TLS.
  Json other = Create(App("apps", "blog", "a-b", KappBackend("r.pkg")));
  auto pkgi2 = WaitPresent("packaging.carvel.dev", "packageinstalls", "a-b", "blog-pkginstall");
  PatchStatus(*pkgi2, {{"conditions", {{{"type", "ReconcileSucceeded"}, {"status", "True"}}}},
                       {"version", "1.0.0"}});
  auto ar = WaitPresent(AgentGroup(), "sentrelapproutes", "apps", "blog-api-80-0-route");
  EXPECT_EQ((*ar)["spec"]["implementationType"], "AppRoute");
  EXPECT_EQ((*ar)["spec"]["appRouteConfig"], Json({{"tls", true}}));

  // A version without exposed services leaves the routes in place.
  Create({{"apiVersion", "data.packaging.carvel.dev/v1alpha1"},
          {"kind", "Package"},
          {"metadata", {{"name", "r.4"}, {"namespace", "apps"}}},
          {"spec", {{"refName", "r.pkg"}, {"version", "4.0.0"}}}});
  PatchStatus(*pkgi, {{"version", "4.0.0"}});
  WaitFor(AgentGroup(), "sentrelapps", "apps", "shop",
          [](const auto& o) { return o && (*o)["status"].value("version", "") == "4.0.0"; });
  // Five is the three routes of "shop" from version 3.0.0 plus the two of "blog"; had the missing
  // list been read as an empty one, only two would remain.
  EXPECT_EQ(RouteNames("apps").size(), 5u);
}

// Sets up a cluster without the kapp kinds, so the reconciler is constructed with kapp marked as
// unavailable.
class NoKappControllerTest : public ControllerFixture {
 protected:
  NoKappControllerTest() : ControllerFixture(/*kapp=*/false) {}
};

TEST_F(NoKappControllerTest, KappApplicationsFailAndDeletionStillRemovesTheirNamespace) {
  // Created by hand with the controller's labels, as the application fails before the controller
  // would make the namespace itself. The labels are what allow the deletion to remove it.
  Create({{"apiVersion", "v1"},
          {"kind", "Namespace"},
          {"metadata",
           {{"name", "a-9"},
            {"labels", {{ManagedByKey(), "sentrelapp-controller"}, {AppIdKey(), "a-9"}}}}}});
  platform::kube::Manager& m = StartManager();
  NewSentrelAppController(ctx_, m, cfg_);
  Json app = Create(App("apps", "nine", "a-9", KappBackend("n.pkg")));
  auto got = WaitAppState("apps", "nine", "Failed");
  EXPECT_EQ(Condition(*got, "Ready")["reason"], "KappControllerUnavailable");
  EXPECT_EQ(Condition(*got, "Ready")["message"],
            "kapp-controller is not installed on this cluster");
  // With no PackageInstall kind to look up, the deletion must still go on to the namespace and
  // release the finalizer, or the application could never disappear.
  Delete(app);
  WaitGone(AgentGroup(), "sentrelapps", "apps", "nine");
  EXPECT_FALSE(Get("", "namespaces", "", "a-9"));
}

TEST_F(AppControllerTest, ConstructionRefusesUnworkableSettings) {
  platform::kube::Manager& m = StartManager();
  // Each case below changes one setting in its own copy of cfg_, so an error can be traced to that
  // setting.
  config::AgentConfiguration no_prefix = cfg_;
  no_prefix.dispatcher.capabilities.provisioning.images.discovery.registry.registry_prefix = "";
  try {
    NewSentrelAppController(ctx_, m, no_prefix);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "registry prefix cannot be empty");
  }
  config::AgentConfiguration no_route = cfg_;
  // Access routes aren't served here, as AddAppRouteKind hasn't been called, so turning node ports
  // off leaves no implementation to choose.
  no_route.dispatcher.capabilities.provisioning.networking.node_port.enabled = false;
  try {
    NewSentrelAppController(ctx_, m, no_route);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("could not determine route implementation for networking capability"));
  }
  config::AgentConfiguration off = cfg_;
  off.operator_.sentrel_app_controller.disabled = true;
  // A disabled controller isn't an error: the call returns normally and leaves one log entry.
  NewSentrelAppController(ctx_, m, off);
  EXPECT_EQ(logs_.Count("SentrelApp controller is disabled"), 1);
}

TEST(AppRouteTypeTest, RuleAndUrls) {
  EXPECT_EQ(UrlFromInfo("https", "h.example", 443), "https://h.example:443");
  // Port 0 means that no port is given, so the colon goes with it.
  EXPECT_EQ(UrlFromInfo("https", "h.example", 0), "https://h.example");
  EXPECT_EQ(UrlFromInfo("", "", 0), "://");
  // The id "true" is quoted because plain YAML would read it as a boolean. The unset project id
  // and the false openshift flag leave no trace in the output.
  EXPECT_EQ(PlatformValuesYaml({.registry = "r", .app_id = "true"}),
            "global:\n    registry: r\napp:\n    app_id: \"true\"\n");
}

}  // namespace
}  // namespace sentrel::kube::controller
