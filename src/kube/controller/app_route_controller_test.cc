#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/kube/controller_fixture.h"

namespace sentrel::kube::controller {
namespace {

class RouteControllerTest : public ControllerFixture {
 protected:
  explicit RouteControllerTest(bool fake_clock = false) {
    AddAppRouteKind();
    for (const char* ns : {"a-1", "victim"}) {
      Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
      Create({{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", {{"name", "db"}, {"namespace", ns}}},
              {"spec", {{"selector", {{"app", "db"}}}, {"ports", {{{"port", 5432}}}}}}});
    }
    Create(App("apps", "shop", "a-1", {{"type", "kapp"}}));
    StartManager(fake_clock);
    NewSentrelAppRouteController(ctx_, *manager_, cfg_);
  }

  Json Route(const std::string& name, const std::string& type, Json extra = Json::object(),
             const std::string& app_id = "a-1", const std::string& service = "db") {
    Json route = {{"apiVersion", AgentGroup() + "/v1"},
                  {"kind", "SentrelAppRoute"},
                  {"metadata", {{"name", name}, {"namespace", "apps"}}},
                  {"spec",
                   {{"appId", app_id},
                    {"projectId", "p-1"},
                    {"serviceName", service},
                    {"port", 8443},
                    {"connectRole", "editor"},
                    {"protocol", "https"},
                    {"forwardedPrefixHeader", "X-Prefix"},
                    {"implementationType", type}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) route["spec"][it.key()] = it.value();
    return Create(route);
  }
  // Queues the route again, as any later event of it would.
  void Touch(const Json& route) {
    MergePatch(route, {{"metadata", {{"annotations", {{"touched", std::to_string(++touches_)}}}}}});
  }
  Json Svc(const std::string& ns, const std::string& name) {
    return *WaitPresent("", "services", ns, name);
  }
  // Touches the route until `done` holds. The controller reads the access
  // route through its cache, which may not yet hold a status patched just
  // before a touch; that pass then changes nothing, and a later touch sees it.
  bool TouchUntil(const Json& route, const std::function<bool()>& done) {
    for (int touch = 0; touch < 200; ++touch) {
      Touch(route);
      for (int i = 0; i < 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
      }
    }
    return done();
  }
  int touches_ = 0;
};

TEST_F(RouteControllerTest, NodePortReportsThePortOnceAssigned) {
  Json route = Route("r1", "NodePort", {{"nodePortConfig", Json::object()}});
  Json svc = Svc("a-1", "r1-db-svc");
  EXPECT_EQ(svc["spec"]["type"], "NodePort");
  EXPECT_EQ(svc["spec"]["selector"], Json({{"app", "db"}}));
  Json port = svc["spec"]["ports"][0];
  EXPECT_EQ(port["name"], "route");
  EXPECT_EQ(port["port"], 8443);
  EXPECT_EQ(port["targetPort"], 8443);
  EXPECT_FALSE(port.contains("nodePort"));
  EXPECT_EQ(svc["metadata"]["labels"][apis::agent::AgentKey("route-app-id")], "a-1");
  EXPECT_EQ(svc["metadata"]["labels"][apis::agent::AgentKey("route-service-name")], "db");
  auto got = WaitFor(AgentGroup(), "sentrelapproutes", "apps", "r1", [](const auto& o) {
    return o && Condition(*o, "Provisioned").value("reason", "") == "Pending";
  });
  EXPECT_EQ((*got)["status"]["state"], "Provisioning");
  EXPECT_EQ(Condition(*got, "Provisioned")["message"], "Waiting for NodePort assignment");
  EXPECT_EQ(Condition(*got, "ServiceExists")["reason"], "ServiceFound");
  EXPECT_THAT((*got)["metadata"]["finalizers"],
              ::testing::ElementsAre(apis::agent::RouteFinalizer()));

  svc["spec"]["ports"][0]["nodePort"] = 30080;
  Resource("v1", "Service", "a-1").Update(ctx_, svc);
  Touch(route);
  got = WaitRouteState("apps", "r1", "Ready");
  EXPECT_EQ((*got)["status"]["connectionInfo"], Json({{"host", "nodes.example"},
                                                      {"port", 30080},
                                                      {"url", "https://nodes.example:30080"},
                                                      {"protocol", "https"}}));
  EXPECT_EQ((*got)["status"]["implementationStatus"]["nodePort"],
            Json({{"serviceName", "r1-db-svc"}, {"nodePort", 30080}}));
  EXPECT_EQ(Condition(*got, "Provisioned")["message"], "NodePort 30080 assigned");
  EXPECT_EQ(Condition(*got, "Ready")["reason"], "RouteReady");

  // Deletion removes the route Service, then the finalizer.
  Delete(route);
  WaitGone(AgentGroup(), "sentrelapproutes", "apps", "r1");
  EXPECT_FALSE(Get("", "services", "a-1", "r1-db-svc"));
}

TEST_F(RouteControllerTest, LoadBalancerWaitsForAnIngress) {
  Json route =
      Route("r2", "LoadBalancer",
            {{"loadBalancerConfig",
              {{"loadBalancerClass", "internal"}, {"annotations", {{"lb/kind", "nlb"}}}}}});
  Json svc = Svc("a-1", "r2-db-svc");
  EXPECT_EQ(svc["spec"]["type"], "LoadBalancer");
  EXPECT_EQ(svc["spec"]["loadBalancerClass"], "internal");
  EXPECT_EQ(svc["metadata"]["annotations"]["lb/kind"], "nlb");
  auto got = WaitFor(AgentGroup(), "sentrelapproutes", "apps", "r2", [](const auto& o) {
    return o && Condition(*o, "Provisioned").value("message", "") ==
                    "Waiting for LoadBalancer IP assignment";
  });
  EXPECT_EQ((*got)["status"]["state"], "Provisioning");
  PatchStatus(svc, {{"loadBalancer", {{"ingress", {{{"hostname", "lb.example"}}}}}}});
  Touch(route);
  got = WaitRouteState("apps", "r2", "Ready");
  EXPECT_EQ((*got)["status"]["connectionInfo"]["url"], "https://lb.example:8443");
  EXPECT_EQ((*got)["status"]["implementationStatus"]["loadBalancer"],
            Json({{"serviceName", "r2-db-svc"}, {"ingressHostname", "lb.example"}}));
}

class RouteRecheckTest : public RouteControllerTest {
 protected:
  RouteRecheckTest() : RouteControllerTest(/*fake_clock=*/true) {}
};

// Neither a route Service nor an access route queues its route: a route
// that waits for one is looked at again after its delay.
TEST_F(RouteRecheckTest, WaitingRoutesAreLookedAtAgainWithoutEvents) {
  Route("lb", "LoadBalancer");
  Json svc = Svc("a-1", "lb-db-svc");
  Route("ar", "AppRoute");
  Json ar = *WaitPresent(AccessGroup(), "approutes", "a-1", "ar-db-ar");
  WaitRouteState("apps", "lb", "Provisioning");
  PatchStatus(
      svc, {{"loadBalancer", {{"ingress", {{{"ip", "192.0.2.7"}, {"hostname", "lb.example"}}}}}}});
  PatchStatus(ar, {{"appInstanceURI", "https://ar.example"}});
  auto got = WaitRouteState("apps", "lb", "Ready");
  EXPECT_EQ((*got)["status"]["connectionInfo"]["host"], "192.0.2.7");
  WaitRouteState("apps", "ar", "Ready");
}

TEST_F(RouteControllerTest, AccessRouteReportsTheInstanceUri) {
  Json route = Route("r3", "AppRoute");
  Json ar = *WaitPresent(AccessGroup(), "approutes", "a-1", "r3-db-ar");
  EXPECT_EQ(ar["spec"],
            Json({{"projectID", "p-1"},
                  {"appID", "a-1"},
                  {"destination", {{"host", "db.a-1.svc.cluster.local"}, {"port", 8443}}},
                  {"forwardedPrefixHeader", "X-Prefix"},
                  {"permission", "editor"}}));
  auto got = WaitFor(AgentGroup(), "sentrelapproutes", "apps", "r3", [](const auto& o) {
    return o && Condition(*o, "Provisioned").value("message", "") ==
                    "Waiting for AppRoute URI assignment";
  });
  struct Case {
    const char* uri;
    Json info;
  } cases[] = {
      {"https://shop.example.com",
       {{"host", "shop.example.com"}, {"url", "https://shop.example.com"}, {"protocol", "https"}}},
      {"http://[fd00::1]:8080/app",
       {{"host", "fd00::1"},
        {"port", 8080},
        {"url", "http://[fd00::1]:8080/app"},
        {"protocol", "http"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    PatchStatus(ar, {{"appInstanceURI", c.uri}});
    ASSERT_TRUE(TouchUntil(route, [&] {
      got = Get(AgentGroup(), "sentrelapproutes", "apps", "r3");
      return got && (*got)["status"].value("connectionInfo", Json::object()) == c.info;
    }));
    EXPECT_EQ((*got)["status"]["state"], "Ready");
    EXPECT_EQ((*got)["status"]["implementationStatus"]["appRoute"]["externalURL"], c.uri);
  }
  // A port out of range fails the pass and leaves the status as it was.
  std::string version = (*got)["metadata"]["resourceVersion"];
  PatchStatus(ar, {{"appInstanceURI", "https://shop.example.com:70000"}});
  EXPECT_TRUE(TouchUntil(route, [&] {
    return logs_.Text().find("app instance URI port out of range") != std::string::npos;
  }));
  Json now = *Get(AgentGroup(), "sentrelapproutes", "apps", "r3");
  EXPECT_EQ(now["status"]["connectionInfo"], cases[1].info);

  Delete(route);
  WaitGone(AgentGroup(), "sentrelapproutes", "apps", "r3");
  EXPECT_FALSE(Get(AccessGroup(), "approutes", "a-1", "r3-db-ar"));
}

TEST_F(RouteControllerTest, ClusterIPAndMissingTargetService) {
  Route("r4", "ClusterIP", {{"protocol", "postgres"}, {"port", 5432}});
  auto got = WaitRouteState("apps", "r4", "Ready");
  Json svc = *Get("", "services", "a-1", "db");
  EXPECT_EQ((*got)["status"]["connectionInfo"]["url"], "postgres://db.a-1.svc.cluster.local:5432");
  EXPECT_EQ(Condition(*got, "Provisioned")["message"],
            "Service available at ClusterIP " + svc["spec"]["clusterIP"].get<std::string>());
  EXPECT_EQ(Condition(*got, "Ready")["message"], "Route is ready for in-cluster connections");
  EXPECT_FALSE((*got)["status"].contains("implementationStatus"));

  Route("r5", "ClusterIP", Json::object(), "a-1", "nope");
  got = WaitRouteState("apps", "r5", "Failed");
  EXPECT_EQ(Condition(*got, "Ready")["reason"], "ServiceNotFound");
  EXPECT_EQ(Condition(*got, "Ready")["message"], "target service nope not found in namespace a-1");

  Route("r6", "Tunnel");
  got = WaitRouteState("apps", "r6", "Failed");
  EXPECT_EQ(Condition(*got, "Ready")["message"], "Unknown implementation type: Tunnel");
}

TEST_F(RouteControllerTest, DeletionRemovesOnlyTheObjectOfTheCurrentType) {
  Json route = Route("r7", "NodePort");
  Svc("a-1", "r7-db-svc");
  WaitRouteState("apps", "r7", "Provisioning");
  MergePatch(route, {{"spec", {{"implementationType", "ClusterIP"}}}});
  WaitRouteState("apps", "r7", "Ready");
  Delete(route);
  WaitGone(AgentGroup(), "sentrelapproutes", "apps", "r7");
  EXPECT_TRUE(Get("", "services", "a-1", "r7-db-svc"));
}

TEST_F(RouteControllerTest, RouteWithoutItsApplicationIsRefused) {
  // A Service of another namespace that happens to bear the route's name.
  Create({{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", {{"name", "r8-db-svc"}, {"namespace", "victim"}}},
          {"spec", {{"ports", {{{"port", 1}}}}}}});
  Json route = Route("r8", "NodePort", Json::object(), "victim");
  auto got = WaitRouteState("apps", "r8", "Failed");
  EXPECT_EQ(Condition(*got, "Ready")["reason"], "RouteNotAuthorized");
  EXPECT_EQ((*Get("", "services", "victim", "r8-db-svc"))["spec"]["ports"][0]["port"], 1);
  Delete(route);
  WaitGone(AgentGroup(), "sentrelapproutes", "apps", "r8");
  EXPECT_TRUE(Get("", "services", "victim", "r8-db-svc"));
}

}  // namespace
}  // namespace sentrel::kube::controller
