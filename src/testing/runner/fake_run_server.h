// A fake of the dispatcher's Run service for runner tests: real gRPC on a
// free loopback port, plaintext or with the server credentials a test gives.
//
// Each Run call becomes a `FakeRunStream` that the test accepts; it records
// the call's headers and peer certificate and everything the runner sends,
// and lets the test send server requests to the runner.
//
// Thread-safety: every operation may be called from any thread. Destroying
// the server cancels open calls and waits for them.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"

namespace sentrel::testing {

class FakeRunStream {
 public:
  using Headers = std::multimap<std::string, std::string>;
  using Predicate = std::function<bool(const sentrel_stream::v1::RunnerMessage&)>;

  FakeRunStream(Headers headers, std::string peer_certificate)
      : headers_(std::move(headers)), peer_certificate_(std::move(peer_certificate)) {}

  const Headers& headers() const { return headers_; }
  // The first value of `key`, or nullopt.
  std::optional<std::string> Header(const std::string& key) const;
  // The client certificate (PEM) of a mutual-TLS call; empty otherwise.
  const std::string& peer_certificate() const { return peer_certificate_; }

  // Writes `message` to the runner; false once the call has ended.
  bool Send(const sentrel_stream::v1::ServerRunnerMessage& message);

  // Every message received so far.
  std::vector<sentrel_stream::v1::RunnerMessage> Received() const;
  // Waits until `n` received messages satisfy `pred` and returns them all
  // (in order of arrival); fewer when `ctx` ends first.
  std::vector<sentrel_stream::v1::RunnerMessage> WaitFor(const Context& ctx, size_t n,
                                                         const Predicate& pred) const;

  // Ends the call (the runner sees it cancelled).
  void Cancel();
  bool WaitDone(const Context& ctx) const;

  // Used by the service.
  void Attach(grpc::ServerContext* context,
              grpc::ServerReaderWriter<sentrel_stream::v1::ServerRunnerMessage,
                                       sentrel_stream::v1::RunnerMessage>* stream);
  void Add(sentrel_stream::v1::RunnerMessage message);
  void Detach();

 private:
  const Headers headers_;
  const std::string peer_certificate_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable_any cv_;
  grpc::ServerContext* context_ = nullptr;
  grpc::ServerReaderWriter<sentrel_stream::v1::ServerRunnerMessage,
                           sentrel_stream::v1::RunnerMessage>* stream_ = nullptr;
  std::mutex write_mu_;  // serialises writes; taken before mu_
  std::vector<sentrel_stream::v1::RunnerMessage> received_;
  bool done_ = false;
};

class FakeRunServer {
 public:
  // Null credentials: plaintext.
  explicit FakeRunServer(std::shared_ptr<grpc::ServerCredentials> credentials = nullptr);
  ~FakeRunServer();
  FakeRunServer(const FakeRunServer&) = delete;
  FakeRunServer& operator=(const FakeRunServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }

  // The next Run call not yet accepted; null when `ctx` ends first.
  std::shared_ptr<FakeRunStream> Accept(const Context& ctx);

 private:
  class Service;
  void Arrived(std::shared_ptr<FakeRunStream> stream);

  std::mutex mu_;  // guards pending_
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<FakeRunStream>> pending_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

}  // namespace sentrel::testing
