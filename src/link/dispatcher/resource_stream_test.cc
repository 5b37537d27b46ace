// Resource batches and resynchronisation passes: a real dispatcher on the
// fake platform server, with refreshers that stand for streamed kinds.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "base/text.h"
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
using json::Json;
using sentrel::testing::LogCapture;

constexpr int64_t kLimit = 1000;

// An object whose JSON is exactly `size` bytes.
Json Sized(const std::string& name, size_t size) {
  Json o = {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}}},
            {"data", {{"pad", ""}}}};
  size_t base = o.dump().size();
  EXPECT_LE(base, size);
  o["data"]["pad"] = std::string(size - base, 'x');
  EXPECT_EQ(o.dump().size(), size);
  return o;
}

// Stands for one kind: sends its objects in batches.
class FakeRefresher : public ResourceStreamRefresher {
 public:
  FakeRefresher(std::string name, ResourceSender& sender, std::vector<Json> objects)
      : name_(std::move(name)), sender_(sender), objects_(std::move(objects)) {}
  std::string Name() const override { return name_; }
  void RefreshStreamResources(const Context& ctx) override {
    passes_++;
    sender_.SendSynchronousResourcesUpdate(ctx, objects_);
  }
  std::pair<platform::kube::GroupVersionKind, platform::kube::ListFilter> StreamFinalizerTargets()
      const override {
    return {{"", "v1", "ConfigMap"}, {}};
  }
  std::atomic<int> passes_{0};

 private:
  std::string name_;
  ResourceSender& sender_;
  std::vector<Json> objects_;
};

// What the server saw of one batch or synced message.
struct Seen {
  std::string message_id;
  std::string correlation_id;
  std::vector<std::string> names;
  bool synced = false;
};

class ResourceStreamTest : public ::testing::Test {
 protected:
  void Build(std::vector<std::vector<Json>> kinds, Duration min_interval = 1s,
             Duration ack_timeout = 2min) {
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.mode = "standalone";
    cfg.location_id = "loc";
    cfg.heartbeat_interval = 1h;
    cfg.kubernetes.informers.enabled = true;
    cfg.resource_stream.max_request_bytes = kLimit;
    cfg.resource_stream.min_request_interval = min_interval;
    cfg.resource_stream.request_ack_timeout = ack_timeout;
    auto setup = [this, kinds](const Context&, Dispatcher& d) {
      int n = 0;
      for (const auto& objects : kinds) {
        auto r = std::make_shared<FakeRefresher>("kind-" + std::to_string(n++), d, objects);
        refreshers_.push_back(r);
        d.AddResourceStreamRefresher(r);
      }
    };
    dispatcher_ = std::make_unique<Dispatcher>(
        GrpcDispatchConnector(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        cfg,
        std::vector<DispatcherOption>{
            WithKubernetesClientset(std::make_shared<KubernetesClientset>()), WithClock(clock_),
            WithResourceStreamSetup(setup)});
    dispatcher_->Start(root_);
    stream_ = server_.AcceptDispatch(Within(10s));
    ASSERT_TRUE(stream_);
  }

  void TearDown() override {
    root_.Cancel();
    dispatcher_.reset();
  }

  // The next batch or synced message; echo replies go to `echoes_`.
  std::optional<Seen> Next() {
    for (;;) {
      auto m = stream_->Receive(Within(10s));
      if (!m) return std::nullopt;
      const auto& l = m->location_message();
      if (l.has_echo()) echoes_.push_back(l.echo().content());
      if (!l.has_kubernetes_resources() && !l.has_kubernetes_resources_synced()) continue;
      Seen s{l.message_id(), l.correlation_id(), {}, l.has_kubernetes_resources_synced()};
      for (const auto& doc : l.kubernetes_resources().resources()) {
        s.names.push_back(Json::parse(doc)["metadata"]["name"]);
      }
      return s;
    }
  }

  void Ack(const Seen& s, v1::Status status = v1::STATUS_COMPLETE) {
    ServerMessage m;
    auto* l = m.mutable_location_message();
    l->set_message_id("ack-" + s.correlation_id);
    l->set_correlation_id(s.correlation_id);
    l->mutable_ack()->set_message_id(s.message_id);
    l->mutable_ack()->set_status(status);
    ASSERT_TRUE(stream_->Send(m));
  }

  // Acknowledges every message of one pass; returns the batches' names.
  std::vector<std::vector<std::string>> AckPass() {
    std::vector<std::vector<std::string>> batches;
    for (;;) {
      auto s = Next();
      if (!s) {
        ADD_FAILURE() << "stream ended";
        return batches;
      }
      Ack(*s);
      if (s->synced) return batches;
      batches.push_back(s->names);
    }
  }

  CancelableContext root_ = WithCancel(Context::Background());
  sentrel::testing::FakeClock clock_;
  sentrel::testing::FakeServer server_;
  std::vector<std::shared_ptr<FakeRefresher>> refreshers_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<sentrel::testing::FakeDispatchStream> stream_;
  std::vector<std::string> echoes_;
};

using Batches = std::vector<std::vector<std::string>>;

TEST_F(ResourceStreamTest, BatchesAreCappedInSize) {
  LogCapture log;
  struct Case {
    const char* name;
    std::vector<Json> objects;
    Batches batches;
  } cases[] = {
      {"three over half the limit",
       {Sized("a", kLimit / 2 + 1), Sized("b", kLimit / 2 + 1), Sized("c", kLimit / 2 + 1)},
       {{"a"}, {"b"}, {"c"}}},
      {"a quarter, a quarter and a half",
       {Sized("a", kLimit / 4), Sized("b", kLimit / 4), Sized("c", kLimit / 2)},
       {{"a", "b", "c"}}},
      {"exactly the limit goes alone", {Sized("a", 100), Sized("b", kLimit)}, {{"a"}, {"b"}}},
      {"over the limit is dropped", {Sized("big", kLimit + 1), Sized("a", 100)}, {{"a"}}},
      {"nothing to send", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refreshers_.clear();
    Build({c.objects});
    EXPECT_EQ(AckPass(), c.batches);
    TearDown();
    root_ = WithCancel(Context::Background());
  }
  EXPECT_EQ(log.Count("resource exceeds max resource message size it will not be sent"), 1);
}

TEST_F(ResourceStreamTest, MessagesCarryTimedIdsAndCorrelationIds) {
  Build({{Sized("a", 100)}});
  auto batch = Next();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->message_id.rfind("resource-stream-", 0), 0u);
  EXPECT_TRUE(ParseRFC3339(batch->message_id.substr(16))) << batch->message_id;
  EXPECT_EQ(batch->correlation_id.size(), 36u);
  Ack(*batch);
  auto synced = Next();
  ASSERT_TRUE(synced && synced->synced);
  ASSERT_EQ(synced->message_id.rfind("resource-sync-", 0), 0u);
  EXPECT_TRUE(ParseRFC3339(synced->message_id.substr(14))) << synced->message_id;
  EXPECT_NE(synced->correlation_id, batch->correlation_id);
}

TEST_F(ResourceStreamTest, ARefusedBatchEndsThePassAndIsRetriedAfterDoublingPauses) {
  LogCapture log;
  std::vector<Json> first{Sized("a1", kLimit / 2 + 1), Sized("a2", kLimit / 2 + 1),
                          Sized("a3", kLimit / 2 + 1)};
  Build({first, {Sized("b1", 100)}}, 10min);
  for (Duration pause : {10min, 20min, 20min}) {
    auto one = Next();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->names, std::vector<std::string>{"a1"});
    Ack(*one);
    auto two = Next();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->names, std::vector<std::string>{"a2"});
    Ack(*two, v1::STATUS_ERROR);
    // No later batch of this kind, no later kind, no synced message: the
    // task sleeps until the retry.
    clock_.WaitForSleepers(1);
    EXPECT_EQ(*clock_.NextWakeUp() - clock_.Now(), pause);
    EXPECT_EQ(refreshers_[1]->passes_.load(), 0);
    clock_.Advance(pause);
  }
  EXPECT_EQ(log.Count("failed to refresh resource streams, retrying after interval"), 3);
  // The next pass goes through in full.
  EXPECT_EQ(AckPass(), (Batches{{"a1"}, {"a2"}, {"a3"}, {"b1"}}));
}

TEST_F(ResourceStreamTest, AReconnectMidPassIsAnsweredAtOnceAndOnePassFollows) {
  Build({{Sized("a", 100)}});
  auto batch = Next();
  ASSERT_TRUE(batch);
  // The stream breaks while the batch waits for its acknowledgement; two
  // reconnects come during the pass.
  for (int i = 0; i < 2; ++i) {
    stream_->Finish(grpc::Status::OK);
    stream_ = server_.AcceptDispatch(Within(10s));
    ASSERT_TRUE(stream_);
    ServerMessage echo;
    echo.mutable_location_message()->set_correlation_id("echo-" + std::to_string(i));
    echo.mutable_location_message()->mutable_echo()->set_content("ping");
    ASSERT_TRUE(stream_->Send(echo));
    for (int tries = 0; echoes_.size() < static_cast<size_t>(i + 1) && tries < 50; ++tries) {
      auto m = stream_->Receive(Within(10s));
      ASSERT_TRUE(m);
      if (m->location_message().has_echo())
        echoes_.push_back(m->location_message().echo().content());
    }
    ASSERT_EQ(echoes_.size(), static_cast<size_t>(i + 1));
  }
  // The running pass completes on the new stream...
  Ack(*batch);
  auto synced = Next();
  ASSERT_TRUE(synced && synced->synced);
  Ack(*synced);
  // ...and exactly one pass follows it.
  EXPECT_EQ(AckPass(), (Batches{{"a"}}));
  EXPECT_EQ(refreshers_[0]->passes_.load(), 2);
}

}  // namespace
}  // namespace sentrel::link::dispatcher
