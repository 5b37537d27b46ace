// Ties a gRPC call to a Context: the call gets the Context's deadline and is
// cancelled (TryCancel) when the Context ends. Every gRPC client of the agent
// uses it, the SPIFFE Workload API client below grpcclient too, so it sits
// under both.
//
// A unary call to a server is built with a limit of its own as well
// (`CallContext(ctx, limit)`): a server that accepts a call and never answers
// must cost the caller that long at most, whatever the Context allows. Only
// long-lived streams are built without one.
//
// Metadata whose name comes from the configuration goes in through
// `AddHeader`: gRPC carries header names in lower case and aborts the process
// on any other, so a configured "X-Auth-Scope" is sent as "x-auth-scope".
#pragma once

#include <grpcpp/client_context.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace sentrel::link::grpccall {

// The limit of one unary call to the server unless configured otherwise.
inline constexpr Duration kDefaultCallTimeout = std::chrono::seconds(30);

// The metadata key gRPC accepts for the configured header name `name`: the
// name in lower case. Throws sentrel::Error when it still holds a character
// gRPC refuses in a header name (only a-z, 0-9, '-', '_' and '.'; not empty).
inline std::string MetadataKey(std::string_view name) {
  std::string key = AsciiLower(name);
  bool legal = !key.empty();
  for (char c : key) {
    legal = legal &&
            ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
  }
  if (!legal) throw Error("invalid gRPC header name " + Quote(name));
  return key;
}

class CallContext {
 public:
  explicit CallContext(const Context& ctx) { Bind(ctx, ctx.Remaining()); }
  // As above, but the call also ends `limit` after it starts.
  CallContext(const Context& ctx, Duration limit) {
    std::optional<Duration> left = ctx.Remaining();
    Bind(ctx, left ? std::min(*left, limit) : limit);
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Adds the header `name` (see MetadataKey) with `value`.
  void AddHeader(std::string_view name, const std::string& value) {
    client_.AddMetadata(MetadataKey(name), value);
  }

  grpc::ClientContext* get() { return &client_; }
  grpc::ClientContext& operator*() { return client_; }
  grpc::ClientContext* operator->() { return &client_; }

 private:
  void Bind(const Context& ctx, std::optional<Duration> left) {
    // Remaining() reads the clock the deadline is measured by.
    if (left) {
      client_.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
    }
    cancel_ = ctx.OnCancel([this] { client_.TryCancel(); });
  }

  grpc::ClientContext client_;
  std::unique_ptr<CancelCallback> cancel_;  // unregistered before client_ goes away
};

}  // namespace sentrel::link::grpccall
