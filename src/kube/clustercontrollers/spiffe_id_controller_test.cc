// The ClusterSPIFFEID federation controller on a running manager against the
// fake API server.
#include "kube/clustercontrollers/spiffe_id_controller.h"

#include <gtest/gtest.h>

#include "testing/kube/clustercontrollers_fixture.h"
#include "testing/log_capture.h"

namespace sentrel::kube::clustercontrollers {
namespace {

using json::Json;

// A null `federates_with` leaves the key out of the spec, so a test can start from an object
// without any list as well as from one holding a stale or an already correct list.
Json SpiffeIdObject(const std::string& name, Json federates_with = nullptr) {
  Json spec = {{"spiffeIDTemplate", "spiffe://own.org/ns/{{ .PodMeta.Namespace }}"}};
  if (!federates_with.is_null()) spec["federatesWith"] = federates_with;
  return {{"apiVersion", "spire.spiffe.io/v1alpha1"},
          {"kind", "ClusterSPIFFEID"},
          {"metadata", {{"name", name}}},
          {"spec", spec}};
}

Json TrustDomainObject(const std::string& name, const std::string& domain) {
  return {{"apiVersion", "spire.spiffe.io/v1alpha1"},
          {"kind", "ClusterFederatedTrustDomain"},
          {"metadata", {{"name", name}}},
          {"spec", {{"trustDomain", domain}, {"bundleEndpointURL", "https://" + domain}}}};
}

// Each test calls SetupClusterSPIFFEIDController itself, so it can still change `cfg_` and seed
// the fake API server before the controller exists. Names a and b are configured; any other name
// stands for an unconfigured object.
class SpiffeIdControllerTest : public ::testing::Test {
 protected:
  SpiffeIdControllerTest() {
    cfg_.general.spiffe.enabled = true;
    cfg_.general.spiffeid_controller.cluster_spiffe_ids = {"a", "b"};
    cfg_.container.spiffe.trust_domain = "own.org";
    // Out of order and with the own domain among them, so the expected beta.org, zeta.org comes
    // out only if the controller both sorts and removes own.org.
    cfg_.container.spiffe.allowed_trust_domains = {"zeta.org", "own.org", "beta.org"};
  }

  // Null means a missing object as well as an object without a list; a wait for a given array goes
  // on in both cases.
  Json FederatesWith(const std::string& name) {
    auto stored = cluster_.Stored("spire.spiffe.io", "clusterspiffeids", "", name);
    if (!stored) return nullptr;
    return stored->value("/spec/federatesWith"_json_pointer, Json());
  }
  // Reconciles run apart from the test's thread, so the stored list is polled until it matches
  // rather than read once.
  bool WaitForFederatesWith(const std::string& name, const Json& want) {
    return testing::ControllerTestCluster::Eventually([&] { return FederatesWith(name) == want; });
  }
  int PatchesOf(const std::string& name) {
    int n = 0;
    for (const auto& r : cluster_.fake().Requests()) {
      // Adds 1 for a match and 0 otherwise. The resource name in the suffix keeps a patch of
      // another kind from counting, and the slash before `name` keeps "a" from matching a longer
      // name that ends in a.
      n += r.method == "PATCH" && r.path.ends_with("/clusterspiffeids/" + name);
    }
    return n;
  }

  // Declared before `cluster_` and so destroyed after it: the capture is still there for whatever
  // is logged while the cluster shuts down.
  sentrel::testing::LogCapture logs_;
  testing::ControllerTestCluster cluster_;
  config::AgentConfiguration cfg_;
};

TEST_F(SpiffeIdControllerTest, KeepsConfiguredIdsFederatedWithEveryTrustDomain) {
  cluster_.fake().Create(SpiffeIdObject("a"));
  cluster_.fake().Create(SpiffeIdObject("b", Json::array({"stale.org"})));
  cluster_.fake().Create(TrustDomainObject("own", "own.org"));
  cluster_.fake().Create(TrustDomainObject("beta", "beta.org"));
  ASSERT_TRUE(SetupClusterSPIFFEIDController(cluster_.ctx(), cluster_.manager(), cfg_));
  EXPECT_TRUE(logs_.Has("Initializing ClusterSPIFFEID controller", "level", "info"));

  // Own trust domain left out, a domain both federated and allowed listed
  // once, a domain neither federated nor allowed dropped.
  const Json first = Json::array({"beta.org", "zeta.org"});
  // Trust-domain objects give own.org and beta.org, the settings give zeta.org, own.org and
  // beta.org. Their union less own.org is beta.org, zeta.org; stale.org, which b started with, is
  // in neither source and goes.
  ASSERT_TRUE(WaitForFederatesWith("a", first));
  ASSERT_TRUE(WaitForFederatesWith("b", first));

  // A new trust domain reconciles both and lands in sorted place.
  cluster_.fake().Create(TrustDomainObject("x", "x.org"));
  const Json second = Json::array({"beta.org", "x.org", "zeta.org"});
  ASSERT_TRUE(WaitForFederatesWith("a", second));
  ASSERT_TRUE(WaitForFederatesWith("b", second));

  // The patch holds only the list: other keys of the spec are kept.
  auto stored = cluster_.Stored("spire.spiffe.io", "clusterspiffeids", "", "a");
  EXPECT_EQ(stored->at("spec").value("spiffeIDTemplate", ""),
            "spiffe://own.org/ns/{{ .PodMeta.Namespace }}");

  // Deleting every trust domain shrinks the lists to the allowed ones.
  for (const char* name : {"own", "beta", "x"}) {
    // The domain can be empty here because the kind and name are what identify the object to
    // delete.
    cluster_.client().Delete(cluster_.ctx(), TrustDomainObject(name, ""));
  }
  const Json allowed = Json::array({"beta.org", "zeta.org"});
  // beta.org stays although its object is gone, since the settings still allow it; x.org came from
  // an object alone and disappears.
  EXPECT_TRUE(WaitForFederatesWith("a", allowed));
  EXPECT_TRUE(WaitForFederatesWith("b", allowed));
}

TEST_F(SpiffeIdControllerTest, EqualListIsNotPatchedAndUnconfiguredIdsAreIgnored) {
  cfg_.container.spiffe.allowed_trust_domains = {"beta.org"};
  cluster_.fake().Create(SpiffeIdObject("a", Json::array({"beta.org"})));
  cluster_.fake().Create(SpiffeIdObject("b", Json::array({"beta.org"})));
  cluster_.fake().Create(SpiffeIdObject("other", Json::array({"old.org"})));
  ASSERT_TRUE(SetupClusterSPIFFEIDController(cluster_.ctx(), cluster_.manager(), cfg_));
  ASSERT_TRUE(
      logs_.WaitForEntry("fetched federatesWith list for clusterSPIFFEID", "clusterSPIFFEID", "b"));
  // A trust-domain event that changes no list reconciles again, sends nothing.
  cluster_.fake().Create(TrustDomainObject("own", "own.org"));
  // Two entries come from the first pass over a and b, two more from the event, which reconciles
  // both names again: 2 + 2 = 4. The next trust-domain event below raises the total to 6 in the
  // same way.
  ASSERT_TRUE(testing::ControllerTestCluster::Eventually(
      [&] { return logs_.Count("fetched federatesWith list for clusterSPIFFEID") >= 4; }));
  // An update of an unconfigured id triggers nothing.
  Json other = *cluster_.Stored("spire.spiffe.io", "clusterspiffeids", "", "other");
  other["spec"]["federatesWith"] = Json::array({"older.org"});
  cluster_.client().Update(cluster_.ctx(), other);
  // A later event proves the queue has moved past the update.
  cluster_.fake().Create(TrustDomainObject("own2", "own.org"));
  ASSERT_TRUE(testing::ControllerTestCluster::Eventually(
      [&] { return logs_.Count("fetched federatesWith list for clusterSPIFFEID") >= 6; }));

  EXPECT_EQ(PatchesOf("a"), 0);
  EXPECT_EQ(PatchesOf("b"), 0);
  EXPECT_FALSE(logs_.Has("reconciling clusterSPIFFEID", "clusterSPIFFEID", "other"));
  EXPECT_EQ(FederatesWith("other"), Json::array({"older.org"}));
}

TEST_F(SpiffeIdControllerTest, RegisteredOnlyWithSpiffeOnAndTheControllerNotDisabled) {
  config::AgentConfiguration off = cfg_;
  off.general.spiffe.enabled = false;
  EXPECT_FALSE(SetupClusterSPIFFEIDController(cluster_.ctx(), cluster_.manager(), off));
  // Starting again from `cfg_` turns SPIFFE back on, so the second refusal is due to `disabled`
  // alone.
  off = cfg_;
  off.general.spiffeid_controller.disabled = true;
  EXPECT_FALSE(SetupClusterSPIFFEIDController(cluster_.ctx(), cluster_.manager(), off));
  cluster_.fake().Create(SpiffeIdObject("a"));
  cluster_.fake().Create(TrustDomainObject("x", "x.org"));
  // Something that must not happen can't be polled for, so the test gives a wrongly registered
  // controller a fixed time to react to the two new objects.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(logs_.Count("reconciling clusterSPIFFEID"), 0);
  EXPECT_EQ(logs_.Count("Initializing ClusterSPIFFEID controller"), 0);
}

}  // namespace
}  // namespace sentrel::kube::clustercontrollers
