// The Kubernetes flavour and scenario capabilities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "link/capabilities/providers.h"
#include "log/log.h"
#include "testing/temp_dir.h"

namespace sentrel::link::capabilities {
namespace {

using ::testing::ElementsAre;

std::string ErrorOf(CapabilityProvider& p) {
  try {
    p.Capability(Context());
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(KubernetesCapabilityTest, EnumeratorNames) {
  config::KubernetesFlavorConfiguration defaults;
  auto c = NewKubernetesCapability(defaults)->Capability(Context());
  ASSERT_TRUE(c && c->has_kubernetes_flavor());
  EXPECT_EQ(c->kubernetes_flavor().flavor(), sentrel_stream::v1::KUBERNETES_FLAVOR_K8S);
  EXPECT_EQ(c->kubernetes_flavor().provider(), sentrel_stream::v1::KUBERNETES_PROVIDER_KIND);

  config::KubernetesFlavorConfiguration openshift{"KUBERNETES_FLAVOR_OPENSHIFT",
                                                  "KUBERNETES_PROVIDER_EKS"};
  c = NewKubernetesCapability(openshift)->Capability(Context());
  EXPECT_EQ(c->kubernetes_flavor().flavor(), sentrel_stream::v1::KUBERNETES_FLAVOR_OPENSHIFT);
  EXPECT_EQ(c->kubernetes_flavor().provider(), sentrel_stream::v1::KUBERNETES_PROVIDER_EKS);

  EXPECT_EQ(
      ErrorOf(*NewKubernetesCapability({"kubernetes_flavor_k8s", "KUBERNETES_PROVIDER_KIND"})),
      "unknown kubernetes flavor: kubernetes_flavor_k8s");
  EXPECT_EQ(ErrorOf(*NewKubernetesCapability({"KUBERNETES_FLAVOR_K8S", "GKE"})),
            "unknown kubernetes provider: GKE");
}

class ScenariosTest : public ::testing::Test {
 protected:
  ScenariosTest() { log::SetDefault(log::Logger(sink_, log::Format::kJson, log::Level::kDebug)); }
  ~ScenariosTest() override { log::SetDefault(log::Logger()); }

  std::optional<LocationCapability> Run(const std::string& path) {
    return NewScenariosCapability(config::ScenariosConfiguration{path})->Capability(Context());
  }
  std::string LastWarning() {
    auto entries = sink_->Entries();
    if (entries.empty()) return "";
    EXPECT_EQ(entries.back()["level"], "warn");
    return entries.back()["msg"];
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  sentrel::testing::TempDir dir_;
};

TEST_F(ScenariosTest, NamesMarkedTrue) {
  auto c =
      Run(dir_.Write("s.json", R"({"scenarios": {"b": true, "a": true, "off": false}})").string());
  ASSERT_TRUE(c && c->has_qz_install_scenarios());
  EXPECT_THAT(c->qz_install_scenarios().scenarios(), ElementsAre("a", "b"));
  c = Run(dir_.Write("none.json", R"({"scenarios": {}, "other": 1})").string());
  ASSERT_TRUE(c && c->has_qz_install_scenarios());
  EXPECT_EQ(c->qz_install_scenarios().scenarios_size(), 0);
}

TEST_F(ScenariosTest, NothingWithoutAUsableFile) {
  EXPECT_FALSE(Run("").has_value());
  EXPECT_TRUE(sink_->Entries().empty());
  // Read at every report: a FIFO or a device there must not hold the
  // reporting thread or fill the memory.
  std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& unusable :
       {(dir_.path() / "missing.json").string(), fifo, std::string("/dev/zero"), dir_.str()}) {
    EXPECT_FALSE(Run(unusable).has_value()) << unusable;
    EXPECT_EQ(LastWarning(), "failed to read scenarios file, skipping scenarios capability");
  }
  for (const char* bad : {"{not json", R"({"scenarios": {"a": "yes"}})", "[1]"}) {
    EXPECT_FALSE(Run(dir_.Write("bad.json", bad).string()).has_value()) << bad;
    EXPECT_EQ(LastWarning(), "failed to parse scenarios file, skipping scenarios capability");
  }
}

}  // namespace
}  // namespace sentrel::link::capabilities
