// A fake SPIFFE Workload API for tests: streams the X.509 SVID responses a
// test queues to every FetchX509SVID call that carries the security header.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "spiffe/workload.grpc.pb.h"

namespace sentrel::testing {

class FakeWorkloadAPI : public SpiffeWorkloadAPI::Service {
 public:
  grpc::Status FetchX509SVID(grpc::ServerContext* ctx, const X509SVIDRequest*,
                             grpc::ServerWriter<X509SVIDResponse>* writer) override {
    auto header = ctx->client_metadata().find("workload.spiffe.io");
    if (header == ctx->client_metadata().end() || header->second != "true") {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "security header missing");
    }
    std::unique_lock lock(mu_);
    while (!ctx->IsCancelled() && !closed_) {
      if (queue_.empty()) {
        // Wake now and then to notice a cancelled call.
        cv_.wait_for(lock, std::chrono::milliseconds(10));
        continue;
      }
      X509SVIDResponse r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      writer->Write(r);
      lock.lock();
    }
    return grpc::Status::OK;
  }

  void Push(X509SVIDResponse r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
    cv_.notify_all();
  }

  // Ends the streams; call before shutting the server down.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<X509SVIDResponse> queue_;
  bool closed_ = false;
};

}  // namespace sentrel::testing
