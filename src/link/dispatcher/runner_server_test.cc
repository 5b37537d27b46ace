#include "link/dispatcher/runner_server.h"

#include <dirent.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "link/dispatcher/dispatcher.h"
#include "link/stream/instrumentation.h"
#include "metrics/default_registry.h"
#include "platform/prom/text_format.h"
#include "testing/fake_server/fake_server.h"
#include "testing/free_port.h"
#include "testing/log_capture.h"
#include "testing/runner/runner_crowd.h"
#include "testing/runner/served_dispatcher.h"
#include "testing/threads.h"

namespace sentrel::link::dispatcher {
namespace {

using namespace std::chrono_literals;

TEST(PeerTextForLogTest, ShortEscapedAndMarked) {
  const std::string a128(128, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"db-1", "db-1"},
      {"", ""},
      {a128, a128},
      {a128 + "b", a128 + "…[truncated, 129 bytes]"},
      {std::string(3500, 'r'), std::string(128, 'r') + "…[truncated, 3500 bytes]"},
      {"a\nb\r\tc\x1b[31m\x7f\\d", "a\\nb\\r\\tc\\x1b[31m\\x7f\\\\d"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      // Cut before a character that would straddle the limit.
      {std::string(127, 'a') + "\xc3\xa9" + "z", std::string(127, 'a') + "…[truncated, 130 bytes]"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerTextForLog(c.in), c.want) << c.in;
  // Escaping never takes the text beyond four times the limit plus the mark.
  EXPECT_LE(PeerTextForLog(std::string(10000, '\n')).size(), 4 * kPeerTextLogLimit + 32);
}

TEST(RunnerRefusalLogTest, BurstThenRateAndASummaryPerInterval) {
  testing::LogCapture logs;
  RunnerRefusalLog refusals({.burst = 3, .interval = 10s});
  const TimePoint t0 = TimePoint() + 1000h;
  auto refuse = [&](TimePoint at, int n) {
    for (int i = 0; i < n; ++i) refusals.Refused(at, "db", "r", "ipv4:127.0.0.1:1", "no key");
  };
  refuse(t0, 50);
  EXPECT_EQ(logs.Count("refusing runner connection"), 3);
  EXPECT_EQ(logs.Count("refused runner connections not logged"), 0);
  // One token comes back every 10 s / 3; the summary waits for the interval.
  refuse(t0 + 4s, 1);
  EXPECT_EQ(logs.Count("refusing runner connection"), 4);
  EXPECT_EQ(logs.Count("refused runner connections not logged"), 0);
  refuse(t0 + 10s, 1);
  std::vector<nlohmann::json> summaries;
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") == "refused runner connections not logged") summaries.push_back(e);
  }
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["suppressed"], 47);
  EXPECT_EQ(summaries[0]["level"], "warn");
  EXPECT_EQ(logs.Count("refusing runner connection"), 5);
  // A quiet spell refills the bucket, to the burst and no further.
  logs.Clear();
  refuse(t0 + 1h, 10);
  EXPECT_EQ(logs.Count("refusing runner connection"), 3);
  auto entry = logs.Entries().at(0);
  EXPECT_EQ(entry["resource_id"], "db");
  EXPECT_EQ(entry["runner_id"], "r");
  EXPECT_EQ(entry["peer"], "ipv4:127.0.0.1:1");
  EXPECT_EQ(entry["reason"], "no key");
  EXPECT_EQ(entry["level"], "warn");
}

// The value of one series in the default registry's exposition; 0 when it
// is absent.
double SeriesValue(const std::string& series) {
  auto gathered = metrics::DefaultRegistry().Gather();
  std::string body = platform::prom::EncodeText(gathered.families);
  auto at = body.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(body.substr(at + series.size() + 2));
}

// A runner's stream as the routing sees it: its write ends as the case says,
// or never.
class ScriptedSender : public link::stream::ServerMessageSender<ServerRunnerMessage> {
 public:
  explicit ScriptedSender(std::optional<bool> written) : written_(written) {}
  void Send(const ServerRunnerMessage&) override {}
  void SendThen(const ServerRunnerMessage&, std::function<void(bool)> done) override {
    if (written_)
      done(*written_);
    else
      pending_ = std::move(done);
  }
  bool Closed() const override { return false; }

 private:
  std::optional<bool> written_;
  std::function<void(bool)> pending_;  // never called: the write hangs
};

// A request counts as dispatched only once its write to the runner's stream
// has ended well; a write that breaks after the request was queued, or one
// still pending when the request's time is up, fails it (and so gets the
// server an error status instead of "dispatched").
// What the Run stream reads: a result stays the bytes it arrived as, named
// as a result; every other message is parsed whole; a message that is not a
// RunnerMessage is refused.
TEST(RunnerWireTest, AResultStaysInItsWireFormAndTheRestIsParsed) {
  RunnerMessage result;
  result.set_message_id("m-1");
  result.set_correlation_id("c-1");
  auto* sql = result.mutable_sql();
  sql->add_columns("g");
  sql->add_rows()->add_row("1");
  sql->set_total_row_count(1);
  RunnerMessage heartbeat;
  heartbeat.set_message_id("m-2");
  heartbeat.mutable_heartbeat()->add_capabilities()->mutable_sql();
  RunnerMessage bad_text;
  bad_text.set_message_id("m-3");
  bad_text.mutable_echo()->set_content("ok");
  std::string bad_bytes = bad_text.SerializeAsString();
  bad_bytes.back() = '\xff';  // the echo's text is no longer UTF-8

  RunnerWire::Type in;
  ASSERT_TRUE(in.ParseFromString(result.SerializeAsString()));
  RunnerMessage out;
  ASSERT_TRUE(RunnerWire::Take(in, out));
  EXPECT_EQ(out.message_case(), RunnerMessage::MESSAGE_NOT_SET);
  EXPECT_EQ(out.message_id(), "m-1");
  EXPECT_EQ(out.correlation_id(), "c-1");
  // On the wire the same message: the result's bytes are all there, as sent.
  EXPECT_EQ(out.SerializeAsString(), result.SerializeAsString());
  EXPECT_EQ(link::stream::MessageTypeName(out), "*kvo_sentrel_stream.RunnerMessage_Sql");

  ASSERT_TRUE(in.ParseFromString(heartbeat.SerializeAsString()));
  out.Clear();
  ASSERT_TRUE(RunnerWire::Take(in, out));
  EXPECT_TRUE(out.has_heartbeat());
  EXPECT_EQ(out.SerializeAsString(), heartbeat.SerializeAsString());

  ASSERT_TRUE(in.ParseFromString(bad_bytes));
  out.Clear();
  EXPECT_FALSE(RunnerWire::Take(in, out));
}

TEST(RunnerRoutingTest, RouteReturnsOnlyOnceTheWriteSucceeded) {
  struct Case {
    const char* name;
    std::optional<bool> written;
    std::string error;  // empty: routed
  };
  const Case cases[] = {
      {"written", true, ""},
      {"broken after queueing", false, "failed to send: stream is broken"},
      {"never written", std::nullopt, "failed to send: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    auto sender = std::make_shared<ScriptedSender>(c.written);
    auto manager = link::stream::NewConnectionManager<ServerRunnerMessage, RunnerConnInfo>(
        [](const Context&, const RunnerSenderPtr&) { return std::string("db-1:r"); });
    RunnerConnInfo info;
    info.resource_id = "db-1";
    info.runner_id = "r";
    manager->Update(Context(), sender, info);
    RunnerMessageHandler handler(manager);
    sentrel_stream::v1::ServerRunnerMessage request;
    request.set_target_resource("db-1");
    request.mutable_selector()->mutable_by_id()->set_id("db-1:r");
    CancelableContext ctx = WithTimeout(Context::Background(), 50ms);
    if (c.error.empty()) {
      EXPECT_NO_THROW(handler.Route(ctx, request)) << c.name;
      continue;
    }
    try {
      handler.Route(ctx, request);
      ADD_FAILURE() << c.name << ": routed";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

// gRPC servers share a port by default; a second agent's runner server on
// the port of the first must find it in use, not take part of its runners.
TEST(RunnerServerTest, APortAnotherRunnerServerHoldsEndsTheAgent) {
  testing::FakeServer server;
  config::DispatcherConfiguration cfg;
  cfg.enabled = true;
  cfg.mode = "standalone";
  cfg.location_id = "loc-1";
  Dispatcher dispatcher(GrpcDispatchConnector(grpc::CreateChannel(
                            server.address(), grpc::InsecureChannelCredentials())),
                        cfg, {});
  const int port = testing::FreePort();
  RunnerServer first(dispatcher, port, std::nullopt);
  testing::LogCapture log;
  int ended = 0;
  log::SetFatalHandler([&] { ++ended; });
  { RunnerServer second(dispatcher, port, std::nullopt); }
  log::SetFatalHandler([] { ::_exit(1); });
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(log.Count("dispatcher runner grpc server could not start"), 1);
}

// Hundreds of runners on the runner server, each on a stream of its own:
// every one is entered with its heartbeat and answers the request the server
// routes to it, and the process holds no thread per stream: beyond the
// threads it had with one stream, one per hundred streams at most, the
// dispatcher's mail executor and what gRPC's own executor may add (twice the
// cores, however many calls it serves).
TEST(RunnerServerTest, ManyStreamsAreServedOnAFixedNumberOfThreads) {
  constexpr size_t kStreams = 300;
  constexpr size_t kMailThreads = 4;
  const std::string started =
      "grpc_server_started_total{grpc_method=\"Run\",grpc_service=\"sentrel_stream.v1.Runner\","
      "grpc_type=\"bidi_stream\"}";
  const std::string runners = "kvo_sentrel_stream_connection_manager_current_runners";
  testing::ServedDispatcher served(
      {.access_key = "crowd-key",
       .runner_mail = link::stream::MailExecutorOptions{
           .name = "runners", .threads = 2, .max_threads = kMailThreads}});
  ASSERT_TRUE(served.connected());
  served.CountEchoAnswers();
  Dispatcher& dispatcher = served.dispatcher();

  const double started_before = SeriesValue(started);
  const double runners_before = SeriesValue(runners);
  {
    testing::RunnerCrowd crowd(served.runner_address(), "crowd-key");
    // One stream first, so that what starts once (the executors, gRPC's
    // callback machinery) is running when the base is taken.
    crowd.Open(1);
    ASSERT_EQ(served.WaitEntered(1, 60s), 1u);
    const size_t base = testing::ThreadsOfThisProcess();
    crowd.Open(kStreams - 1);
    ASSERT_EQ(served.WaitEntered(kStreams, 60s), kStreams);
    for (size_t i = 0; i < kStreams; ++i) ASSERT_TRUE(served.SendEcho(i, crowd.Resource(i)));
    ASSERT_TRUE(served.WaitAnswered(WithTimeout(served.root(), 60s), kStreams))
        << served.Answered().size() << " of " << kStreams << " answered";
    const std::set<std::string> answered = served.Answered();
    for (size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(answered.count(crowd.Resource(i)));
    const size_t grpc_executor = 2 * std::max(1u, std::thread::hardware_concurrency());
    const size_t allowed = base + kStreams / 100 + kMailThreads + 1 + grpc_executor;
    EXPECT_LE(testing::ThreadsOfThisProcess(), allowed) << "base " << base;
    EXPECT_EQ(SeriesValue(started), started_before + kStreams);
    EXPECT_EQ(SeriesValue(runners), runners_before + kStreams);
  }  // every runner cancels its call
  for (auto limit = SteadyClock::now() + 60s;
       dispatcher.runners().Count() > 0 && SteadyClock::now() < limit;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(dispatcher.runners().Count(), 0u);
  EXPECT_EQ(SeriesValue(runners), runners_before);
}

}  // namespace
}  // namespace sentrel::link::dispatcher
