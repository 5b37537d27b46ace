/*
 * Runs discovery managers against in-process fakes of the Kubernetes API and an image registry,
 * and checks what they store, hand out and report. The fixture serves one repository with two
 * tagged images, and a test changes that setup before it makes a manager and runs passes on it.
 * Most tests call the pass directly on their own thread with a clock that never blocks, so retry
 * waits cost no time. The two loop tests run `Start` on a second thread and step a fake clock,
 * waiting for the expected sleeper before each check. The last tests cover URL rules and refused
 * construction.
 */
#include "images/discovery/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/json_codec.h"
#include "images/imageset/image.h"
#include "platform/kube/errors.h"
#include "platform/kube/rest_client.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_registry_api/fake_registry_api.h"
#include "testing/free_port.h"
#include "testing/log_capture.h"
#include "testing/threads.h"

namespace sentrel::images::discovery {
namespace {

namespace http = platform::http;
using testing::FakeRegistryAPI;

// Spelled out here as a literal, so a changed label key in the manager makes these tests fail.
constexpr char kOwnedBy[] = "sentrel.kvo.io/owned-by";

// Returns at once and records the waits.
class ManagerRecordingClock : public Clock {
 public:
  // Fixed at one hour, and sleeping does not move it. `until - Now()` is therefore the full length
  // of the requested wait, whichever attempt asks for it.
  TimePoint Now() const override { return TimePoint() + std::chrono::hours(1); }
  SystemClock::time_point SystemNow() const override { return SystemClock::now(); }
  // An ended context gives false and leaves no record; otherwise the wait counts as finished
  // without blocking. The cast drops fractions of a second, so `waits` holds whole seconds.
  bool SleepUntil(const Context& ctx, TimePoint until) override {
    if (ctx.Done()) return false;
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - Now()).count());
    return true;
  }
  // Has no lock: the tests using this clock run their passes on the test's own thread.
  std::vector<int64_t> waits;
};

// An image index with no manifests in it. The fixture serves nothing beyond the catalog, the tag
// list and these indexes, so the flavor, major version and creation time must all come from the
// annotations.
std::string IndexBody(const std::string& major) {
  json::Json doc = {{"schemaVersion", 2},
                    {"mediaType", "application/vnd.oci.image.index.v1+json"},
                    {"manifests", json::Json::array()},
                    {"annotations",
                     {{images::imageset::FlavorAnnotationKey(), "postgresql"},
                      {images::imageset::MajorVersionAnnotationKey(), major},
                      {images::imageset::kOCICreatedAnnotation, "2024-06-01T12:30:00Z"}}}};
  return doc.dump();
}

// Gives the exception's text, or "" when `f` returns normally, so comparing with "" asserts that
// nothing was thrown. Exceptions not derived from std::exception pass through.
std::string ManagerThrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ManagerTest : public ::testing::Test {
 protected:
  // The setup selects "vtl/postgres" with every tag, so a default pass finds two images, 16.1 and
  // 17.0. Members are initialized before this body runs, so tests may still alter `images_` and
  // `repositories_` afterwards.
  ManagerTest() {
    // Reads `repositories_` at request time through `this`, so a test can change the catalog after
    // the fixture is built.
    registry_.Handle("/v2/_catalog", [this](const http::Request&) {
      return FakeRegistryAPI::JSON(200, R"({"repositories":[)" + repositories_ + "]}");
    });
    registry_.Handle("/v2/vtl/postgres/tags/list", [](const http::Request&) {
      return FakeRegistryAPI::JSON(200, R"({"name":"vtl/postgres","tags":["16.1","17.0"]})");
    });
    for (const auto& [tag, major] : {std::pair{"16.1", "16"}, {"17.0", "17"}}) {
      // Built per tag and captured by value below, because the handler runs long after this
      // iteration's variables are gone. The digest is only a distinct label for each tag, for
      // example "sha256:16.1", not a hash of the body.
      std::string body = IndexBody(major);
      std::string digest = std::string("sha256:") + tag;
      registry_.Handle(
          std::string("/v2/vtl/postgres/manifests/") + tag, [body, digest](const http::Request&) {
            return FakeRegistryAPI::JSON(200, body, {{"Docker-Content-Digest", digest}});
          });
    }
    images_.enable_discovery = true;
    // The added "/" makes each pass depend on the trimming of trailing slashes.
    images_.discovery.registry.url = registry_.URL() + "/";
    images_.discovery.registry.authentication_type = "none";
    // The loop tests' deadlines of 60, 90 and 150 seconds follow from this value.
    images_.discovery.interval = std::chrono::minutes(1);
    images_.discovery.registry.postgres_repositories = {
        config::Repository{.name = "vtl/postgres", .description = "", .tag_regex = ".*"}};
  }

  std::shared_ptr<platform::kube::RestClient> Rest(const std::string& host) {
    platform::kube::RestConfig config;
    config.host = host;
    // Retries in the client itself are off, leaving the manager's own retry rule as the one under
    // test.
    config.max_retries = 0;
    return std::make_shared<platform::kube::RestClient>(config);
  }

  // An empty `host` means the fixture's `kube_`. `provider_` is replaced on each call, so a later
  // signal through it reaches the manager made last. The manager keeps `clock` as a raw pointer,
  // so the clock must outlive it.
  std::unique_ptr<Manager> Make(Clock* clock, std::string host = "") {
    provider_ = images::imageset::NewImageDiscoveryConfigurationProvider(
        images::imageset::NewImageDiscoveryConfigurationFromConfig(
            images_.discovery.registry.postgres_repositories));
    ManagerEnvironment env;
    env.clock = clock;
    // A constant source keeps random parts out of the waits.
    env.random = [] { return 0.0; };
    return NewManager(Rest(host.empty() ? kube_.url() : host), "default", provider_, images_, env);
  }

  std::optional<json::Json> Stored() { return kube_.Get("", "configmaps", "default", "imageset"); }
  // Counts requests, not successful writes: a PUT answered with an error would count too.
  size_t Puts() {
    size_t n = 0;
    for (const auto& r : kube_.Requests()) n += r.method == "PUT" ? 1 : 0;
    return n;
  }

  testing::FakeKubeServer kube_;
  FakeRegistryAPI registry_;
  std::string repositories_ = R"("vtl/postgres","other")";
  config::ImagesCapability images_;
  std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> provider_;
  ManagerRecordingClock clock_;
};

// Conditions are read twice to show that reading does not add another pending entry.
TEST_F(ManagerTest, PendingUntilTheFirstPass) {
  auto m = Make(&clock_);
  EXPECT_EQ(m->ImageSet(), nullptr);
  auto first = m->Conditions(Context::Background());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].reason(), "ImageDiscoveryPending");
  EXPECT_EQ(first[0].message(), "Image discovery is in initialization state");
  EXPECT_EQ(m->Conditions(Context::Background()).size(), 1u);
  EXPECT_TRUE(kube_.Requests().empty()) << "construction makes no request";
}

// The load creates the object and the result then goes out as a single PUT. The expected two
// images are the two tags; "other" is in the catalog but no filter selects it.
TEST_F(ManagerTest, MissingConfigMapIsCreatedAndFilledInOnePass) {
  auto m = Make(&clock_);
  m->DiscoverImageset(Context::Background());
  auto conditions = m->Conditions(Context::Background());
  ASSERT_EQ(conditions.size(), 1u);
  EXPECT_EQ(conditions[0].status(), "True");
  EXPECT_EQ(conditions[0].reason(), "ImageDiscoverySucceeded");
  auto set = m->ImageSet();
  ASSERT_NE(set, nullptr);
  size_t images = 0;
  for (const auto& [type, list] : set->images) images += list.size();
  EXPECT_EQ(images, 2u);

  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["metadata"]["labels"][kOwnedBy], "sentrel-agent");
  images::imageset::ImageSet decoded;
  images::imageset::UnmarshalImageSet((*stored)["data"]["imageset.yaml"].get<std::string>(),
                                      &decoded);
  EXPECT_TRUE(decoded.Equals(*set));
  EXPECT_EQ(Puts(), 1u);

  // The same discovery again writes nothing and keeps the set handed out.
  m->DiscoverImageset(Context::Background());
  EXPECT_EQ(Puts(), 1u);
  // Compares pointers, not contents: an unchanged discovery must leave the very same object in
  // place.
  EXPECT_EQ(m->ImageSet(), set);
}

TEST_F(ManagerTest, EqualSetInAnotherOrderIsNotWrittenAndOtherContentStays) {
  // What the registry offers, persisted with its image lists reversed.
  json::Json stored;
  {
    // A throwaway server lets a real pass produce the stored form. Both it and its manager end
    // with this block, and only the copy in `stored` lives on.
    testing::FakeKubeServer seed;
    auto m = Make(&clock_, seed.url());
    m->DiscoverImageset(Context::Background());
    stored = *seed.Get("", "configmaps", "default", "imageset");
  }
  images::imageset::ImageSet set;
  images::imageset::UnmarshalImageSet(stored["data"]["imageset.yaml"].get<std::string>(), &set);
  // Reversal changes the marshalled text but not the set, so comparing text instead of sets would
  // cause a PUT here.
  for (auto& [type, list] : set.images) std::reverse(list.begin(), list.end());
  stored["data"]["imageset.yaml"] = set.Marshal();
  stored["data"]["other.yaml"] = "kept";
  stored["metadata"]["labels"]["team"] = "db";
  // Fields a Kubernetes API server assigns itself; they belong to the seed server's object and are
  // removed before creating it on another server.
  for (const char* key : {"resourceVersion", "uid", "creationTimestamp", "managedFields"}) {
    stored["metadata"].erase(key);
  }
  kube_.Create(stored);
  kube_.ClearRequests();

  auto m = Make(&clock_);
  m->DiscoverImageset(Context::Background());
  EXPECT_EQ(Puts(), 0u);
  // With no write made, the set is still available.
  ASSERT_NE(m->ImageSet(), nullptr);

  // A changed registry is written, keeping the other key and label.
  registry_.Handle("/v2/vtl/postgres/tags/list", [](const http::Request&) {
    return FakeRegistryAPI::JSON(200, R"({"name":"vtl/postgres","tags":["16.1"]})");
  });
  m->DiscoverImageset(Context::Background());
  EXPECT_EQ(Puts(), 1u);
  json::Json after = *Stored();
  EXPECT_EQ(after["data"]["other.yaml"], "kept");
  EXPECT_EQ(after["metadata"]["labels"]["team"], "db");
  EXPECT_EQ(after["metadata"]["labels"][kOwnedBy], "sentrel-agent");
}

// Finding nothing counts as success: the condition is True although no set is handed out. The
// object exists with an empty text because the load creates it before discovery starts.
TEST_F(ManagerTest, EmptyDiscoveryWritesNothing) {
  repositories_ = R"("other")";
  auto m = Make(&clock_);
  m->DiscoverImageset(Context::Background());
  EXPECT_EQ(Puts(), 0u);
  EXPECT_EQ(m->ImageSet(), nullptr);
  EXPECT_EQ(m->Conditions(Context::Background())[0].status(), "True");
  ASSERT_TRUE(Stored()) << "the load creates the object";
  EXPECT_EQ((*Stored())["data"]["imageset.yaml"], "");
}

// One conflict takes two PUTs, the refused one and the repeat that succeeds. Six conflicts use up
// the first try and all five repeats, 1 + 5 = 6 PUTs, and leave the text empty. The condition is
// True even then, so it does not tell whether the set was stored; `ImageSet` stays null in that
// case.
TEST_F(ManagerTest, ConflictsRepeatThePassAFewTimes) {
  struct Case {
    int conflicts;
    size_t puts;
    bool written;
  };
  for (const Case& c : std::vector<Case>{{1, 2, true}, {6, 6, false}}) {
    SCOPED_TRACE(c.conflicts);
    testing::FakeKubeServer kube;
    auto m = Make(&clock_, kube.url());
    // Only PUTs are refused, so each repeated pass can still load the object and query the
    // registry.
    kube.InjectFault({.method = "PUT", .times = c.conflicts, .status = 409});
    m->DiscoverImageset(Context::Background());
    size_t puts = 0;
    for (const auto& r : kube.Requests()) puts += r.method == "PUT" ? 1 : 0;
    EXPECT_EQ(puts, c.puts);
    auto stored = kube.Get("", "configmaps", "default", "imageset");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["data"]["imageset.yaml"] != "", c.written);
    EXPECT_EQ(m->Conditions(Context::Background())[0].status(), "True");
    EXPECT_EQ(m->ImageSet() != nullptr, c.written);
  }
}

TEST_F(ManagerTest, RefusedConnectionsAreRetriedWithGrowingWaits) {
  int closed_port = testing::FreePort();
  auto m = Make(&clock_, "http://127.0.0.1:" + std::to_string(closed_port));
  m->DiscoverImageset(Context::Background());
  // Ten attempts have nine waits between them, each 1 + 2^n seconds for n from 0 to 8: 1 + 1 = 2,
  // 1 + 2 = 3, up to 1 + 256 = 257.
  EXPECT_EQ(clock_.waits, (std::vector<int64_t>{2, 3, 5, 9, 17, 33, 65, 129, 257}));
  auto c = m->Conditions(Context::Background());
  EXPECT_EQ(c[0].reason(), "ImageDiscoveryFailed");
  EXPECT_TRUE(
      c[0].message().starts_with("failed to update image set cache: failed to get imageset "
                                 "configmap: All attempts fail:\n#1: "))
      << c[0].message();
  // The message numbers each attempt's error, so "#10" shows that the last attempt was made and
  // reported.
  EXPECT_NE(c[0].message().find("\n#10: "), std::string::npos);
  // The load comes first, and its failure ends the pass before the registry is asked.
  EXPECT_TRUE(registry_.Requests().empty());
}

TEST_F(ManagerTest, OtherReadFailuresAreNotRetried) {
  // The fault lasts for one request, so a second read would have succeeded; the failed condition
  // therefore proves there was none.
  kube_.InjectFault({.method = "GET", .times = 1, .status = 403});
  auto m = Make(&clock_);
  m->DiscoverImageset(Context::Background());
  EXPECT_TRUE(clock_.waits.empty());
  EXPECT_EQ(m->Conditions(Context::Background())[0].reason(), "ImageDiscoveryFailed");
}

// Text that cannot be decoded is left as it is, not replaced by a fresh discovery. The second pass
// shows that the first failure does not clear the way for an overwrite.
TEST_F(ManagerTest, UndecodableTextBlocksDiscovery) {
  kube_.Create(json::Json{{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata", {{"name", "imageset"}, {"namespace", "default"}}},
                          {"data", {{"imageset.yaml", "%%% not base64"}}}});
  auto m = Make(&clock_);
  for (int pass = 0; pass < 2; ++pass) m->DiscoverImageset(Context::Background());
  auto c = m->Conditions(Context::Background());
  EXPECT_EQ(c[0].reason(), "ImageDiscoveryFailed");
  EXPECT_TRUE(c[0].message().starts_with(
      "failed to update image set cache: failed to parse imageset from file: "))
      << c[0].message();
  EXPECT_TRUE(registry_.Requests().empty());
  EXPECT_EQ(Puts(), 0u);
}

// Timeline in seconds from the start: the first deadline is 60, the signal at 30 runs a pass and
// moves the deadline to 90, nothing happens at 89, and the pass at 90 sets the next deadline to
// 150.
TEST_F(ManagerTest, FirstPassOneIntervalAfterStartAndRulesRestartTheInterval) {
  testing::FakeClock clock;
  auto m = Make(&clock);
  CancelableContext ctx = WithCancel(Context::Background());
  std::thread loop([&] { m->Start(ctx); });
  TimePoint start = clock.Now();
  // Blocks until the loop sleeps towards this deadline, which makes the check below independent of
  // thread scheduling.
  clock.WaitForSleeperUntil(start + std::chrono::minutes(1));
  EXPECT_TRUE(registry_.Requests().empty()) << "no pass at start";

  clock.Advance(std::chrono::seconds(30));
  provider_->ResponseChannel().Raise();
  // The signalled pass runs, then the loop waits a full interval again.
  clock.WaitForSleeperUntil(start + std::chrono::seconds(90));
  EXPECT_FALSE(registry_.RequestsTo("/v2/_catalog").empty());
  EXPECT_EQ(m->Conditions(ctx)[0].status(), "True");
  // Taken while the loop is waiting, as the base for the counts at 89 and 90 seconds.
  size_t catalog = registry_.RequestsTo("/v2/_catalog").size();

  clock.Advance(std::chrono::seconds(59));
  clock.WaitForSleeperUntil(start + std::chrono::seconds(90));
  EXPECT_EQ(registry_.RequestsTo("/v2/_catalog").size(), catalog);
  clock.Advance(std::chrono::seconds(1));
  clock.WaitForSleeperUntil(start + std::chrono::seconds(150));
  EXPECT_EQ(registry_.RequestsTo("/v2/_catalog").size(), catalog + 1);
  // Cancelling ends `Start`, and the join must come before `m` and `clock` go out of scope, since
  // the loop uses both.
  ctx.Cancel();
  loop.join();
}

// A fake clock that notes the threads that sleep on it.
class SleeperRecordingClock : public testing::FakeClock {
 public:
  bool SleepUntil(const Context& ctx, TimePoint until) override {
    {
      // The lock covers only the insert. Held across the sleep, it would block `Sleepers` for as
      // long as a thread waits. Recording first also means the id is present once the sleeper is
      // visible to the test.
      std::lock_guard lock(sleepers_mu_);
      sleepers_.insert(static_cast<long>(gettid()));
    }
    return FakeClock::SleepUntil(ctx, until);
  }
  // Returns a copy, so the caller can iterate while other threads go to sleep.
  std::set<long> Sleepers() {
    std::lock_guard lock(sleepers_mu_);
    return sleepers_;
  }

 private:
  std::mutex sleepers_mu_;
  std::set<long> sleepers_;
};

// The wait between passes ends at its deadline on the manager's clock, and
// no thread is started to wait for it: what sleeps on the clock is a
// thread that was there before the loop started.
TEST_F(ManagerTest, TheWaitBetweenPassesEndsOnTheManagersClockWithoutAThreadOfItsOwn) {
  SleeperRecordingClock clock;
  auto m = Make(&clock);
  CancelableContext ctx = WithCancel(Context::Background());
  // Taken after construction, so threads the manager starts there are allowed, and before the loop
  // thread exists. The loop thread is therefore not in the set, and the test also fails if that
  // thread sleeps on the clock itself.
  const std::set<long> before = testing::ThreadIdsOfThisProcess();
  std::thread loop([&] { m->Start(ctx); });
  TimePoint start = clock.Now();
  for (int pass = 1; pass <= 3; ++pass) {
    clock.WaitForSleeperUntil(start + pass * std::chrono::minutes(1));
    // At the n-th wait n - 1 passes have run: none at 60 seconds, one at 120, two at 180.
    EXPECT_EQ(registry_.RequestsTo("/v2/_catalog").size(), static_cast<size_t>(pass - 1));
    for (long id : clock.Sleepers()) {
      EXPECT_TRUE(before.contains(id)) << "thread " << id << " started for wait " << pass;
    }
    // The third wait is left pending and is ended by the cancel instead of its deadline.
    if (pass < 3) clock.Advance(std::chrono::minutes(1));
  }
  ctx.Cancel();
  loop.join();
}

TEST_F(ManagerTest, MissingCredentialsFailThePassBeforeAnyRegistryRequest) {
  images_.discovery.registry.url = "https://" + registry_.HostPort();
  images_.discovery.registry.authentication_type = "token";
  provider_ = images::imageset::NewImageDiscoveryConfigurationProvider({});
  ManagerEnvironment env;
  env.clock = &clock_;
  // Answers each lookup itself, so no Docker configuration or identity variable of the machine
  // running the test can supply credentials.
  env.aws.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "DOCKER_CONFIG") return "/nonexistent-docker-config";
    return std::nullopt;
  };
  auto m = NewManager(Rest(kube_.url()), "default", provider_, images_, env);
  m->DiscoverImageset(Context::Background());
  auto c = m->Conditions(Context::Background());
  EXPECT_EQ(c[0].reason(), "ImageDiscoveryFailed");
  EXPECT_TRUE(c[0].message().starts_with(
      "failed to retrieve registry credentials, reason: failed to retrieve credentials for "
      "registry https://" +
      registry_.HostPort() + ": failed to unmarshal docker config: "))
      << c[0].message();
  EXPECT_TRUE(registry_.Requests().empty());
  EXPECT_EQ(m->ImageSet(), nullptr);
}

// Each row is the URL, the authentication type and the expected result. A path such as "/team"
// stays, and several trailing slashes are all removed.
TEST(ManagerUrlTest, SchemeRules) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"r.example/team/", "token", "https://r.example/team"},
      {"r.example", "none", "http://r.example"},
      {"http://r.example", "none", "http://r.example"},
      {"https://r.example", "none", "https://r.example"},
      {"https://r.example//", "basic", "https://r.example"},
  };
  for (const auto& [url, type, want] : cases) EXPECT_EQ(SanitizeScheme(url, type), want) << url;
}

TEST(ManagerUrlTest, ConstructionFailures) {
  testing::FakeKubeServer kube;
  // The manager is dropped at once; only what construction throws matters.
  auto make = [&](const std::string& url, const std::string& type) {
    config::ImagesCapability images;
    images.discovery.registry.url = url;
    images.discovery.registry.authentication_type = type;
    platform::kube::RestConfig rc;
    rc.host = kube.url();
    NewManager(std::make_shared<platform::kube::RestClient>(rc), "default",
               images::imageset::NewImageDiscoveryConfigurationProvider({}), images);
  };
  // Must exist before the first construction, whose log line is checked afterwards.
  testing::LogCapture logs;
  EXPECT_EQ(ManagerThrown([&] { make("r.example", "kerberos"); }),
            "unsupported registry authentication type: kerberos");
  EXPECT_EQ(logs.Values("unsupported auth type: kerberos", "component").size(), 1u);
  EXPECT_NE(ManagerThrown([&] { make("http://r.example", "basic"); }).find("https://"),
            std::string::npos);
  // The region for the ECR client is taken from the registry's host name, and "r.example" contains
  // none.
  EXPECT_EQ(ManagerThrown([&] { make("r.example", "eks_managed_identity"); }),
            "failed to create ECR client: failed to extract region from registry URL: r.example");
  EXPECT_EQ(ManagerThrown([&] { make("r.example/team", "token"); }), "");
}

}  // namespace
}  // namespace sentrel::images::discovery
