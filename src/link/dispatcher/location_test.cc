// The location side of the dispatcher: the heartbeat's capabilities and
// conditions, the reset of the synced versions on every connection, and the
// image-discovery configuration requested from the server and applied.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "link/dispatcher/dispatcher.h"
#include "testing/fake_clock.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/within.h"

namespace sentrel::link::dispatcher {
namespace {

using testing::Within;

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;
using sentrel::testing::LogCapture;

sentr::model::Condition Ready(const std::string& status) {
  sentr::model::Condition c;
  c.set_type("ImageDiscoveryReady");
  c.set_status(status);
  return c;
}

class LocationTest : public ::testing::Test {
 protected:
  void Build(config::DispatcherConfiguration cfg, std::vector<DispatcherOption> options) {
    cfg.enabled = true;
    cfg.location_id = "loc-k";
    cfg.heartbeat_interval = 1h;
    options.push_back(WithClock(clock_));
    dispatcher_ =
        std::make_unique<Dispatcher>(GrpcDispatchConnector(grpc::CreateChannel(
                                         server_.address(), grpc::InsecureChannelCredentials())),
                                     cfg, std::move(options));
  }

  void StartAndAccept() {
    dispatcher_->Start(root_);
    stream_ = server_.AcceptDispatch(Within(10s));
    ASSERT_TRUE(stream_);
  }

  v1::LocationHeartbeatMessage NextHeartbeat() {
    for (;;) {
      auto m = stream_->Receive(Within(10s));
      if (!m) throw Error("stream ended");
      if (m->location_message().has_heartbeat()) return m->location_message().heartbeat();
    }
  }

  // The next location message acknowledging a request with an error; none
  // when the stream ends first.
  std::optional<v1::DispatcherLocationMessage> NextErrorAck() {
    for (;;) {
      auto m = stream_->Receive(Within(10s));
      if (!m) return std::nullopt;
      const auto& l = m->location_message();
      if (l.has_ack() && l.ack().status() == v1::STATUS_ERROR) return l;
    }
  }

  void TearDown() override {
    root_.Cancel();
    dispatcher_.reset();
  }

  CancelableContext root_ = WithCancel(Context::Background());
  testing::FakeClock clock_;
  testing::FakeServer server_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<testing::FakeDispatchStream> stream_;
};

TEST_F(LocationTest, KubernetesModeReportsCapabilitiesAndConditions) {
  config::DispatcherConfiguration cfg;
  cfg.mode = "kubernetes";
  cfg.capabilities.kubernetes_flavor.flavor = "KUBERNETES_FLAVOR_OPENSHIFT";
  Build(cfg, {WithConditionsProvider({link::capabilities::StaticConditions({Ready("False")})})});
  StartAndAccept();
  auto hb = NextHeartbeat();
  bool flavour = false;
  for (const auto& c : hb.capability_list().items()) {
    if (c.has_kubernetes_flavor()) {
      flavour = true;
      EXPECT_EQ(c.kubernetes_flavor().flavor(), v1::KUBERNETES_FLAVOR_OPENSHIFT);
    }
  }
  EXPECT_TRUE(flavour);
  ASSERT_EQ(hb.location_status().conditions_size(), 1);
  EXPECT_EQ(hb.location_status().conditions(0).status(), "False");
}

TEST_F(LocationTest, EveryConnectionResetsSyncedVersionsAndSendsAHeartbeat) {
  config::DispatcherConfiguration cfg;
  cfg.mode = "standalone";
  Build(cfg, {});
  StartAndAccept();
  NextHeartbeat();
  dispatcher_->synced_versions().SyncVersion("uid-1", "42");
  ASSERT_EQ(dispatcher_->synced_versions().LatestVersion({.uid = "uid-1"}), "42");
  stream_->Finish(grpc::Status::OK);  // an orderly end: reconnect at once
  stream_ = server_.AcceptDispatch(Within(10s));
  ASSERT_TRUE(stream_);
  NextHeartbeat();
  EXPECT_EQ(dispatcher_->synced_versions().LatestVersion({.uid = "uid-1"}), "");
}

TEST_F(LocationTest, StartWaitsForTheCacheWithInformers) {
  config::DispatcherConfiguration cfg;
  cfg.mode = "standalone";
  cfg.kubernetes.informers.enabled = true;
  auto clientset = std::make_shared<KubernetesClientset>();
  clientset->wait_for_cache_sync = [](const Context& ctx) {
    ctx.Wait();  // a cache that never syncs
    return false;
  };
  Build(cfg, {WithKubernetesClientset(clientset)});
  auto ctx = WithTimeout(root_, 50ms);
  try {
    dispatcher_->Start(ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "dispatcher cache sync failed");
  }
}

TEST_F(LocationTest, ImageDiscoveryConfigurationIsRequestedAndApplied) {
  config::DispatcherConfiguration cfg;
  cfg.mode = "standalone";
  auto provider = images::imageset::NewImageDiscoveryConfigurationProvider({});
  Build(cfg, {WithKubernetesClientset(std::make_shared<KubernetesClientset>()),
              WithImageSetDiscoveryConfigurationProvider(provider, root_, 1h)});
  // The first request comes before the stream is up and waits 10 s for the
  // next attempt.
  clock_.WaitForSleepers(1);
  StartAndAccept();
  NextHeartbeat();
  clock_.Advance(10s);
  std::optional<DispatcherMessage> request;
  for (;;) {
    request = stream_->Receive(Within(10s));
    ASSERT_TRUE(request);
    if (request->location_message().has_image_discovery_config()) break;
  }
  EXPECT_EQ(request->location_message().message_id(), "");
  EXPECT_FALSE(request->location_message().has_correlation_id());

  ServerMessage answer;
  auto* l = answer.mutable_location_message();
  l->set_message_id("idc-1");
  l->set_correlation_id("c-idc");
  auto* rule = l->mutable_image_discovery_config()->add_image_repository_rules();
  rule->mutable_regex_rule()->set_repository_name_regex("^postgres$");
  rule->mutable_regex_rule()->add_tags_regex("^16\\.");
  ASSERT_TRUE(stream_->Send(answer));
  std::multiset<int> statuses;
  while (statuses.size() < 3) {
    auto m = stream_->Receive(Within(10s));
    ASSERT_TRUE(m);
    if (m->location_message().has_ack()) statuses.insert(m->location_message().ack().status());
  }
  EXPECT_EQ(statuses, (std::multiset<int>{8, 2, 5}));
  EXPECT_TRUE(provider->ResponseChannel().TryReceive());
  EXPECT_EQ(provider->ImageDiscoveryConfiguration().image_repository_filters.size(), 1u);

  // A bad rule fails the message, acknowledged with 6.
  ServerMessage bad = answer;
  bad.mutable_location_message()->set_correlation_id("c-bad");
  bad.mutable_location_message()
      ->mutable_image_discovery_config()
      ->mutable_image_repository_rules(0)
      ->mutable_regex_rule()
      ->set_repository_name_regex("(");
  ASSERT_TRUE(stream_->Send(bad));
  auto failed = NextErrorAck();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ack().details().rfind("failed to create image discovery configuration: ", 0),
            0u)
      << failed->ack().details();
}

TEST_F(LocationTest, ObjectMessagesWithAClientSayApplyingIsNotAvailable) {
  config::DispatcherConfiguration cfg;
  cfg.mode = "kubernetes";
  Build(cfg, {WithKubernetesClientset(std::make_shared<KubernetesClientset>())});
  StartAndAccept();
  NextHeartbeat();
  ServerMessage apply;
  apply.mutable_location_message()->set_correlation_id("c-apply");
  apply.mutable_location_message()->mutable_kubernetes_apply();
  ASSERT_TRUE(stream_->Send(apply));
  auto failed = NextErrorAck();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->correlation_id(), "c-apply");
  EXPECT_EQ(failed->ack().details(), kKubernetesStreamingUnavailable);
}

TEST_F(LocationTest, ConfigurationRequestGivesUpAfterTenAttempts) {
  LogCapture log;
  const std::string retrying = "failed to send image discovery configuration request, retrying...";
  config::DispatcherConfiguration cfg;
  cfg.mode = "standalone";
  auto provider = images::imageset::NewImageDiscoveryConfigurationProvider({});
  Build(cfg, {WithImageSetDiscoveryConfigurationProvider(provider, root_, 1h)});
  // Never started, so every attempt finds no stream: 10 s, 15 s, 25 s ...
  // 1285 s between the ten attempts.
  for (int attempt = 1; attempt < 10; ++attempt) {
    ASSERT_TRUE(log.WaitFor(retrying, attempt));
    clock_.WaitForSleepers(1);
    clock_.Advance(5s * (1 << (attempt - 1)) + 5s);
  }
  ASSERT_TRUE(log.WaitFor("failed to send image discovery configuration request", 1));
  EXPECT_EQ(log.Count(retrying), 10);
  // The next request follows one interval later.
  clock_.WaitForSleepers(1);
  clock_.Advance(1h);
  EXPECT_TRUE(log.WaitFor(retrying, 11));
}

}  // namespace
}  // namespace sentrel::link::dispatcher
