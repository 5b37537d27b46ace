// Image discovery through the real executable: the fake Kubernetes API
// server holds the image-set ConfigMap, an in-process registry serves OCI
// indexes, and the fake platform server reads the location heartbeats.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "images/imageset/image.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "testing/agent_process.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_registry_api/fake_registry_api.h"
#include "testing/fake_server/fake_server.h"
#include "testing/temp_dir.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeRegistryAPI;

// Each test gets its own temp directory and fake platform server, because gtest builds a new
// fixture per test. Both are fixture members while the agent process is a local of the test body,
// so the process is destroyed first and never outlives the server address or the kubeconfig file
// it was given.
class ImageDiscoveryAgentTest : public ::testing::Test {
 protected:
  ImageDiscoveryAgentTest() : files_("image-discovery-e2e") {}

  // The agent with the dispatcher and image discovery from `url`.
  testing::AgentProcess::Options Agent(std::map<std::string, std::string> env,
                                       const std::string& url) {
    testing::AgentProcess::Options o;
    o.env = std::move(env);
    o.config.agent.sentrel_server = server_.address();
    o.config.agent.plaintext = true;
    o.config.agent.project_id = "p1";
    o.config.agent.access_key = "k-secret";
    o.config.dispatcher.enabled = true;
    o.config.dispatcher.location_id = "loc-images";
    // With both this and the discovery interval at 1s, several heartbeats and discovery passes fit
    // into the 30s the second test allows.
    o.config.dispatcher.heartbeat_interval = 1s;
    auto& provisioning = o.config.dispatcher.capabilities.provisioning;
    provisioning.enabled = true;
    auto& images = provisioning.images;
    images.enable_discovery = true;
    images.mode = "heartbeat";
    // No file paths are set, which leaves the registry as the only image source configured here.
    images.discovery.filepath.paths = {};
    images.discovery.interval = 1s;
    images.discovery.registry.url = url;
    images.discovery.registry.authentication_type = "none";
    config::Repository postgres;
    postgres.name = "vtl/postgres";
    // Matches any tag, so the fake registry's `16.1` is not filtered out.
    postgres.tag_regex = ".*";
    images.discovery.registry.postgres_repositories = {postgres};
    return o;
  }

  std::string Kubeconfig(const testing::FakeKubeServer& kube) {
    return files_.Write("kubeconfig", kube.Kubeconfig()).string();
  }

  testing::TempDir files_;
  testing::FakeServer server_;
};

// The URL is two spaces rather than an empty string, so a plain emptiness check would let it
// through.
TEST_F(ImageDiscoveryAgentTest, BlankRegistryUrlEndsStartup) {
  testing::AgentProcess p(Agent({}, "  "));
  EXPECT_NE(p.WaitExit(20s), 0);
  // A non-zero exit could come from any startup failure; the log line ties it to the blank URL.
  bool said = false;
  for (const auto& l : p.Log()) {
    said |=
        l.find("image discovery is enabled but no registry URL is configured") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

TEST_F(ImageDiscoveryAgentTest, DiscoveredSetAndConditionReachTheHeartbeat) {
  FakeRegistryAPI registry;
  registry.Handle("/v2/_catalog", [](const platform::http::Request&) {
    return FakeRegistryAPI::JSON(200, R"({"repositories":["vtl/postgres"]})");
  });
  registry.Handle("/v2/vtl/postgres/tags/list", [](const platform::http::Request&) {
    return FakeRegistryAPI::JSON(200, R"({"name":"vtl/postgres","tags":["16.1"]})");
  });
  nlohmann::json index = {{"schemaVersion", 2},
                          {"mediaType", "application/vnd.oci.image.index.v1+json"},
                          {"manifests", nlohmann::json::array()},
                          {"annotations",
                           {{images::imageset::FlavorAnnotationKey(), "postgresql"},
                            {images::imageset::MajorVersionAnnotationKey(), "16"},
                            {images::imageset::kOCICreatedAnnotation, "2024-06-01T12:30:00Z"}}}};
  // `index` is captured by reference and serialized on each request, so it has to live as long as
  // the agent may ask. The process is declared after it and is therefore destroyed before it.
  registry.Handle("/v2/vtl/postgres/manifests/16.1", [&](const platform::http::Request&) {
    return FakeRegistryAPI::JSON(200, index.dump(), {{"Docker-Content-Digest", "sha256:e2e"}});
  });

  testing::FakeKubeServer kube({.tls = true});
  kube.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "agents"}}}});
  // The namespace is created before the agent starts, and the ConfigMap is looked up there at the
  // end. The appended slash makes the run cover a base URL that ends in one.
  testing::AgentProcess p(
      Agent({{"KUBECONFIG", Kubeconfig(kube)}, {"POD_NAMESPACE", "agents"}}, registry.URL() + "/"));
  // One 30s budget covers accepting the stream and all receives together, not each call.
  auto t = WithTimeout(Context::Background(), 30s);
  auto stream = server_.AcceptDispatch(t);
  ASSERT_TRUE(stream);

  // `pending` latches once seen, `succeeded` follows the latest heartbeat, and `images` keeps its
  // last count when a heartbeat carries no provisioning capability. A Pending beat, then a
  // Succeeded one with 0 images, then a Succeeded one with 1 ends the loop at the third.
  bool pending = false, succeeded = false;
  int images = 0;
  while (!succeeded || images == 0) {
    auto m = stream->Receive(t);
    // The lambda runs only when the assertion fails, so the log is collected just for the failure
    // message.
    ASSERT_TRUE(m) << "no heartbeat with the discovered set: " << [&] {
      std::string all;
      for (const auto& l : p.Log()) all += l + "\n";
      return all;
    }();
    if (!m->location_message().has_heartbeat()) continue;
    const auto& beat = m->location_message().heartbeat();
    // Must stop the test on a mismatch, since `conditions(0)` is read next.
    ASSERT_EQ(beat.location_status().conditions_size(), 1);
    const auto& c = beat.location_status().conditions(0);
    EXPECT_EQ(c.type(), "ImageDiscoveryReady");
    pending |= c.reason() == "ImageDiscoveryPending";
    succeeded = c.reason() == "ImageDiscoverySucceeded";
    for (const auto& cap : beat.capability_list().items()) {
      if (cap.has_provisioning()) images = cap.provisioning().image_set().images_size();
    }
  }
  EXPECT_TRUE(pending) << "the first heartbeats come before the first pass";
  EXPECT_EQ(images, 1);
  // Read once without retrying, so this relies on the ConfigMap being stored before a heartbeat
  // reports success.
  auto stored = kube.Get("", "configmaps", "agents", "imageset");
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)["data"]["imageset.yaml"].get<std::string>().empty());
  EXPECT_EQ((*stored)["metadata"]["labels"]["sentrel.kvo.io/owned-by"], "sentrel-agent");

  EXPECT_EQ(p.Stop(20s), 0);
}

}  // namespace
}  // namespace sentrel::agent
