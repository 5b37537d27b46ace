// The stream server: serves one accepted two-way stream from the server
// side.
//
// The gRPC handler makes one `Server` per accepted stream and calls `Serve`,
// which enters the stream into the connection manager, routes every received
// message into the server's own mail room and processes each under a 5 s
// deadline derived from the serving token. Serving ends when the peer closes
// its side in order, when the call is cancelled or when the token ends; the
// messages being processed then finish, the stream leaves the manager, and
// `Serve` returns. Other receive errors are retried every 5 s on the same
// stream while the token lives.
//
// The handler must call `Close` of its `GrpcServerConnection` once `Serve`
// returned, so that holders of the stream see it ended instead of writing
// to a released call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "link/stream/client.h"
#include "link/stream/connection_manager.h"
#include "link/stream/mail_room.h"
#include "link/stream/server_connection.h"

namespace sentrel::stream {

template <typename S, typename R>
using ServerConnPtr = std::shared_ptr<ServerConnection<S, R>>;

// Processes one received message; throws on failure.
template <typename S, typename R>
using ServerProcessorFunc =
    std::function<void(const Context&, const ServerConnPtr<S, R>&, const R&)>;

template <typename S, typename R>
struct ServerHooks {
  std::function<void(const Context&, const ServerConnPtr<S, R>&, const R&)> on_enqueue;
};

template <typename R>
using ServerMailboxConfig = MailboxConfig<R>;

inline constexpr Duration kReceiveRetryInterval = std::chrono::seconds(5);

template <typename S, typename R, typename Meta>
class Server {
 public:
  using Manager = ::sentrel::stream::ConnectionManager<S, Meta>;

  Server(ServerConnPtr<S, R> conn, ServerProcessorFunc<S, R> processor,
         std::shared_ptr<Manager> manager, ServerHooks<S, R> hooks, MailExecutor& executor,
         std::vector<ServerMailboxConfig<R>> mailboxes = {})
      : conn_(std::move(conn)),
        manager_(std::move(manager)),
        processor_(std::move(processor)),
        hooks_(std::move(hooks)),
        mailroom_([this](const Context& ctx, const R& msg) { ProcessMessage(ctx, msg); },
                  executor) {
    for (const auto& m : mailboxes) {
      mailroom_.Register(m.name, m.predicate, m.allow_parallel_processing);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::shared_ptr<Manager>& ConnectionManager() const { return manager_; }

  // Serves the stream until it ends; throws the token's error when the token
  // ended the serving, and sentrel::Error when the mail room's tasks cannot
  // be started.
  void Serve(const Context& ctx) {
    auto s = WithCancel(ctx);
    std::exception_ptr result;
    {
      // A pending receive ends with the token.
      auto cancel_recv = s.OnCancel([conn = conn_] { conn->Cancel(); });
      // Before the stream is listed: a room that cannot be opened (the
      // process is out of threads) fails the serving and leaves no entry
      // behind that routes to a stream nobody serves.
      mailroom_.Open(s);
      if (manager_) manager_->Add(s, conn_);
      try {
        ReceiveLoop(s);
      } catch (const std::exception& e) {
        log::Error().Err(e).Msg("failed to receive stream");
        result = std::current_exception();
      }
      mailroom_.Close(s);
      if (manager_) manager_->Remove(s, conn_);
    }
    s.Cancel();
    if (result) std::rethrow_exception(result);
  }

 private:
  void ReceiveLoop(const Context& s) {
    for (;;) {
      s.ThrowIfDone();
      R msg;
      RecvOutcome outcome;
      try {
        outcome = conn_->Recv(&msg);
      } catch (const std::exception& e) {
        log::Error().Err(e).Msg("failed to receive stream, attempting to receive again");
        s.SleepFor(kReceiveRetryInterval);
        continue;
      }
      switch (outcome) {
        case RecvOutcome::kEndOfStream:
          log::Debug().Err("EOF").Msg("closing receive, EOF");
          return;
        case RecvOutcome::kCanceled:
          // Our own token's end is reported by the check above.
          s.ThrowIfDone();
          log::Debug().Err("context canceled").Msg("closing receive, canceled");
          return;
        case RecvOutcome::kMessage:
          break;
      }
      mailroom_.Send(s, msg);
      if (hooks_.on_enqueue) {
        try {
          hooks_.on_enqueue(s, conn_, msg);
        } catch (const std::exception& e) {
          log::Error().Err(e).Msg("error in OnEnqueue hook");
        }
      }
    }
  }

  void ProcessMessage(const Context& s, const R& msg) {
    if (s.Done()) return;
    if (!processor_) {
      log::Warn().Msg("no processor function set, skipping request");
      return;
    }
    auto d = WithTimeout(s, kProcessingTimeout);
    try {
      processor_(d, conn_, msg);
    } catch (const std::exception& e) {
      d.Cancel();
      log::Error().Err(e).Msg("failed to process request");
      throw;
    }
    d.Cancel();
  }

  const ServerConnPtr<S, R> conn_;
  const std::shared_ptr<Manager> manager_;
  const ServerProcessorFunc<S, R> processor_;
  const ServerHooks<S, R> hooks_;
  Room<R> mailroom_;  // last: its tasks are joined before the rest goes
};

}  // namespace sentrel::stream
