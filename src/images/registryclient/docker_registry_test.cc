// The registry client against Debian's docker-registry.
#include "testing/docker_registry/docker_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "base/text.h"
#include "images/registryclient/client.h"
#include "testing/fake_registry_api/fake_registry_api.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::images::registryclient {
namespace {

using testing::DockerRegistry;

// Runs the registry client against a live registry process and checks listings, manifests, error
// codes and request counts. One fixture shares a single basic-auth registry across its tests,
// which only read the content pushed at suite setup. The other builds a registry for each test
// that accepts signed bearer tokens, with a fake HTTP service issuing them to the client. Both
// point DOCKER_CONFIG at a temporary directory before a test makes its client. Listings are
// drained into a pair of names and error text, so a test can check partial results and the failure
// together.
template <typename T>
std::pair<std::vector<std::string>, std::string> DrainAll(Listing<T>& listing) {
  std::vector<std::string> names;
  // One deadline covers the whole listing, not each item, so a listing that stalls ends the loop
  // instead of hanging the test.
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  while (auto item = listing.Items().Receive(ctx)) names.push_back(item->name);
  std::string error;
  if (auto e = listing.LastError()) {
    try {
      // The listing hands over its failure as an exception pointer, so rethrowing is the way to
      // reach the message. Names received before the failure are still returned.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
  }
  return {names, error};
}

class DockerRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the binary registry_ stays null, which is what SetUp tests to skip each test.
    if (!DockerRegistry::Available()) return;
    registry_ = new DockerRegistry();
    for (int i = 1; i <= 5; ++i) {
      registry_->PushImage("alpha/app", "t" + std::to_string(i), "layer-" + std::to_string(i));
    }
    size_t size = 0;
    // The image goes first because the index refers to it by digest and size, and the push fills
    // in both.
    manifest_digest_ = new std::string(registry_->PushImage("team/svc", "v1", "svc-layer", &size));
    index_digest_ =
        new std::string(registry_->PushIndex("team/svc", "multi", *manifest_digest_, size));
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
  // Runs after a skipped test too. The variable belongs to the whole process, so leaving it set
  // would carry this test's directory into later ones.
  void TearDown() override { unsetenv("DOCKER_CONFIG"); }

  // The suffix is appended to the registry address before parsing, so "/team" puts a namespace
  // path in the configured URL.
  Config BasicConfig(const std::string& suffix = "",
                     std::string password = DockerRegistry::kPassword) {
    Config config = NewConfig();
    config.registry_url = URL::Parse(registry_->URL() + suffix);
    config.basic_auth = true;
    config.credentials = {DockerRegistry::kUser, std::move(password), ""};
    // Small enough to force paging: three repositories at two a page give alpha/app and beta, then
    // team/svc.
    config.page_size = 2;
    return config;
  }

  // Shared by the whole suite, so a test that pushes or deletes would change what the exact lists
  // and counts in the others see.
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
  // Tags are sorted before comparing, so their order is not part of the check; the repositories
  // above are compared in the order received.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
  // Two catalog pages; this registry answers a tag list in one page
  // whatever `n` asks.
  EXPECT_EQ(api->GetStatistics().requests, 3u);
}

TEST_F(DockerRegistryTest, NamespacePathReachesTagsAndManifests) {
  // With or without the trailing slash, "svc" must resolve to team/svc, which the digest
  // comparison below confirms.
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
  // An index has no layers of its own; it names the image manifest by digest, which the raw text
  // must contain.
  EXPECT_TRUE(index.layers.empty());
  EXPECT_NE(index.raw_manifest.find(*manifest_digest_), std::string::npos);

  TagDetails image = api->GetTagDetails(ctx, Refspec{"team/svc", "v1"}, 4);
  EXPECT_EQ(image.layers, std::vector<std::string>{testing::Sha256Digest("svc-layer")});

  TagDetails docker = api->GetTagDetails(ctx, Refspec{"beta", "docker"}, 2);
  EXPECT_EQ(docker.layers, std::vector<std::string>{testing::Sha256Digest("beta-layer")});

  // Offered both OCI types, the registry answers each tag as it was pushed.
  const std::vector<int> oci = {3, 4};
  EXPECT_EQ(api->GetTagDetails(ctx, Refspec{"team/svc", "multi"}, oci).content_digest,
            *index_digest_);
  EXPECT_EQ(api->GetTagDetails(ctx, Refspec{"team/svc", "v1"}, oci).content_digest,
            *manifest_digest_);

  // The registry will not hand an OCI manifest to a client that does not
  // accept it.
  try {
    api->GetTagDetails(ctx, Refspec{"team/svc", "v1"}, 2);
    // Reached only if nothing was thrown. FAIL returns from the test, so the checks after it do
    // not run.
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
  auto api = NewRegistryApi(BasicConfig("", "wrong"));
  auto [repos, error] = DrainAll(*api->ListRepositories(Context::Background()));
  EXPECT_TRUE(repos.empty());
  EXPECT_NE(error.find("Code: 401"), std::string::npos) << error;
  EXPECT_EQ(api->GetStatistics().requests, 2u);  // the request and its one repetition

  // A reload that finds the right password recovers.
  docker_config_.Write("config.json", R"({"auths":{")" + URL::Parse(registry_->URL()).host +
                                          R"(":{"auth":")" + EncodeBase64("tester:secret") +
                                          R"("}}})");
  // The client is the same one, built with the wrong password, so only the rewritten file can
  // supply the right one. This time the file joins user and password in a single base64 "auth"
  // field.
  auto [repos2, error2] = DrainAll(*api->ListRepositories(Context::Background()));
  EXPECT_EQ(error2, "");
  EXPECT_EQ(repos2.size(), 3u);
}

}  // namespace
}  // namespace sentrel::images::registryclient

namespace sentrel::images::registryclient {
namespace {

// Undoes query encoding: "registry%3Acatalog%3A%2A" becomes "registry:catalog:*", and "+" becomes
// a space. A "%" with fewer than two characters after it is copied as it is, while "%zz" makes
// stoi throw.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The order in SetUp matters: the CA issues the signing certificate, the signer uses it, and the
// registry is started with the token service's address and the CA's root certificate. The registry
// can then verify tokens that the service signs.
class DockerRegistryTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DockerRegistry::Available())
      GTEST_SKIP() << DockerRegistry::kBinary << " is not installed";
    setenv("DOCKER_CONFIG", docker_config_.str().c_str(), 1);
    testing::TestCert signing = ca_.Issue("token-signer", {}, {}, {});
    signer_ = std::make_unique<testing::RegistryTokenSigner>(signing.cert_der, signing.key_pem,
                                                             "test-issuer", "test-registry");
    // The handler runs later, on each token request, and uses signer_ through this. It signs
    // whatever scopes are asked for once the basic credentials match.
    tokens_.Handle("/token", [this](const platform::http::Request& r) {
      if (r.Header("authorization") != "Basic " + EncodeBase64("tester:secret")) {
        return testing::FakeRegistryAPI::JSON(401, R"({"details":"bad credentials"})");
      }
      std::vector<std::string> scopes;
      // Scopes may come as repeated parameters or as several in one, separated by spaces; both end
      // up in one list.
      for (auto param : SplitNonEmpty(r.query, '&')) {
        if (param.starts_with("scope=")) {
          for (auto s : SplitNonEmpty(QueryUnescape(param.substr(6)), ' ')) scopes.push_back(s);
        }
      }
      return testing::FakeRegistryAPI::JSON(
          200, R"({"access_token":")" + signer_->Sign("tester", scopes) + R"("})");
    });
    DockerRegistry::Options options;
    options.token_realm = tokens_.URL() + "/token";
    options.token_root_cert_pem = ca_.ca().cert_pem;
    // This token comes straight from the signer, so the push adds nothing to the /token requests
    // counted later.
    options.push_authorization =
        "Bearer " + signer_->Sign("tester", {"repository:tok/app:pull,push"});
    registry_ = std::make_unique<DockerRegistry>(options);
    digest_ = registry_->PushImage("tok/app", "v1", "token-layer");
  }
  void TearDown() override { unsetenv("DOCKER_CONFIG"); }

  // Unlike BasicConfig this leaves basic_auth at its default; the token service is what checks
  // these credentials.
  Config TokenConfig(std::string password) {
    Config config = NewConfig();
    config.registry_url = URL::Parse(registry_->URL());
    config.credentials = {"tester", std::move(password), ""};
    config.page_size = 2;
    return config;
  }

  testing::TestCA ca_;
  testing::TempDir docker_config_;
  testing::FakeRegistryAPI tokens_;
  std::unique_ptr<testing::RegistryTokenSigner> signer_;
  std::unique_ptr<DockerRegistry> registry_;
  std::string digest_;
};

TEST_F(DockerRegistryTokenTest, TokensFromTheTokenService) {
  auto api = NewRegistryApi(TokenConfig("secret"));
  auto ctx = Context::Background();
  auto [repos, error] = DrainAll(*api->ListRepositories(ctx));
  EXPECT_EQ(error, "");
  EXPECT_EQ(repos, std::vector<std::string>{"tok/app"});
  auto [tags, tag_error] = DrainAll(*api->ListTags(ctx, "tok/app"));
  EXPECT_EQ(tag_error, "");
  EXPECT_EQ(tags, std::vector<std::string>{"v1"});
  // The first read fetches a pull token and the other two reuse it, which gives the two cache hits
  // expected below.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api->GetTagDetails(ctx, Refspec{"tok/app", "v1"}, 4).content_digest, digest_);
  }
  // One token per hint (catalog, tag list, pull); the repeated manifest
  // reads use the cached token.
  auto token_requests = tokens_.RequestsTo("/token");
  EXPECT_EQ(token_requests.size(), 3u);
  // The catalog is listed first, so its request is at index 0. The service name matches the one
  // given to the signer.
  EXPECT_EQ(token_requests[0].query, "scope=registry%3Acatalog%3A%2A&service=test-registry");
  Statistics stats = api->GetStatistics();
  EXPECT_EQ(stats.token_cache_hits_at_api_level, 2u);
  EXPECT_EQ(stats.token_cache_fails_at_api_level, 0u);
}

TEST_F(DockerRegistryTokenTest, WrongPasswordFailsAtTheTokenService) {
  auto api = NewRegistryApi(TokenConfig("wrong"));
  try {
    // The handler answers 401 to the wrong password, so the error must name the auth server rather
    // than carry the registry's own status.
    api->GetTagDetails(Context::Background(), Refspec{"tok/app", "v1"}, 4);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "OAuth2 authentication against auth server failed with code 401");
  }
}

}  // namespace
}  // namespace sentrel::images::registryclient
