/*
 * Runs a real gRPC server on loopback whose answers come from the test. A unary call goes from its
 * service class through Answer to a FakeUnaryMethod of FakeServer, which records it and decides
 * the status. A Dispatch call gets a Reactor and a FakeDispatchStream that share one state: the
 * Reactor feeds gRPC events into it, the test calls Send, Receive and Finish on it, and PumpLocked
 * turns queued work into gRPC operations. Accepted hands new streams to AcceptDispatch, and the
 * destructor finishes the streams before it shuts the server down. AskRunner is a client of such a
 * stream that runs one query through the agent.
 */
#include "testing/fake_server/fake_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>

#include "base/error.h"
#include "credentials/v1/credentials.grpc.pb.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.grpc.pb.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "sentr/private/schema.grpc.pb.h"
#include "testing/fake_server/fake_migration.h"

namespace sentrel::testing {

namespace ingest = ::sentrel_ingest::v1;
namespace stream = ::sentrel_stream::v1;
namespace private_api = ::sentr::api::private_;
namespace creds = ::credentials::v1;

namespace {

Headers HeadersOf(const grpc::CallbackServerContext& ctx) {
  Headers headers;
  for (const auto& [key, value] : ctx.client_metadata()) {
    // Metadata strings are not null-terminated, so the length has to be passed with the pointer.
    headers.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return headers;
}

// A unary call left unanswered: finished only once the client is gone.
class StalledReactor : public grpc::ServerUnaryReactor {
 public:
  // The client's deadline and a server shutdown arrive here as well as an explicit cancel. Finish
  // is needed in each case, since OnDone, and with it the delete, comes only after it.
  void OnCancel() override { Finish(grpc::Status(grpc::StatusCode::CANCELLED, "stalled call")); }
  void OnDone() override { delete this; }
};

template <typename Request, typename Response>
grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx,
                                 FakeUnaryMethod<Request, Response>& method, const Request* request,
                                 Response* response) {
  std::optional<grpc::Status> status = method.ServeOrStall({*request, HeadersOf(*ctx)}, response);
  // The stalled reactor frees itself in OnDone, while the default reactor used below belongs to
  // the context and is not deleted here.
  if (!status) return new StalledReactor();
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(*status);
  return reactor;
}

}  // namespace

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view key) {
  // The match is exact and gRPC carries keys in lower case, so "authorization" can be found where
  // "Authorization" cannot.
  auto it = headers.find(std::string(key));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Drives one Dispatch call for its FakeDispatchStream. gRPC owns it from
// creation until OnDone.
class FakeDispatchStream::Reactor
    : public grpc::ServerBidiReactor<stream::DispatcherMessage, stream::ServerMessage> {
 public:
  // Publishing reactor_ under the lock is what lets PumpLocked start writes. The first read is
  // started here, and each successful OnReadDone starts the next one.
  explicit Reactor(std::shared_ptr<FakeDispatchStream> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu_);
    state_->reactor_ = this;
    StartRead(&reading_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(state_->mu_);
    if (ok) {
      // The message is moved out and reading_ cleared before the next StartRead, because gRPC
      // writes the next message into the same object.
      state_->inbox_.push_back(std::move(reading_));
      reading_.Clear();
      if (!state_->finish_issued_) StartRead(&reading_);
    } else {
      state_->read_closed_ = true;
    }
    state_->cv_.notify_all();
  }

  // Completes the write that PumpLocked started and pumps again, which sends the next queued
  // message or, with the queue empty, a requested finish.
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(state_->mu_);
    state_->write_in_flight_ = false;
    if (!ok) state_->outbox_.clear();  // the agent is gone
    state_->PumpLocked();
  }

  void OnCancel() override {
    std::lock_guard lock(state_->mu_);
    state_->cancelled_ = true;
    state_->outbox_.clear();
    // Every call must be finished, also a cancelled one.
    if (!state_->finish_) state_->finish_ = grpc::Status::CANCELLED;
    state_->PumpLocked();
    state_->cv_.notify_all();
  }

  // The last reaction of the call. Clearing reactor_ stops PumpLocked from touching the deleted
  // object, and setting read_closed_ wakes a Receive that would otherwise wait for more input.
  void OnDone() override {
    {
      std::lock_guard lock(state_->mu_);
      state_->done_ = true;
      state_->read_closed_ = true;
      state_->reactor_ = nullptr;
      state_->cv_.notify_all();
    }
    // The lock is released first because deleting the reactor drops its share of the state, which
    // may be the last one and would destroy the mutex.
    delete this;
  }

 private:
  std::shared_ptr<FakeDispatchStream> state_;
  stream::DispatcherMessage reading_;
};

bool FakeDispatchStream::Send(stream::ServerMessage message) {
  std::lock_guard lock(mu_);
  // A requested finish already closes the queue, even if its status has not been issued yet, so no
  // message can be added behind the end of the call.
  if (finish_ || done_) return false;
  outbox_.push_back(std::move(message));
  PumpLocked();
  return true;
}

std::optional<stream::DispatcherMessage> FakeDispatchStream::Receive(const Context& ctx) {
  std::unique_lock lock(mu_);
  // The result of the wait is not needed, as the inbox alone decides. Messages that arrived before
  // the agent closed its side are therefore still handed out, one per call, before nullopt.
  WaitUntil(ctx, cv_, lock, [&] { return !inbox_.empty() || read_closed_; });
  if (inbox_.empty()) return std::nullopt;
  stream::DispatcherMessage message = std::move(inbox_.front());
  inbox_.pop_front();
  return message;
}

void FakeDispatchStream::Finish(grpc::Status status) {
  std::lock_guard lock(mu_);
  // The first status wins, whether it came from the test, the shutdown or a cancellation.
  if (!finish_) finish_ = std::move(status);
  PumpLocked();
}

bool FakeDispatchStream::WaitDone(const Context& ctx) {
  std::unique_lock lock(mu_);
  return WaitUntil(ctx, cv_, lock, [&] { return done_; });
}

bool FakeDispatchStream::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Allows one write at a time, as gRPC requires, and finishes only when the outbox is empty. For
// two Sends followed by Finish, the first Send starts write 1, the second message and the status
// wait, the first OnWriteDone starts write 2, and the second OnWriteDone issues the finish.
void FakeDispatchStream::PumpLocked() {
  if (reactor_ == nullptr || finish_issued_ || write_in_flight_) return;
  if (!outbox_.empty()) {
    writing_ = std::move(outbox_.front());
    outbox_.pop_front();
    // Set before StartWrite, because a reaction may run on this thread inside that call and must
    // see the current state. The same holds for finish_issued_ below.
    write_in_flight_ = true;
    reactor_->StartWrite(&writing_);
    return;
  }
  if (finish_) {
    finish_issued_ = true;
    reactor_->Finish(*finish_);
  }
}

// Holds one callback service for each proto service. The server keeps plain pointers to them, so
// this object must outlive it; FakeServer declares services_ before server_ and so destroys it
// later.
class FakeServer::Services {
 public:
  explicit Services(FakeServer& server)
      : dispatcher_(server),
        ingest_(server),
        internal_(server),
        schema_(server),
        credentials_(server) {}

  void RegisterWith(grpc::ServerBuilder& builder) {
    builder.RegisterService(&dispatcher_);
    builder.RegisterService(&ingest_);
    builder.RegisterService(&internal_);
    builder.RegisterService(&schema_);
    builder.RegisterService(&credentials_);
  }

 private:
  class Dispatcher : public stream::Dispatcher::CallbackService {
   public:
    explicit Dispatcher(FakeServer& server) : server_(server) {}
    grpc::ServerBidiReactor<stream::DispatcherMessage, stream::ServerMessage>* Dispatch(
        grpc::CallbackServerContext* ctx) override {
      auto state = std::make_shared<FakeDispatchStream>(HeadersOf(*ctx));
      auto* reactor = new FakeDispatchStream::Reactor(state);
      // The reactor is attached before the stream is published, so a test that accepts it at once
      // can already have its messages written.
      server_.Accepted(std::move(state));
      return reactor;
    }

   private:
    FakeServer& server_;
  };

  class Ingest : public ingest::SentrelIngest::CallbackService {
   public:
    explicit Ingest(FakeServer& server) : server_(server) {}
    grpc::ServerUnaryReactor* Send(grpc::CallbackServerContext* ctx,
                                   const ingest::IngestionPayload* request,
                                   ingest::IngestionResponse* response) override {
      return Answer(ctx, server_.send_, request, response);
    }
    grpc::ServerUnaryReactor* SendSchema(grpc::CallbackServerContext* ctx,
                                         const ingest::SchemaIngestionPayload* request,
                                         ingest::SchemaIngestionResponse* response) override {
      return Answer(ctx, server_.send_schema_, request, response);
    }
    grpc::ServerUnaryReactor* SendSettings(grpc::CallbackServerContext* ctx,
                                           const ingest::SettingsIngestionPayload* request,
                                           ingest::SettingsIngestionResponse* response) override {
      return Answer(ctx, server_.send_settings_, request, response);
    }
    grpc::ServerUnaryReactor* Me(grpc::CallbackServerContext* ctx, const ingest::MeRequest* request,
                                 ingest::MeResponse* response) override {
      return Answer(ctx, server_.me_, request, response);
    }
    grpc::ServerUnaryReactor* FeatureFlags(grpc::CallbackServerContext* ctx,
                                           const ingest::FeatureFlagsRequest* request,
                                           ingest::FeatureFlagsResponse* response) override {
      return Answer(ctx, server_.feature_flags_, request, response);
    }

   private:
    FakeServer& server_;
  };

  // Has a Send of its own, recorded in internal_send_ and thus scripted and counted apart from the
  // Send of Ingest.
  class Internal : public ingest::SentrelIngestInternal::CallbackService {
   public:
    explicit Internal(FakeServer& server) : server_(server) {}
    grpc::ServerUnaryReactor* Send(grpc::CallbackServerContext* ctx,
                                   const ingest::BatchIngestionPayload* request,
                                   ingest::IngestionResponse* response) override {
      return Answer(ctx, server_.internal_send_, request, response);
    }

   private:
    FakeServer& server_;
  };

  class Schema : public private_api::Schema::CallbackService {
   public:
    explicit Schema(FakeServer& server) : server_(server) {}
    grpc::ServerUnaryReactor* ListTableHashes(
        grpc::CallbackServerContext* ctx, const private_api::ListTableHashesRequest* request,
        private_api::ListTableHashesResponse* response) override {
      return Answer(ctx, server_.list_table_hashes_, request, response);
    }

   private:
    FakeServer& server_;
  };

  class Credentials : public creds::Credentials::CallbackService {
   public:
    explicit Credentials(FakeServer& server) : server_(server) {}
    grpc::ServerUnaryReactor* ListAccounts(grpc::CallbackServerContext* ctx,
                                           const creds::ListAccountsRequest* request,
                                           creds::ListAccountsResponse* response) override {
      return Answer(ctx, server_.list_accounts_, request, response);
    }
    grpc::ServerUnaryReactor* GetAccount(grpc::CallbackServerContext* ctx,
                                         const creds::GetAccountRequest* request,
                                         creds::GetAccountResponse* response) override {
      return Answer(ctx, server_.get_account_, request, response);
    }

   private:
    FakeServer& server_;
  };

  Dispatcher dispatcher_;
  Ingest ingest_;
  Internal internal_;
  Schema schema_;
  Credentials credentials_;
};

FakeServer::FakeServer(FakeServerOptions options)
    : migration_(std::make_unique<FakeMigrationService>()),
      services_(std::make_unique<Services>(*this)) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // In gRPC -1 lifts the limit on received messages; leaving the call out would apply the
  // library's default limit instead.
  builder.SetMaxReceiveMessageSize(options.max_receive_message_bytes.value_or(-1));
  services_->RegisterWith(builder);
  builder.RegisterService(migration_->service());
  server_ = builder.BuildAndStart();
  // BuildAndStart stores the bound port in port, so a value still 0 means that the address could
  // not be bound.
  if (server_ == nullptr || port == 0) throw Error("fake server: cannot listen on 127.0.0.1");
  address_ = "127.0.0.1:" + std::to_string(port);
}

FakeServer::~FakeServer() {
  std::vector<std::shared_ptr<FakeDispatchStream>> streams;
  {
    std::lock_guard lock(mu_);
    // Setting stopping_ and copying streams_ under one lock leaves no gap: a Dispatch call that
    // arrives now is either in the copy or sees stopping_ in Accepted and is finished there.
    stopping_ = true;
    streams = streams_;
  }
  // Done without holding mu_, since Finish takes the stream's own lock and may run gRPC reactions
  // on this thread.
  for (const auto& s : streams) s->Finish(grpc::Status(grpc::UNAVAILABLE, "server shutting down"));
  // Calls still open after the grace period (an agent that reads nothing) are
  // cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(10));
  server_->Wait();
}

// Takes in each new Dispatch call. During shutdown the stream is not offered to AcceptDispatch but
// finished at once, after mu_ is released.
void FakeServer::Accepted(std::shared_ptr<FakeDispatchStream> stream) {
  bool stopping;
  {
    std::lock_guard lock(mu_);
    stopping = stopping_;
    streams_.push_back(stream);
    if (!stopping) unaccepted_.push_back(stream);
    cv_.notify_all();
  }
  if (stopping) stream->Finish(grpc::Status(grpc::UNAVAILABLE, "server shutting down"));
}

std::shared_ptr<FakeDispatchStream> FakeServer::AcceptDispatch(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!WaitUntil(ctx, cv_, lock, [&] { return !unaccepted_.empty(); })) return nullptr;
  auto stream = std::move(unaccepted_.front());
  unaccepted_.pop_front();
  return stream;
}

std::string AskRunner(const Context& ctx, FakeDispatchStream& stream, const std::string& resource,
                      const std::string& database, const std::string& sql,
                      const std::string& id_prefix) {
  namespace st = ::sentrel_stream::v1;
  // Each attempt has its own ids, so late answers to an earlier one are not mistaken for the
  // current one. With the prefix "q", the first attempt uses "q-0" and "q-corr-0", the second
  // "q-1" and "q-corr-1". If ctx has ended on entry, nothing is sent.
  for (int attempt = 0; !ctx.Done(); ++attempt) {
    st::ServerMessage m;
    auto* r = m.mutable_runner_message();
    r->set_message_id(id_prefix + "-" + std::to_string(attempt));
    r->set_correlation_id(id_prefix + "-corr-" + std::to_string(attempt));
    r->set_target_resource(resource);
    r->mutable_selector()->mutable_by_id()->set_id(resource + ":" + resource);
    r->mutable_sql()->set_sql(sql);
    r->mutable_sql()->set_database_name(database);
    // Send takes its message by value, so m stays intact and r can still be compared with the
    // replies below.
    if (!stream.Send(m)) return "<stream ended>";
    for (;;) {
      auto in = stream.Receive(ctx);
      // Receive gives nullopt both when ctx ends and when the agent has closed its side, so both
      // are reported with this text.
      if (!in) return "<timeout>";
      // An error ack at location level that names this message leaves the inner loop and leads to
      // a new attempt. An error ack from the runner itself, checked further down, ends the
      // function instead.
      if (in->has_location_message() && in->location_message().has_ack() &&
          in->location_message().ack().message_id() == r->message_id() &&
          in->location_message().ack().status() == st::STATUS_ERROR) {
        break;  // no runner serves it yet
      }
      // Traffic unrelated to this attempt is taken from the stream and dropped, so a later Receive
      // by the test will not see it.
      if (!in->has_runner_message() || in->runner_message().correlation_id() != r->correlation_id())
        continue;
      const auto& rm = in->runner_message();
      if (rm.has_ack() && rm.ack().status() == st::STATUS_ERROR)
        return "<error: " + rm.ack().details() + ">";
      // A runner message with neither an error ack nor a result, such as a plain acknowledgement,
      // falls through and the loop waits for the next one.
      if (rm.has_sql()) {
        if (rm.sql().rows().empty() || rm.sql().rows(0).row().empty()) return "<no rows>";
        return rm.sql().rows(0).row(0);
      }
    }
    ctx.SleepFor(std::chrono::milliseconds(200));
  }
  return "<timeout>";
}

}  // namespace sentrel::testing
