// The sidecar's identity, from label files in a projected-volume directory.
#include "settings/sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/configuration.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::settings {
namespace {

// Whole lines of the label file, newline included, so that a case can build its file by joining
// them.
constexpr const char* kManaged = "managed.cloud.kvo.io/managed-resource=\"true\"\n";
constexpr const char* kWrapper = "sentrel.kvo.io/clusterwrapper-name=\"cw-1\"\n";
constexpr const char* kType = "mvk.kvo.io/type=\"datanode\"\n";
constexpr const char* kGroup = "mvk.kvo.io/group=\"g1\"\n";

// Runs SidecarIdentity on real files, one directory per case. The first pod name ends in a newline
// that must not reach node_id. The malformed case puts a valid type line before the bad one and
// still expects SELF_HOSTED_TQS: one bad line discards the labels already parsed.
TEST(SidecarIdentity, FromPodLabelsAndName) {
  struct Case {
    const char* name;
    std::optional<std::string> labels;  // nullopt: no file
    std::optional<std::string> pod_name;
    std::string type, group, cluster, node;
    // Null means that warnings are not checked, not that none is logged: the case with
    // managed-resource alone does log the fallback to the resource id.
    const char* warning;  // expected warning, or null
  } cases[] = {
      {"cloud without type", std::string(kManaged) + kWrapper, "pod-0\n", "WYL_PSR", "", "cw-1",
       "pod-0", nullptr},
      {"cloud, type, oxu",
       std::string(kManaged) + kWrapper + kType + kGroup +
           "sentrel.kvo.io/cluster-architecture=\"oxu\"\n",
       "pod-0", "WYL_OXU", "g1", "cw-1", "pod-0", nullptr},
      {"cloud, type, other architecture",
       std::string(kManaged) + kWrapper + kType + kGroup +
           "sentrel.kvo.io/cluster-architecture=\"oxu2\"\n",
       "pod-0", "WYL_MVK", "g1", "cw-1", "pod-0", nullptr},
      {"cloud, type, no architecture, no group", std::string(kManaged) + kWrapper + kType, "pod-0",
       "WYL_MVK", "", "cw-1", "pod-0", nullptr},
      {"type alone", std::string(kType) + kGroup, "pod-1", "SELF_HOSTED_K8S_MVK", "g1", "res-1",
       "pod-1", "no clusterwrapper name found in pod labels, defaulting to resource_id res-1"},
      {"no labels", std::string(), "pod-2", "SELF_HOSTED_TQS", "", "res-1", "pod-2",
       "no clusterwrapper name found in pod labels, defaulting to resource_id res-1"},
      {"wrapper present but empty",
       std::string(kManaged) + "sentrel.kvo.io/clusterwrapper-name=\"\"\n", "pod-3", "WYL_PSR", "",
       "res-1", "pod-3",
       "no clusterwrapper name found in pod labels, defaulting to resource_id res-1"},
      {"managed alone is not the cloud", std::string(kManaged) + kGroup, "pod-4", "SELF_HOSTED_TQS",
       "", "res-1", "pod-4", nullptr},
      {"no label file", std::nullopt, "pod-5", "SELF_HOSTED_TQS", "", "res-1", "pod-5",
       "failed to read pod labels, defaulting to external-tqs"},
      {"malformed label file", std::string(kType) + "no-equals-sign\n", "pod-6", "SELF_HOSTED_TQS",
       "", "res-1", "pod-6", "failed to read pod labels, defaulting to external-tqs"},
      {"no name file", std::string(kManaged) + kWrapper, std::nullopt, "WYL_PSR", "", "cw-1", "",
       "failed to read pod name, defaulting to external-tqs"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps files written by an earlier one from standing in for a
    // file that should be absent.
    testing::TempDir dir;
    // An empty string writes an empty file, which reads as no labels, while nullopt writes none
    // and makes the read fail. The two cases expect the same identity but different warnings.
    if (c.labels) dir.Write("labels", *c.labels);
    if (c.pod_name) dir.Write("name", *c.pod_name);
    config::ContainerConfiguration container;
    // Differs from the label value "cw-1", so the cluster id shows which source was used.
    container.resource_id = "res-1";
    container.pod_metadata_projected_volume_path = dir.str();
    // Set up before the call, whose warnings are counted below.
    testing::LogCapture logs;
    Identity id = SidecarIdentity("p1", container);
    EXPECT_EQ(id.project_id, "p1") << c.name;
    EXPECT_EQ(id.cluster_type, c.type) << c.name;
    EXPECT_EQ(id.group_id, c.group) << c.name;
    EXPECT_EQ(id.cluster_id, c.cluster) << c.name;
    EXPECT_EQ(id.node_id, c.node) << c.name;
    if (c.warning != nullptr) {
      EXPECT_EQ(logs.Count(c.warning), 1) << c.name;
    }
  }
}

// Both reads fail in one call here, so this also checks that a failure on the labels does not keep
// the name from being tried and warned about.
TEST(SidecarIdentity, UnreadableFilesAreWarningsOnly) {
  testing::TempDir dir;
  // Files that cannot be opened, whoever runs the test: links to themselves.
  std::filesystem::create_symlink("labels", dir.path() / "labels");
  // The relative target resolves inside the directory, to the link itself. The entry exists,
  // unlike in the missing-file cases above, but opening it cannot succeed.
  std::filesystem::create_symlink("name", dir.path() / "name");
  config::ContainerConfiguration container;
  container.resource_id = "res-9";
  container.pod_metadata_projected_volume_path = dir.str();
  testing::LogCapture logs;
  Identity id = SidecarIdentity("p1", container);
  EXPECT_EQ(id.cluster_type, "SELF_HOSTED_TQS");
  EXPECT_EQ(id.cluster_id, "res-9");
  // With no name to fall back on, the node id stays empty.
  EXPECT_EQ(id.node_id, "");
  EXPECT_EQ(logs.Count("failed to read pod labels, defaulting to external-tqs"), 1);
  EXPECT_EQ(logs.Count("failed to read pod name, defaulting to external-tqs"), 1);
}

}  // namespace
}  // namespace sentrel::settings
