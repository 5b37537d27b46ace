// The server side of one served two-way stream, and its gRPC form.
//
// `ServerMessageSender` is what holders of a connection-manager entry get:
// they can send but not take the receive loop's messages. A served stream is
// held through a shared wrapper that `Close` marks closed when its handler
// ends, so a holder that sends afterwards gets an error instead of touching
// a call gRPC has already released.
//
// Thread-safety: sends are serialised under one lock, receives under
// another; `Cancel` and `Closed` may be called from any thread.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace sentrel::stream {

template <typename S>
class ServerMessageSender {
 public:
  virtual ~ServerMessageSender() = default;
  // Throws when the stream is broken or its serving has ended.
  virtual void Send(const S& message) = 0;
  // True once the stream's serving has ended.
  virtual bool Closed() const = 0;
};

enum class RecvOutcome { kMessage, kEndOfStream, kCanceled };

template <typename S, typename R>
class ServerConnection : public ServerMessageSender<S> {
 public:
  // Receives into `message`; throws on a receive error that is neither an
  // orderly end nor a cancellation.
  virtual RecvOutcome Recv(R* message) = 0;
  // Ends a pending `Recv`.
  virtual void Cancel() = 0;
};

template <typename S, typename R>
class GrpcServerConnection : public ServerConnection<S, R> {
 public:
  GrpcServerConnection(grpc::ServerContext* context,
                       grpc::ServerReaderWriterInterface<S, R>* stream)
      : context_(context), stream_(stream) {}

  void Send(const S& message) override {
    std::lock_guard lock(send_mu_);
    if (Closed()) throw Error("stream closed: its serving has ended");
    if (!stream_->Write(message)) throw Error("failed to send: stream is broken");
  }

  bool Closed() const override {
    std::lock_guard lock(state_mu_);
    return closed_;
  }

  RecvOutcome Recv(R* message) override {
    std::lock_guard lock(recv_mu_);
    if (Closed()) return RecvOutcome::kCanceled;
    if (stream_->Read(message)) return RecvOutcome::kMessage;
    return context_->IsCancelled() ? RecvOutcome::kCanceled : RecvOutcome::kEndOfStream;
  }

  // Does not wait for a send in flight, so that a token's end is never held
  // up by a peer that stopped reading.
  void Cancel() override {
    std::lock_guard lock(state_mu_);
    if (!closed_) context_->TryCancel();
  }

  // Called by the handler before it returns: the call is gone afterwards.
  // A send still in flight is cancelled and waited for; otherwise the call
  // keeps the status the handler returns.
  void Close() {
    {
      std::lock_guard lock(state_mu_);
      if (closed_) return;
      closed_ = true;
    }
    std::unique_lock send(send_mu_, std::try_to_lock);
    if (!send.owns_lock()) {
      context_->TryCancel();
      send.lock();
    }
    std::lock_guard recv(recv_mu_);
  }

 private:
  grpc::ServerContext* const context_;
  grpc::ServerReaderWriterInterface<S, R>* const stream_;
  std::mutex recv_mu_;           // serialises receives
  std::mutex send_mu_;           // serialises sends
  mutable std::mutex state_mu_;  // guards closed_; held across no blocking call
  bool closed_ = false;
};

}  // namespace sentrel::stream
