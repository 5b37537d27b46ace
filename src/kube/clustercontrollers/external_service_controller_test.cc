// The external-service controller on a running manager against the fake API
// server, with injected name resolution.
#include "kube/clustercontrollers/external_service_controller.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>

#include "testing/kube/clustercontrollers_fixture.h"
#include "testing/log_capture.h"

namespace sentrel::kube::clustercontrollers {
namespace {

using json::Json;

// Answers from a table; a host without an entry fails.
class TableResolver : public Resolver {
 public:
  // Replaces the host's whole answer list. The lock lets a test change the table while the
  // controller, already started, may be looking a host up.
  void Set(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard lock(mu_);
    answers_[host] = std::move(addresses);
  }
  void Forget(const std::string& host) {
    std::lock_guard lock(mu_);
    answers_.erase(host);
  }
  // The answer is copied out while the lock is held, so a later Set or Forget cannot change a list
  // already handed out. The error text matters: the "unknown" case below compares the logged error
  // with it word for word.
  std::vector<std::string> LookupHost(const Context&, const std::string& host) override {
    std::lock_guard lock(mu_);
    auto it = answers_.find(host);
    if (it == answers_.end()) throw Error("lookup " + host + ": no such host");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
};

// Each pair is a port and its target; a null target leaves `targetPort` out, so the controller has
// to fill in the default itself. For example {5432, "pg"} becomes name "p5432", port 5432,
// targetPort "pg", while {5432, nullptr} has only the name and the port.
Json PortsJson(std::initializer_list<std::pair<int, Json>> ports) {
  Json out = Json::array();
  for (const auto& [port, target] : ports) {
    Json p = {{"name", "p" + std::to_string(port)}, {"port", port}};
    if (!target.is_null()) p["targetPort"] = target;
    out.push_back(p);
  }
  return out;
}

Json ExternalServiceJson(const std::string& ns, const std::string& name, const std::string& target,
                         const std::string& address, Json service_ports = Json::array(),
                         bool headless = false) {
  Json spec = {{"serviceNamespace", target}, {"endpointAddress", address}};
  if (!service_ports.empty()) spec["servicePorts"] = service_ports;
  if (headless) spec["headlessService"] = true;
  // The unnamed port comes before the named one on purpose: the slice check expects "pg" at index
  // 0, which holds only if the controller reorders the ports.
  spec["endpointPort"] = Json::array({{{"port", 5432}}, {{"name", "pg"}, {"port", 5433}}});
  return {{"apiVersion", "sentrel.kvo.io/v1"},
          {"kind", "ExternalService"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", spec}};
}

class ExternalServiceControllerTest : public ::testing::Test {
 protected:
  // The operator must be enabled or nothing is registered. Namespaces "a" and "b" hold the
  // ExternalServices themselves; target namespaces are left out so that the controller has to
  // create them.
  ExternalServiceControllerTest() {
    cfg_.operator_.enabled = true;
    resolver_ = std::make_shared<TableResolver>();
    for (const char* ns : {"a", "b"}) {
      cluster_.fake().Create(
          {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
  }

  // Call it after any change to `cfg_`, which is passed to registration here. Without an argument
  // the table resolver of the fixture is used.
  void Start(std::shared_ptr<Resolver> resolver = nullptr) {
    NewExternalServiceController(cluster_.ctx(), cluster_.manager(), cfg_,
                                 resolver ? resolver : resolver_);
  }

  std::optional<Json> ES(const std::string& ns, const std::string& name) {
    return cluster_.Stored("sentrel.kvo.io", "externalservices", ns, name);
  }
  std::optional<Json> Svc(const std::string& ns, const std::string& name) {
    return cluster_.Stored("", "services", ns, name);
  }
  std::optional<Json> Slice(const std::string& ns, const std::string& name) {
    return cluster_.Stored("discovery.k8s.io", "endpointslices", ns, name);
  }
  // Namespaces are cluster-scoped, so the namespace argument stays empty.
  std::optional<Json> Ns(const std::string& name) {
    return cluster_.Stored("", "namespaces", "", name);
  }
  // Gives "" both for an object that does not exist and for one without a state yet, so it cannot
  // show that an object is gone; WaitGone is for that.
  std::string State(const std::string& ns, const std::string& name) {
    auto es = ES(ns, name);
    return es ? es->value("/status/state"_json_pointer, std::string()) : "";
  }
  bool WaitForState(const std::string& ns, const std::string& name, const std::string& state) {
    return testing::ControllerTestCluster::Eventually([&] { return State(ns, name) == state; });
  }
  // A missing label, or no labels at all, reads as "", so a comparison fails instead of throwing.
  // The object must have `metadata`, because operator[] on a const Json does not insert a missing
  // key.
  static std::string Label(const Json& object, const std::string& key) {
    return object["metadata"].value("labels", Json::object()).value(key, "");
  }
  // The ExternalService must exist, since the lookup result is dereferenced unchecked. Its
  // finalizer keeps the object stored until the controller has cleaned up, so tests follow this
  // with WaitGone.
  void Delete(const std::string& ns, const std::string& name) {
    cluster_.client().Delete(cluster_.ctx(), *ES(ns, name));
  }
  bool WaitGone(const std::function<std::optional<Json>()>& get) {
    return testing::ControllerTestCluster::Eventually([&] { return !get().has_value(); });
  }

  // Declared first, so it is built before the cluster and destroyed after it, and is still there
  // for anything logged while the cluster goes down.
  sentrel::testing::LogCapture logs_;
  testing::ControllerTestCluster cluster_;
  config::AgentConfiguration cfg_;
  // Held by its concrete type so that tests can still call Set and Forget after the controller has
  // received it as a Resolver.
  std::shared_ptr<TableResolver> resolver_;
};

TEST_F(ExternalServiceControllerTest, MirrorsByAddressAndPorts) {
  resolver_->Set("db.example.com",
                 {"10.0.0.9", "2001:db8::1", "10.0.0.10", "::ffff:10.0.0.2", "0.0.0.0"});
  Start();
  struct Case {
    std::string name;
    std::string address;
    Json ports;
    bool headless;
    std::string type;  // empty: the pass fails with `error`
    std::string external_name;
    // Without a value, no EndpointSlice may exist once the ExternalService is Ready.
    std::optional<std::vector<std::string>> slice;
    std::string error;
  };
  // The ports decide between alias and slice. In "plain", 6432 to 6432 equals the default target,
  // so a DNS alias is enough. In "mapped", 5432 to 6432 needs a translation an alias cannot do,
  // and "named" needs a port looked up by name; both get a ClusterIP Service with a slice. An IP
  // literal cannot be an alias, so "literal" gets a slice even with a plain port.
  const std::vector<Case> cases = {
      {"plain", "db.example.com", PortsJson({{5432, nullptr}, {6432, 6432}}), false, "ExternalName",
       "db.example.com", std::nullopt, ""},
      {"noports", "db.example.com", Json::array(), false, "ExternalName", "db.example.com",
       std::nullopt, ""},
      {"mapped", "db.example.com", PortsJson({{5432, 6432}}), false, "ClusterIP", "",
       std::vector<std::string>{"10.0.0.10", "10.0.0.2", "10.0.0.9"}, ""},
      {"named", "db.example.com", PortsJson({{5432, "pg"}}), false, "ClusterIP", "",
       std::vector<std::string>{"10.0.0.10", "10.0.0.2", "10.0.0.9"}, ""},
      {"literal", "192.168.1.7", PortsJson({{5432, nullptr}}), false, "ClusterIP", "",
       std::vector<std::string>{"192.168.1.7"}, ""},
      {"headless", "db.example.com", Json::array(), true, "ExternalName", "db.example.com",
       std::nullopt, ""},
      {"unspecified", "0.0.0.0", Json::array(), false, "", "", std::nullopt,
       "invalid IP address for endpoint host: 0.0.0.0"},
      {"ipsix", "2001:db8::5", Json::array(), false, "", "", std::nullopt,
       "invalid IP address for endpoint host: 2001:db8::5"},
      {"unknown", "nowhere.example.com", PortsJson({{5432, 1}}), false, "", "", std::nullopt,
       "lookup nowhere.example.com: no such host"},
  };
  // All cases are live at once. Each has a target namespace of its own, so no two share a
  // Namespace and its labels always name the case's own ExternalService.
  for (const Case& c : cases) {
    cluster_.fake().Create(
        ExternalServiceJson("a", c.name, "t-" + c.name, c.address, c.ports, c.headless));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "t-" + c.name;
    if (c.type.empty()) {
      ASSERT_TRUE(testing::ControllerTestCluster::Eventually([&] {
        for (const auto& e : logs_.Entries()) {
          // Several cases fail with the same message, so name and error must match in the same
          // entry.
          if (e.value("msg", "") == "unable to reconcile endpoint slice" &&
              e.value("name", "") == c.name && e.value("error", "") == c.error) {
            return true;
          }
        }
        return false;
      }));
      EXPECT_EQ(State("a", c.name), "Pending");
      EXPECT_FALSE(Slice(target, c.name));
      continue;
    }
    ASSERT_TRUE(WaitForState("a", c.name, "Ready"));
    Json svc = *Svc(target, c.name);
    EXPECT_EQ(svc["spec"].value("type", ""), c.type);
    EXPECT_EQ(svc["spec"].value("externalName", ""), c.external_name);
    if (c.headless) {
      EXPECT_EQ(svc["spec"].value("clusterIP", ""), "None");
    }
    EXPECT_EQ(Label(svc, ManagedByNameLabel()), c.name);
    EXPECT_EQ(Label(svc, ManagedByNamespaceLabel()), "a");
    EXPECT_EQ(Label(*Ns(target), ManagedByNameLabel()), c.name);
    auto slice = Slice(target, c.name);
    ASSERT_EQ(slice.has_value(), c.slice.has_value());
    if (!slice) continue;
    EXPECT_EQ(slice->value("addressType", ""), "IPv4");
    // All addresses belong to one endpoint, not one endpoint per address.
    ASSERT_EQ((*slice)["endpoints"].size(), 1u);
    EXPECT_EQ((*slice)["endpoints"][0]["addresses"].get<std::vector<std::string>>(), *c.slice);
    EXPECT_EQ((*slice)["endpoints"][0]["conditions"].value("ready", false), true);
    // Named ports first.
    EXPECT_EQ((*slice)["ports"][0].value("name", ""), "pg");
    EXPECT_EQ(Label(*slice, "kubernetes.io/service-name"), c.name);
    EXPECT_EQ(Label(*slice, "endpointslice.kubernetes.io/managed-by"),
              "external-service-controller");
  }
}

TEST_F(ExternalServiceControllerTest, PassesRequeueUntilReadyAndThenWriteNothing) {
  Start();
  cluster_.fake().Create(
      ExternalServiceJson("a", "db", "target", "192.168.1.7", PortsJson({{5432, nullptr}})));
  ASSERT_TRUE(WaitForState("a", "db", "Ready"));
  for (const char* step :
       {"requeueing after reconciling namespace", "requeueing after reconciling service",
        "requeueing after reconciling endpoint slice"}) {
    // At least one, not exactly one: further events may cause additional passes.
    EXPECT_GE(logs_.Count(step), 1) << step;
  }
  Json es = *ES("a", "db");
  EXPECT_EQ(es["metadata"]["finalizers"],
            Json::array({"sentrel.kvo.io/external-service-controller-finalizer"}));
  EXPECT_FALSE(es["status"].contains("conflicts"));

  // Converged: another pass writes nothing.
  auto versions = [&] {
    return std::vector<std::string>{
        (*Ns("target"))["metadata"].value("resourceVersion", ""),
        (*Svc("target", "db"))["metadata"].value("resourceVersion", ""),
        (*Slice("target", "db"))["metadata"].value("resourceVersion", ""),
        (*ES("a", "db"))["metadata"].value("resourceVersion", "")};
  };
  // An event of a watched kind brings another pass.
  int passes = logs_.Count("reconciling ExternalService");
  int slice_comparisons = logs_.Count("endpointSlice comparison");
  Json svc = *Svc("target", "db");
  svc["metadata"]["annotations"] = {{"seen", "yes"}};
  cluster_.client().Update(cluster_.ctx(), svc);
  // Taken after the update, which itself changes the Service's resourceVersion.
  auto before = versions();
  ASSERT_TRUE(testing::ControllerTestCluster::Eventually(
      [&] { return logs_.Count("reconciling ExternalService") > passes; }));
  // The message that a pass began is not enough, because the writes come later in the pass. The
  // slice is the last of the three steps, so its comparison shows that the pass got past namespace
  // and service.
  ASSERT_TRUE(testing::ControllerTestCluster::Eventually(
      [&] { return logs_.Count("endpointSlice comparison") > slice_comparisons; }));
  // Leaves time for a write that would follow the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(versions(), before);
}

TEST_F(ExternalServiceControllerTest, SameNameInTwoNamespacesConflictsThenTakesOver) {
  Start();
  cluster_.fake().Create(
      ExternalServiceJson("a", "db", "shared", "192.168.1.7", PortsJson({{5432, nullptr}})));
  // "a" must be Ready before "b" is created, so that it is "a" that manages the shared objects.
  ASSERT_TRUE(WaitForState("a", "db", "Ready"));
  cluster_.fake().Create(
      ExternalServiceJson("b", "db", "shared", "192.168.1.8", PortsJson({{5432, nullptr}})));
  ASSERT_TRUE(WaitForState("b", "db", "Resource Conflict"));
  Json conflicts = (*ES("b", "db"))["status"]["conflicts"];
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0], Json({{"name", "db"},
                                {"apiVersion", "v1"},
                                {"kind", "Service"},
                                {"message",
                                 "Service spec is different from the desired spec and managed "
                                 "by another resource"}}));
  EXPECT_EQ(conflicts[1].value("kind", ""), "EndpointSlice");
  EXPECT_EQ(conflicts[1].value("apiVersion", ""), "discovery.k8s.io/v1");
  // The foreign objects are untouched.
  EXPECT_EQ(Label(*Svc("shared", "db"), ManagedByNamespaceLabel()), "a");

  Delete("a", "db");
  ASSERT_TRUE(WaitGone([&] { return ES("a", "db"); }));
  ASSERT_TRUE(WaitForState("b", "db", "Ready"));
  EXPECT_EQ(Label(*Svc("shared", "db"), ManagedByNamespaceLabel()), "b");
  EXPECT_EQ(Label(*Ns("shared"), ManagedByNamespaceLabel()), "b");
  // Polled for label and address together, because passing on the labels and writing the new
  // address can be separate writes.
  ASSERT_TRUE(testing::ControllerTestCluster::Eventually([&] {
    auto s = Slice("shared", "db");
    return s && Label(*s, ManagedByNamespaceLabel()) == "b" &&
           (*s)["endpoints"][0]["addresses"] == Json::array({"192.168.1.8"});
  }));
  EXPECT_FALSE((*ES("b", "db"))["status"].contains("conflicts"));
}

// The names differ, so each ExternalService has its own Service and only the Namespace is shared.
// Both therefore become Ready without a conflict.
TEST_F(ExternalServiceControllerTest, SharedNamespacePassesOnAndTheLastOneRemovesEverything) {
  Start();
  cluster_.fake().Create(ExternalServiceJson("a", "x", "shared", "192.168.1.7"));
  ASSERT_TRUE(WaitForState("a", "x", "Ready"));
  cluster_.fake().Create(ExternalServiceJson("a", "y", "shared", "192.168.1.8"));
  ASSERT_TRUE(WaitForState("a", "y", "Ready"));
  EXPECT_EQ(Label(*Ns("shared"), ManagedByNameLabel()), "x");

  Delete("a", "x");
  ASSERT_TRUE(WaitGone([&] { return ES("a", "x"); }));
  // Read once, without polling: the finalizer is released after the cleanup, so when the
  // ExternalService is gone its mirrored objects must be gone too.
  EXPECT_FALSE(Svc("shared", "x"));
  EXPECT_FALSE(Slice("shared", "x"));
  ASSERT_TRUE(Ns("shared"));
  EXPECT_EQ(Label(*Ns("shared"), ManagedByNameLabel()), "y");
  EXPECT_TRUE(Svc("shared", "y"));

  // No successor maps to the namespace any more, so this time it is deleted rather than
  // relabelled.
  Delete("a", "y");
  ASSERT_TRUE(WaitGone([&] { return ES("a", "y"); }));
  EXPECT_FALSE(Ns("shared"));
  EXPECT_FALSE(Svc("shared", "y"));
  EXPECT_FALSE(Slice("shared", "y"));
}

TEST_F(ExternalServiceControllerTest, HostThatNoLongerResolvesIsStillDeleted) {
  resolver_->Set("db.example.com", {"10.0.0.9"});
  Start();
  cluster_.fake().Create(
      ExternalServiceJson("a", "db", "target", "db.example.com", PortsJson({{5432, 6432}})));
  ASSERT_TRUE(WaitForState("a", "db", "Ready"));
  ASSERT_TRUE(Slice("target", "db"));
  // Port 5432 to 6432 needs a slice and so a lookup. With the entry gone before the deletion, any
  // lookup during cleanup would throw and hold up the finalizer.
  resolver_->Forget("db.example.com");
  Delete("a", "db");
  EXPECT_TRUE(WaitGone([&] { return ES("a", "db"); }));
  EXPECT_FALSE(Ns("target"));
}

TEST_F(ExternalServiceControllerTest, HangingLookupFailsAtItsBound) {
  // Shared with the worker, which may outlive this test's locals.
  auto release = std::make_shared<std::latch>(1);
  auto hanging = std::make_shared<SystemResolver>(
      std::chrono::milliseconds(100), [release](const std::string&) -> std::vector<std::string> {
        release->wait();
        return {"10.0.0.1"};
      });
  Start(hanging);
  cluster_.fake().Create(
      ExternalServiceJson("a", "db", "target", "slow.example.com", PortsJson({{5432, 6432}})));
  EXPECT_TRUE(logs_.WaitForEntry("unable to reconcile endpoint slice", "error",
                                 "lookup slow.example.com: no answer within 100ms"));
  EXPECT_EQ(State("a", "db"), "Pending");
  // Frees the blocked lookup thread. The checks above are EXPECT, not ASSERT, so this line is
  // reached even when they fail.
  release->count_down();
}

TEST_F(ExternalServiceControllerTest, NewExternalNameReachesTheService) {
  resolver_->Set("old.example.com", {"10.0.0.9"});
  Start();
  cluster_.fake().Create(ExternalServiceJson("a", "db", "target", "old.example.com"));
  ASSERT_TRUE(WaitForState("a", "db", "Ready"));
  Json es = *ES("a", "db");
  // The new name has no entry in the table, so the Service can follow it only if an alias needs no
  // successful lookup.
  es["spec"]["endpointAddress"] = "new.example.com";
  cluster_.client().Update(cluster_.ctx(), es);
  EXPECT_TRUE(testing::ControllerTestCluster::Eventually([&] {
    return (*Svc("target", "db"))["spec"].value("externalName", "") == "new.example.com";
  }));
}

TEST_F(ExternalServiceControllerTest, BareFinalizerIsReplaced) {
  Start();
  Json es = ExternalServiceJson("a", "db", "target", "192.168.1.7");
  // The bare form is removed, the foreign finalizer stays, and the qualified form is appended, so
  // [bare, other] becomes [other, qualified].
  es["metadata"]["finalizers"] = Json::array({"external-service-controller-finalizer", "other"});
  cluster_.fake().Create(es);
  ASSERT_TRUE(WaitForState("a", "db", "Ready"));
  EXPECT_EQ((*ES("a", "db"))["metadata"]["finalizers"],
            Json::array({"other", "sentrel.kvo.io/external-service-controller-finalizer"}));
}

TEST_F(ExternalServiceControllerTest, DisabledControllerIsNotRegistered) {
  // The operator itself stays enabled by the fixture, so this exercises the controller's own
  // switch. It must be set before Start; the message is then checked without waiting.
  cfg_.operator_.external_service_controller.disabled = true;
  Start();
  EXPECT_TRUE(logs_.Has("externalService controller is disabled", "level", "info"));
}

}  // namespace
}  // namespace sentrel::kube::clustercontrollers
