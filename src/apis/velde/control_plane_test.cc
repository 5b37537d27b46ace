// The control-plane kind: its JSON through the shared scheme, the definition hash
// and the component bookkeeping.
#include "apis/velde/control_plane.h"

#include <gtest/gtest.h>

#include "apis/shared_scheme.h"

namespace sentrel::apis::velde {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Checks the control-plane kind at two levels. The status tests build objects in memory with the
// two helpers here and call the bookkeeping methods directly; the spec and JSON tests fill a fresh
// scheme with the shared kinds first, because decoding and encoding go through it. Null list
// entries and null map values recur throughout, since they must stay distinct from empty ones.
ComponentStatus Component(std::string name, std::string state, std::string hash = "h",
                          bool keep = false) {
  ComponentStatus c;
  c.name = std::move(name);
  c.state = std::move(state);
  c.hash = std::move(hash);
  c.keep = keep;
  return c;
}

VeldeControlPlane WithComponents(std::vector<std::optional<ComponentStatus>> components) {
  VeldeControlPlane o;
  o.status.components = std::move(components);
  return o;
}

// Each row gives a component list and the two expected answers, which are independent: a failed
// pre-install entry yields true for both, and a lone installed one yields false for both.
TEST(ControlPlaneStatusTest, DeletedAndFailed) {
  struct Case {
    const char* what;
    std::vector<std::optional<ComponentStatus>> components;
    bool deleted;
    bool failed;
  } cases[] = {
      {"none", {}, true, false},
      {"one installed", {Component("a", "installed")}, false, false},
      {"deleted and kept",
       {Component("a", "deleted"), Component("b", "installed", "h", true)},
       true,
       false},
      {"pre-install resources in any state",
       {Component("pre-install-resources", "failed")},
       true,
       true},
      {"failed is exact", {Component("a", "Failed"), Component("b", "deleted")}, false, false},
      {"a failure after a deleted one",
       {Component("a", "deleted"), Component("b", "failed")},
       false,
       true},
      {"null entry", {std::nullopt, Component("a", "deleted")}, false, false},
      {"null entry beside a failure", {Component("a", "failed"), std::nullopt}, false, true},
  };
  for (const auto& c : cases) {
    // Adds the row's label to a failure message, as the expectations below are shared by all rows.
    SCOPED_TRACE(c.what);
    VeldeControlPlane o = WithComponents(c.components);
    EXPECT_EQ(o.ComponentsDeleted(), c.deleted);
    EXPECT_EQ(o.HasFailures(), c.failed);
  }
}

// The steps build on one object, so their order matters: each expectation relies on the list left
// by the calls before it.
TEST(ControlPlaneStatusTest, SetAndIndexComponentStatus) {
  // The leading null entry takes position 0, so "a" is found at 1; skipped entries still count
  // towards the index.
  VeldeControlPlane o = WithComponents({std::nullopt, Component("a", "installed", "h1")});
  EXPECT_EQ(o.IndexComponentStatus("a"), 1);
  EXPECT_EQ(o.IndexComponentStatus("A"), -1);
  EXPECT_EQ(o.IndexComponentStatus(""), -1) << "a null entry matches no name";

  // Same hash and state: nothing changes, not even the message.
  ComponentStatus same = Component("a", "installed", "h1");
  same.message = "new message";
  EXPECT_FALSE(o.SetComponentStatus(same));
  EXPECT_EQ(o.status.components[1]->message, "");

  // A new state replaces the entry in place.
  ComponentStatus failed = Component("a", "failed", "h1");
  failed.message = "boom";
  EXPECT_TRUE(o.SetComponentStatus(failed));
  // The size must be checked before indexing: ASSERT stops the test here, and a count still at 2
  // shows the entry was replaced rather than appended.
  ASSERT_EQ(o.status.components.size(), 2u);
  // Compares the whole entry, so the message "boom" must have been stored along with the new
  // state.
  EXPECT_EQ(o.status.components[1], failed);
  // A new hash too.
  EXPECT_TRUE(o.SetComponentStatus(Component("a", "failed", "h2")));
  EXPECT_EQ(o.status.components[1]->hash, "h2");

  // A new name is appended.
  EXPECT_TRUE(o.SetComponentStatus(Component("b", "installed")));
  EXPECT_EQ(o.IndexComponentStatus("b"), 2);

  // Duplicates: both operations act on the first.
  o.status.components.push_back(Component("b", "installed", "other"));
  EXPECT_EQ(o.IndexComponentStatus("b"), 2);
  EXPECT_TRUE(o.SetComponentStatus(Component("b", "deleted")));
  EXPECT_EQ(o.status.components[2]->state, "deleted");
  // The second "b", at position 3, keeps its state because the update stopped at position 2.
  EXPECT_EQ(o.status.components[3]->state, "installed");
  EXPECT_FALSE(o.status.components[0].has_value());
}

// Decodes the same spec from two texts with different key order, then changes one value at a time
// to show that the hash reacts.
TEST(ControlPlaneSpecTest, SpecHashFollowsContentNotOrder) {
  meta::Scheme scheme;
  AddSharedKinds(scheme);
  auto decode = [&](const char* text) {
    return scheme.DecodeAs<VeldeControlPlane>(Json::parse(text));
  };
  VeldeControlPlane a = decode(R"({"apiVersion":"velde.kvo.io/v1alpha1","kind":"VeldeControlPlane",
      "spec":{"flavour":"eks","globalParameters":{"a":"1","b":"2","storage_class":"gp3"},
      "componentsParameters":{"x":{"k":"v"},"y":null}}})");
  // Besides the reordered keys, this object has a status that the first lacks; equal hashes
  // therefore also show that the status plays no part.
  VeldeControlPlane b = decode(R"({"apiVersion":"velde.kvo.io/v1alpha1","kind":"VeldeControlPlane",
      "spec":{"componentsParameters":{"y":null,"x":{"k":"v"}},
      "globalParameters":{"storage_class":"gp3","b":"2","a":"1"},"flavour":"eks"},
      "status":{"phase":"other"}})");
  const std::string hash = a.SpecHash();
  EXPECT_FALSE(hash.empty());
  // `npos` means that no character outside the listed set was found; on failure the hash itself is
  // printed.
  EXPECT_EQ(hash.find_first_not_of("bcdfghjklmnpqrstvwxz2456789"), std::string::npos) << hash;
  EXPECT_EQ(b.SpecHash(), hash);
  (*b.spec.global_parameters)["b"] = "3";
  EXPECT_NE(b.SpecHash(), hash);
  VeldeControlPlane c = a;
  // In the copy "y" goes from a null value to a present but empty map, the only difference from
  // the first object.
  c.spec.components_parameters["y"] = Parameters{};
  EXPECT_NE(c.SpecHash(), hash) << "null and empty parameters differ";
}

TEST(ControlPlaneJsonTest, EmptyObjectAndAuthentication) {
  meta::Scheme scheme;
  AddSharedKinds(scheme);
  VeldeControlPlane empty;
  // Comparing the dumped text pins the key order too. `flavour` and `imageRegistry` appear as
  // empty strings because their fields lack the omit flag, and nested structs such as `source`
  // appear as {} even though theirs have it.
  EXPECT_EQ(scheme.ToJson(empty).dump(),
            R"({"kind":"VeldeControlPlane","apiVersion":"velde.kvo.io/v1alpha1",)"
            R"("metadata":{"creationTimestamp":null},)"
            R"("spec":{"flavour":"","imageRegistry":"","wemt":{"portal":{}},"sentrelServer":{},)"
            R"("sentrelAgent":{"provisioning":{}},"source":{}},"status":{}})");
  Authentication auth;
  // The connector list has no omit flag, so an absent list is written as null, while the empty
  // secret and password list vanish.
  EXPECT_EQ(json::Encode(auth).dump(), R"({"idpConnectors":null})");

  // A round trip keeps null entries and null parameter maps, drops
  // undeclared keys.
  const Json in = Json::parse(R"({"apiVersion":"velde.kvo.io/v1alpha1","kind":"VeldeControlPlane",
      "metadata":{"name":"vtlwemt"},
      "spec":{"flavour":"rhos","imageRegistry":"r","imagePullSecrets":[null,{"name":"s"}],
        "componentsParameters":{"kvo-thanos":null},"undeclared":1,
        "wemt":{"portal":{"authentication":{"idpConnectors":[null,{"type":"saml"}]}}},
        "resourceAnnotations":[{"name":"n","kind":"Service"}]},
      "status":{"components":[null,{"name":"a","timestamp":"2026-01-02T03:04:05Z"}]}})");
  VeldeControlPlane o = scheme.DecodeAs<VeldeControlPlane>(in);
  Json out = scheme.ToJson(o);
  EXPECT_FALSE(out["spec"].contains("undeclared"));
  EXPECT_EQ(out["spec"]["imagePullSecrets"], in["spec"]["imagePullSecrets"]);
  EXPECT_EQ(out["spec"]["componentsParameters"], in["spec"]["componentsParameters"]);
  EXPECT_EQ(out["spec"]["wemt"], in["spec"]["wemt"]);
  EXPECT_EQ(out["spec"]["resourceAnnotations"][0]["annotations"], nullptr);
  // Comparing the whole status covers both the null component at position 0 and the timestamp,
  // which must come back as the same text.
  EXPECT_EQ(out["status"], in["status"]);
  VeldeControlPlane copy = o;
  EXPECT_EQ(copy, o);
  // `at` throws for a missing key, so this passes only if the key survived the round trip and the
  // copy with its null value.
  EXPECT_FALSE(copy.spec.components_parameters.at("kvo-thanos").has_value());
}

}  // namespace
}  // namespace sentrel::apis::velde
