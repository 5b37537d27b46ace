// An in-process fake of the platform's server for tests.
//
// `FakeServer` listens on a free loopback port and serves what the agent
// calls on the server: Dispatcher.Dispatch, SentrelIngest (Send, SendSchema,
// SendSettings, Me, FeatureFlags), SentrelIngestInternal.Send, the private
// Schema.ListTableHashes and Credentials (ListAccounts, GetAccount). It speaks
// real gRPC, so the agent's own channels, interceptors and stubs run
// unchanged against it.
//
// Every unary method records each call (request and client metadata) and
// answers as the test scripts it: with a fixed response, a fixed failure, or
// a function of the call; unscripted it answers OK with an empty response.
// Each Dispatch call becomes a `FakeDispatchStream` that the test accepts,
// then reads what the agent sent and pushes server messages to it.
//
// Thread-safety: every operation may be called from any thread, also while
// calls are in flight. Destroying the server ends open Dispatch calls with
// UNAVAILABLE and waits for every call to finish.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "credentials/v1/credentials.pb.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "sentr/private/schema.pb.h"

namespace sentrel::testing {

class FakeMigrationService;  // fake_migration.h

// The client metadata of one call, keys in lower case as gRPC carries them.
using Headers = std::multimap<std::string, std::string>;

// The first value of `key`, or nullopt.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view key);

template <typename Request>
struct ReceivedCall {
  Request request;
  Headers headers;
};

// One scripted unary method. The last Respond, Fail or Handle wins.
template <typename Request, typename Response>
class FakeUnaryMethod {
 public:
  using Call = ReceivedCall<Request>;
  // Computes the answer of a call: fills `response` and returns the status.
  using Handler = std::function<grpc::Status(const Call& call, Response* response)>;

  // Answers every later call with OK and `response`.
  void Respond(Response response) {
    Handle([response = std::move(response)](const Call&, Response* out) {
      *out = response;
      return grpc::Status::OK;
    });
  }
  // Answers every later call with `status`.
  void Fail(grpc::Status status) {
    Handle([status = std::move(status)](const Call&, Response*) { return status; });
  }
  // `handler` runs on a gRPC thread for every later call; it must not block
  // on the test.
  void Handle(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    stalled_ = false;
  }
  // Records every later call and never answers it: the call ends when the
  // agent gives up on it (its deadline or cancellation) or the server stops.
  void Stall() {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
    stalled_ = true;
  }

  // Every call received so far, in order of arrival.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until at least `n` calls have arrived; false when `ctx` ends first.
  bool WaitForCalls(const Context& ctx, size_t n) const {
    std::unique_lock lock(mu_);
    return WaitUntil(ctx, cv_, lock, [&] { return calls_.size() >= n; });
  }

  // Records the call and computes its answer; the server's services call it.
  grpc::Status Serve(Call call, Response* response) {
    return ServeOrStall(std::move(call), response).value_or(grpc::Status::OK);
  }
  // As Serve; nullopt when the call is to be left unanswered (Stall).
  std::optional<grpc::Status> ServeOrStall(Call call, Response* response) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      handler = handler_;
      cv_.notify_all();
      if (stalled_) return std::nullopt;
    }
    return handler ? handler(call, response) : grpc::Status::OK;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Handler handler_;
  bool stalled_ = false;
  std::vector<Call> calls_;
};

// One Dispatch call, seen from the server's side.
class FakeDispatchStream {
 public:
  class Reactor;  // drives the call; an implementation detail of FakeServer

  explicit FakeDispatchStream(Headers headers) : headers_(std::move(headers)) {}
  FakeDispatchStream(const FakeDispatchStream&) = delete;
  FakeDispatchStream& operator=(const FakeDispatchStream&) = delete;

  // The client metadata the call was opened with.
  const Headers& headers() const { return headers_; }

  // Queues `message` for the agent; messages are written in order. False when
  // the call is ending or ended.
  bool Send(sentrel_stream::v1::ServerMessage message);

  // The next message the agent sent; nullopt once the agent closed its
  // sending side (or the call ended) and every message was taken, or when
  // `ctx` ends first.
  std::optional<sentrel_stream::v1::DispatcherMessage> Receive(const Context& ctx);

  // Ends the call with `status` once the queued messages are written. Later
  // calls do nothing.
  void Finish(grpc::Status status);

  // Waits until the call has ended (finished by the server, or cancelled by
  // the agent); false when `ctx` ends first.
  bool WaitDone(const Context& ctx);
  // True when the agent cancelled the call.
  bool Cancelled() const;

 private:
  friend class Reactor;
  // Issues the next write, or the finish, when one is due. Holds mu_; gRPC may
  // run a reaction on this thread before the call returns, which is why mu_
  // is recursive.
  void PumpLocked();

  const Headers headers_;
  mutable std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  Reactor* reactor_ = nullptr;  // null once gRPC is done with the call
  std::deque<sentrel_stream::v1::ServerMessage> outbox_;
  sentrel_stream::v1::ServerMessage writing_;  // must live until its write completes
  bool write_in_flight_ = false;
  std::optional<grpc::Status> finish_;  // requested end
  bool finish_issued_ = false;
  std::deque<sentrel_stream::v1::DispatcherMessage> inbox_;
  bool read_closed_ = false;
  bool cancelled_ = false;
  bool done_ = false;
};

// Sends `sql` for `database` to the runner of `resource` on `stream` (message
// ids prefixed with `id_prefix`, tried again every 200 ms while the agent
// answers that no runner serves it) until one answers or `ctx` ends: the
// first value of the first row, or a text in angle brackets saying what went
// wrong ("<timeout>", "<stream ended>", "<no rows>", "<error: ...>").
std::string AskRunner(const Context& ctx, FakeDispatchStream& stream, const std::string& resource,
                      const std::string& database, const std::string& sql,
                      const std::string& id_prefix);

struct FakeServerOptions {
  // The largest message the server receives; a larger one ends its call with
  // RESOURCE_EXHAUSTED, as a real server with that limit does. Unset: any
  // size, so that the agent's own bounds are the ones tested.
  std::optional<int> max_receive_message_bytes;
};

class FakeServer {
 public:
  // Starts serving on 127.0.0.1 at a free port.
  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "127.0.0.1:<port>", for a channel to the server.
  const std::string& address() const { return address_; }

  // The next Dispatch call not yet accepted, in order of arrival; null when
  // `ctx` ends first.
  std::shared_ptr<FakeDispatchStream> AcceptDispatch(const Context& ctx);

  FakeUnaryMethod<sentrel_ingest::v1::IngestionPayload, sentrel_ingest::v1::IngestionResponse>&
  send() {
    return send_;
  }
  FakeUnaryMethod<sentrel_ingest::v1::SchemaIngestionPayload,
                  sentrel_ingest::v1::SchemaIngestionResponse>&
  send_schema() {
    return send_schema_;
  }
  FakeUnaryMethod<sentrel_ingest::v1::SettingsIngestionPayload,
                  sentrel_ingest::v1::SettingsIngestionResponse>&
  send_settings() {
    return send_settings_;
  }
  FakeUnaryMethod<sentrel_ingest::v1::MeRequest, sentrel_ingest::v1::MeResponse>& me() {
    return me_;
  }
  FakeUnaryMethod<sentrel_ingest::v1::FeatureFlagsRequest,
                  sentrel_ingest::v1::FeatureFlagsResponse>&
  feature_flags() {
    return feature_flags_;
  }
  // SentrelIngestInternal.Send.
  FakeUnaryMethod<sentrel_ingest::v1::BatchIngestionPayload, sentrel_ingest::v1::IngestionResponse>&
  internal_send() {
    return internal_send_;
  }
  FakeUnaryMethod<sentr::api::private_::ListTableHashesRequest,
                  sentr::api::private_::ListTableHashesResponse>&
  list_table_hashes() {
    return list_table_hashes_;
  }
  FakeUnaryMethod<credentials::v1::ListAccountsRequest, credentials::v1::ListAccountsResponse>&
  list_accounts() {
    return list_accounts_;
  }
  FakeUnaryMethod<credentials::v1::GetAccountRequest, credentials::v1::GetAccountResponse>&
  get_account() {
    return get_account_;
  }
  // SentrelMigrationPublic (fake_migration.h).
  FakeMigrationService& migration() { return *migration_; }

 private:
  class Services;
  friend class Services;
  void Accepted(std::shared_ptr<FakeDispatchStream> stream);

  FakeUnaryMethod<sentrel_ingest::v1::IngestionPayload, sentrel_ingest::v1::IngestionResponse>
      send_;
  FakeUnaryMethod<sentrel_ingest::v1::SchemaIngestionPayload,
                  sentrel_ingest::v1::SchemaIngestionResponse>
      send_schema_;
  FakeUnaryMethod<sentrel_ingest::v1::SettingsIngestionPayload,
                  sentrel_ingest::v1::SettingsIngestionResponse>
      send_settings_;
  FakeUnaryMethod<sentrel_ingest::v1::MeRequest, sentrel_ingest::v1::MeResponse> me_;
  FakeUnaryMethod<sentrel_ingest::v1::FeatureFlagsRequest, sentrel_ingest::v1::FeatureFlagsResponse>
      feature_flags_;
  FakeUnaryMethod<sentrel_ingest::v1::BatchIngestionPayload, sentrel_ingest::v1::IngestionResponse>
      internal_send_;
  FakeUnaryMethod<sentr::api::private_::ListTableHashesRequest,
                  sentr::api::private_::ListTableHashesResponse>
      list_table_hashes_;
  FakeUnaryMethod<credentials::v1::ListAccountsRequest, credentials::v1::ListAccountsResponse>
      list_accounts_;
  FakeUnaryMethod<credentials::v1::GetAccountRequest, credentials::v1::GetAccountResponse>
      get_account_;

  std::mutex mu_;  // guards the three below
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<FakeDispatchStream>> unaccepted_;
  std::vector<std::shared_ptr<FakeDispatchStream>> streams_;  // every Dispatch call, for shutdown
  bool stopping_ = false;

  std::unique_ptr<FakeMigrationService> migration_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

}  // namespace sentrel::testing
