/*
 * Tests the label builders and the role-adding registry against a real directory laid out like the
 * metadata volume, with one file each for labels, name, namespace and uid. The fixture writes
 * those files and hands out fetchers that point at the directory. Tests then compare the resulting
 * labels and strings with exact expected values. Rewriting or removing the labels file between
 * calls shows that the data is read anew.
 */
#include "inventory/sidecar/pod_labels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/prom/gauge.h"
#include "testing/temp_dir.h"

namespace sentrel::inventory::sidecar {
namespace {

class PodLabelsTest : public ::testing::Test {
 protected:
  // Replaces whatever an earlier call wrote, since ofstream truncates by default. Each stream is a
  // temporary that closes at the end of its statement, so the content is flushed before a fetcher
  // reads it.
  void WritePod(const std::map<std::string, std::string>& labels) {
    std::ofstream(dir_.path() / "labels") << [&] {
      std::string text;
      for (const auto& [k, v] : labels) text += k + "=\"" + v + "\"\n";
      return text;
    }();
    // The trailing newline must not reach the labels: the tests expect "db-0" alone.
    std::ofstream(dir_.path() / "name") << "db-0\n";
    std::ofstream(dir_.path() / "namespace") << "shop\n";
    std::ofstream(dir_.path() / "uid") << "u-1\n";
  }
  platform::kube::podmeta::PodMetaFetcher Pod() const {
    return platform::kube::podmeta::PodMetaFetcher(dir_.path());
  }

  testing::TempDir dir_{"sidecar-pod-labels"};
};

TEST_F(PodLabelsTest, PlainPodHasNineLabelsWithEmptyOperatorOnes) {
  WritePod({{"app", "db"}});
  PodLabelSet set = PodMetricLabels(Pod(), "p1", "res-1");
  EXPECT_FALSE(set.mvk);
  EXPECT_EQ(set.labels, (platform::prom::Labels{{"sentrel_clusterwrapper_name", "res-1"},
                                                {"sentrel_project_id", "p1"},
                                                {"sentrel_resource_id", "res-1"},
                                                {"cnpg_cluster_id", ""},
                                                {"cnpg_instance_id", ""},
                                                {"cnpg_instance_role", ""},
                                                {"namespace", "shop"},
                                                {"pod", "db-0"},
                                                {"uid", "u-1"}}));
  EXPECT_EQ(ConstantLabels(Pod(), "p1", "res-1"),
            "sentrel_resource_id=res-1,sentrel_project_id=p1,pod=db-0,namespace=shop,uid=u-1");
}

TEST_F(PodLabelsTest, MvkPodHasTwelveLabelsAndTheParentGroupAsClusterWrapper) {
  // Covers the fallback cases in one pod: the group is present but empty, the empty
  // pg.kvo.io/cluster gives way to cnpg.io/cluster, and instanceName is set under both domains, so
  // the first one wins.
  WritePod({{"mvk.kvo.io/group", ""},
            {"mvk.kvo.io/parentGroupUUID", "pg-uuid"},
            {"mvk.kvo.io/workloadType", "mvk-node"},
            {"pg.kvo.io/cluster", ""},
            {"cnpg.io/cluster", "c1"},
            {"pg.kvo.io/instanceName", "db-0"},
            {"cnpg.io/instanceName", "ignored"}});
  PodLabelSet set = PodMetricLabels(Pod(), "p1", "res-1");
  EXPECT_TRUE(set.mvk);
  EXPECT_EQ(set.labels.size(), 12u);
  EXPECT_EQ(set.labels["sentrel_clusterwrapper_name"], "pg-uuid");
  EXPECT_EQ(set.labels["mvk_cluster"], "res-1");
  EXPECT_EQ(set.labels["mvk_group"], "");
  EXPECT_EQ(set.labels["mvk_workload_type"], "mvk-node");
  EXPECT_EQ(set.labels["cnpg_cluster_id"], "c1");
  EXPECT_EQ(set.labels["cnpg_instance_id"], "db-0");
  // An empty group adds no group constant labels.
  EXPECT_EQ(ConstantLabels(Pod(), "p1", "res-1"),
            "sentrel_resource_id=res-1,sentrel_project_id=p1,pod=db-0,namespace=shop,uid=u-1,"
            "cluster=c1,cnpg_cluster_id=c1,mvk_workload_type=mvk-node");

  // This write drops the earlier labels, so the cluster and workload type vanish from the string
  // as well.
  WritePod({{"mvk.kvo.io/group", "g1"}});
  EXPECT_EQ(ConstantLabels(Pod(), "p1", "res-1"),
            "sentrel_resource_id=res-1,sentrel_project_id=p1,pod=db-0,namespace=shop,uid=u-1,"
            "mvk_group=g1,mvk_cluster=g1");
}

TEST_F(PodLabelsTest, UnreadablePodMetadataIsAnError) {
  // WritePod has not run in this test, so none of the metadata files has been written.
  EXPECT_THROW(PodMetricLabels(Pod(), "p1", "r"), std::exception);
  EXPECT_THROW(ConstantLabels(Pod(), "p1", "r"), std::exception);
}

TEST_F(PodLabelsTest, OperatorFamiliesCarryThePodRoleReadAtEachGather) {
  auto inner = std::make_shared<platform::prom::Registry>();
  // The constant label "z" sorts after "role", so the expected strings below also check that role
  // is inserted in order and not appended.
  auto ours = std::make_shared<platform::prom::Gauge>(
      platform::prom::Opts{.name = "tqs_up", .help = "h", .const_labels = {{"z", "1"}}});
  auto other =
      std::make_shared<platform::prom::Gauge>(platform::prom::Opts{.name = "go_up", .help = "h"});
  // Built before the labels file exists, which works because the file is read at Gather and not at
  // construction.
  RoleLabelledRegistry reg(inner, Pod());
  reg.MustRegister({ours, other});

  // Joins the labels of the family's first metric in stored order. An absent family gives
  // "<missing>", so it can't be confused with a family that has no labels, which gives "".
  auto role_of = [](const platform::prom::GatherResult& r, const std::string& family) {
    for (const auto& f : r.families) {
      if (f.name != family) continue;
      std::string labels;
      for (const auto& l : f.metrics.at(0).labels) labels += l.name + "=" + l.value + ";";
      return labels;
    }
    return std::string("<missing>");
  };
  WritePod({});
  auto r = reg.Gather();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(role_of(r, "tqs_up"), "role=unknown;z=1;");
  EXPECT_EQ(role_of(r, "go_up"), "");

  WritePod({{"role", "primary"}});
  EXPECT_EQ(role_of(reg.Gather(), "tqs_up"), "role=primary;z=1;");

  // With the file gone, the family still comes back with its own label, and the failure shows up
  // as the single error.
  std::filesystem::remove(dir_.path() / "labels");
  r = reg.Gather();
  EXPECT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(role_of(r, "tqs_up"), "z=1;");
}

}  // namespace
}  // namespace sentrel::inventory::sidecar
