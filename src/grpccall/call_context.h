// Ties a gRPC call to a Context: the call gets the Context's deadline and is
// cancelled (TryCancel) when the Context ends. Every gRPC client of the agent
// uses it, the SPIFFE Workload API client below grpcclient too, so it sits
// under both.
#pragma once

#include <grpcpp/client_context.h>

#include <memory>

#include "base/context.h"

namespace sentrel::grpccall {

class CallContext {
 public:
  explicit CallContext(const Context& ctx) {
    // Remaining() reads the clock the deadline is measured by.
    if (auto left = ctx.Remaining()) {
      client_.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
    }
    cancel_ = ctx.OnCancel([this] { client_.TryCancel(); });
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &client_; }
  grpc::ClientContext& operator*() { return client_; }
  grpc::ClientContext* operator->() { return &client_; }

 private:
  grpc::ClientContext client_;
  std::unique_ptr<CancelCallback> cancel_;  // unregistered before client_ goes away
};

}  // namespace sentrel::grpccall
