// The registry client against Debian's docker-registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "registryclient/client.h"
#include "testing/docker_registry/docker_registry.h"
#include "base/text.h"
#include "testing/temp_dir.h"

namespace sentrel::registryclient {
namespace {

using testing::DockerRegistry;

// Empties a listing and hands back its names with the text of its error, so a test can check both
// at once. The error is rethrown here only to read its message; an empty string means the listing
// recorded none. LastError is read after the loop, once Receive has given no further item.
template <typename T>
std::pair<std::vector<std::string>, std::string> DrainAll(Listing<T>& listing) {
  std::vector<std::string> names;
  // One deadline for the whole drain, not one per item.
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  while (auto item = listing.Items().Receive(ctx)) names.push_back(item->name);
  std::string error;
  if (auto e = listing.LastError()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
  }
  return {names, error};
}

class DockerRegistryTest : public ::testing::Test {
 protected:
  // Runs once for the suite. When the registry is not available, registry_ stays null, which is
  // what SetUp tests to skip. The tests only read what is pushed here, so their exact names and
  // counts hold in whatever order they run.
  static void SetUpTestSuite() {
    if (!DockerRegistry::Available()) return;
    registry_ = new DockerRegistry();
    for (int i = 1; i <= 5; ++i) {
      registry_->PushImage("alpha/app", "t" + std::to_string(i), "layer-" + std::to_string(i));
    }
    size_t size = 0;
    // The manifest goes first because the index pushed next refers to it by this digest and size.
    manifest_digest_ = new std::string(registry_->PushImage("team/svc", "v1", "svc-layer", &size));
    index_digest_ = new std::string(registry_->PushIndex("team/svc", "multi", *manifest_digest_, size));
    registry_->PushDockerImage("beta", "docker", "beta-layer");
  }
  static void TearDownTestSuite() {
    delete registry_;
    delete manifest_digest_;
    delete index_digest_;
    registry_ = nullptr;
  }
  void SetUp() override {
    if (!registry_) GTEST_SKIP() << DockerRegistry::kBinary << " is not installed";
    // No container client configuration of the user's leaks into the tests.
    setenv("DOCKER_CONFIG", docker_config_.str().c_str(), 1);
  }
  // Runs after a skipped SetUp too, where removing a variable that is not set does nothing.
  void TearDown() override { unsetenv("DOCKER_CONFIG"); }

  // `suffix` becomes the path of the registry URL. The page size of 2 is below the number of
  // repositories, so a full catalog listing has to follow on to a second page.
  Config BasicConfig(const std::string& suffix = "", std::string password = DockerRegistry::kPassword) {
    Config config = NewConfig();
    config.registry_url = URL::Parse(registry_->URL() + suffix);
    config.basic_auth = true;
    config.credentials = {DockerRegistry::kUser, std::move(password), ""};
    config.page_size = 2;
    return config;
  }

  // Static because gtest makes a new fixture object for each test while the registry is shared;
  // docker_config_ below is a fresh directory per test.
  static DockerRegistry* registry_;
  static std::string* manifest_digest_;
  static std::string* index_digest_;
  testing::TempDir docker_config_;
};

DockerRegistry* DockerRegistryTest::registry_ = nullptr;
std::string* DockerRegistryTest::manifest_digest_ = nullptr;
std::string* DockerRegistryTest::index_digest_ = nullptr;

TEST_F(DockerRegistryTest, CatalogAndTagsOverSeveralPages) {
  auto api = NewRegistryApi(BasicConfig());
  auto [repos, error] = DrainAll(*api->ListRepositories(Context::Background()));
  EXPECT_EQ(error, "");
  EXPECT_EQ(repos, (std::vector<std::string>{"alpha/app", "beta", "team/svc"}));
  auto [tags, tag_error] = DrainAll(*api->ListTags(Context::Background(), "alpha/app"));
  EXPECT_EQ(tag_error, "");
  // Sorted first, so the check does not rest on the order in which tags arrive; the repositories
  // above are compared in the order received.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
  // Two catalog pages; this registry answers a tag list in one page
  // whatever `n` asks.
  EXPECT_EQ(api->GetStatistics().requests, 3u);
}

// The image was pushed as `team/svc` but is asked for as `svc`, so the namespace has to come from
// the URL path, with or without its trailing slash.
TEST_F(DockerRegistryTest, NamespacePathReachesTagsAndManifests) {
  for (const std::string& ns : {"/team", "/team/"}) {
    SCOPED_TRACE(ns);
    auto api = NewRegistryApi(BasicConfig(ns));
    auto [tags, error] = DrainAll(*api->ListTags(Context::Background(), "svc"));
    EXPECT_EQ(error, "");
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"multi", "v1"}));
    TagDetails details = api->GetTagDetails(Context::Background(), Refspec{"svc", "v1"}, 4);
    EXPECT_EQ(details.content_digest, *manifest_digest_);
  }
}

TEST_F(DockerRegistryTest, ManifestsByVersion) {
  auto api = NewRegistryApi(BasicConfig());
  auto ctx = Context::Background();
  TagDetails index = api->GetTagDetails(ctx, Refspec{"team/svc", "multi"}, 3);
  EXPECT_EQ(index.content_digest, *index_digest_);
  // An index lists manifests rather than layers, so its link to the image shows only in the raw
  // text.
  EXPECT_TRUE(index.layers.empty());
  EXPECT_NE(index.raw_manifest.find(*manifest_digest_), std::string::npos);

  TagDetails image = api->GetTagDetails(ctx, Refspec{"team/svc", "v1"}, 4);
  // A layer's digest is the SHA-256 of its content, so the expected value is computed from the
  // string that was pushed.
  EXPECT_EQ(image.layers, std::vector<std::string>{testing::Sha256Digest("svc-layer")});

  TagDetails docker = api->GetTagDetails(ctx, Refspec{"beta", "docker"}, 2);
  EXPECT_EQ(docker.layers, std::vector<std::string>{testing::Sha256Digest("beta-layer")});

  // The registry will not hand an OCI manifest to a client that does not
  // accept it.
  try {
    // The same tag was read with 4 above; only the last argument differs, so this 404 does not
    // mean that the tag is missing.
    api->GetTagDetails(ctx, Refspec{"team/svc", "v1"}, 2);
    FAIL();
  } catch (const RegistryHTTPError& e) {
    EXPECT_EQ(e.status_code(), 404);
  }
  try {
    api->GetTagDetails(ctx, Refspec{"team/svc", "absent"}, 3);
    FAIL();
  } catch (const RegistryHTTPError& e) {
    EXPECT_EQ(e.status_code(), 404);
  }
}

TEST_F(DockerRegistryTest, WrongPasswordGivesTheRegistrys401AfterOneReload) {
  // The reload finds the same wrong password in the configuration file.
  docker_config_.Write("config.json", R"({"auths":{")" + URL::Parse(registry_->URL()).host +
                                          R"(":{"username":"tester","password":"wrong"}}})");
  // The same client serves both halves of the test, so the second listing can succeed only by
  // reading the rewritten file, not through a new configuration.
  auto api = NewRegistryApi(BasicConfig("", "wrong"));
  auto [repos, error] = DrainAll(*api->ListRepositories(Context::Background()));
  EXPECT_TRUE(repos.empty());
  EXPECT_NE(error.find("Code: 401"), std::string::npos) << error;
  EXPECT_EQ(api->GetStatistics().requests, 2u);  // the request and its one repetition

  // A reload that finds the right password recovers.
  docker_config_.Write("config.json", R"({"auths":{")" + URL::Parse(registry_->URL()).host +
                                          R"(":{"auth":")" + EncodeBase64("tester:secret") +
                                          R"("}}})");
  auto [repos2, error2] = DrainAll(*api->ListRepositories(Context::Background()));
  EXPECT_EQ(error2, "");
  EXPECT_EQ(repos2.size(), 3u);
}

}  // namespace
}  // namespace sentrel::registryclient
