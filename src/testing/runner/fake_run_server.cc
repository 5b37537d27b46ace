/*
 * Serves Run calls on a local port and hands each one to the test as a FakeRunStream. The gRPC
 * handler thread attaches the call, queues it for Accept, records incoming messages until reading
 * ends, then detaches. Meanwhile the test sends, waits or cancels through the same shared object,
 * which keeps its messages after the call is over. Where both locks are needed, write_mu_ is taken
 * before mu_.
 */
#include "testing/runner/fake_run_server.h"

#include <grpcpp/security/auth_context.h>
#include <grpcpp/server_builder.h>

#include <stdexcept>

namespace sentrel::testing {

using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::ServerRunnerMessage;

std::optional<std::string> FakeRunStream::Header(const std::string& key) const {
  auto it = headers_.find(key);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

bool FakeRunStream::Send(const ServerRunnerMessage& message) {
  // Held for the whole write, since gRPC allows one outstanding Write per stream. mu_ is released
  // earlier, so Add can go on recording while a write blocks.
  std::lock_guard write_lock(write_mu_);
  grpc::ServerReaderWriter<ServerRunnerMessage, RunnerMessage>* stream;
  {
    std::lock_guard lock(mu_);
    if (done_ || stream_ == nullptr) return false;
    stream = stream_;
  }
  // The service's handler waits for write_mu_ before it returns, so the
  // stream outlives this write.
  return stream->Write(message);
}

std::vector<RunnerMessage> FakeRunStream::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<RunnerMessage> FakeRunStream::WaitFor(const Context& ctx, size_t n,
                                                  const Predicate& pred) const {
  std::unique_lock lock(mu_);
  std::vector<RunnerMessage> out;
  // The matches are rebuilt from the full history on each check. They are returned even if the
  // wait ends early, so the caller must check the size. `pred` runs with mu_ held.
  WaitUntil(ctx, cv_, lock, [&] {
    out.clear();
    for (const auto& m : received_) {
      if (pred(m)) out.push_back(m);
    }
    return out.size() >= n;
  });
  return out;
}

void FakeRunStream::Cancel() {
  std::lock_guard lock(mu_);
  // The pointer is null once the call has detached, which turns a late Cancel into a no-op.
  if (context_ != nullptr) context_->TryCancel();
}

bool FakeRunStream::WaitDone(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return WaitUntil(ctx, cv_, lock, [&] { return done_; });
}

void FakeRunStream::Attach(grpc::ServerContext* context,
                           grpc::ServerReaderWriter<ServerRunnerMessage, RunnerMessage>* stream) {
  std::lock_guard lock(mu_);
  context_ = context;
  stream_ = stream;
}

void FakeRunStream::Add(RunnerMessage message) {
  std::lock_guard lock(mu_);
  received_.push_back(std::move(message));
  cv_.notify_all();
}

void FakeRunStream::Detach() {
  // Waits for a Send in progress, because gRPC destroys the stream after the handler returns.
  // Later Sends find done_ set and return false.
  std::lock_guard write_lock(write_mu_);
  std::lock_guard lock(mu_);
  context_ = nullptr;
  stream_ = nullptr;
  done_ = true;
  cv_.notify_all();
}

class FakeRunServer::Service : public sentrel_stream::v1::Runner::Service {
 public:
  explicit Service(FakeRunServer* owner) : owner_(owner) {}

  grpc::Status Run(grpc::ServerContext* context,
                   grpc::ServerReaderWriter<ServerRunnerMessage, RunnerMessage>* stream) override {
    FakeRunStream::Headers headers;
    for (const auto& [k, v] : context->client_metadata()) {
      // gRPC's string references are not null-terminated, so the length is passed along.
      headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    std::string peer_certificate;
    if (auto auth = context->auth_context()) {
      // Stays empty when the peer presented no certificate; with several values the last one is
      // kept.
      for (const auto& v : auth->FindPropertyValues("x509_pem_cert")) {
        peer_certificate.assign(v.data(), v.size());
      }
    }
    auto s = std::make_shared<FakeRunStream>(std::move(headers), std::move(peer_certificate));
    // Attached before it is queued, so the test can Send as soon as Accept returns it.
    s->Attach(context, stream);
    owner_->Arrived(s);
    // Read turns false when the client finishes writing or the call breaks or is cancelled; each
    // way leads to Detach.
    RunnerMessage m;
    while (stream->Read(&m)) s->Add(m);
    s->Detach();
    return grpc::Status::OK;
  }

 private:
  FakeRunServer* owner_;
};

FakeRunServer::FakeRunServer(std::shared_ptr<grpc::ServerCredentials> credentials)
    : service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free one, which BuildAndStart stores in `port`; it stays 0 if
  // binding failed.
  builder.AddListeningPort("127.0.0.1:0",
                           credentials ? credentials : grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("fake Run server could not listen");
  address_ = "127.0.0.1:" + std::to_string(port);
}

FakeRunServer::~FakeRunServer() {
  // A deadline of now cancels the calls still open, so handlers blocked in Read can return. Wait
  // then lets them finish before the service and the queue they use are destroyed.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

std::shared_ptr<FakeRunStream> FakeRunServer::Accept(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Null means the wait ended with nothing queued. Otherwise streams come out in order of arrival,
  // each handed out once.
  if (!WaitUntil(ctx, cv_, lock, [&] { return !pending_.empty(); })) return nullptr;
  auto s = pending_.front();
  pending_.pop_front();
  return s;
}

void FakeRunServer::Arrived(std::shared_ptr<FakeRunStream> stream) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(stream));
  cv_.notify_all();
}

}  // namespace sentrel::testing
