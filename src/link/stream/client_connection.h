// The client side of one two-way stream, as the reconnecting stream client
// uses it, and its gRPC form.
//
// `Recv` returns the next message, nullopt when the peer ended the stream in
// order, and throws `StreamError` with the call's status otherwise. `Send`
// throws `StreamError` when the stream is broken; it sends text that is not
// valid UTF-8 with its invalid bytes replaced (see proto/utf8_strings.h). `Close` cancels the call
// and finishes it, so that a stream the client gives up leaks nothing.
//
// Thread-safety: `GrpcClientConnection` serialises sends under one lock and
// receives under another, so any number of tasks may send while the receive
// loop reads; `Cancel` may be called from any thread at any time.
#pragma once

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "link/grpccall/call_context.h"
#include "link/grpcclient/status_text.h"
#include "proto/utf8_strings.h"

namespace sentrel::stream {

// A stream failed with a transport or call status.
class StreamError : public Error {
 public:
  explicit StreamError(grpc::Status status)
      : Error(fmt::format("rpc error: code = {} desc = {}",
                          grpcclient::StatusCodeName(status.error_code()), status.error_message())),
        status_(std::move(status)) {}
  const grpc::Status& status() const { return status_; }

 private:
  grpc::Status status_;
};

template <typename S, typename R>
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual void Send(const S& message) = 0;
  virtual std::optional<R> Recv() = 0;
  // Half-closes the sending side.
  virtual void CloseSend() = 0;
  // Ends a pending `Recv` or `Send`; returns at once.
  virtual void Cancel() = 0;
  // Cancels the call, drains it and releases it; later sends fail.
  virtual void Close() = 0;
};

template <typename S, typename R>
class GrpcClientConnection : public ClientConnection<S, R> {
 public:
  using Stream = grpc::ClientReaderWriterInterface<S, R>;
  using Open = std::function<std::unique_ptr<Stream>(grpc::ClientContext*)>;

  // Opens the stream under a child of `ctx`: ending `ctx` cancels the call.
  GrpcClientConnection(const Context& ctx, const Open& open)
      : ctx_(WithCancel(ctx)), call_(ctx_), stream_(open(call_.get())) {
    if (!stream_) throw Error("failed to open stream");
  }
  ~GrpcClientConnection() override { Close(); }

  void Send(const S& message) override {
    // One message the server cannot parse would end the whole stream: text
    // read from a SQL_ASCII database goes with its invalid bytes replaced.
    std::optional<S> valid;
    const S& sendable = proto::WithValidUTF8(message, valid);
    std::lock_guard lock(send_mu_);
    if (closed_ || !stream_->Write(sendable)) throw Broken();
  }

  std::optional<R> Recv() override {
    std::lock_guard lock(recv_mu_);
    if (status_) return End();
    R message;
    if (stream_->Read(&message)) return message;
    // The read side is done: the call's status is now due.
    std::lock_guard send_lock(send_mu_);
    FinishLocked();
    return End();
  }

  void CloseSend() override {
    std::lock_guard lock(send_mu_);
    if (!closed_ && !half_closed_) {
      half_closed_ = true;
      stream_->WritesDone();
    }
  }

  void Cancel() override { ctx_.Cancel(); }

  void Close() override {
    ctx_.Cancel();
    std::lock_guard lock(recv_mu_);
    std::lock_guard send_lock(send_mu_);
    if (status_) return;
    R drop;
    while (stream_->Read(&drop)) {
    }
    FinishLocked();
  }

 private:
  // Holds both locks.
  void FinishLocked() {
    if (status_) return;
    status_ = stream_->Finish();
    closed_ = true;
  }

  std::optional<R> End() {
    if (status_->ok()) return std::nullopt;
    throw StreamError(*status_);
  }

  // Holds send_mu_, which is enough to read status_.
  StreamError Broken() {
    return StreamError(status_ && !status_->ok()
                           ? *status_
                           : grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream is broken"));
  }

  CancelableContext ctx_;
  grpccall::CallContext call_;
  std::unique_ptr<Stream> stream_;
  std::mutex recv_mu_;  // serialises receives; taken before send_mu_
  std::mutex send_mu_;  // serialises sends and guards closed_, half_closed_
  bool closed_ = false;
  bool half_closed_ = false;
  std::optional<grpc::Status> status_;  // written under both locks
};

}  // namespace sentrel::stream
