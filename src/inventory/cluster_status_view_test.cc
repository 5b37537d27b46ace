// The status views of RemotePG mirrors: both state tables, the backup
// cluster of a group, the object-store recoverability point and its
// fallbacks; and PGStatuses against the fake API server.
#include "inventory/cluster_status_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apis/agent/register.h"
#include "config/domains.h"
#include "platform/kube/discovery.h"
#include "platform/kube/manager.h"
#include "platform/kube/meta/scheme.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/log_capture.h"

namespace sentrel::inventory {
namespace {

using json::Json;
using ::testing::ElementsAre;

// A RemotePG from its JSON form, through the kind's own codec.
apis::agent::RemotePG MirrorFrom(Json object) {
  // Decoding by the kind's own codec means the keys used in the cases below are the field names of
  // the serialized object, not C++ member names.
  return platform::kube::meta::DecodeObject<apis::agent::RemotePG>(object);
}

// Puts `status` under "tqs", which selects the operator view. A null `object_stores` leaves the
// key out altogether. The fixed name "res-a" matters: the recovery windows further down are keyed
// by it.
apis::agent::RemotePG OperatorMirror(Json status, Json object_stores = nullptr) {
  Json s = {{"tqs", status}};
  if (!object_stores.is_null()) s["objectStores"] = object_stores;
  return MirrorFrom(
      {{"metadata", {{"name", "res-a"}}}, {"spec", {{"locationId", "loc"}}}, {"status", s}});
}

// The same for a group: the status goes under "mvkGroup". The name "grp" is the stem of the
// cluster names "grp-1", "grp-2" and so on that the tests expect.
apis::agent::RemotePG GroupMirror(Json group, Json object_stores = nullptr) {
  Json s = {{"mvkGroup", group}};
  if (!object_stores.is_null()) s["objectStores"] = object_stores;
  return MirrorFrom(
      {{"metadata", {{"name", "grp"}}}, {"spec", {{"locationId", "loc"}}}, {"status", s}});
}

// Phases are matched by their exact text. "cluster in healthy state" with a small c is not the
// healthy phase and falls to Pending, as the empty phase does.
TEST(ClusterStatusViewTest, OperatorClusterStates) {
  struct Case {
    std::string phase;
    std::string image, data_image;  // data_image "-": no record of it
    std::string want;
  };
  // This phase alone does not decide the state; the two images do. "pg:17" wanted over data of
  // "pg:16" is an upgrade, while equal images, or no record of the data's image, mean a cluster
  // still starting up.
  const std::string kWaiting = "Waiting for the instances to become active";
  for (const Case& c : std::vector<Case>{
           {"Upgrading cluster", "", "-", "Upgrading"},
           {"Upgrading Postgres major version", "", "-", "Upgrading"},
           {kWaiting, "pg:17", "pg:16", "Upgrading"},
           {kWaiting, "pg:17", "pg:17", "Pending"},
           {kWaiting, "pg:17", "-", "Pending"},
           {"Cluster in healthy state", "", "-", "Healthy"},
           {"Cluster is unrecoverable and needs manual intervention", "", "-", "Failed"},
           {"cluster in healthy state", "", "-", "Pending"},
           {"", "", "-", "Pending"},
       }) {
    Json status = {{"phase", c.phase}, {"image", c.image}};
    // With "-" the whole pgDataImageInfo object is absent, which is a different input from an
    // object holding an empty image.
    if (c.data_image != "-") status["pgDataImageInfo"] = {{"image", c.data_image}};
    auto view = StatusViewOf(OperatorMirror(status));
    EXPECT_EQ(view->ClusterState(), c.want) << c.phase << " " << c.data_image;
  }
}

TEST(ClusterStatusViewTest, GroupStatesAndBackupCluster) {
  struct Case {
    std::string phase, phase_type, want;
  };
  // The phase type "fail" wins even over the healthy phase. Any other type leaves the decision to
  // the phase text, again compared with its case, so "MVKGroup - healthy" is Pending.
  for (const Case& c : std::vector<Case>{{"MVKGroup - Healthy", "fail", "Failed"},
                                         {"MVKGroup - Healthy", "", "Healthy"},
                                         {"MVKGroup - healthy", "", "Pending"},
                                         {"anything", "info", "Pending"}}) {
    auto view = StatusViewOf(GroupMirror({{"phase", c.phase}, {"phaseType", c.phase_type}}));
    EXPECT_EQ(view->ClusterState(), c.want) << c.phase << "/" << c.phase_type;
  }
  // The order of the names is chosen to tell the possible rules apart: the first listed and the
  // smallest as plain text are both "grp-10", the last listed is "grp-3". Only comparing the
  // numbers, 2 < 3 < 10, gives "grp-2".
  auto listed = StatusViewOf(GroupMirror(
      {{"TQS",
        {{"clusterStatus", {{{"name", "grp-10"}}, {{"name", "grp-2"}}, {{"name", "grp-3"}}}}}}}));
  EXPECT_EQ(listed->BackupClusterID(), "grp-2");
  // With no clusters listed, the ID is the group's name with "-1" added.
  EXPECT_EQ(StatusViewOf(GroupMirror(Json::object()))->BackupClusterID(), "grp-1");
}

TEST(ClusterStatusViewTest, RecoverabilityPointFromTheObjectStoresAndItsFallbacks) {
  // The null store and the store that knows only another server must be passed over without an
  // error. In the last store "res-a" and "grp-2" hold different times, so the answer shows which
  // cluster ID was looked up.
  const Json with_point = {
      {"empty", nullptr},
      {"other",
       {{"serverRecoveryWindow",
         {{"someone-else", {{"firstRecoverabilityPoint", "2026-01-01T00:00:00Z"}}}}}}},
      {"store",
       {{"serverRecoveryWindow",
         {{"res-a", {{"firstRecoverabilityPoint", "2026-02-03T04:05:06Z"}}},
          {"grp-2", {{"firstRecoverabilityPoint", "2026-03-04T05:06:07Z"}}}}}}}};
  // Here both servers have an entry, but without the wanted field. A found entry must therefore
  // not end the search with an empty answer; the fallback in the status still applies.
  const Json without_point = {
      {"store",
       {{"serverRecoveryWindow",
         {{"res-a", {{"lastSuccessfulBackupTime", "2026-02-03T04:05:06Z"}}},
          {"grp-2", {{"lastSuccessfulBackupTime", "2026-02-03T04:05:06Z"}}}}}}}};
  // The text is deliberately no timestamp: a result of "from-status" can only be the fallback,
  // handed on unparsed.
  const Json tqs = {{"firstRecoverabilityPoint", "from-status"}};
  EXPECT_EQ(StatusViewOf(OperatorMirror(tqs, with_point))->FirstRecoverabilityPoint(),
            "2026-02-03T04:05:06Z");
  EXPECT_EQ(StatusViewOf(OperatorMirror(tqs, without_point))->FirstRecoverabilityPoint(),
            "from-status");
  // No object stores at all leads to the same fallback as stores that lack the point.
  EXPECT_EQ(StatusViewOf(OperatorMirror(tqs))->FirstRecoverabilityPoint(), "from-status");

  // The group's fallback is a map keyed by cluster, so two steps are needed: clusterStatus first
  // yields the backup cluster "grp-2", and that ID then selects the entry "group-fallback".
  const Json group = {{"TQS",
                       {{"clusterStatus", {{{"name", "grp-10"}}, {{"name", "grp-2"}}}},
                        {"firstRecoverabilityPoints", {{"grp-2", "group-fallback"}}}}}};
  // The group looks in the stores under its backup cluster's ID, not under its own name "grp",
  // which has no entry there.
  EXPECT_EQ(StatusViewOf(GroupMirror(group, with_point))->FirstRecoverabilityPoint(),
            "2026-03-04T05:06:07Z");
  EXPECT_EQ(StatusViewOf(GroupMirror(group, without_point))->FirstRecoverabilityPoint(),
            "group-fallback");
  // With neither stores nor fallback the answer is an empty text, not an exception.
  EXPECT_EQ(StatusViewOf(GroupMirror({{"TQS", {{"clusterStatus", {{{"name", "grp-2"}}}}}}}))
                ->FirstRecoverabilityPoint(),
            "");
}

TEST(ClusterStatusViewTest, WhatEachViewAnswers) {
  // One primary among the reported instances is enough: "a" is false and "b" is true.
  auto primary = StatusViewOf(OperatorMirror(
      {{"instancesReportedState", {{"a", {{"isPrimary", false}}}, {"b", {{"isPrimary", true}}}}}}));
  EXPECT_TRUE(primary->IsPrimaryPG());
  // An operator mirror is its own backup cluster, so the ID equals the resource's name, without a
  // number.
  EXPECT_EQ(primary->BackupClusterID(), "res-a");
  EXPECT_EQ(primary->PGName(), "res-a");
  EXPECT_EQ(primary->LocationID(), "loc");
  EXPECT_NE(primary->TQSStatus(), nullptr);
  EXPECT_EQ(primary->MVKStatus(), nullptr);
  // With no instance reported the answer is false.
  EXPECT_FALSE(StatusViewOf(OperatorMirror(Json::object()))->IsPrimaryPG());

  auto group = StatusViewOf(GroupMirror({{"phase", "x"}}));
  EXPECT_EQ(group->TQSStatus(), nullptr);
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(group->MVKStatus(), nullptr);
  EXPECT_EQ(group->MVKStatus()->phase, "x");
  EXPECT_FALSE(group->IsPrimaryPG());

  // Both statuses: the operator cluster's view.
  auto both = StatusViewOf(
      MirrorFrom({{"metadata", {{"name", "n"}}},
                  {"spec", {{"locationId", "loc"}}},
                  {"status",
                   {{"tqs", {{"phase", "p"}}},
                    {"mvkGroup", {{"phase", "g"}}},
                    {"connections", {{{"id", "c1"}, {"host", "h"}, {"port", 5432}}, nullptr}},
                    {"pgresourceDeployCompletedTimestamp", "2026-01-02T03:04:05Z"}}}}));
  ASSERT_NE(both->TQSStatus(), nullptr);
  EXPECT_EQ(both->MVKStatus(), nullptr);
  // The list holds one object and one null, so a size of 1 shows that the null entry is dropped.
  // The check must stop the test on failure, since element 0 is read next.
  ASSERT_EQ(both->Connections().size(), 1u);
  EXPECT_EQ(both->Connections()[0].host, "h");
  ASSERT_TRUE(both->DeployCompletedTimestamp());
  EXPECT_EQ(both->DeployCompletedTimestamp()->String(), "2026-01-02T03:04:05Z");

  // The base class answers the plain text getters with empty values, but throws for Secrets(),
  // naming the method in its message.
  UnimplementedStatusView none;
  EXPECT_EQ(none.LocationID(), "");
  EXPECT_EQ(none.PGName(), "");
  try {
    none.Secrets();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unimplemented: Secrets() not implemented");
  }
}

// Runs the listing against a fake API server holding five mirrors, of which two qualify, and then
// against a refusal.
TEST(ClusterStatusViewTest, PGStatusesKeepsTheWrappersMirrorsThatHaveALocation) {
  sentrel::testing::LogCapture logs;
  sentrel::testing::FakeKubeServer fake;
  const std::string group(config::kAgentDomain);
  // The kind is registered before the first mirror is created, and before discovery asks the
  // server which resources it has.
  fake.AddKind({group, "v1", "RemotePG", "remotepgs"});
  fake.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns-2"}}}});
  const std::string label = apis::agent::ClusterWrapperNameLabel();
  // Creates one mirror; the label value `wrapper` is what PGStatuses selects by.
  auto mirror = [&](const std::string& ns, const std::string& name, const std::string& wrapper,
                    const std::string& location, Json status) {
    fake.Create({{"apiVersion", group + "/v1"},
                 {"kind", "RemotePG"},
                 {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{label, wrapper}}}}},
                 {"spec", {{"locationId", location}}},
                 {"status", status}});
  };
  // The two mirrors to be found lie in different namespaces and have different kinds of status, so
  // the listing has to span namespaces and build both views.
  mirror("default", "op", "w1", "loc-1", {{"tqs", {{"phase", "Cluster in healthy state"}}}});
  mirror("ns-2", "grp", "w1", "loc-2", {{"mvkGroup", {{"phase", "MVKGroup - Healthy"}}}});
  // The next three must be left out, each for one reason: an empty location, a status with neither
  // "tqs" nor "mvkGroup", and the label of another wrapper.
  mirror("default", "no-location", "w1", "", {{"tqs", {{"phase", "x"}}}});
  mirror("default", "no-status", "w1", "loc-1", Json::object());
  mirror("default", "foreign", "w2", "loc-1", {{"tqs", {{"phase", "x"}}}});

  // The manager gets the scheme by pointer, so the scheme is declared first and outlives it.
  platform::kube::meta::Scheme scheme;
  apis::agent::AddToScheme(scheme);
  platform::kube::RestConfig config;
  config.host = fake.url();
  auto rest = std::make_shared<platform::kube::RestClient>(config);
  auto mapper = std::make_shared<platform::kube::RestMapper>(
      std::make_shared<platform::kube::Discovery>(rest));
  platform::kube::Manager manager(rest, mapper, {.scheme = &scheme});
  CancelableContext ctx = WithCancel(Context::Background());
  manager.Start(ctx);

  StatusViews views = PGStatuses(ctx, manager.client(), "w1");
  std::vector<std::string> names;
  for (const auto& [name, view] : views) names.push_back(name + ":" + view->ClusterState());
  // ElementsAre also checks the order: the views come by name, "grp" before "op", although "op"
  // was created first.
  EXPECT_THAT(names, ElementsAre("grp:Healthy", "op:Healthy"));
  // A wrapper without mirrors gives an empty result and no exception.
  EXPECT_TRUE(PGStatuses(ctx, manager.client(), "nobody").empty());

  // A listing that fails: through the API server, which refuses.
  fake.InjectFault({.path_regex = ".*/remotepgs", .times = 0, .status = 403});
  // A refused listing must throw. Returning an empty result instead would look just like the
  // unknown wrapper above.
  try {
    PGStatuses(ctx, manager.api_reader(), "w1");
    ADD_FAILURE() << "listed";
  } catch (const std::exception&) {
  }
  // One failure writes both messages once. The counts also show that the earlier calls, including
  // the one that found nothing, logged neither.
  EXPECT_EQ(logs.Count("unable to list RemotePGs for cluster"), 1);
  EXPECT_EQ(logs.Count("unable to get RemotePGs for cluster"), 1);
  // The context is cancelled first, so that what the manager started under it can end before
  // Shutdown.
  ctx.Cancel();
  manager.Shutdown();
}

}  // namespace
}  // namespace sentrel::inventory
