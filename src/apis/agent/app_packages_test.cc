// The application wrapper and package kinds: golden JSON through the shared
// scheme (kapp-controller's undeclared keys kept), their queries, and the
// registration of the whole group.
#include "apis/agent/app_packages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "apis/agent/register.h"
#include "apis/shared_scheme.h"
#include "config/domains.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Reads the whole file into a string. A file that cannot be opened is reported by name but does
// not stop the test: the result is then empty and the caller fails on it.
std::string AppTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_AGENT_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppPackageKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  meta::Scheme scheme;
  AddSharedKinds(scheme);
  for (const char* name : {"sentrel_app_wrapper", "sentrel_package", "sentrel_package_metadata"}) {
    SCOPED_TRACE(name);
    meta::TypedObject o = scheme.Decode(AppTestdata(std::string(name) + ".json"));
    const std::string golden = AppTestdata(std::string(name) + ".golden.json");
    // The golden files are indented by two spaces and end in a newline, which dump does not add.
    EXPECT_EQ(scheme.ToJson(o).dump(2) + "\n", golden);
    // Decoding the golden text again must reproduce it, so the encoded form is a fixed point:
    // nothing is lost or reordered on a second pass.
    EXPECT_EQ(scheme.ToJson(scheme.Decode(golden)).dump(2) + "\n", golden);
  }
}

TEST(AppPackageKindsTest, EmptyObjects) {
  meta::Scheme scheme;
  AddSharedKinds(scheme);
  const std::string v = std::string(config::kAgentDomain) + "/v1";
  // The expected text is compared byte for byte, so it pins the key order and which empty fields
  // are written: locationId stays as "", while an unset kapp is missing.
  struct Case {
    std::string kind;
    std::string encoded;
  } cases[] = {
      {"SentrelAppWrapper",
       R"({"kind":"SentrelAppWrapper","apiVersion":")" + v +
           R"(","metadata":{"creationTimestamp":null},"spec":{"backend":{"type":""}},"status":{}})"},
      {"SentrelPackage",
       R"({"kind":"SentrelPackage","apiVersion":")" + v +
           R"(","metadata":{"creationTimestamp":null},)"
           R"("spec":{"locationId":"","refName":"","version":"","backend":{"type":""}},"status":{}})"},
      {"SentrelPackageMetadata",
       R"({"kind":"SentrelPackageMetadata","apiVersion":")" + v +
           R"(","metadata":{"creationTimestamp":null},)"
           R"("spec":{"locationId":"","refName":"","backend":{"type":""}},"status":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Only the two type keys are given; whatever else appears in the output comes from defaults.
    Json in = {{"apiVersion", v}, {"kind", c.kind}};
    EXPECT_EQ(scheme.ToJson(scheme.FromJson(in)).dump(), c.encoded);
    // The list of the same kind, also without items: the unset optional must come out as null, not
    // as [] or a missing key.
    Json list = {{"apiVersion", v}, {"kind", c.kind + "List"}};
    EXPECT_EQ(scheme.ToJson(scheme.FromJson(list)).dump(), R"({"kind":")" + c.kind +
                                                               R"(List","apiVersion":")" + v +
                                                               R"(","metadata":{},"items":null})");
  }
}

TEST(AppPackageKindsTest, AddToSchemeRegistersTheSixteenKindsInOrder) {
  meta::Scheme scheme;
  AddToScheme(scheme);
  const std::string v = std::string(config::kAgentDomain) + "/v1";
  for (const char* kind :
       {"MNEXPipelineConfig", "MNEXPipelineRecord", "BackupWrapper", "SentrelApp",
        "SentrelAppRoute", "SentrelAppWrapper", "SentrelPackage", "SentrelPackageMetadata",
        "ClusterResource", "ClusterWrapper", "ExternalService", "Location", "RemotePG",
        "RemoteQuery", "ResourcePropagation", "ScheduledBackupWrapper"}) {
    // Each kind is tried with its List form, so the 16 names make 32 decodes.
    for (const std::string& k : {std::string(kind), std::string(kind) + "List"}) {
      SCOPED_TRACE(k);
      // A bare object is enough, as decoding picks the type from apiVersion and kind alone.
      // Encoding it again below must give back the same kind.
      meta::TypedObject o = scheme.FromJson(Json{{"apiVersion", v}, {"kind", k}});
      EXPECT_EQ(o.gvk(), GroupVersion().WithKind(k));
      EXPECT_EQ(scheme.ToJson(o)["kind"], k);
    }
  }
}

TEST(AppPackageKindsTest, WrapperAndPackageQueries) {
  // The nested optionals are filled in one level at a time, so each missing link is tested: no
  // kapp, kapp without a package reference, then the reference.
  SentrelAppWrapper w;
  EXPECT_EQ(w.GetPackageRefName(), "");
  EXPECT_EQ(w.GetPackageVersion(), "");
  w.spec.app.backend.kapp = KappBackendConfig{};
  EXPECT_EQ(w.GetPackageRefName(), "");
  w.spec.app.backend.kapp->spec.package_ref = PackageRef{.ref_name = "pkg"};
  EXPECT_EQ(w.GetPackageRefName(), "pkg");
  // A backend status that has no kapp part yet must still give an empty version.
  w.status.app.backend_status = BackendStatus{};
  EXPECT_EQ(w.GetPackageVersion(), "");
  w.status.app.backend_status->kapp = KappBackendStatus{};
  w.status.app.backend_status->kapp->status.version = "1.2";
  EXPECT_EQ(w.GetPackageVersion(), "1.2");

  SentrelPackage p;
  EXPECT_FALSE(p.IsInternal());
  p.status.backend_status = PackageBackendStatus{};
  EXPECT_FALSE(p.IsInternal());
  // Only the exact text "Internal" counts; the lower-case "internal" shows that case matters, and
  // "" that an unfilled value is not internal.
  for (const char* visibility : {"Public", "", "internal"}) {
    p.status.backend_status->kapp = KappPackageBackendStatus{.visibility = visibility};
    EXPECT_FALSE(p.IsInternal()) << visibility;
  }
  p.status.backend_status->kapp->visibility = "Internal";
  EXPECT_TRUE(p.IsInternal());

  SentrelPackageMetadata m;
  EXPECT_FALSE(m.IsInternal());
  m.status.backend_status =
      PackageMetadataBackendStatus{KappPackageMetadataBackendStatus{"Internal"}};
  EXPECT_TRUE(m.IsInternal());
  // Both a null pointer and metadata without a kapp part give the empty name.
  EXPECT_EQ(GetDisplayName(nullptr), "");
  EXPECT_EQ(GetDisplayName(&m), "");
  m.spec.backend.kapp = PackageMetadataSpec{.display_name = "Grafana"};
  EXPECT_EQ(GetDisplayName(&m), "Grafana");
}

}  // namespace
}  // namespace sentrel::apis::agent
