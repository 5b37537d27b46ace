#include "link/stream/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "metrics/default_registry.h"
#include "platform/prom/text_format.h"
#include "testing/log_capture.h"
#include "testing/thread_start_failure.h"

namespace sentrel::link::stream {
namespace {

using namespace std::chrono_literals;

using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::ServerRunnerMessage;
using RunnerConn = ServerConnPtr<ServerRunnerMessage, RunnerMessage>;
using Sender = SenderPtr<ServerRunnerMessage>;
using Meta = std::string;  // the last heartbeat's runner id, standing in for runner info
using Manager = ConnectionManager<ServerRunnerMessage, Meta>;

// A Run service as the dispatcher serves it: one Server per stream, on the
// callback API. Runners name themselves in the "runner-id" header; a
// heartbeat updates the metadata; an echo is answered.
class RunService final : public sentrel_stream::v1::Runner::CallbackService {
 public:
  explicit RunService(const Context& ctx) : ctx_(ctx) {
    manager_ =
        NewConnectionManager<ServerRunnerMessage, Meta>([this](const Context&, const Sender& s) {
          std::lock_guard lock(mu_);
          auto it = ids_.find(s.get());
          if (it == ids_.end()) throw Error("unnamed stream");
          return it->second;
        });
  }

  grpc::ServerBidiReactor<RunnerMessage, ServerRunnerMessage>* Run(
      grpc::CallbackServerContext* context) override {
    auto conn = std::make_shared<GrpcServerConnection<ServerRunnerMessage, RunnerMessage>>();
    auto id = context->client_metadata().find("runner-id");
    {
      std::lock_guard lock(mu_);
      if (id != context->client_metadata().end()) {
        ids_[conn.get()] = std::string(id->second.data(), id->second.size());
      }
      conns_.push_back(conn);
    }
    ServerHooks<ServerRunnerMessage, RunnerMessage> hooks;
    hooks.on_finish = [this](const grpc::Status& status) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(status.ok() ? "ok" : status.error_message());
      cv_.notify_all();
    };
    return new Server<ServerRunnerMessage, RunnerMessage, Meta>(
        ctx_, context, conn,
        [this](const Context& ctx, const RunnerConn& c, const RunnerMessage& m) {
          Process(ctx, c, m);
        },
        manager_, hooks, executor_,
        {{.name = "acks", .predicate = [](const RunnerMessage& m) { return m.has_ack(); }}});
  }

  std::vector<std::string> WaitServed(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outcomes_.size() >= n; });
    return outcomes_;
  }
  void WaitProcessed(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return processed_ >= n; });
  }
  RunnerConn StreamAt(size_t i) {
    std::lock_guard lock(mu_);
    return conns_.at(i);
  }
  Manager& manager() { return *manager_; }

  // Acknowledgements wait at a gate while it is held; the ids of those that
  // passed it, in order.
  void HoldAcks(bool hold) {
    std::lock_guard lock(mu_);
    acks_held_ = hold;
    cv_.notify_all();
  }
  void WaitAckAtGate() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return acks_at_gate_ > 0; });
  }
  std::vector<std::string> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  std::vector<std::string> WaitAcked(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return acked_.size() >= n; });
    return acked_;
  }

 private:
  void Process(const Context& ctx, const RunnerConn& conn, const RunnerMessage& m) {
    if (m.has_heartbeat()) manager_->Update(ctx, conn, m.message_id());
    if (m.has_ack()) {
      std::unique_lock lock(mu_);
      ++acks_at_gate_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !acks_held_; });
      acked_.push_back(m.message_id());
      cv_.notify_all();
    }
    if (m.has_echo()) {
      ServerRunnerMessage reply;
      reply.set_message_id("reply-" + m.message_id());
      conn->Send(reply);
    }
    std::lock_guard lock(mu_);
    ++processed_;
    cv_.notify_all();
  }

  Context ctx_;
  MailExecutor executor_;
  std::shared_ptr<Manager> manager_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const ServerMessageSender<ServerRunnerMessage>*, std::string> ids_;
  std::vector<RunnerConn> conns_;
  std::vector<std::string> outcomes_;
  int processed_ = 0;
  bool acks_held_ = false;
  int acks_at_gate_ = 0;
  std::vector<std::string> acked_;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : service_(root_) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
    stub_ = sentrel_stream::v1::Runner::NewStub(channel_);
  }
  ~ServerTest() override {
    root_.Cancel();
    server_->Shutdown();
  }

  // A fake runner: one Run call.
  struct Runner {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<RunnerMessage, ServerRunnerMessage>> stream;

    static RunnerMessage Message(const std::string& id, bool heartbeat) {
      RunnerMessage m;
      m.set_message_id(id);
      if (heartbeat) {
        m.mutable_heartbeat();
      } else {
        m.mutable_echo()->set_content(id);
      }
      return m;
    }
    void SendAck(const std::string& id) {
      RunnerMessage m;
      m.set_message_id(id);
      m.mutable_ack();
      ASSERT_TRUE(stream->Write(m));
    }
    void Send(const std::string& id, bool heartbeat) {
      ASSERT_TRUE(stream->Write(Message(id, heartbeat)));
    }
    // Ends the runner's side and returns what the server still wrote.
    std::vector<std::string> End() {
      stream->WritesDone();
      std::vector<std::string> got;
      ServerRunnerMessage m;
      while (stream->Read(&m)) got.push_back(m.message_id());
      stream->Finish();
      return got;
    }
  };
  std::unique_ptr<Runner> Connect(const std::string& runner_id) {
    auto r = std::make_unique<Runner>();
    r->context.AddMetadata("runner-id", runner_id);
    r->stream = stub_->Run(&r->context);
    return r;
  }

  CancelableContext root_ = WithCancel(Context());
  RunService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<sentrel_stream::v1::Runner::Stub> stub_;
};

TEST_F(ServerTest, EntriesBelongToTheStreamThatStoredThem) {
  auto first = Connect("db1:r1");
  first->Send("hb-first", true);
  service_.WaitProcessed(1);
  auto entry = service_.manager().Get("db1:r1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->Metadata(), "hb-first");

  // A second stream of the same runner replaces the entry.
  auto second = Connect("db1:r1");
  second->Send("hb-second", true);
  service_.WaitProcessed(2);
  auto old_stream = service_.StreamAt(0);
  auto new_stream = service_.StreamAt(1);
  EXPECT_EQ(service_.manager().Get("db1:r1")->Connection(), new_stream);
  EXPECT_EQ(*service_.manager().Get("db1:r1")->Metadata(), "hb-second");

  // The first stream ending leaves its successor's entry alone.
  first->End();
  EXPECT_EQ(service_.WaitServed(1), std::vector<std::string>{"ok"});
  ASSERT_TRUE(service_.manager().Get("db1:r1"));
  EXPECT_EQ(service_.manager().Get("db1:r1")->Connection(), new_stream);

  // A late heartbeat or send on the ended stream fails without touching the
  // released call.
  EXPECT_THROW(service_.manager().Update(Context(), old_stream, "late"), Error);
  EXPECT_EQ(*service_.manager().Get("db1:r1")->Metadata(), "hb-second");
  EXPECT_THROW(old_stream->Send(ServerRunnerMessage()), Error);

  // The stream serves echoes through its sender.
  second->Send("ping", false);
  ServerRunnerMessage reply;
  ASSERT_TRUE(second->stream->Read(&reply));
  EXPECT_EQ(reply.message_id(), "reply-ping");

  second->End();
  service_.WaitServed(2);
  EXPECT_EQ(service_.manager().Count(), 0u);
}

TEST_F(ServerTest, ServingEndsOnEndOfStreamCancellationAndTokenEnd) {
  auto by_eof = Connect("a:1");
  by_eof->Send("hb", true);
  service_.WaitProcessed(1);
  by_eof->End();
  EXPECT_EQ(service_.WaitServed(1).back(), "ok");

  auto by_cancel = Connect("a:2");
  by_cancel->Send("hb", true);
  service_.WaitProcessed(2);
  by_cancel->context.TryCancel();
  EXPECT_EQ(service_.WaitServed(2).back(), "ok");

  auto by_token = Connect("a:3");
  by_token->Send("hb", true);
  service_.WaitProcessed(3);
  root_.Cancel();  // ends a pending receive
  EXPECT_EQ(service_.WaitServed(3).back(), "context canceled");
  EXPECT_EQ(service_.manager().Count(), 0u);
}

// Waits until, with one message of "acks" held in processing, 50 are queued
// and the next found the queue full: 52 offered, and from then on the stream
// reads nothing more until there is space.
bool WaitUntilAcksWaitForSpace(const testing::LogCapture& logs) {
  for (int i = 0; i < 10000; ++i) {
    int offered = 0;
    bool full = false;
    for (const auto& e : logs.Entries()) {
      if (e.value("msg", "") != "sending message to mailbox" || e.value("name", "") != "acks") {
        continue;
      }
      ++offered;
      full = full || e.value("queue_length", 0) == 50;
    }
    if (full && offered >= 52) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A full mailbox holds the stream's reading back: nothing more is read until
// the message that waits for space is queued, and then everything goes on in
// order.
TEST_F(ServerTest, FullMailboxPausesReadingUntilThereIsSpace) {
  testing::LogCapture logs;
  auto runner = Connect("c:1");
  service_.HoldAcks(true);
  constexpr int kAcks = 60;
  for (int i = 0; i < kAcks; ++i) runner->SendAck("ack-" + std::to_string(i));
  // One taken and held, 50 queued, one waiting for space: 52 offered.
  service_.WaitAckAtGate();
  ASSERT_TRUE(WaitUntilAcksWaitForSpace(logs));
  EXPECT_EQ(logs.Count("sending message to mailbox"), 52);
  service_.HoldAcks(false);
  auto acked = service_.WaitAcked(kAcks);
  for (int i = 0; i < kAcks; ++i) EXPECT_EQ(acked.at(i), "ack-" + std::to_string(i));
  runner->End();
  EXPECT_EQ(service_.WaitServed(1), std::vector<std::string>{"ok"});
}

// The token's end while reading is held back drops the waiting message,
// lets the one being processed finish and ends the serving as a token's end.
TEST_F(ServerTest, TokenEndWhileReadingIsHeldBackEndsTheServing) {
  testing::LogCapture logs;
  auto runner = Connect("c:2");
  service_.HoldAcks(true);
  for (int i = 0; i < 55; ++i) runner->SendAck("ack-" + std::to_string(i));
  service_.WaitAckAtGate();
  ASSERT_TRUE(WaitUntilAcksWaitForSpace(logs));
  root_.Cancel();
  service_.HoldAcks(false);
  EXPECT_EQ(service_.WaitServed(1), std::vector<std::string>{"context canceled"});
  EXPECT_EQ(service_.manager().Count(), 0u);
  // What was queued is dropped with the token; the one taken was processed.
  EXPECT_EQ(service_.Acked(), std::vector<std::string>{"ack-0"});
}

// Any number of tasks may send; messages are written in order, and a peer
// that stops reading fills the write queue, which then refuses sends instead
// of holding the senders.
TEST_F(ServerTest, SendsAreWrittenInOrderAndAFullWriteQueueRefuses) {
  auto runner = Connect("d:1");
  runner->Send("hb", true);
  service_.WaitProcessed(1);
  RunnerConn conn = service_.StreamAt(0);
  const std::string bulk(256 * 1024, 'x');  // a few fill the peer's flow-control window
  size_t accepted = 0;
  std::string refusal;
  for (; accepted < 10000; ++accepted) {
    ServerRunnerMessage m;
    m.set_message_id("w-" + std::to_string(accepted));
    m.mutable_echo()->set_content(bulk);
    try {
      conn->Send(m);
    } catch (const Error& e) {
      refusal = e.what();
      break;
    }
  }
  EXPECT_EQ(refusal, "failed to send: stream is broken: its write queue is full (64 messages)");
  EXPECT_GE(accepted, kServerWriteQueueCapacity);
  EXPECT_LT(accepted, 10000u);
  // The runner reads again: everything taken arrives, in order, and the
  // queue takes messages again.
  for (size_t i = 0; i < accepted; ++i) {
    ServerRunnerMessage m;
    ASSERT_TRUE(runner->stream->Read(&m));
    ASSERT_EQ(m.message_id(), "w-" + std::to_string(i));
  }
  ServerRunnerMessage last;
  last.set_message_id("after");
  conn->Send(last);
  ServerRunnerMessage m;
  ASSERT_TRUE(runner->stream->Read(&m));
  EXPECT_EQ(m.message_id(), "after");
  runner->End();
  service_.WaitServed(1);
}

// A reply sent while the serving ends in order still reaches the runner
// before the call's status.
TEST_F(ServerTest, RepliesOfTheLastMessagesAreWrittenBeforeTheEnd) {
  auto runner = Connect("e:1");
  runner->Send("last", false);
  EXPECT_EQ(runner->End(), std::vector<std::string>{"reply-last"});
  EXPECT_EQ(service_.WaitServed(1), std::vector<std::string>{"ok"});
}

// Out of threads for the stream's mail room: the serving fails with an
// error and lists nothing that would route to the unserved stream.
TEST_F(ServerTest, MailRoomThatCannotOpenFailsTheServingAndListsNothing) {
  {
    testing::ScopedThreadStartFailure no_threads;
    auto runner = Connect("b:1");
    // The serving fails before it reads anything, so the call may already
    // have ended when the heartbeat goes out: its write may fail.
    runner->stream->Write(Runner::Message("hb", true));
    EXPECT_EQ(service_.WaitServed(1).back(),
              "failed to start mailbox task: Resource temporarily unavailable");
    EXPECT_EQ(service_.manager().Count(), 0u);
    EXPECT_FALSE(service_.manager().Get("b:1"));
  }
  auto later = Connect("b:2");
  later->Send("hb", true);
  service_.WaitProcessed(1);
  EXPECT_TRUE(service_.manager().Get("b:2"));
  later->End();
  service_.WaitServed(2);
}

// A call's writes as the reactor sees them: started ones are recorded and
// end when the test says.
class RecordingSink : public ServerWriteSink<ServerRunnerMessage> {
 public:
  void Write(const ServerRunnerMessage* m) override { started.push_back(m->message_id()); }
  std::vector<std::string> started;
};

// Each sender learns how its own message's write ended: written, dropped as
// the stream broke, or dropped as gRPC let go of the call; and the messages
// still go out one at a time in order.
TEST(GrpcServerConnectionTest, EachSenderIsToldHowItsWriteEnded) {
  GrpcServerConnection<ServerRunnerMessage, RunnerMessage> conn;
  RecordingSink sink;
  std::map<std::string, std::string> told;
  auto send = [&](const std::string& id) {
    ServerRunnerMessage m;
    m.set_message_id(id);
    conn.SendThen(m, [&told, id](bool ok) { told[id] = ok ? "written" : "dropped"; });
  };
  send("a");  // before Bind: queued, started by it
  conn.Bind(&sink);
  send("b");
  send("c");
  EXPECT_EQ(sink.started, (std::vector<std::string>{"a"}));
  conn.WriteDone(true);
  EXPECT_EQ(sink.started, (std::vector<std::string>{"a", "b"}));
  conn.WriteDone(false);  // b breaks the stream: c is never written
  EXPECT_EQ(told, (std::map<std::string, std::string>{
                      {"a", "written"}, {"b", "dropped"}, {"c", "dropped"}}));
  EXPECT_THROW(send("d"), Error);
  EXPECT_EQ(told.count("d"), 0u);

  GrpcServerConnection<ServerRunnerMessage, RunnerMessage> other;
  RecordingSink other_sink;
  other.Bind(&other_sink);
  told.clear();
  ServerRunnerMessage m;
  m.set_message_id("e");
  other.SendThen(m, [&](bool ok) { told["e"] = ok ? "written" : "dropped"; });
  m.set_message_id("f");
  other.SendThen(m, [&](bool ok) { told["f"] = ok ? "written" : "dropped"; });
  other.Detach();
  other.WriteDone(false);  // a late reaction after the detach changes nothing
  EXPECT_EQ(told, (std::map<std::string, std::string>{{"e", "dropped"}, {"f", "dropped"}}));
}

// A sender that is only an identity, for the table's own rules.
class IdleSender : public ServerMessageSender<ServerRunnerMessage> {
 public:
  void Send(const ServerRunnerMessage&) override {}
  bool Closed() const override { return closed; }
  bool closed = false;
};

TEST(ConnectionManagerTest, UpdateCreatesAndUnnamedStreamsStayOut) {
  auto named = std::make_shared<IdleSender>();
  auto unnamed = std::make_shared<IdleSender>();
  auto manager = NewConnectionManager<ServerRunnerMessage, Meta>(
      [&](const Context&, const Sender& s) -> std::string {
        if (s == named) return "db:r";
        throw Error("no runner id");
      });
  manager->Update(Context(), named, "info");
  ASSERT_TRUE(manager->Get("db:r"));
  EXPECT_EQ(manager->Get("db:r")->Connection(), named);
  auto snapshot = manager->Connections();
  manager->Update(Context(), named, "newer");
  EXPECT_EQ(*snapshot.at("db:r").Metadata(), "info");  // records are replaced whole
  EXPECT_EQ(*manager->Get("db:r")->Metadata(), "newer");

  manager->Add(Context(), unnamed);
  EXPECT_EQ(manager->Count(), 1u);
  EXPECT_THROW(manager->Update(Context(), unnamed, "x"), Error);
  manager->Remove(Context(), unnamed);
  EXPECT_EQ(manager->Count(), 1u);
  manager->Remove(Context(), named);
  EXPECT_EQ(manager->Count(), 0u);
}

// The value of one unlabelled or labelled series in the default registry's
// exposition; -1 when it is absent.
double Exposed(const std::string& series) {
  auto gathered = metrics::DefaultRegistry().Gather();
  std::string body = platform::prom::EncodeText(gathered.families);
  auto at = body.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + series.size() + 2));
}

TEST(ConnectionManagerTest, MetricsFollowTheTable) {
  const std::string runners = "kvo_sentrel_stream_connection_manager_current_runners";
  const std::string others = "kvo_sentrel_ingestion_connection_manager_current_connections";
  const std::string added = "kvo_sentrel_stream_connection_manager_add_total{scope=\"\"}";
  const std::string removed = "kvo_sentrel_stream_connection_manager_remove_total{scope=\"\"}";
  auto a = std::make_shared<IdleSender>();
  auto b = std::make_shared<IdleSender>();
  auto ids = [&](const Context&, const Sender& s) -> std::string { return s == a ? "a" : "b"; };
  auto manager = NewConnectionManager<ServerRunnerMessage, Meta>(ids, ConnectionKind::kRunner);
  double runners0 = Exposed(runners), others0 = Exposed(others);
  double added0 = std::max(0.0, Exposed(added)), removed0 = std::max(0.0, Exposed(removed));

  manager->Add(Context(), a);
  manager->Add(Context(), b);
  manager->Add(Context(), a);  // replaces its own entry: counted, not a new runner
  EXPECT_EQ(Exposed(runners), runners0 + 2);
  EXPECT_EQ(Exposed(others), others0);
  EXPECT_EQ(Exposed(added), added0 + 3);

  manager->Remove(Context(), std::make_shared<IdleSender>());  // "b", but not b's stream
  manager->Remove(Context(), a);
  EXPECT_EQ(Exposed(runners), runners0 + 1);
  EXPECT_EQ(Exposed(removed), removed0 + 1);

  manager.reset();  // a manager that goes away takes its entries off the gauge
  EXPECT_EQ(Exposed(runners), runners0);
}

}  // namespace
}  // namespace sentrel::link::stream
