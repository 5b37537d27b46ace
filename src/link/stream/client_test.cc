/*
 * Runs the dispatcher client against a fake server over a real gRPC channel, with a fake clock in
 * place of waiting. The fixture owns the server, channel, clock, dial counters and the `Seen`
 * list; a typical test connects, accepts the server's end of the stream, sends through it, then
 * waits on `Seen` or the captured log before it asserts. The client works on other threads, so an
 * assertion is sound only after such a wait. Clients are locals of the test body, so they are gone
 * before the fixture members their callbacks use. Tests of a single stream start a
 * `GrpcClientConnection` directly and let `EndReader` report its end.
 */
#include "link/stream/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/client_interceptor.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "link/stream/recent_writes.h"
#include "testing/fake_clock.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/thread_start_failure.h"

namespace sentrel::link::stream {
namespace {

using namespace std::chrono_literals;
using sentrel::testing::LogCapture;
using sentrel_stream::v1::DispatcherMessage;
using sentrel_stream::v1::ServerMessage;
using DispatchClient = Client<DispatcherMessage, ServerMessage>;
using Conn = ConnectionPtr<DispatcherMessage, ServerMessage>;

// The path must be the full gRPC method name, package and service first; the server finds the
// handler by this string.
BidiOpen<DispatcherMessage, ServerMessage> DispatchOpener(
    std::shared_ptr<grpc::ChannelInterface> channel) {
  return BidiOpener<DispatcherMessage, ServerMessage>(std::move(channel),
                                                      "/sentrel_stream.v1.Dispatcher/Dispatch");
}

// The same text goes into the message id and the echo content, because `Recording` reads the
// content while the hook test tells messages apart by id.
ServerMessage Echo(const std::string& content) {
  ServerMessage m;
  m.mutable_location_message()->set_message_id(content);
  m.mutable_location_message()->mutable_echo()->set_content(content);
  return m;
}

DispatcherMessage Reply(const std::string& id) {
  DispatcherMessage m;
  m.mutable_location_message()->set_message_id(id);
  return m;
}

// Linux thread names take at most 16 bytes with the terminator, so the zeroed buffer has room to
// spare.
std::string ThisThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A stream's reader that keeps its end, for tests of the stream alone. Held,
// its end waits until the test lets it go on.
class EndReader : public StreamReader<ServerMessage> {
 public:
  // `let_go_` starts as the opposite of `held`: by default the wait in `OnEnd` is satisfied at
  // once and the callback returns without blocking.
  explicit EndReader(bool held = false) : let_go_(!held) {}
  void OnRead(ServerMessage) override {}
  void OnEnd(std::exception_ptr) override {
    std::unique_lock lock(mu_);
    ended_ = true;
    thread_ = ThisThreadName();
    // Announced before the wait below, so that `WaitEnded` returns while a held `OnEnd` is still
    // blocked. The wait gives up the mutex, which lets `LetGo` and `thread` take it meanwhile.
    cv_.notify_all();
    cv_.wait(lock, [&] { return let_go_; });
  }
  void WaitEnded() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }
  void LetGo() {
    std::lock_guard lock(mu_);
    let_go_ = true;
    cv_.notify_all();
  }
  // The thread that told the end.
  std::string thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  std::mutex mu_;
  // Serves two conditions, `ended_` and `let_go_`, so notifiers wake all waiters and each waiter
  // checks its own flag again.
  std::condition_variable cv_;
  bool ended_ = false;
  bool let_go_;
  std::string thread_;
};

// What the processor saw, in order; lets tests wait for it.
class Seen {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    items_.push_back(what);
    cv_.notify_all();
  }
  // Returns the whole list, which may be longer than `n`. Nothing is ever removed, so `n` counts
  // from the start of the test: a test that has waited for 1 waits for 2 to see one more. There is
  // no timeout; too few items block the test.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return items_.size() >= n; });
    return items_;
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : channel_(grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        open_(DispatchOpener(channel_)) {}

  // The returned function captures the fixture, so a client that holds it must not outlive the
  // test. Set `fail_connects_` before `Connect` to have that many dials throw first.
  ConnectorFunc<DispatcherMessage, ServerMessage> GrpcConnector() {
    return [this](const Context& ctx, StreamReader<ServerMessage>& reader) {
      // Counted before the failure check, so `connects_` includes refused dials.
      ++connects_;
      if (fail_connects_ > 0) {
        --fail_connects_;
        throw Error("dial refused");
      }
      return StreamPtr<DispatcherMessage, ServerMessage>(Open(ctx, reader));
    };
  }

  std::shared_ptr<GrpcClientConnection<DispatcherMessage, ServerMessage>> Open(
      const Context& ctx, StreamReader<ServerMessage>& reader) {
    return GrpcClientConnection<DispatcherMessage, ServerMessage>::Start(ctx, open_, reader);
  }

  // Records only the echo content; a message without an echo is recorded as an empty string.
  ClientProcessorFunc<DispatcherMessage, ServerMessage> Recording() {
    return [this](const Context&, const Conn&, const ServerMessage& m) {
      seen_.Add(m.location_message().echo().content());
    };
  }

  std::shared_ptr<testing::FakeDispatchStream> Accept() {
    return server_.AcceptDispatch(Context());
  }

  // The order of these members matters: `channel_` is initialised from the server's address and
  // `open_` from `channel_`, and members are initialised in the order of declaration.
  testing::FakeServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  BidiOpen<DispatcherMessage, ServerMessage> open_;
  testing::FakeClock clock_;
  // Atomic because the client dials again on its own while the test body reads or sets the
  // counters.
  std::atomic<int> connects_ = 0;
  std::atomic<int> fail_connects_ = 0;
  Seen seen_;
};

TEST_F(ClientTest, TextThatIsNotUTF8IsSentReplacedAndTheStreamGoesOn) {
  // Unsent as it is, such a message would end the whole stream at the server.
  EndReader reader;
  auto conn = Open(Context(), reader);
  auto stream = Accept();
  // The byte E9 announces a three-byte UTF-8 sequence that never follows. The one bad byte should
  // arrive as EF BF BD, the encoding of the replacement character U+FFFD, with "caf" untouched.
  conn->Send(Reply("caf\xE9"));
  conn->Send(Reply("next"));
  auto first = stream->Receive(Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->location_message().message_id(), "caf\xEF\xBF\xBD");
  auto second = stream->Receive(Context());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->location_message().message_id(), "next");
  conn->Close();
  // The stream refers to `reader`, so its end is awaited before the local goes out of scope.
  reader.WaitEnded();
}

TEST_F(ClientTest, SendBeforeTheFirstStreamIsClientNotStarted) {
  // `Connect` is never called here, so no stream exists for either send.
  DispatchClient client("dispatcher", GrpcConnector(), Recording(), nullptr, {});
  EXPECT_THROW(client.Send(Reply("x")), ClientNotStartedError);
  try {
    client.Send(Reply("x"));
  } catch (const ClientNotStartedError& e) {
    EXPECT_STREQ(e.what(), "client not started");
  }
}

TEST_F(ClientTest, OrderlyEndReconnectsAtOnce) {
  LogCapture logs;
  // The back-off would sleep on the fake clock, which nobody advances.
  DispatchClient client("dispatcher", GrpcConnector(), Recording(), nullptr, {},
                        {WithClock<ServerMessage>(clock_, [] { return 0.5; })});
  client.Connect(Context());
  auto first = Accept();
  first->Send(Echo("one"));
  // An OK status is what makes this an orderly end: it is logged as "EOF" and leads to a new dial
  // without a sleep.
  first->Finish(grpc::Status::OK);
  auto second = Accept();
  second->Send(Echo("two"));
  auto seen = seen_.WaitFor(2);  // "default" processes in parallel: any order
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(logs.Values("closing stream", "error"), std::vector<std::string>{"EOF"});
  // "two" came over the second stream and has been processed, so that stream is the current one by
  // now and must carry this send.
  client.Send(Reply("on-second"));
  auto got = second->Receive(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->location_message().message_id(), "on-second");
}

TEST_F(ClientTest, FailuresBackOffWithinTheDrawnBoundsAndResetAfterConnect) {
  LogCapture logs;
  // Lets the back-off sleeps pass without the test, so the six refused dials run through by
  // themselves.
  clock_.set_auto_advance(true);
  // Six are enough to reach the cap twice: the undrawn delays are 5, 10, 20, 40, 60 and 60 s. A
  // draw of 0.25 in a band from 0.5 to 1.5 gives the factor 0.75, hence 3.75 s up to 45 s.
  fail_connects_ = 6;
  // 0.25 of the way through each ±50 % band.
  DispatchClient client("dispatcher", GrpcConnector(), Recording(), nullptr, {},
                        {WithClock<ServerMessage>(clock_, [] { return 0.25; })});
  client.Connect(Context());
  // Returns only once the seventh dial has succeeded, so all six failures are already in the log.
  auto stream = Accept();
  EXPECT_EQ(logs.Values("failed to refresh connection", "retry_in"),
            (std::vector<std::string>{"3.75s", "7.5s", "15s", "30s", "45s", "45s"}));
  // Switched off before the stream breaks, so that the next back-off stays asleep and the outage
  // lasts while the test looks at it.
  clock_.set_auto_advance(false);
  stream->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  // Once the client sleeps, the failure has been handled and logged; reading the log earlier would
  // be a race.
  clock_.WaitForSleepers(1);
  // Connected once in between: the delay starts over.
  EXPECT_EQ(logs.Values("error receiving request", "retry_in"), std::vector<std::string>{"3.75s"});
  EXPECT_EQ(logs.Values("error receiving request", "error"),
            std::vector<std::string>{"rpc error: code = Unavailable desc = gone"});
  // During the outage a send fails with the broken stream's error.
  try {
    client.Send(Reply("lost"));
    ADD_FAILURE() << "send on a broken stream succeeded";
  } catch (const ClientNotStartedError&) {
    ADD_FAILURE() << "broken stream reported as not started";
  } catch (const StreamError& e) {
    EXPECT_EQ(e.status().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // Exactly the logged delay, which is enough to wake the client.
  clock_.Advance(3750ms);
  auto next = Accept();
  next->Send(Echo("after"));
  EXPECT_EQ(seen_.WaitFor(1), std::vector<std::string>{"after"});
  // Six refused dials, the first stream and the one after the outage.
  EXPECT_EQ(connects_, 8);
}

// Out of threads when the mail room opens (its executor's first thread):
// logged and tried again after the back-off, never a crash; the workers
// start no thread.
TEST_F(ClientTest, OutOfThreadsAtStartIsWaitedOut) {
  LogCapture logs;
  // The interval is far longer than the 15 s this test advances, so the worker never falls due; it
  // is here for its start to be logged.
  std::vector<Worker<DispatcherMessage, ServerMessage>> workers = {
      {.name = "tick", .interval = 1h, .func = [](const Context&, const Conn&) {}}};
  DispatchClient client("dispatcher", GrpcConnector(), Recording(), nullptr, std::move(workers),
                        {WithClock<ServerMessage>(clock_, [] { return 0.5; })});
  {
    // Thread starts fail for as long as this object lives. Between the two blocks they would
    // succeed again, but the client is then asleep on the fake clock and tries nothing.
    testing::ScopedThreadStartFailure no_threads;
    client.Connect(Context());
    clock_.WaitForSleepers(1);
    EXPECT_EQ(logs.Values("failed to open mail room", "error"),
              std::vector<std::string>{"failed to start mailbox task: Resource temporarily "
                                       "unavailable"});
    EXPECT_EQ(logs.Values("failed to open mail room", "retry_in"), std::vector<std::string>{"5s"});
  }
  {
    // Still out of threads at the next try.
    testing::ScopedThreadStartFailure no_threads;
    clock_.Advance(5s);
    // The sleeper just woken was due no later than now. Asking for one due at least 1 ms ahead
    // makes sure it is the new back-off that is found, and that the second failure has been
    // logged.
    clock_.WaitForSleeperUntil(clock_.Now() + 1ms);  // the next back-off
    EXPECT_EQ(logs.Values("failed to open mail room", "retry_in"),
              (std::vector<std::string>{"5s", "10s"}));
    // The mail room is opened before the dial, so with no mail room the connector has not been
    // called at all.
    EXPECT_EQ(connects_, 0);
  }
  clock_.Advance(10s);
  auto stream = Accept();
  stream->Send(Echo("served"));
  EXPECT_EQ(seen_.WaitFor(1), std::vector<std::string>{"served"});
  EXPECT_TRUE(logs.WaitFor("starting worker routine", 1));
}

TEST_F(ClientTest, ForcedReconnectAfterTheNextMessageCancelsTheOldStream) {
  DispatchClient client("dispatcher", GrpcConnector(), Recording(), nullptr, {},
                        {WithClock<ServerMessage>(clock_, [] { return 0.5; }),
                         WithForceReconnectInterval<ServerMessage>(1h)});
  client.Connect(Context());
  auto first = Accept();
  first->Send(Echo("before"));
  // Needed before the clock moves: otherwise "before" itself could be the message after which the
  // interval is found to have passed, and "due" would go to a stream already given up.
  seen_.WaitFor(1);
  clock_.Advance(1h);
  // Noticed only after the next message, which is still processed.
  first->Send(Echo("due"));
  auto second = Accept();
  EXPECT_EQ(seen_.WaitFor(2), (std::vector<std::string>{"before", "due"}));
  // The server's end sees a cancellation rather than an orderly close, because the client drops
  // the old stream itself.
  EXPECT_TRUE(first->WaitDone(Context()));
  EXPECT_TRUE(first->Cancelled());
  second->Send(Echo("new"));
  EXPECT_EQ(seen_.WaitFor(3).back(), "new");
}

TEST_F(ClientTest, ForceIntervalOfZeroNeverForces) {
  DispatchClient client("dispatcher", GrpcConnector(), Recording(), nullptr, {},
                        {WithClock<ServerMessage>(clock_, [] { return 0.5; }),
                         WithForceReconnectInterval<ServerMessage>(Duration::zero())});
  client.Connect(Context());
  auto first = Accept();
  clock_.Advance(1000h);
  // Two messages, since a forced reconnect is noticed only after a message: the first would set it
  // off, and the second shows that the same stream is still being read.
  first->Send(Echo("a"));
  first->Send(Echo("b"));
  seen_.WaitFor(2);
  EXPECT_EQ(connects_, 1);
}

TEST_F(ClientTest, HookFailures) {
  LogCapture logs;
  // The back-off after the failed connect hook passes by itself.
  clock_.set_auto_advance(true);
  auto hooks = std::make_shared<Hooks<DispatcherMessage, ServerMessage>>();
  // This counter and the promise are captured by reference in the hooks, so they are declared
  // before the client and outlive it.
  std::atomic<int> on_connect = 0;
  std::promise<std::shared_ptr<testing::FakeDispatchStream>> abandoned_promise;
  hooks->on_connect = [&](const Context&, const Conn& conn) {
    ASSERT_TRUE(conn);
    if (on_connect++ == 0) {
      // A stream opens without waiting for the server: the first one is
      // given up once the server has it.
      abandoned_promise.set_value(Accept());
      throw Error("not ready");
    }
  };
  hooks->on_enqueue = [&](const Context&, const Conn&, const ServerMessage&) {
    // Thrown for every message, yet each one goes on to the mailbox: the error is only logged.
    throw Error("enqueue hook");
  };
  hooks->on_message_receive = [&](const Context&, const Conn&, const ServerMessage& m) {
    // Unlike the enqueue hook, a throw here drops the message: "refused" reaches neither the
    // processor nor the success or error hook.
    if (m.location_message().message_id() == "refused") throw Error("receive hook");
  };
  hooks->on_process_error = [&](const Context&, const Conn&, const ServerMessage& m,
                                const std::exception& e) {
    seen_.Add("error-hook " + m.location_message().message_id() + ": " + e.what());
    throw Error("error hook");
  };
  hooks->on_process_success = [&](const Context&, const Conn&, const ServerMessage& m) {
    seen_.Add("success-hook " + m.location_message().message_id());
    throw Error("success hook");
  };
  auto processor = [&](const Context& ctx, const Conn&, const ServerMessage& m) {
    // The context given to `Connect` has no deadline, so the one found here was set by the client
    // for the processing.
    EXPECT_TRUE(ctx.Deadline().has_value());
    const auto& id = m.location_message().message_id();
    seen_.Add("processed " + id);
    if (id == "failing") throw Error("processing failed");
  };
  // One mailbox takes every message in place of the parallel default, which is what allows the
  // exact order asserted below.
  std::vector<MailboxConfig<ServerMessage>> boxes = {
      {.name = "seq", .predicate = MatchAllPredicate<ServerMessage>()}};
  DispatchClient client(
      "dispatcher", GrpcConnector(), processor, hooks, {},
      {WithClock<ServerMessage>(clock_, [] { return 0.5; }), WithMailboxes<ServerMessage>(boxes)});
  client.Connect(Context());
  // The first stream is abandoned after its OnConnect failed.
  auto abandoned = abandoned_promise.get_future().get();
  // The second dial's stream, on which the connect hook no longer throws.
  auto stream = Accept();
  ASSERT_TRUE(abandoned);
  EXPECT_TRUE(abandoned->WaitDone(WithTimeout(Context(), 10s)));
  EXPECT_EQ(logs.Values("error processing on connect hook", "retry_in"),
            std::vector<std::string>{"5s"});
  stream->Send(Echo("refused"));
  stream->Send(Echo("failing"));
  stream->Send(Echo("fine"));
  EXPECT_EQ(seen_.WaitFor(4), (std::vector<std::string>{
                                  "processed failing",
                                  "error-hook failing: processing failed",
                                  "processed fine",
                                  "success-hook fine",
                              }));
  // Read without waiting: these two errors belong to "refused" and "failing", which were dealt
  // with before "fine", and the wait above has already seen the entries of "fine".
  EXPECT_EQ(logs.Values("error processing on message receive hook", "error"),
            std::vector<std::string>{"receive hook"});
  EXPECT_EQ(logs.Values("error processing on message error hook", "error"),
            std::vector<std::string>{"error hook"});
  // Logged once the hooks have returned; receiving went on past each.
  EXPECT_TRUE(logs.WaitFor("error processing on message success hook", 1));
  EXPECT_TRUE(logs.WaitFor("error in OnEnqueue hook", 3));
}

TEST_F(ClientTest, ConcurrentSendersNeverInterleave) {
  DispatchClient client("dispatcher", GrpcConnector(), Recording(), nullptr, {},
                        {WithClock<ServerMessage>(clock_, [] { return 0.5; })});
  client.Connect(Context());
  auto stream = Accept();
  // The stream is current once its first message was processed.
  stream->Send(Echo("ready"));
  seen_.WaitFor(1);
  constexpr int kSenders = 8, kEach = 200;
  const std::string padding(4096, 'p');  // large enough to span several frames
  {
    // The threads are joined at the end of this block, so all 1600 sends have returned before the
    // first message is checked.
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          auto m = Reply(std::to_string(s) + "/" + std::to_string(i));
          m.mutable_location_message()->mutable_echo()->set_content(padding);
          client.Send(m);
        }
      });
    }
  }
  // The index expected next from each sender. Senders may mix in any order, but each one's own
  // messages must arrive in the order sent.
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto got = stream->Receive(Context());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->location_message().echo().content(), padding);
    const auto& id = got->location_message().message_id();
    // The id "3/17" gives sender 3 and is right only if `next[3]` is 17, so a lost, repeated or
    // overtaken message shows as a mismatch.
    int s = std::stoi(id.substr(0, id.find('/')));
    EXPECT_EQ(id, std::to_string(s) + "/" + std::to_string(next[s]++));
  }
}

TEST_F(ClientTest, ShutdownUnblocksAPendingRead) {
  auto ctx = WithCancel(Context());
  // The lambda ends the client's life while the server's end of the stream is returned and
  // outlives it.
  auto stream = [&] {
    DispatchClient client("dispatcher", GrpcConnector(), Recording(), nullptr, {},
                          {WithClock<ServerMessage>(clock_, [] { return 0.5; })});
    client.Connect(ctx);
    auto s = Accept();
    ctx.Cancel();
    return s;
    // The destructor waits until gRPC is done with the stream, which was
    // waiting for a read.
  }();
  EXPECT_TRUE(stream->WaitDone(Context()));
  EXPECT_TRUE(stream->Cancelled());
  // The cancelled context also stops the client from dialling again after the stream has ended.
  EXPECT_EQ(connects_, 1);
}

// Added to a channel to tell which thread destroyed it: the channel owns it.
class DestroyedOn : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit DestroyedOn(std::promise<std::string>& thread) : thread_(thread) {}
  ~DestroyedOn() override { thread_.set_value(ThisThreadName()); }
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    // No interceptor is wanted for the call; gRPC accepts null here.
    return nullptr;
  }

 private:
  std::promise<std::string>& thread_;
};

TEST(GrpcClientConnectionTest, TheCallMayHoldTheLastReferenceToItsChannel) {
  // Everything else that uses gRPC's callback threads is gone when the
  // stream's end comes: the call's context is then the channel's last
  // holder, and letting go of it there used to abort the process.
  auto server = std::make_unique<testing::FakeServer>();
  std::promise<std::string> destroyed_on;
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> probe;
  probe.push_back(std::make_unique<DestroyedOn>(destroyed_on));
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      server->address(), grpc::InsecureChannelCredentials(), grpc::ChannelArguments(),
      std::move(probe));
  auto open = DispatchOpener(channel);
  // Held, so the stream's end stays inside its callback, and the call alive, while the test drops
  // every other reference.
  EndReader reader(/*held=*/true);
  auto conn =
      GrpcClientConnection<DispatcherMessage, ServerMessage>::Start(Context(), open, reader);
  conn->Read();
  auto peer = server->AcceptDispatch(WithTimeout(Context(), 10s));
  ASSERT_TRUE(peer);
  peer->Finish(grpc::Status::OK);
  reader.WaitEnded();
  ASSERT_TRUE(peer->WaitDone(WithTimeout(Context(), 10s)));
  // From here on each holder is let go: the server's end, the connection, the opener with its copy
  // of the channel pointer, the test's own pointer and the server. Leaving one out would keep the
  // channel alive and the call would not be its last holder.
  peer.reset();
  conn.reset();
  open = nullptr;
  channel.reset();
  server.reset();
  reader.LetGo();
  auto destroyer = destroyed_on.get_future();
  // Bounded, so a channel that is never destroyed fails the test instead of hanging it.
  ASSERT_EQ(destroyer.wait_for(10s), std::future_status::ready);
  // Thread names are compared, so the channel must have been destroyed on a thread named
  // differently from the one that told the end.
  EXPECT_NE(destroyer.get(), reader.thread());
}

// A runner's result of `bytes` or so, as the dispatcher forwards it.
DispatcherMessage RunnerResult(const std::string& request, size_t bytes) {
  DispatcherMessage m;
  auto* r = m.mutable_runner_message();
  r->set_message_id("result-" + request);
  r->set_correlation_id(request);
  r->set_runner_id("db-1:primary");
  r->mutable_sql()->add_rows()->add_row(std::string(bytes, 'x'));
  return m;
}

// A server that admits less than a result (gRPC's default 4 MiB) ends the
// stream naming only a size; the log names the message of that size.
TEST(GrpcClientConnectionTest, AMessageTheServerRefusesAsTooLargeIsNamedInTheLog) {
  LogCapture logs;
  testing::FakeServer server({.max_receive_message_bytes = 4 << 20});
  auto open =
      DispatchOpener(grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  EndReader reader;
  auto conn = GrpcClientConnection<DispatcherMessage, ServerMessage>::Start(Context(), open, reader,
                                                                            DispatchWriteOptions());
  conn->Read();
  auto peer = server.AcceptDispatch(WithTimeout(Context(), 10s));
  ASSERT_TRUE(peer);
  // Two small messages go first, so the log has to pick the refused one out of three sent.
  conn->Send(Reply("before"));
  conn->Send(RunnerResult("small", 1000));
  DispatcherMessage large = RunnerResult("req-large", 6'000'000);
  // The log must report this exact encoded size, which lies above 6,000,000 and so above the
  // server's 4,194,304.
  const size_t size = large.ByteSizeLong();
  try {
    conn->Send(large);
  } catch (const StreamError&) {
    // The server may end the stream before the write ends.
  }
  reader.WaitEnded();
  ASSERT_TRUE(logs.WaitFor("the server refused a message as too large", 1)) << logs.Text();
  EXPECT_EQ(logs.Values("the server refused a message as too large", "correlation_id"),
            std::vector<std::string>{"req-large"});
  EXPECT_EQ(logs.Values("the server refused a message as too large", "message_id"),
            std::vector<std::string>{"result-req-large"});
  EXPECT_EQ(logs.Values("the server refused a message as too large", "runner_id"),
            std::vector<std::string>{"db-1:primary"});
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") != "the server refused a message as too large") continue;
    // The default of 0 makes a missing field fail, since neither expected value is 0.
    EXPECT_EQ(e.value("size", size_t{0}), size);
    EXPECT_EQ(e.value("limit", size_t{0}), size_t{4 << 20});
  }
}

// The runner road's own bound refuses one message at its send; the stream,
// and what is sent after it, go on.
TEST(GrpcClientConnectionTest, AMessageAboveTheStreamsLimitIsRefusedAndTheStreamGoesOn) {
  testing::FakeServer server;
  auto open =
      DispatchOpener(grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  EndReader reader;
  WriteOptions<DispatcherMessage> options = DispatchWriteOptions();
  options.max_message_bytes = 1 << 20;
  auto conn = GrpcClientConnection<DispatcherMessage, ServerMessage>::Start(Context(), open, reader,
                                                                            options);
  conn->Read();
  auto peer = server.AcceptDispatch(WithTimeout(Context(), 10s));
  ASSERT_TRUE(peer);
  std::optional<StreamError> refused;
  try {
    // The text alone fills the limit of 1,048,576 bytes, so the ids and framing push the message
    // over it.
    conn->SendTaken(RunnerResult("too-large", 1 << 20));
  } catch (const StreamError& e) {
    refused = e;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(refused->status().error_message().find("exceeds the stream's limit of 1048576 bytes"),
            std::string::npos)
      << refused->what();
  // The 1000 bytes left free hold the ids and framing, so this one stays just under the limit.
  conn->Send(RunnerResult("fits", (1 << 20) - 1000));
  // The first message the server gets is "fits", so nothing of the refused one was put on the
  // stream.
  auto got = peer->Receive(WithTimeout(Context(), 10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->runner_message().correlation_id(), "fits");
  conn->Close();
  reader.WaitEnded();
}

// Refuses every Dispatch stream at once and asks for the next within 2 s,
// as a dispatcher that cannot serve yet does.
class RefusingDispatch final : public sentrel_stream::v1::Dispatcher::CallbackService {
  grpc::ServerBidiReactor<DispatcherMessage, ServerMessage>* Dispatch(
      grpc::CallbackServerContext* context) override {
    // Added before the reactor is made, because its constructor finishes the call and the trailing
    // metadata goes out with the status. The value is in milliseconds.
    context->AddTrailingMetadata(std::string(kRetryAfterMetadata), "2000");
    struct Refused final : grpc::ServerBidiReactor<DispatcherMessage, ServerMessage> {
      Refused() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet")); }
      // gRPC does not touch the reactor after `OnDone`, so this is where it can free itself.
      void OnDone() override { delete this; }
    };
    return new Refused();
  }
};

TEST(GrpcClientConnectionTest, ASendThatMeetsARefusalIsToldTheServersStatusAndRetryAfter) {
  RefusingDispatch service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free one; `port` holds the choice only after `BuildAndStart`.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto open = DispatchOpener(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "SendTaken" : "Send");
    EndReader reader;
    auto conn =
        GrpcClientConnection<DispatcherMessage, ServerMessage>::Start(Context(), open, reader);
    // The first write to fail is held in its callback, which keeps the
    // call's status from being told: a send meanwhile meets a closed stream
    // whose status is not known yet.
    std::promise<void> let_go;
    // Shared, because every write's callback keeps its own copy and more than one may wait on it.
    std::shared_future<void> go = let_go.get_future().share();
    bool refused = false;
    auto within = WithTimeout(Context(), 10s);
    // A write may still succeed before the refusal has arrived, so writes are repeated until one
    // fails, for 10 s at most.
    while (!refused && !within.Done()) {
      // Shared with the callback, which keeps the promise alive for as long as it needs it and
      // stays copyable.
      auto written = std::make_shared<std::promise<bool>>();
      conn->SendThen(Reply("early"), [written, go](bool ok) {
        written->set_value(ok);
        // The result is handed over first, so the test goes on while this callback blocks.
        if (!ok) go.wait();
      });
      refused = !written->get_future().get();
      if (!refused) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(refused);
    // On its own thread, since the send is expected to block until the status is known, and only
    // this thread can release the held callback.
    auto sent = std::async(std::launch::async, [&] {
      if (taken) {
        conn->SendTaken(Reply("meanwhile"));
      } else {
        conn->Send(Reply("meanwhile"));
      }
    });
    // Gives the send time to reach the closed stream before the status can be told.
    std::this_thread::sleep_for(100ms);
    let_go.set_value();
    std::optional<StreamError> failure;
    try {
      // Rethrows what the send threw on its thread.
      sent.get();
    } catch (const StreamError& e) {
      failure = e;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(failure->status().error_message(), "not yet");
    // The server's "2000" must come out as 2 s.
    EXPECT_EQ(failure->retry_after(), std::optional<Duration>(2s));
    reader.WaitEnded();
  }
  server->Shutdown();
}

}  // namespace
}  // namespace sentrel::link::stream
