/*
 * Tests the discovery facade against three kinds of registry: a scripted fake over HTTP, the same
 * fake over TLS beside a fake AWS, and a real docker-registry process when its binary is
 * installed. FacadeFor and FacadeFilter build the facade and its filters, and FacadeRecordingClock
 * replaces the waits between attempts, so retry tests take no real time. Handlers are set on the
 * fake before the facade is called, and the tests then check the results, the requests the fake
 * received and the captured log lines. The docker-registry tests go one step further and build an
 * ImageSet from the discovered tags.
 */
#include "images/discovery/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "images/imageset/filters.h"
#include "images/imageset/image.h"
#include "platform/aws/ecr.h"
#include "testing/docker_registry/docker_registry.h"
#include "testing/fake_aws/fake_aws.h"
#include "testing/fake_registry_api/fake_registry_api.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::images::discovery {
namespace {

namespace http = platform::http;
using testing::FakeRegistryAPI;

// Returns at once and records every wait asked for.
class FacadeRecordingClock : public Clock {
 public:
  // The time stands still, so the difference taken in SleepUntil is exactly the wait that was
  // asked for.
  TimePoint Now() const override { return now_; }
  SystemClock::time_point SystemNow() const override { return SystemClock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint until) override {
    // Reports a done context as an interrupted wait and records nothing, which sends Retry to its
    // context check.
    if (ctx.Done()) return false;
    waits.push_back(until - now_);
    return true;
  }
  std::vector<Duration> waits;

 private:
  TimePoint now_ = TimePoint() + std::chrono::hours(1);
};

// Overwrites the clock and logger of the given options and leaves the rest as the test set them. A
// null clock makes the facade fall back to the real one. The default logger is used so that a
// LogCapture sees the retry lines.
std::unique_ptr<DiscoveryRegistry> FacadeFor(const std::string& url, Clock* clock,
                                             RegistryOptions options = {}) {
  options.clock = clock;
  options.logger = log::Default();
  return NewRegistry(false, "", "", false, std::move(options),
                     images::registryclient::URL::Parse(url));
}

// The name has to match as a string while the tag patterns are regular expressions, any of which
// may admit a tag. An empty pattern list admits no tag at all.
std::shared_ptr<const images::imageset::ImageRepositoryFilter> FacadeFilter(
    const std::string& name, std::vector<std::string> tag_patterns) {
  std::vector<std::shared_ptr<const images::imageset::TextFilter>> tags;
  for (const auto& p : tag_patterns)
    tags.push_back(images::imageset::NewImageDiscoveryRegexFilter(p));
  return images::imageset::NewImageRepositoryFilter(
      images::imageset::NewImageDiscoveryStringMatchFilter(name), std::move(tags));
}

// An empty result means that nothing was thrown, so a check on the start of the text also fails
// when the call succeeds. Exceptions outside std::exception pass through.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Four answers of 503 and then a 200 use up the five attempts exactly. That makes four waits and
// four log lines, since the attempt that succeeds logs nothing.
TEST(RegistryFacadeTest, TransientAnswersAreRetriedWithShortWaits) {
  testing::LogCapture logs;
  FakeRegistryAPI fake;
  std::atomic<int> calls = 0;
  fake.Handle("/v2/_catalog", [&](const http::Request&) {
    // The counter is raised before the comparison, so calls 1 to 4 fail and call 5 gets the
    // listing.
    if (++calls <= 4) return FakeRegistryAPI::JSON(503, R"({"errors":[]})");
    return FakeRegistryAPI::JSON(200, R"({"repositories":["a","b"]})");
  });
  FacadeRecordingClock clock;
  auto facade = FacadeFor(fake.URL(), &clock);
  EXPECT_EQ(facade->ListRepositories(Context::Background()), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(clock.waits.size(), 4u);
  for (Duration w : clock.waits) {
    EXPECT_GE(w, Duration::zero());
    // The bound is strict: the random factor has to stay below 1 for the wait to stay under 100
    // ms.
    EXPECT_LT(w, std::chrono::milliseconds(100));
  }
  std::vector<std::string> lines;
  for (const auto& e : logs.Entries()) {
    // Other code may write to the same log, so lines are picked by the start of their message
    // before the exact comparison.
    std::string msg = e.value("msg", "");
    if (msg.starts_with("failed to call registry")) lines.push_back(msg);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "failed to call registry, attempt 1", "failed to call registry, attempt 2",
                "failed to call registry, attempt 3", "failed to call registry, attempt 4"}));
}

TEST(RegistryFacadeTest, RetriesEndAfterFiveAttemptsAndSkipOtherStatuses) {
  struct Case {
    int status;
    int requests;
  };
  // 503 and 429 stand for the transient answers and use every attempt. 501 sits between retryable
  // statuses and 404 is a plain client error, so both end after one request.
  for (const Case& c : std::vector<Case>{{503, 5}, {429, 5}, {501, 1}, {404, 1}}) {
    SCOPED_TRACE(c.status);
    FakeRegistryAPI fake;
    fake.Handle("/v2/_catalog",
                [&](const http::Request&) { return FakeRegistryAPI::JSON(c.status, "{}"); });
    FacadeRecordingClock clock;
    auto facade = FacadeFor(fake.URL(), &clock);
    try {
      facade->ListRepositories(Context::Background());
      FAIL() << "expected a failure";
    } catch (const std::exception& e) {
      // Five requests mark the case as retryable. The check also shows that the error leaving the
      // last attempt still carries its HTTP status, because Retry rethrows it unchanged.
      EXPECT_TRUE(IsRetryableError(std::current_exception()) == (c.requests == 5));
    }
    EXPECT_EQ(static_cast<int>(fake.RequestsTo("/v2/_catalog").size()), c.requests);
  }
}

// Retry looks at the context before its first attempt, so the failure is the cancellation itself
// and the fake sees no request.
TEST(RegistryFacadeTest, CancelledContextFailsBeforeTheFirstAttempt) {
  FakeRegistryAPI fake;
  FacadeRecordingClock clock;
  auto facade = FacadeFor(fake.URL(), &clock);
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.Cancel();
  EXPECT_THROW(facade->ListRepositories(ctx), CanceledError);
  EXPECT_TRUE(fake.Requests().empty());
}

// Serves three repositories but has tag listings for just "pg" and "tools". "other" has none, so a
// test can tell whether the facade asks for tags of a repository that no filter selected.
class RegistryDiscoveryTest : public ::testing::Test {
 protected:
  RegistryDiscoveryTest() {
    fake_.Handle("/v2/_catalog", [](const http::Request&) {
      return FakeRegistryAPI::JSON(200, R"({"repositories":["pg","other","tools"]})");
    });
    fake_.Handle("/v2/pg/tags/list", [](const http::Request&) {
      return FakeRegistryAPI::JSON(
          200, R"({"name":"pg","tags":["16.1-full","16.1","15.4-full","15.4","latest"]})");
    });
    fake_.Handle("/v2/tools/tags/list", [](const http::Request&) {
      return FakeRegistryAPI::JSON(200, R"({"name":"tools","tags":["1","2"]})");
    });
  }
  FakeRegistryAPI fake_;
  FacadeRecordingClock clock_;
};

// The five tags of "pg" shrink to 16.1-full and 16.1 under the first filter, then to 16.1-full
// under the second, and ".*" changes nothing. "tools" has no tag patterns, so it stays in the
// result with an empty list.
TEST_F(RegistryDiscoveryTest, FiltersNarrowInTurnAndListEachRepositoryOnce) {
  auto facade = FacadeFor(fake_.URL(), &clock_);
  images::imageset::RepositoryTags got = facade->DiscoverRepositoriesWithTags(
      Context::Background(), {FacadeFilter("pg", {"^16\\."}), FacadeFilter("pg", {"-full$"}),
                              FacadeFilter("pg", {".*"}), FacadeFilter("tools", {})});
  EXPECT_EQ(got, (images::imageset::RepositoryTags{{"pg", {"16.1-full"}}, {"tools", {}}}));
  // Three filters name "pg", yet its tags are fetched once, as the names are gathered in a set
  // before any listing.
  EXPECT_EQ(fake_.RequestsTo("/v2/pg/tags/list").size(), 1u);
  EXPECT_TRUE(fake_.RequestsTo("/v2/other/tags/list").empty());
}

// "-full$" yields 16.1-full and 15.4-full, "^16" then adds 16.1 because 16.1-full was already
// taken, and the last pattern adds 15.4. The result keeps this order and not that of the listing,
// and "latest" matches nothing.
TEST_F(RegistryDiscoveryTest, TagFiltersJoinWithoutRepeats) {
  auto facade = FacadeFor(fake_.URL(), &clock_);
  images::imageset::RepositoryTags got = facade->DiscoverRepositoriesWithTags(
      Context::Background(), {FacadeFilter("pg", {"-full$", "^16", "^15\\.4$"})});
  EXPECT_EQ(got.at("pg"), (std::vector<std::string>{"16.1-full", "15.4-full", "16.1", "15.4"}));
}

TEST_F(RegistryDiscoveryTest, AFailedTagListingEndsDiscovery) {
  // Takes the place of the fixture's handler for this path. 403 is not retryable, so a single
  // answer is enough to fail the listing.
  fake_.Handle("/v2/tools/tags/list",
               [](const http::Request&) { return FakeRegistryAPI::JSON(403, "{}"); });
  auto facade = FacadeFor(fake_.URL(), &clock_);
  std::string text = ThrownText([&] {
    facade->DiscoverRepositoriesWithTags(Context::Background(),
                                         {FacadeFilter("pg", {".*"}), FacadeFilter("tools", {})});
  });
  // "pg" sorts before "tools" and is listed with success, but its tags are dropped with the
  // exception.
  EXPECT_TRUE(text.starts_with("failed to list tags: ")) << text;
}

TEST(RegistryFacadeTest, NamespaceOfEcrRepositoryNames) {
  // One path segment is a namespace and goes in front. No segment or two segments leave the name
  // alone, and the last case shows that the scheme may be absent.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"https://1.dkr.ecr.r1.example/team", "team/pg"},
      {"https://1.dkr.ecr.r1.example", "pg"},
      {"https://1.dkr.ecr.r1.example/a/b", "pg"},
      {"1.dkr.ecr.r1.example/team", "team/pg"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(AppendNamespaceIfExist(url, "pg"), want) << url;
}

// Covers both document shapes that the facade asks for. A single manifest has no "manifests" key,
// so its list is empty while the media type and annotations are still read; "config" and "layers"
// are ignored.
TEST(RegistryFacadeTest, ImageIndexAndSingleManifestsDecode) {
  images::imageset::ImageIndex index = DecodeImageIndex(R"({
    "schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
    "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                   "digest": "sha256:aa", "size": 12,
                   "platform": {"architecture": "amd64", "os": "linux"},
                   "annotations": {"k": "v"}}],
    "annotations": {"org.example.version": "16.1"}})");
  ASSERT_EQ(index.manifests.size(), 1u);
  EXPECT_EQ(index.manifests[0].digest, "sha256:aa");
  EXPECT_EQ(index.manifests[0].platform->architecture, "amd64");
  EXPECT_EQ(index.annotations.at("org.example.version"), "16.1");

  images::imageset::ImageIndex single = DecodeImageIndex(R"({"schemaVersion": 2,
    "mediaType": "application/vnd.oci.image.manifest.v1+json", "config": {}, "layers": [],
    "annotations": {"a": "b"}})");
  EXPECT_TRUE(single.manifests.empty());
  EXPECT_EQ(single.media_type, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(single.annotations.at("a"), "b");

  // A parse failure gets the same prefix as a wrong field type, so callers see one form of error
  // for a bad document.
  EXPECT_TRUE(ThrownText([] {
                DecodeImageIndex("not json");
              }).starts_with("error deserializing image index: "));
}

// Puts a fake AWS, which knows the digest of team/pg:16.1, beside a registry that serves TLS with
// a certificate of the test's own authority. The two hold different digests, so a result shows
// which one was asked.
class EcrDigestTest : public ::testing::Test {
 protected:
  EcrDigestTest() {
    aws_.AddKey("AKIDECR", "ecr-secret");
    aws_.AddEcrImage("team/pg", "16.1", "sha256:fromecr", "{}",
                     "application/vnd.oci.image.index.v1+json");
    platform::aws::AwsEnvironment env;
    std::string endpoint = aws_.URL();
    // The lambda holds its own copy of the endpoint and answers nullopt for other names, so the
    // AWS settings of the machine running the test play no part.
    env.env = [endpoint](std::string_view name) -> std::optional<std::string> {
      if (name == "AWS_ENDPOINT_URL") return endpoint;
      return std::nullopt;
    };
    ecr_ = std::make_shared<platform::aws::EcrClient>(platform::aws::Session(
        env, platform::aws::NewStaticCredentials({"AKIDECR", "ecr-secret", "", std::nullopt, ""}),
        "r1"));
    testing::TestCert cert = ca_.Issue("registry", {"localhost"}, {"127.0.0.1"}, {});
    dir_.Write("tls.crt", cert.cert_pem);
    dir_.Write("tls.key", cert.key_pem);
    registry_ = std::make_unique<FakeRegistryAPI>(
        http::TlsFiles{dir_.str() + "/tls.crt", dir_.str() + "/tls.key"});
  }
  // ECR registries are reached over HTTPS.
  std::unique_ptr<DiscoveryRegistry> EcrFacade(bool managed_identity) {
    RegistryOptions options;
    // Setting the client is the whole switch: the facade takes its presence as leave to ask ECR.
    if (managed_identity) options.ecr_client = ecr_;
    // The test authority is unknown to the system, so without it the TLS handshake with the fake
    // would fail.
    options.ca_certs = ca_.ca().cert_pem;
    // "/team" is the single path segment that turns "pg" into "team/pg" for ECR, and it is also
    // part of the manifest path served below.
    return FacadeFor(registry_->URL() + "/team", &clock_, options);
  }
  // With nullopt the digest header is left out, which gives the facade an empty content digest. A
  // test may call it again to change the answer midway.
  void ServeManifest(std::optional<std::string> digest_header) {
    registry_->Handle("/v2/team/pg/manifests/16.1", [digest_header](const http::Request&) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (digest_header) headers.push_back({"Docker-Content-Digest", *digest_header});
      return FakeRegistryAPI::JSON(
          200,
          R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})",
          headers);
    });
  }

  testing::FakeAws aws_;
  testing::TestCA ca_;
  // Declared before registry_, so the directory with the key and certificate is destroyed after
  // the server that was given them.
  testing::TempDir dir_;
  std::unique_ptr<FakeRegistryAPI> registry_;
  FacadeRecordingClock clock_;
  std::shared_ptr<platform::aws::EcrClient> ecr_;
};

// The fake knows the image as "team/pg" alone, so the digest is found only if the namespace was
// put in front of "pg".
TEST_F(EcrDigestTest, MissingDigestIsReadFromEcrUnderTheNamespace) {
  ServeManifest(std::nullopt);
  auto facade = EcrFacade(true);
  images::imageset::Tag tag = facade->GetTag(Context::Background(), "pg", "16.1");
  EXPECT_EQ(tag.details.content_digest, "sha256:fromecr");
  EXPECT_EQ(aws_.CountCalls("ecr", "BatchGetImage"), 1u);
  // RegistryURL joins host and path, so the scheme is not part of it.
  EXPECT_EQ(facade->RegistryURL(), registry_->HostPort() + "/team");
}

// Two reasons not to ask ECR, one after the other: the registry reported a digest, or no client
// was given. In the second case the digest stays empty and the read still succeeds.
TEST_F(EcrDigestTest, ReportedDigestOrNoManagedIdentityAsksNoEcr) {
  ServeManifest("sha256:fromregistry");
  auto facade = EcrFacade(true);
  EXPECT_EQ(facade->GetTag(Context::Background(), "pg", "16.1").details.content_digest,
            "sha256:fromregistry");

  ServeManifest(std::nullopt);
  auto plain = EcrFacade(false);
  EXPECT_EQ(plain->GetTag(Context::Background(), "pg", "16.1").details.content_digest, "");
  // Counts ECR calls of any kind over both halves of the test.
  EXPECT_EQ(aws_.CountCalls("ecr"), 0u);
}

// No handler is set for the tag, so the fake answers 404. The handler below names the image set's
// error type, so the test also fails if GetTag lets the client's own type through.
TEST_F(EcrDigestTest, MissingTagIsARegistryNotFound) {
  auto facade = EcrFacade(false);
  try {
    facade->GetTag(Context::Background(), "pg", "nope");
    FAIL() << "expected a failure";
  } catch (const images::imageset::RegistryHTTPError& e) {
    EXPECT_EQ(e.status_code(), 404);
  }
}

// The provider is checked while the facade is built, so the address is never contacted and the
// null clock is never used.
TEST(RegistryFacadeTest, UnknownProviderIsRefused) {
  RegistryOptions options;
  options.provider = "ftp";
  EXPECT_EQ(ThrownText([&] { FacadeFor("https://r.example", nullptr, options); }),
            "failed to apply option: invalid registry provider: ftp");
}

// Image discovery against Debian's docker-registry, whose answer to a tag
// depends on the manifest types the request accepts.
class DockerRegistryDiscoveryTest : public ::testing::Test {
 protected:
  using DockerRegistry = testing::DockerRegistry;
  static constexpr const char* kRepository = "vtl/postgres";

  void SetUp() override {
    if (!DockerRegistry::Available()) {
      GTEST_SKIP() << DockerRegistry::kBinary << " is not installed";
    }
    // No container client configuration of the user's leaks into the test.
    setenv("DOCKER_CONFIG", docker_config_.str().c_str(), 1);
    // Started only after the skip check and with DOCKER_CONFIG already pointing at the empty
    // directory.
    registry_ = std::make_unique<DockerRegistry>();
  }
  void TearDown() override { unsetenv("DOCKER_CONFIG"); }

  // The annotations an image is built from here. The discovery tests differ in where they are
  // placed: on the index for 16.1 and on the manifest itself for 16.2.
  static nlohmann::json Annotations(const std::string& major) {
    return {{images::imageset::FlavorAnnotationKey(), "postgresql"},
            {images::imageset::MajorVersionAnnotationKey(), major},
            {images::imageset::kOCICreatedAnnotation, "2024-06-01T12:30:00Z"}};
  }

  // Pushes an OCI image manifest with its config and one layer, under `tag`
  // or by digest only; returns the document.
  std::string PushImageManifest(const std::string& reference, const std::string& layer,
                                const nlohmann::json& annotations) {
    const std::string config = R"({"architecture":"arm64","os":"linux"})";
    // The config and layer blobs are pushed while this document is built, so they are in the
    // registry before the manifest that refers to them.
    nlohmann::json manifest = {{"schemaVersion", 2},
                               {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                               {"config",
                                {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                 {"digest", registry_->PushBlob(kRepository, config)},
                                 {"size", config.size()}}},
                               {"layers",
                                {{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                  {"digest", registry_->PushBlob(kRepository, layer)},
                                  {"size", layer.size()}}}}};
    // Null leaves the key out altogether, which is how the platform manifest under an index is
    // made.
    if (!annotations.is_null()) manifest["annotations"] = annotations;
    // Serialized once, because a digest covers exact bytes: the body that is pushed, the digest
    // used as reference and the digest a caller computes from the return value must agree.
    std::string body = manifest.dump();
    registry_->PushManifest(kRepository,
                            reference.empty() ? testing::Sha256Digest(body) : reference,
                            "application/vnd.oci.image.manifest.v1+json", body);
    return body;
  }

  // A Docker v2 image manifest over `config` and one layer, both pushed as
  // blobs; returns the document, not pushed.
  std::string DockerManifest(const std::string& config, const std::string& layer) {
    // The document is returned as text so that a caller can push it under a tag and also name it
    // by digest in a manifest list.
    nlohmann::json docker = {{"schemaVersion", 2},
                             {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                             {"config",
                              {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                               {"digest", registry_->PushBlob(kRepository, config)},
                               {"size", config.size()}}},
                             {"layers",
                              {{{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                                {"digest", registry_->PushBlob(kRepository, layer)},
                                {"size", layer.size()}}}}};
    return docker.dump();
  }

  // Pushes, under `tag`, an OCI image index with the annotations over one
  // platform manifest pushed by digest; returns the index's digest.
  std::string PushImageIndex(const std::string& tag, const std::string& major) {
    // Pushed without annotations, so what discovery learns about the version can come from the
    // index alone. Pushing it first lets the index refer to a manifest the registry already holds.
    std::string platform_manifest = PushImageManifest("", "layer-" + tag, nullptr);
    nlohmann::json index = {{"schemaVersion", 2},
                            {"mediaType", "application/vnd.oci.image.index.v1+json"},
                            {"manifests",
                             {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                               {"digest", testing::Sha256Digest(platform_manifest)},
                               {"size", platform_manifest.size()},
                               {"platform", {{"architecture", "arm64"}, {"os", "linux"}}}}}},
                            {"annotations", Annotations(major)}};
    return registry_->PushManifest(kRepository, tag, "application/vnd.oci.image.index.v1+json",
                                   index.dump());
  }

  // A discovery pass over every tag of the repository, as image discovery
  // runs it.
  images::imageset::ImageSet Discover(const Context& ctx) {
    RegistryOptions options;
    // With the recording clock a retry would cost no real waiting time.
    options.clock = &clock_;
    options.logger = log::Default();
    auto facade =
        NewRegistry(true, DockerRegistry::kUser, DockerRegistry::kPassword, false,
                    std::move(options), images::registryclient::URL::Parse(registry_->URL()));
    images::imageset::RepositoryTags tags =
        facade->DiscoverRepositoriesWithTags(ctx, {FacadeFilter(kRepository, {".*"})});
    images::imageset::ImageSet set;
    set.UpdateFromRepositoryTags(ctx, facade.get(), tags, {});
    return set;
  }

  testing::TempDir docker_config_;
  std::unique_ptr<DockerRegistry> registry_;
  FacadeRecordingClock clock_;
};

TEST_F(DockerRegistryDiscoveryTest, ImagesPublishedAsIndexOrSingleManifestAreFound) {
  // 16.1: an image index over one platform manifest, pushed by digest.
  std::string index_digest = PushImageIndex("16.1", "16");
  // 16.2: a single image manifest carrying the annotations itself.
  std::string single_digest =
      testing::Sha256Digest(PushImageManifest("16.2", "layer-16.2", Annotations("16")));
  // 16.3: a Docker manifest, which has no annotations to build an image from.
  // Asked for OCI types only, this registry rewrites it to a schema 1
  // manifest, which needs the layers' history in the config.
  const std::string docker_config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[")" +
      testing::Sha256Digest("layer-16.3") +
      R"("]},"history":[{"created":"2024-06-01T12:30:00Z","created_by":"test"}]})";
  registry_->PushManifest(kRepository, "16.3",
                          "application/vnd.docker.distribution.manifest.v2+json",
                          DockerManifest(docker_config, "layer-16.3"));

  // Capture starts after the pushes and before the logger is taken, so the entries checked below
  // come from discovery.
  testing::LogCapture logs;
  FacadeRecordingClock clock;
  RegistryOptions options;
  options.clock = &clock;
  options.logger = log::Default();
  auto facade =
      NewRegistry(true, DockerRegistry::kUser, DockerRegistry::kPassword, false, std::move(options),
                  images::registryclient::URL::Parse(registry_->URL()));
  // Bounds the whole pass, so a registry that hangs fails the test instead of blocking it.
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  images::imageset::RepositoryTags tags =
      facade->DiscoverRepositoriesWithTags(ctx, {FacadeFilter(kRepository, {".*"})});
  ASSERT_EQ(tags.size(), 1u);
  std::vector<std::string> listed = tags[kRepository];
  // Sorted because the test makes no claim about the order in which the registry lists tags.
  std::sort(listed.begin(), listed.end());
  // 16.3 is still listed here: a tag listing says nothing about manifest types. It drops out
  // later, when the image set reads the tags.
  EXPECT_EQ(listed, (std::vector<std::string>{"16.1", "16.2", "16.3"}));
  images::imageset::ImageSet set;
  set.UpdateFromRepositoryTags(ctx, facade.get(), tags, {});

  std::map<std::string, std::string> found;  // tag → digest
  for (const images::imageset::Image& image : set.images["postgres"]) {
    found[image.tag] = image.sha;
    EXPECT_EQ(image.major_version, 16);
    EXPECT_EQ(image.url,
              images::registryclient::URL::Parse(registry_->URL()).host + "/" + kRepository);
    // The architecture comes from the platform entries of an index. 16.2 has no such entries, so
    // its list is empty even though its config blob says arm64.
    EXPECT_EQ(image.platform_architectures,
              image.tag == "16.1" ? std::vector<std::string>{"ARM64"} : std::vector<std::string>{});
  }
  // For 16.1 the digest is that of the index and not of the platform manifest beneath it.
  EXPECT_EQ(found,
            (std::map<std::string, std::string>{{"16.1", index_digest}, {"16.2", single_digest}}));
  // The lookup above would itself have created the "postgres" entry, so a size of 1 shows that no
  // other key exists.
  EXPECT_EQ(set.images.size(), 1u);

  // The Docker tag is skipped quietly: recorded at debug level, no warning.
  std::vector<std::string> skipped;
  for (const auto& e : logs.Entries()) {
    EXPECT_TRUE(e.value("level", "") == "debug" || e.value("level", "") == "info") << e.dump();
    if (e.value("msg", "") != "skipped image tags") continue;
    EXPECT_EQ(e.value("level", ""), "debug");
    // The log field maps a reason to repositories and those to tags. Tags are gathered under any
    // reason, so the test does not depend on its wording.
    for (const auto& [why, repositories] : e["skippedImageTags"].items()) {
      for (const auto& tag : repositories.value(kRepository, nlohmann::json::array())) {
        skipped.push_back(tag.get<std::string>());
      }
    }
  }
  EXPECT_EQ(skipped, std::vector<std::string>{"16.3"});
}

// What a container client pushes by default, a Docker manifest list over a
// Docker manifest, and such a manifest itself, this registry will not give
// out as an OCI type: it answers 400 MANIFEST_INVALID. Such tags are skipped with a warning and the
// OCI tags beside them still make the set.
TEST_F(DockerRegistryDiscoveryTest, DockerManifestListsAreSkippedBesideOciTags) {
  std::string index_digest = PushImageIndex("16.1", "16");
  std::string single_digest =
      testing::Sha256Digest(PushImageManifest("16.2", "layer-16.2", Annotations("16")));
  const std::string docker_config = R"({"architecture":"amd64","os":"linux"})";
  const std::string docker_body = DockerManifest(docker_config, "layer-16.3");
  // 16.4: the Docker manifest itself, which this registry can rewrite only
  // with the layers' history, which its config lacks.
  registry_->PushManifest(kRepository, "16.4",
                          "application/vnd.docker.distribution.manifest.v2+json", docker_body);
  // The list names the Docker manifest by digest, so 16.4 is pushed first and the registry already
  // holds what the list points at.
  nlohmann::json list = {{"schemaVersion", 2},
                         {"mediaType", "application/vnd.docker.distribution.manifest.list.v2+json"},
                         {"manifests",
                          {{{"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                            {"digest", testing::Sha256Digest(docker_body)},
                            {"size", docker_body.size()},
                            {"platform", {{"architecture", "amd64"}, {"os", "linux"}}}}}}};
  registry_->PushManifest(kRepository, "16.3",
                          "application/vnd.docker.distribution.manifest.list.v2+json", list.dump());

  testing::LogCapture logs;
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  images::imageset::ImageSet set = Discover(ctx);

  std::map<std::string, std::string> found;  // tag → digest
  for (const images::imageset::Image& image : set.images["postgres"]) found[image.tag] = image.sha;
  // The refused tags do not end the pass: both OCI tags are present with their own digests.
  EXPECT_EQ(found,
            (std::map<std::string, std::string>{{"16.1", index_digest}, {"16.2", single_digest}}));
  const std::string msg = "skipped image tag whose manifest the registry refused";
  std::vector<std::string> skipped = logs.Values(msg, "tag");
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"16.3", "16.4"}));
  // One warning per refused tag. 400 is not a retryable status, so neither tag is asked for again.
  EXPECT_EQ(logs.Values(msg, "level"), (std::vector<std::string>{"warn", "warn"}));
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") != msg) continue;
    // The warning has to carry the registry's status and error code, which tell a refused manifest
    // from a tag that is merely absent.
    EXPECT_EQ(e.value("status", 0), 400);
    EXPECT_EQ(e.value("repository", ""), kRepository);
    EXPECT_NE(e.value("error", "").find("MANIFEST_INVALID"), std::string::npos) << e.dump();
  }
}

}  // namespace
}  // namespace sentrel::images::discovery
