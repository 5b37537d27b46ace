// The stream server: serves one accepted two-way stream from the server
// side, on gRPC's callback API.
//
// The service's handler makes one `Server` per accepted call (with `new`)
// and returns it to gRPC; it deletes itself once gRPC is done with the call.
// No thread is held per stream: reads and writes go through the reactor,
// and every received message is processed on the owner's MailExecutor.
//
// The server opens its own mail room under a token derived from the one it
// is given, enters the stream into the connection manager, routes every
// received message into the room and processes each under a 5 s deadline
// derived from that token. While the mailbox a message goes to is full, the
// server reads nothing more from the stream. Serving ends when the peer
// closes its side in order, when the call is cancelled or when the token
// ends (which cancels the call). Then, in order: the room is closed and the
// messages being processed finish (waited for only while the token lives),
// the stream leaves the manager, the room's token is cancelled and the room
// stopped, the connection takes no more sends, the messages already sent
// are written (the token's end cancels the call instead), and the call is
// finished: OK, or CANCELLED with the token's error when the token ended the
// serving ("failed to receive stream" is logged then). An owner that ends the
// serving through ServerEnd gets the same steps, with what is still queued
// dropped, a read under way left to the finish, and the call finished with
// the status and trailers it chose. A room that cannot be
// opened (the process is out of threads) finishes the call at once, CANCELLED
// with that error, and lists nothing that would route to a stream nobody
// serves.
//
// Thread-safety: gRPC may run the reactions on any thread and some of them
// at once; the executor's threads run the processing and hand back the
// mail room's events. Each step of the ending above happens once, on
// whichever thread brings it about; nothing calls into gRPC with a lock of
// the server held, since gRPC may run a reaction on the calling thread.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/stream/client.h"
#include "link/stream/connection_manager.h"
#include "link/stream/mail_room.h"
#include "link/stream/server_connection.h"
#include "log/log.h"

namespace sentrel::link::stream {

template <typename S, typename R>
using ServerConnPtr = std::shared_ptr<ServerConnection<S, R>>;

// Processes one received message; throws on failure.
template <typename S, typename R>
using ServerProcessorFunc =
    std::function<void(const Context&, const ServerConnPtr<S, R>&, const R&)>;

// Lets the owner of a served stream end it with a status of its choosing,
// which the peer receives with the given trailers, rather than cancelling
// it: a peer told UNAVAILABLE with kRetryAfterMetadata comes back, as the
// stream client does. The stream is served under `context()`; `End` cancels
// it, and the server then ends its serving as at the token's end (what is
// still queued is dropped) but finishes the call with that status once what
// was sent to the peer is written. Thread-safe; the first `End` wins.
//
// `Drain` ends it the same way, but gracefully: the server reads no more,
// what is queued is still processed (only a read under way is dropped), and
// then the call is finished with the status.
class ServerEnd {
 public:
  using Trailers = std::vector<std::pair<std::string, std::string>>;

  explicit ServerEnd(const Context& parent)
      : ctx_(WithCancel(parent)), drain_(WithCancel(Context::Background())) {}
  const Context& context() const { return ctx_; }
  // Ends when `Drain` is called; for the server.
  const Context& drain_context() const { return drain_; }

  void End(grpc::Status status, Trailers trailers) {
    if (Request(std::move(status), std::move(trailers))) ctx_.Cancel();
  }
  void Drain(grpc::Status status, Trailers trailers) {
    if (Request(std::move(status), std::move(trailers))) drain_.Cancel();
  }
  std::optional<std::pair<grpc::Status, Trailers>> Requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  bool Request(grpc::Status status, Trailers trailers) {
    std::lock_guard lock(mu_);
    if (requested_) return false;
    requested_.emplace(std::move(status), std::move(trailers));
    return true;
  }

  CancelableContext ctx_;
  CancelableContext drain_;
  mutable std::mutex mu_;  // guards requested_
  std::optional<std::pair<grpc::Status, Trailers>> requested_;
};

template <typename S, typename R>
struct ServerHooks {
  std::function<void(const Context&, const ServerConnPtr<S, R>&, const R&)> on_enqueue;
  // Runs with the status the call is finished with, just before it is.
  std::function<void(const grpc::Status&)> on_finish;
  // Set: the stream is served under its context (given as the token), and
  // the call ends as it asks (see ServerEnd).
  std::shared_ptr<ServerEnd> end;
};

template <typename R>
using ServerMailboxConfig = MailboxConfig<R>;

// A call refused before it is served: finished at once with `status`.
template <typename R, typename S>
class RefusedCall final : public grpc::ServerBidiReactor<R, S> {
 public:
  explicit RefusedCall(grpc::Status status) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

// How a stream's messages are read off the call: as R itself, or in a
// form of their own on the wire (`Type`) that `Take` turns into R, moving
// what it can; false: the message is malformed, and reading ends as at the
// peer's end.
template <typename R>
struct SameWire {
  using Type = R;
  static bool Take(Type& in, R& out) {
    out = std::move(in);
    return true;
  }
};

template <typename S, typename R, typename Meta, typename Wire = SameWire<R>>
class Server final : public grpc::ServerBidiReactor<typename Wire::Type, S>, ServerWriteSink<S> {
 public:
  using Manager = ::sentrel::link::stream::ConnectionManager<S, Meta>;
  using Conn = GrpcServerConnection<S, R>;

  // Serves the call of `context`, whose sender is `conn`, under `ctx`.
  Server(const Context& ctx, grpc::CallbackServerContext* context, std::shared_ptr<Conn> conn,
         ServerProcessorFunc<S, R> processor, std::shared_ptr<Manager> manager,
         ServerHooks<S, R> hooks, MailExecutor& executor,
         std::vector<ServerMailboxConfig<R>> mailboxes = {})
      : context_(context),
        conn_(std::move(conn)),
        sender_(conn_),
        manager_(std::move(manager)),
        processor_(std::move(processor)),
        hooks_(std::move(hooks)),
        token_(ctx),
        serving_(WithCancel(ctx)),
        mailroom_([this](const Context& c, const R& msg) { ProcessMessage(c, msg); }, executor) {
    for (const auto& m : mailboxes) {
      mailroom_.Register(m.name, m.predicate, m.allow_parallel_processing);
    }
    conn_->Bind(this);
    try {
      // Before the stream is listed: a room that cannot be opened leaves no
      // entry behind.
      mailroom_.Open(serving_);
    } catch (const std::exception& e) {
      phase_ = Phase::kFinished;
      conn_->CloseThen(nullptr);
      grpc::Status status(grpc::StatusCode::CANCELLED, e.what());
      if (hooks_.on_finish) hooks_.on_finish(status);
      this->Finish(std::move(status));
      return;
    }
    if (manager_) manager_->Add(serving_, sender_);
    this->StartRead(&in_);
    // The token's end cancels the call, which ends the pending read.
    token_end_ = ctx.OnCancel([this] {
      {
        std::lock_guard lock(mu_);
        token_ended_ = true;
        if (hooks_.end) ending_ = hooks_.end->Requested();
      }
      Drive();
    });
    if (hooks_.end) {
      drain_end_ = hooks_.end->drain_context().OnCancel([this] {
        {
          std::lock_guard lock(mu_);
          draining_ = true;
          ending_ = hooks_.end->Requested();
        }
        Drive();
      });
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::shared_ptr<Manager>& ConnectionManager() const { return manager_; }

  void OnReadDone(bool ok) override {
    R in;
    if (ok && !Wire::Take(in_, in)) {
      log::Warn().Msg("closing receive: a received message could not be parsed");
      ok = false;
    }
    in_.Clear();
    if (!ok) {
      {
        std::lock_guard lock(mu_);
        read_ended_ = true;
        // gRPC's own view: an orderly end of the peer's side, or a call that
        // is cancelled (by the peer, or by the token's end).
        read_cancelled_ = context_->IsCancelled();
      }
      Drive();
      return;
    }
    std::optional<R> for_hook;
    if (hooks_.on_enqueue) for_hook = in;
    {
      std::lock_guard lock(mu_);
      // Ended by its owner while the read was under way: read no more.
      if (phase_ != Phase::kReading) return;
      const bool queued = mailroom_.Offer(std::move(in), [this] { OnQueued(); });
      if (!queued) {
        // Read on once it is queued.
        phase_ = Phase::kPaused;
        waiting_for_hook_ = std::move(for_hook);
        return;
      }
    }
    OnEnqueue(for_hook);
    this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override { conn_->WriteDone(ok); }

  void OnDone() override {
    token_end_.reset();  // waits for a token callback still running elsewhere
    drain_end_.reset();
    conn_->Detach();
    delete this;
  }

 private:
  enum class Phase {
    kReading,   // a read is outstanding
    kPaused,    // a received message waits for space in its mailbox
    kClosing,   // reading has ended; the room's taken messages are processed
    kStopping,  // out of the manager; the room's tasks end
    kFlushing,  // the messages already sent are written
    kFinished,  // Finish was called
  };
  enum class Action { kNone, kCancelCall, kClose, kStop, kFlush, kFinish };

  void Write(const S* message) override { this->StartWrite(message); }

  void OnEnqueue(const std::optional<R>& msg) {
    if (!msg) return;
    try {
      hooks_.on_enqueue(serving_, sender_, *msg);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("error in OnEnqueue hook");
    }
  }

  // The message that waited for space is queued (an executor thread).
  void OnQueued() {
    std::optional<R> for_hook;
    bool draining;
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::kPaused) return;
      phase_ = Phase::kReading;
      for_hook = std::move(waiting_for_hook_);
      waiting_for_hook_.reset();
      draining = draining_;
    }
    OnEnqueue(for_hook);
    if (draining) return Drive();  // reads no more
    this->StartRead(&in_);
  }

  // Takes the ending's steps that are due, one after the other, on one
  // thread at a time: a thread that finds another driving leaves the steps
  // to it.
  void Drive() {
    std::unique_lock lock(mu_);
    if (driving_) return;  // the driver sees what this thread noted
    driving_ = true;
    for (;;) {
      const Action action = NextLocked();
      if (action == Action::kNone) {
        driving_ = false;
        return;
      }
      lock.unlock();
      if (action == Action::kFinish) {
        if (ending_) {
          for (const auto& [key, value] : ending_->second)
            context_->AddTrailingMetadata(key, value);
        }
        if (hooks_.on_finish) hooks_.on_finish(status_);
        // The call may be gone, and this object with it, once Finish returns.
        this->Finish(status_);
        return;
      }
      Perform(action);
      lock.lock();
    }
  }

  // What is due next, given the events so far; moves the phase along.
  Action NextLocked() {
    switch (phase_) {
      case Phase::kReading:
        if ((token_ended_ || draining_) && ending_) {
          EndByOwnerLocked();
          return Action::kClose;
        }
        if (read_ended_) {
          // A read that fails once the token's end cancelled the call ends
          // by that, whatever gRPC says of it yet.
          EndReadingLocked(read_cancelled_ || call_cancelled_);
          return Action::kClose;
        }
        if (token_ended_ && !call_cancelled_) {
          call_cancelled_ = true;
          return Action::kCancelCall;
        }
        return Action::kNone;
      case Phase::kPaused:
        if (!token_ended_) return Action::kNone;
        if (ending_) {
          // A message queued meanwhile finds the phase moved on and reads
          // no more.
          mailroom_.DropWaiting();
          EndByOwnerLocked();
          return Action::kClose;
        }
        if (!call_cancelled_) {
          call_cancelled_ = true;
          return Action::kCancelCall;
        }
        // A message queued meanwhile resumes reading instead, which then
        // ends at once on the cancelled call.
        if (!mailroom_.DropWaiting()) return Action::kNone;
        EndReadingLocked(true);
        return Action::kClose;
      case Phase::kClosing:
        if (!room_closed_ && !token_ended_) return Action::kNone;
        phase_ = Phase::kStopping;
        return Action::kStop;
      case Phase::kStopping:
        if (!room_stopped_) return Action::kNone;
        phase_ = Phase::kFlushing;
        return Action::kFlush;
      case Phase::kFlushing:
        if (flushed_) {
          phase_ = Phase::kFinished;
          return Action::kFinish;
        }
        if (token_ended_ && !call_cancelled_ && !ending_) {
          // A peer that does not read holds no serving beyond the token.
          call_cancelled_ = true;
          return Action::kCancelCall;
        }
        return Action::kNone;
      case Phase::kFinished:
        return Action::kNone;
    }
    return Action::kNone;
  }

  // Reading has ended; `cancelled`: by a cancelled call rather than the
  // peer's orderly end.
  void EndReadingLocked(bool cancelled) {
    phase_ = Phase::kClosing;
    if (!cancelled) {
      log::Debug().Err("EOF").Msg("closing receive, EOF");
    } else if (token_ended_ || token_.Done()) {
      // The token ended the serving (the serving token, its child, may not
      // have heard of it yet).
      std::string error = token_.ErrText();
      log::Error().Err(error).Msg("failed to receive stream");
      status_ = grpc::Status(grpc::StatusCode::CANCELLED, error);
    } else {
      log::Debug().Err("context canceled").Msg("closing receive, canceled");
    }
  }

  // The owner ends the serving (ServerEnd): the call is finished with its
  // status, a read still under way notwithstanding.
  void EndByOwnerLocked() {
    phase_ = Phase::kClosing;
    status_ = ending_->first;
    log::Debug().Str("status", status_.error_message()).Msg("ending served stream");
  }

  void Perform(Action action) {
    switch (action) {
      case Action::kCancelCall:
        context_->TryCancel();
        return;
      case Action::kClose:
        if (mailroom_.CloseThen([this] { Note(&Server::room_closed_); })) {
          Note(&Server::room_closed_, false);
        }
        return;
      case Action::kStop:
        if (manager_) manager_->Remove(serving_, sender_);
        serving_.Cancel();
        if (mailroom_.WhenStopped([this] { Note(&Server::room_stopped_); })) {
          Note(&Server::room_stopped_, false);
        }
        return;
      case Action::kFlush:
        if (conn_->CloseThen([this] { Note(&Server::flushed_); })) Note(&Server::flushed_, false);
        return;
      case Action::kNone:
      case Action::kFinish:
        return;
    }
  }

  // An event of the ending; `drive` false for one the driver itself saw.
  void Note(bool Server::*event, bool drive = true) {
    {
      std::lock_guard lock(mu_);
      this->*event = true;
    }
    if (drive) Drive();
  }

  void ProcessMessage(const Context& s, const R& msg) {
    if (s.Done()) return;
    if (!processor_) {
      log::Warn().Msg("no processor function set, skipping request");
      return;
    }
    auto d = WithTimeout(s, kProcessingTimeout);
    try {
      processor_(d, sender_, msg);
    } catch (const std::exception& e) {
      d.Cancel();
      log::Error().Err(e).Msg("failed to process request");
      throw;
    }
    d.Cancel();
  }

  grpc::CallbackServerContext* const context_;
  const std::shared_ptr<Conn> conn_;
  const ServerConnPtr<S, R> sender_;  // conn_, as processors and the manager see it
  const std::shared_ptr<Manager> manager_;
  const ServerProcessorFunc<S, R> processor_;
  const ServerHooks<S, R> hooks_;
  const Context token_;
  CancelableContext serving_;          // the room's and the processing's, below token_
  typename Wire::Type in_;             // the read buffer; touched by one reaction at a time
  std::optional<R> waiting_for_hook_;  // the paused message, for the enqueue hook

  std::mutex mu_;  // guards everything below
  Phase phase_ = Phase::kReading;
  bool driving_ = false;
  bool read_ended_ = false;
  bool read_cancelled_ = false;
  bool token_ended_ = false;
  bool call_cancelled_ = false;
  bool room_closed_ = false;
  bool room_stopped_ = false;
  bool flushed_ = false;
  grpc::Status status_;
  std::optional<std::pair<grpc::Status, ServerEnd::Trailers>> ending_;  // asked by the owner
  bool draining_ = false;                                               // gracefully

  Room<R> mailroom_;  // its tasks end before the rest goes
  std::unique_ptr<CancelCallback> drain_end_;
  std::unique_ptr<CancelCallback> token_end_;  // last: unregistered first
};

}  // namespace sentrel::link::stream
