#include "link/dispatcher/dispatcher.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <set>

#include "link/dispatcher/server_id.h"
#include "testing/fake_clock.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"

namespace sentrel::link::dispatcher {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;
using sentrel::testing::LogCapture;

TEST(ServerIDTest, KnownTargets) {
  struct Case {
    std::string target, id;
  } cases[] = {
      {"abc", "2NzKGGuvrcs"},
      {"", "y_Kc5IQiIyU"},     // the offset basis itself
      {"gaaa", "8Q-ft7WMf8"},  // encoded with a leading "+", which goes
  };
  for (const auto& c : cases) EXPECT_EQ(ServerIDForString(c.target), c.id) << c.target;
}

ServerMessage LocationEcho(const std::string& content, std::optional<std::string> correlation) {
  ServerMessage m;
  auto* l = m.mutable_location_message();
  l->set_message_id("echo-" + content);
  if (correlation) l->set_correlation_id(*correlation);
  l->mutable_echo()->set_content(content);
  return m;
}

// A dispatcher connected to the fake platform server, with its Run service
// on a loopback port that runners reach with the access key.
class DispatcherTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "runner-key-123";

  void SetUp() override {
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.mode = "standalone";  // no capability providers
    cfg.location_id = "loc-1";
    cfg.heartbeat_interval = 1h;
    cfg.capabilities.provisioning.images.discovery.registry.url = "registry.example:5000";
    RunnerAuthentication auth;
    auth.access_key = kKey;
    dispatcher_ = std::make_unique<Dispatcher>(
        Connector(GrpcDispatchConnector(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()))),
        cfg, Options({WithServerID("sid"), WithRunnerAuthentication(auth)}));
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &run_port_);
    builder.RegisterService(dispatcher_.get());
    if (!start_in_setup_) dispatcher_->ServeRunners(root_);
    run_server_ = builder.BuildAndStart();
    if (start_in_setup_) StartDispatcher();
  }

  // Starts the dispatcher and takes its Dispatch stream and first heartbeat,
  // which it returns.
  DispatcherMessage StartDispatcher() {
    dispatcher_->Start(root_);
    stream_ = server_.AcceptDispatch(Timeout());
    if (!stream_) throw Error("no Dispatch stream");
    auto first = Next();
    if (!first || !first->location_message().has_heartbeat()) throw Error("no first heartbeat");
    // Runners are served once the dispatcher knows the heartbeat written.
    for (int i = 0; i < 5000 && !dispatcher_->ServingRunners(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    if (!dispatcher_->ServingRunners()) throw Error("runners not served");
    return *first;
  }

  // The fixture's options and those a derived fixture adds.
  virtual std::vector<DispatcherOption> Options(std::vector<DispatcherOption> options) {
    return options;
  }
  // The connector to the fake server, as a derived fixture wraps it.
  virtual DispatchConnector Connector(DispatchConnector connector) { return connector; }

  void TearDown() override {
    runners_.clear();
    root_.Cancel();
    run_server_->Shutdown(std::chrono::system_clock::now() + 2s);
    dispatcher_.reset();
  }

  CancelableContext Timeout() { return WithTimeout(root_, 10s); }

  std::optional<DispatcherMessage> Next() {
    auto t = Timeout();
    return stream_->Receive(t);
  }

  // The next message that is not a heartbeat.
  DispatcherMessage NextNonHeartbeat() {
    for (;;) {
      auto m = Next();
      if (!m) throw Error("stream ended");
      if (!(m->has_location_message() && m->location_message().has_heartbeat())) return *m;
    }
  }

  // The acknowledgement statuses and other messages for one request, read
  // until `n` messages arrived.
  std::vector<DispatcherMessage> Collect(size_t n) {
    std::vector<DispatcherMessage> out;
    while (out.size() < n) out.push_back(NextNonHeartbeat());
    return out;
  }

  static std::multiset<int> Statuses(const std::vector<DispatcherMessage>& ms) {
    std::multiset<int> out;
    for (const auto& m : ms) {
      if (m.has_location_message() && m.location_message().has_ack()) {
        out.insert(m.location_message().ack().status());
      }
    }
    return out;
  }

  // A runner on the Run stream; a reader task collects what it receives.
  struct FakeRunner {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<RunnerMessage, ServerRunnerMessage>> stream;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ServerRunnerMessage> received;
    bool ended = false;
    std::thread reader;

    void Start() {
      reader = std::thread([this] {
        ServerRunnerMessage m;
        while (stream->Read(&m)) {
          std::lock_guard lock(mu);
          received.push_back(m);
          cv.notify_all();
        }
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
      });
    }
    ~FakeRunner() {
      context.TryCancel();
      if (reader.joinable()) reader.join();
    }
    std::vector<ServerRunnerMessage> Received() {
      std::lock_guard lock(mu);
      return received;
    }
    // The call's status once the dispatcher ended it.
    grpc::Status WaitEnded() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended; });
      lock.unlock();
      reader.join();
      return stream->Finish();
    }
    // The same, or nullopt when the dispatcher has not ended it by `ctx`'s end.
    std::optional<grpc::Status> WaitEnded(const Context& ctx) {
      std::unique_lock lock(mu);
      std::condition_variable_any any;
      if (!WaitUntil(ctx, any, lock, std::chrono::steady_clock::now() + 100ms,
                     [&] { return ended; })) {
        if (ctx.Done()) return std::nullopt;
        lock.unlock();
        return WaitEnded(ctx);
      }
      lock.unlock();
      return WaitEnded();
    }
  };
  FakeRunner& Connect(const std::string& resource, const std::string& runner,
                      const std::string& key = kKey) {
    if (!run_stub_) {
      run_stub_ = v1::Runner::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(run_port_),
                                                          grpc::InsecureChannelCredentials()));
    }
    auto r = std::make_unique<FakeRunner>();
    if (!resource.empty()) r->context.AddMetadata("x-resource-id", resource);
    if (!runner.empty()) r->context.AddMetadata("x-runner-id", runner);
    if (!key.empty()) r->context.AddMetadata("x-access-key", key);
    r->stream = run_stub_->Run(&r->context);
    r->Start();
    runners_.push_back(std::move(r));
    return *runners_.back();
  }

  static RunnerMessage Heartbeat(std::vector<v1::SQLPrivilege> privileges) {
    RunnerMessage m;
    m.set_message_id("hb");
    m.mutable_heartbeat();
    for (auto p : privileges)
      m.mutable_heartbeat()->add_capabilities()->mutable_sql()->set_privilege(p);
    return m;
  }

  // Waits until the table holds `id` with metadata.
  bool WaitForRunner(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      auto info = dispatcher_->runners().Get(id);
      if (info && info->Metadata()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ServerMessage RunnerEcho(const std::string& target, v1::RunnerSelector selector,
                           const std::string& correlation = "c-run") {
    ServerMessage m;
    auto* r = m.mutable_runner_message();
    r->set_message_id("req-1");
    r->set_correlation_id(correlation);
    r->set_target_resource(target);
    *r->mutable_selector() = std::move(selector);
    r->mutable_echo()->set_content("ping");
    return m;
  }

  static v1::RunnerSelector ById(const std::string& id) {
    v1::RunnerSelector s;
    s.mutable_by_id()->set_id(id);
    return s;
  }
  static v1::RunnerSelector ByPrivilege(std::vector<v1::SQLPrivilege> privileges) {
    v1::RunnerSelector s;
    auto* c = s.mutable_by_capability();
    for (auto p : privileges) c->add_capabilities()->mutable_sql()->set_privilege(p);
    return s;
  }

  // False: the runner server serves before the test starts the dispatcher.
  bool start_in_setup_ = true;
  CancelableContext root_ = WithCancel(Context::Background());
  testing::FakeServer server_;
  std::unique_ptr<Dispatcher> dispatcher_;
  int run_port_ = 0;
  std::unique_ptr<grpc::Server> run_server_;
  std::unique_ptr<v1::Runner::Stub> run_stub_;
  std::vector<std::unique_ptr<FakeRunner>> runners_;
  std::shared_ptr<testing::FakeDispatchStream> stream_;
};

// Start-up: the runner server listens before the wait for the server and long
// before the dispatcher starts.
class DispatcherNotStartedTest : public DispatcherTest {
 protected:
  DispatcherNotStartedTest() { start_in_setup_ = false; }
};

TEST_F(DispatcherNotStartedTest, RunnersAreRefusedUntilTheDispatchStreamOpens) {
  // What a runner sends for the server would have nowhere to go yet: its
  // stream is refused, so that its sends fail and are retried, and it is
  // asked to come back soon.
  auto& early = Connect("db-1", "r1");
  grpc::Status refused = early.WaitEnded();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "dispatcher has no stream to the server yet");
  const auto& trailers = early.context.GetServerTrailingMetadata();
  auto retry = trailers.find(std::string(link::stream::kRetryAfterMetadata));
  ASSERT_NE(retry, trailers.end());
  EXPECT_EQ(std::string(retry->second.data(), retry->second.size()), "2000");
  EXPECT_FALSE(dispatcher_->runners().Get("db-1:r1"));

  // Once it is open, runners are served and what they send reaches the
  // server.
  StartDispatcher();
  auto& runner = Connect("db-1", "r1");
  ASSERT_TRUE(runner.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(WaitForRunner("db-1:r1"));
  RunnerMessage echo;
  echo.set_message_id("now");
  echo.mutable_echo()->set_content("now");
  ASSERT_TRUE(runner.stream->Write(echo));
  DispatcherMessage forwarded = NextNonHeartbeat();
  EXPECT_EQ(forwarded.runner_message().echo().content(), "now");
  EXPECT_EQ(forwarded.runner_message().runner_id(), "r1");
}

TEST_F(DispatcherTest, EchoIsAnsweredAndAcknowledgedInStages) {
  ASSERT_TRUE(stream_->Send(LocationEcho("hello", "c-1")));
  auto ms = Collect(4);
  EXPECT_EQ(Statuses(ms), (std::multiset<int>{8, 2, 5}));
  int replies = 0;
  std::set<std::string> ack_ids;
  for (const auto& m : ms) {
    const auto& l = m.location_message();
    EXPECT_EQ(l.correlation_id(), "c-1");
    EXPECT_EQ(l.message_id().size(), 36u);
    if (l.has_echo()) {
      ++replies;
      EXPECT_EQ(l.echo().content(), "hello");
    }
    if (l.has_ack()) {
      EXPECT_EQ(l.ack().message_id(), "echo-hello");
      ack_ids.insert(l.message_id());
      if (l.ack().status() == v1::STATUS_COMPLETE) {
        EXPECT_EQ(l.ack().details(), "message processed successfully by dispatcher");
      }
    }
  }
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(ack_ids.size(), 3u);  // a new id for every acknowledgement
}

TEST_F(DispatcherTest, UnacknowledgedEnvelopes) {
  LogCapture log;
  // No correlation id: processed, not acknowledged.
  ASSERT_TRUE(stream_->Send(LocationEcho("quiet", std::nullopt)));
  auto reply = NextNonHeartbeat();
  ASSERT_TRUE(reply.location_message().has_echo());
  EXPECT_FALSE(reply.location_message().has_correlation_id());
  ASSERT_TRUE(stream_->Send(LocationEcho("empty", "")));
  EXPECT_EQ(NextNonHeartbeat().location_message().echo().content(), "empty");
  // The server's own acknowledgement is never acknowledged.
  ServerMessage ack;
  ack.mutable_location_message()->set_correlation_id("c-ack");
  ack.mutable_location_message()->mutable_ack()->set_status(v1::STATUS_COMPLETE);
  ASSERT_TRUE(stream_->Send(ack));
  // An envelope with neither case: its acknowledgement fails with the
  // unknown type, so nothing goes out and the processor never runs.
  ASSERT_TRUE(stream_->Send(ServerMessage()));
  // A marker: its messages must be the next ones.
  ASSERT_TRUE(stream_->Send(LocationEcho("marker", "c-m")));
  auto ms = Collect(4);
  for (const auto& m : ms) EXPECT_EQ(m.location_message().correlation_id(), "c-m");
  // The empty envelope is processed on a task of its own: its log entry may
  // come after the marker's messages.
  EXPECT_TRUE(log.WaitForEntry("error processing on message receive hook", "error",
                               "unknown message type: <nil>"));
}

TEST_F(DispatcherTest, RunnerRequestWithoutRunnerFails) {
  ASSERT_TRUE(stream_->Send(RunnerEcho("db-1", ById("db-1:r1"))));
  auto ms = Collect(3);
  EXPECT_EQ(Statuses(ms), (std::multiset<int>{8, 2, 6}));
  for (const auto& m : ms) {
    // Acknowledgements are location messages, also for runner requests.
    ASSERT_TRUE(m.has_location_message());
    EXPECT_EQ(m.location_message().ack().message_id(), "req-1");
    if (m.location_message().ack().status() == v1::STATUS_ERROR) {
      EXPECT_EQ(m.location_message().ack().details(),
                "no runner matches selector: by_id { id: \"db-1:r1\" }");
    }
  }
  ServerMessage none = RunnerEcho("db-1", ById("x"), "c-none");
  none.mutable_runner_message()->clear_selector();
  ASSERT_TRUE(stream_->Send(none));
  for (const auto& m : Collect(3)) {
    if (m.location_message().ack().status() == v1::STATUS_ERROR) {
      EXPECT_EQ(m.location_message().ack().details(), "no selector defined");
    }
  }
}

TEST_F(DispatcherTest, KubernetesMessagesFailWithoutAccess) {
  ServerMessage m;
  m.mutable_location_message()->set_correlation_id("c-k");
  m.mutable_location_message()->mutable_kubernetes_apply();
  ASSERT_TRUE(stream_->Send(m));
  ServerMessage idc;
  idc.mutable_location_message()->set_correlation_id("c-i");
  idc.mutable_location_message()->mutable_image_discovery_config();
  ASSERT_TRUE(stream_->Send(idc));
  std::map<std::string, std::string> errors;
  for (const auto& out : Collect(6)) {
    const auto& l = out.location_message();
    if (l.ack().status() == v1::STATUS_ERROR) errors[l.correlation_id()] = l.ack().details();
  }
  EXPECT_EQ(errors["c-k"], "dispatcher is not configured with a kubernetes client");
  EXPECT_EQ(errors["c-i"], "dispatcher is not configured with a image discovery client");
}

class AwaitTest : public DispatcherTest {
 protected:
  // Sends a location message through SendMessageAndAwaitAck on a task of
  // its own and answers it with `status`.
  std::string AwaitWith(std::optional<v1::Status> status, Duration timeout = 5s,
                        const std::string& preset = "") {
    DispatcherMessage m;
    m.mutable_location_message()->set_message_id("mine");
    if (!preset.empty()) m.mutable_location_message()->set_correlation_id(preset);
    m.mutable_location_message()->mutable_kubernetes_resources_synced();
    std::string outcome;
    std::thread sender([&] {
      try {
        dispatcher_->SendMessageAndAwaitAck(root_, timeout, m);
        outcome = "ok";
      } catch (const std::exception& e) {
        outcome = e.what();
      }
    });
    auto sent = NextNonHeartbeat();
    const auto& l = sent.location_message();
    EXPECT_TRUE(l.has_kubernetes_resources_synced());
    if (!preset.empty()) {
      EXPECT_EQ(l.correlation_id(), preset);
    }
    if (status) {
      ServerMessage ack;
      ack.mutable_location_message()->set_correlation_id(l.correlation_id());
      ack.mutable_location_message()->mutable_ack()->set_message_id(l.message_id());
      ack.mutable_location_message()->mutable_ack()->set_status(*status);
      ack.mutable_location_message()->mutable_ack()->set_details("d");
      stream_->Send(ack);
    }
    sender.join();
    last_correlation_ = l.correlation_id();
    return outcome;
  }
  std::string last_correlation_;
};

TEST_F(AwaitTest, Outcomes) {
  EXPECT_EQ(AwaitWith(v1::STATUS_COMPLETE), "ok");
  EXPECT_EQ(last_correlation_.size(), 36u);
  EXPECT_EQ(AwaitWith(v1::STATUS_SERVER_ENQUEUED), "ok");
  EXPECT_EQ(AwaitWith(v1::STATUS_DISPATCHER_ENQUEUED),
            "incomplete ack received with status: STATUS_DISPATCHER_ENQUEUED, details: d");
  EXPECT_EQ(AwaitWith(v1::STATUS_ERROR),
            "incomplete ack received with status: STATUS_ERROR, details: d");
  EXPECT_EQ(AwaitWith(v1::STATUS_COMPLETE, 5s, "preset-id"), "ok");
}

TEST_F(AwaitTest, TimeoutThenLateAckIsIgnored) {
  std::string outcome = AwaitWith(std::nullopt, 50ms);
  EXPECT_EQ(outcome,
            "timeout waiting for ack for message with correlation ID: " + last_correlation_);
  std::string late = last_correlation_;
  // Too late: no waiter any more. The next wait is not disturbed by it.
  ServerMessage ack;
  ack.mutable_location_message()->set_correlation_id(late);
  ack.mutable_location_message()->mutable_ack()->set_status(v1::STATUS_ERROR);
  stream_->Send(ack);
  EXPECT_EQ(AwaitWith(v1::STATUS_COMPLETE), "ok");
}

TEST_F(AwaitTest, CancelledWaitReportsTheContext) {
  auto ctx = WithCancel(root_);
  std::string outcome;
  std::thread sender([&] {
    try {
      DispatcherMessage m;
      m.mutable_location_message()->mutable_kubernetes_resources_synced();
      dispatcher_->SendMessageAndAwaitAck(ctx, 1h, m);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  NextNonHeartbeat();
  ctx.Cancel();
  sender.join();
  EXPECT_EQ(outcome, "context canceled");
}

TEST(AwaitWithoutStreamTest, ClientNotStarted) {
  config::DispatcherConfiguration cfg;
  Dispatcher d(LoggingDispatchConnector(), cfg);
  try {
    d.SendMessageAndAwaitAck(Context::Background(), 1s, DispatcherMessage());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to send message: client not started");
  }
}

TEST_F(DispatcherTest, RoutesByIdAndCapability) {
  auto& writer = Connect("db-1", "primary");
  auto& reader = Connect("db-1", "standby");
  auto& quiet = Connect("db-1", "quiet");  // no heartbeat yet: never chosen
  ASSERT_TRUE(writer.stream->Write(Heartbeat({v1::SQLPRIVILEGE_WRITE, v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(reader.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(WaitForRunner("db-1:primary"));
  ASSERT_TRUE(WaitForRunner("db-1:standby"));

  struct Case {
    std::string target;
    v1::RunnerSelector selector;
    std::set<FakeRunner*> may_take;  // empty: none
  } cases[] = {
      {"db-1", ById("db-1:standby"), {&reader}},
      {"db-1", ById("standby"), {}},  // the bare runner id names nothing
      {"db-1", ById("db-1:quiet"), {}},
      {"db-1", ByPrivilege({v1::SQLPRIVILEGE_WRITE}), {&writer}},
      {"db-1", ByPrivilege({v1::SQLPRIVILEGE_READ}), {&writer, &reader}},
      {"db-1", ByPrivilege({}), {&writer, &reader}},
      {"db-2", ByPrivilege({}), {}},
      {"db-1", v1::RunnerSelector(), {}},
  };
  size_t before = 0;
  int n = 0;
  for (auto& c : cases) {
    std::string corr = "c-" + std::to_string(n++);
    ASSERT_TRUE(stream_->Send(RunnerEcho(c.target, c.selector, corr)));
    int final_status = 0;
    for (const auto& m : Collect(3)) {
      int s = m.location_message().ack().status();
      if (s == v1::STATUS_DISPATCHED || s == v1::STATUS_ERROR) final_status = s;
    }
    // Status 3 comes after the write to the runner's stream; its arrival
    // there may still be under way.
    size_t total = 0;
    for (int i = 0; i < 1000; ++i) {
      total = writer.Received().size() + reader.Received().size() + quiet.Received().size();
      if (total > before || c.may_take.empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    if (c.may_take.empty()) {
      EXPECT_EQ(final_status, v1::STATUS_ERROR) << c.selector.ShortDebugString();
      continue;
    }
    EXPECT_EQ(final_status, v1::STATUS_DISPATCHED) << c.selector.ShortDebugString();
    ASSERT_EQ(total, before + 1) << c.selector.ShortDebugString();
    before = total;
    for (FakeRunner* r : {&writer, &reader}) {
      auto got = r->Received();
      if (got.empty() || got.back().correlation_id() != corr) continue;
      EXPECT_TRUE(c.may_take.count(r)) << c.selector.ShortDebugString();
      EXPECT_EQ(got.back().echo().content(), "ping");
      EXPECT_EQ(got.back().message_id(), "req-1");
    }
  }
  EXPECT_TRUE(quiet.Received().empty());
}

TEST_F(DispatcherTest, RunnersMustAuthenticate) {
  struct Case {
    std::string resource, runner, key;
    grpc::StatusCode code;
  } cases[] = {
      {"db-1", "r1", "", grpc::StatusCode::UNAUTHENTICATED},
      {"db-1", "r1", "runner-key-124", grpc::StatusCode::UNAUTHENTICATED},
      {"db-1", "r1", "runner-key-12", grpc::StatusCode::UNAUTHENTICATED},
      {"", "r1", kKey, grpc::StatusCode::INVALID_ARGUMENT},
      {"db-1", "", kKey, grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    auto& r = Connect(c.resource, c.runner, c.key);
    r.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ}));
    EXPECT_EQ(r.WaitEnded().error_code(), c.code) << c.key << " " << c.resource << c.runner;
  }
  EXPECT_EQ(dispatcher_->runners().Count(), 0u);
}

// The dispatcher's refusals on a clock of the test's, so that the bucket
// refills only when the test says.
class DispatcherRefusalTest : public DispatcherTest {
 protected:
  std::vector<DispatcherOption> Options(std::vector<DispatcherOption> options) override {
    options.push_back(WithClock(clock_));
    return options;
  }
  sentrel::testing::FakeClock clock_;
};

// Anyone who reaches the port can be refused as often as they like, with ids
// as long as the headers take: the log stays short and few.
TEST_F(DispatcherRefusalTest, RefusalsAreLoggedShortenedAndRateLimited) {
  LogCapture logs;
  const std::string resource(3500, 'r'), runner(3500, 'u');
  auto flood = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
      auto& r = Connect(resource, runner, "not-the-key");
      EXPECT_EQ(r.WaitEnded().error_code(), grpc::StatusCode::UNAUTHENTICATED);
    }
  };
  flood(40);
  EXPECT_EQ(logs.Count("refusing runner connection"), 10);
  EXPECT_EQ(logs.Values("refusing runner connection", "resource_id").at(0),
            std::string(128, 'r') + "…[truncated, 3500 bytes]");
  EXPECT_EQ(logs.Values("refusing runner connection", "runner_id").at(9),
            std::string(128, 'u') + "…[truncated, 3500 bytes]");
  EXPECT_EQ(logs.Values("refusing runner connection", "reason").at(0),
            "runner presented no valid access key");
  clock_.Advance(1min);
  flood(1);
  EXPECT_EQ(logs.Count("refusing runner connection"), 11);
  ASSERT_EQ(logs.Count("refused runner connections not logged"), 1);
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") == "refused runner connections not logged") {
      EXPECT_EQ(e["suppressed"], 30);
    }
    EXPECT_LT(e.dump().size(), 1024u) << e.value("msg", "");
  }
  EXPECT_EQ(dispatcher_->runners().Count(), 0u);
}

TEST_F(DispatcherTest, ForwardsRunnerMessagesWithTheirTags) {
  auto& r = Connect("db-1", "r1");
  ASSERT_TRUE(r.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(WaitForRunner("db-1:r1"));

  RunnerMessage ack;
  ack.set_message_id("runner-ack-1");
  ack.set_correlation_id("c-9");
  ack.mutable_ack()->set_message_id("req-9");
  ack.mutable_ack()->set_status(v1::STATUS_RUNNER_STARTED);
  ASSERT_TRUE(r.stream->Write(ack));
  auto fwd = NextNonHeartbeat();
  ASSERT_TRUE(fwd.has_runner_message());
  const auto& f = fwd.runner_message();
  EXPECT_EQ(f.message_id(), "runner-ack-1");
  EXPECT_EQ(f.correlation_id(), "c-9");
  EXPECT_EQ(f.target_resource(), "db-1");
  EXPECT_EQ(f.runner_id(), "r1");
  EXPECT_FALSE(f.has_selector());
  EXPECT_EQ(f.ack().status(), v1::STATUS_RUNNER_STARTED);

  RunnerMessage sql;
  sql.set_message_id("runner-sql-1");
  sql.set_correlation_id("c-10");
  sql.mutable_sql();
  ASSERT_TRUE(r.stream->Write(sql));
  auto s = NextNonHeartbeat().runner_message();
  EXPECT_TRUE(s.has_sql());
  EXPECT_NE(s.message_id(), "runner-sql-1");  // results get an id of their own
  EXPECT_EQ(s.message_id().size(), 36u);
  EXPECT_EQ(s.correlation_id(), "c-10");

  // Statistics without data are dropped; with a cluster-type origin the
  // resource fills an empty cluster id and the runner becomes the node.
  RunnerMessage empty;
  empty.mutable_stats_collector();
  ASSERT_TRUE(r.stream->Write(empty));
  RunnerMessage stats;
  stats.set_message_id("st-1");
  auto* push = stats.mutable_stats_collector()->mutable_data();
  push->mutable_data();
  push->mutable_origin()->set_type(sentr::model::SELF_HOSTED_TQS);
  push->mutable_origin()->set_project_id("p1");
  push->mutable_origin()->set_node_id("whatever");
  ASSERT_TRUE(r.stream->Write(stats));
  auto st = NextNonHeartbeat().runner_message();
  ASSERT_TRUE(st.has_stats_collector());
  EXPECT_EQ(st.message_id(), "st-1");
  const auto& origin = st.stats_collector().data().origin();
  EXPECT_EQ(origin.project_id(), "p1");
  EXPECT_EQ(origin.cluster_id(), "db-1");
  EXPECT_EQ(origin.node_id(), "r1");
}

TEST_F(DispatcherTest, HeartbeatGroupsRunnersByResource) {
  auto& a = Connect("db-1", "a");
  auto& b = Connect("db-1", "b");
  auto& c = Connect("db-2", "c");
  Connect("db-3", "silent");
  ASSERT_TRUE(a.stream->Write(Heartbeat({v1::SQLPRIVILEGE_WRITE})));
  ASSERT_TRUE(b.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(c.stream->Write(Heartbeat({})));
  ASSERT_TRUE(WaitForRunner("db-1:a") && WaitForRunner("db-1:b") && WaitForRunner("db-2:c"));
  // An orderly end makes the client reconnect at once, and every
  // connection begins with a heartbeat.
  stream_->Finish(grpc::Status::OK);
  stream_ = server_.AcceptDispatch(Timeout());
  ASSERT_TRUE(stream_);
  auto m = Next();
  ASSERT_TRUE(m && m->location_message().has_heartbeat());
  const auto& hb = m->location_message().heartbeat();
  EXPECT_EQ(hb.location_id(), "loc-1");
  EXPECT_TRUE(hb.has_capability_list());
  EXPECT_EQ(hb.capability_list().items_size(), 0);
  EXPECT_EQ(hb.location_status().image_discovery().container_registry_url(),
            "registry.example:5000");
  EXPECT_EQ(hb.heartbeat_interval().seconds(), 3600);
  std::map<std::string, std::set<std::string>> resources;
  for (const auto& r : hb.resources()) {
    for (const auto& runner : r.runners()) resources[r.id()].insert(runner.id());
  }
  EXPECT_EQ(resources,
            (std::map<std::string, std::set<std::string>>{{"db-1", {"a", "b"}}, {"db-2", {"c"}}}));
  EXPECT_EQ(hb.resources_size(), 2);
}

// A Dispatch stream that the test can keep from reopening: while held down,
// a reconnect waits in the connector until the test lets it go on.
class DispatcherReconnectTest : public DispatcherTest {
 protected:
  DispatchConnector Connector(DispatchConnector connector) override {
    return
        [this, connector](const Context& ctx, link::stream::StreamReader<ServerMessage>& reader) {
          {
            std::unique_lock lock(gate_mu_);
            WaitUntil(ctx, gate_cv_, lock, [&] { return !down_; });
          }
          return connector(ctx, reader);
        };
  }
  std::vector<DispatcherOption> Options(std::vector<DispatcherOption> options) override {
    if (hold_limit_) options.push_back(WithRunnerHoldLimit(*hold_limit_));
    return options;
  }

  // The server ends the Dispatch stream and the next one waits; returns
  // once the dispatcher knows it ended, so that what it writes then fails
  // rather than going to a stream that is over.
  void EndTheStream() {
    {
      std::lock_guard lock(gate_mu_);
      down_ = true;
    }
    const int ends = logs_.Count("closing stream");
    // An orderly end: the client reconnects at once, and waits at the gate.
    stream_->Finish(grpc::Status::OK);
    auto t = Timeout();
    ASSERT_TRUE(stream_->WaitDone(t));
    ASSERT_TRUE(logs_.WaitFor("closing stream", ends + 1));
  }
  // Waits until a forward has found the stream down and waits for the next.
  void WaitHolding() {
    ASSERT_TRUE(logs_.WaitFor(
        "no stream to the server: holding what runners send until the next one opens", 1));
  }
  // Lets the dispatcher reconnect and takes the new stream and its heartbeat.
  void Reopen() {
    {
      std::lock_guard lock(gate_mu_);
      down_ = false;
    }
    gate_cv_.notify_all();
    stream_ = server_.AcceptDispatch(Timeout());
    ASSERT_TRUE(stream_);
  }

  static RunnerMessage Table(const std::string& name) {
    RunnerMessage m;
    m.set_message_id("ts-" + name);
    m.mutable_table_schema()->set_database_name("d");
    m.mutable_table_schema()->mutable_schema()->set_name(name);
    return m;
  }

  LogCapture logs_;
  std::optional<Duration> hold_limit_;
  std::mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  bool down_ = false;
};

TEST_F(DispatcherReconnectTest, WhatRunnersSendWhileTheStreamReconnectsGoesOutOnTheNextOne) {
  auto& r = Connect("db-1", "r1");
  ASSERT_TRUE(r.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(WaitForRunner("db-1:r1"));
  EndTheStream();
  constexpr int kTables = 300;
  std::set<std::string> want;
  for (int i = 0; i < kTables; ++i) {
    want.insert("t" + std::to_string(i));
    ASSERT_TRUE(r.stream->Write(Table("t" + std::to_string(i))));
    // The first finds the stream down; the others wait from the start.
    if (i == 0) WaitHolding();
  }
  RunnerMessage ack;
  ack.set_message_id("runner-ack");
  ack.mutable_ack()->set_message_id("req-1");
  ASSERT_TRUE(r.stream->Write(ack));
  Reopen();
  std::set<std::string> got;
  bool acked = false;
  auto t = Timeout();
  while (got.size() < want.size() || !acked) {
    auto m = stream_->Receive(t);
    if (!m) break;
    if (m->runner_message().has_table_schema()) {
      got.insert(m->runner_message().table_schema().schema().name());
    }
    if (m->runner_message().has_ack()) acked = true;
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(acked);
  EXPECT_TRUE(r.Received().empty());
}

// What was written on a stream that then ended may not have reached the
// server: a runner whose table messages went out on it is asked back once
// the next stream is open and what it had queued has gone out on it, so that
// its table streaming sends again what the server lacks.
TEST_F(DispatcherReconnectTest, ARunnerWhoseTablesWentOutOnAnEndedStreamIsAskedBack) {
  auto& sent = Connect("db-1", "sent");
  auto& quiet = Connect("db-2", "quiet");
  ASSERT_TRUE(sent.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(quiet.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(WaitForRunner("db-1:sent") && WaitForRunner("db-2:quiet"));
  ASSERT_TRUE(sent.stream->Write(Table("before")));
  for (;;) {
    DispatcherMessage m = NextNonHeartbeat();
    if (m.runner_message().has_table_schema()) break;
  }
  EndTheStream();
  ASSERT_TRUE(sent.stream->Write(Table("held")));
  WaitHolding();  // read from the runner, not still on its way
  Reopen();
  auto t = Timeout();
  std::optional<grpc::Status> ended = sent.WaitEnded(t);
  ASSERT_TRUE(ended) << "the runner was not asked back";
  EXPECT_EQ(ended->error_code(), grpc::StatusCode::UNAVAILABLE);
  const auto& trailers = sent.context.GetServerTrailingMetadata();
  EXPECT_NE(trailers.find(std::string(link::stream::kRetryAfterMetadata)), trailers.end());
  bool held = false;
  while (!held) {
    auto m = stream_->Receive(t);
    ASSERT_TRUE(m) << "what the runner had queued did not go out";
    held = m->runner_message().table_schema().schema().name() == "held";
  }
  // A runner that sent no table on the ended stream is left alone.
  auto soon = WithTimeout(root_, 300ms);
  EXPECT_FALSE(quiet.WaitEnded(soon));
}

class DispatcherHoldLimitTest : public DispatcherReconnectTest {
 protected:
  DispatcherHoldLimitTest() { hold_limit_ = 300ms; }
};

TEST_F(DispatcherHoldLimitTest, PastItARunnersMessagesAreDroppedAndTheRunnerIsAskedBack) {
  auto& r = Connect("db-1", "r1");
  ASSERT_TRUE(r.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(WaitForRunner("db-1:r1"));
  EndTheStream();
  ASSERT_TRUE(r.stream->Write(Table("lost")));
  auto t = Timeout();
  std::optional<grpc::Status> ended = r.WaitEnded(t);
  ASSERT_TRUE(ended) << "the runner's stream was not ended";
  EXPECT_EQ(ended->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ended->error_message(),
            "dispatcher dropped the runner's messages: no stream to the server");
  const auto& trailers = r.context.GetServerTrailingMetadata();
  auto retry = trailers.find(std::string(link::stream::kRetryAfterMetadata));
  ASSERT_NE(retry, trailers.end());
  EXPECT_EQ(std::string(retry->second.data(), retry->second.size()), "2000");

  // The runner comes back and is served on the next stream.
  Reopen();
  auto& again = Connect("db-1", "r1");
  ASSERT_TRUE(again.stream->Write(Heartbeat({v1::SQLPRIVILEGE_READ})));
  ASSERT_TRUE(again.stream->Write(Table("again")));
  std::set<std::string> got;
  while (!got.contains("again")) {
    auto m = stream_->Receive(t);
    ASSERT_TRUE(m);
    if (m->runner_message().has_table_schema()) {
      got.insert(m->runner_message().table_schema().schema().name());
    }
  }
  EXPECT_FALSE(got.contains("lost"));
}

}  // namespace
}  // namespace sentrel::link::dispatcher
