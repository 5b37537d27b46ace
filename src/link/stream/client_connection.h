// The client side of one two-way stream, as the reconnecting stream client
// uses it, and its gRPC form on gRPC's callback API.
//
// `ClientConnection` is what senders see (the client's hooks, processor and
// workers, and whoever they hand it to). `Send` returns once the message is
// written, throwing `StreamError` when the stream is broken (with the call's
// status, which a failed write waits for) or when its write queue is full; `SendThen` queues
// the message and tells later whether it was written. Text that is not valid
// UTF-8 is sent with its invalid bytes replaced (see proto/utf8_strings.h).
// `CloseSend` half-closes the stream after what is queued; `Close` cancels the
// call, and later sends fail.
//
// `ClientStream` is a stream as the client opens and reads it: one read at a
// time, asked for with `Read`; each message goes to the stream's
// `StreamReader`, and once the call is over, after every other callback of the
// stream, its end (`OnEnd`, with the failure or null for an orderly end).
// The end is told once and always, whether or not a read was asked for: a
// stream that is closed or cancelled ends too.
//
// `GrpcClientConnection` is a `grpc::ClientBidiReactor`: no thread is held
// per stream. Messages of any number of senders are written one at a time,
// in the order their sends took them, from a queue of at most
// kClientWriteQueueCapacity messages; the call is bound to the Context it is
// opened under (ending it cancels the call). Its `WriteOptions`
// (recent_writes.h) may bound a message's size, refusing a larger one at its
// send with RESOURCE_EXHAUSTED while the stream goes on, and keep a record of
// the latest writes, by which a peer's refusal of a message as too large is
// logged naming that message. Its calls are opened with the message's
// wire_out.h form: a message's large wire-form field is written without a
// copy, and one that goes back to its sender has it back before it is given
// back. The object keeps itself alive
// until gRPC is done with the call, and is then let go of off gRPC's threads
// (grpc_release.h).
//
// Thread-safety: every operation may be called from any thread; the reader's
// callbacks run on gRPC's threads, or on the thread of a `Read` or `Close`,
// never under a lock of the stream. Nothing calls into gRPC with a lock of
// the stream held, since gRPC may run a reaction on the calling thread.
#pragma once

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "link/grpccall/call_context.h"
#include "link/grpcclient/status_text.h"
#include "link/stream/grpc_release.h"
#include "link/stream/recent_writes.h"
#include "link/stream/wire_out.h"
#include "proto/utf8_strings.h"

namespace sentrel::link::stream {

inline constexpr size_t kClientWriteQueueCapacity = 64;

// The trailer by which a server that refuses a stream for a while asks for
// the next one within that many milliseconds (a decimal count).
inline constexpr std::string_view kRetryAfterMetadata = "sentrel-retry-after-ms";

// A stream failed with a transport or call status; `retry_after`: the
// server's kRetryAfterMetadata, when it sent one.
class StreamError : public Error {
 public:
  explicit StreamError(grpc::Status status, std::optional<Duration> retry_after = std::nullopt)
      : Error(fmt::format("rpc error: code = {} desc = {}",
                          link::grpcclient::StatusCodeName(status.error_code()),
                          status.error_message())),
        status_(std::move(status)),
        retry_after_(retry_after) {}
  const grpc::Status& status() const { return status_; }
  const std::optional<Duration>& retry_after() const { return retry_after_; }

 private:
  grpc::Status status_;
  std::optional<Duration> retry_after_;
};

template <typename S, typename R>
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  // Returns once `message` is written; throws when it cannot be. Not to be
  // called from the stream's own callbacks (a `written` or the reader's),
  // which the call's end may wait for.
  virtual void Send(const S& message) = 0;
  // Queues `message` and returns; `written` (may be null) is then told, on
  // another thread or this one and never under the stream's lock, true once
  // the message was written, false when the stream broke or was closed
  // first. What `Send` throws at once is thrown instead, and `written` is not
  // called.
  virtual void SendThen(const S& message, std::function<void(bool written)> written) {
    Send(message);
    if (written) written(true);
  }
  // As Send and SendThen, taking the message over: a large one (a SQL
  // result) is then not copied into the write queue.
  virtual void SendTaken(S message) { Send(message); }
  virtual void SendTakenThen(S message, std::function<void(bool written)> written) {
    SendThen(message, std::move(written));
  }
  // As SendTakenThen, and `back` then gets the message back with whether it
  // was written: a sender that keeps what it sent (a cached result) holds no
  // copy beside the one in the queue. Told as `written` would be; a send
  // that fails at once gives it back not written before this returns, and
  // throws nothing.
  virtual void SendTakenThenBack(S message, std::function<void(bool written, S message)> back) {
    auto kept = std::make_shared<S>(message);
    try {
      SendTakenThen(std::move(message),
                    [kept, back](bool written) { back(written, std::move(*kept)); });
    } catch (...) {
      back(false, std::move(*kept));
    }
  }
  // The next message of a stream read by pulling; nullopt at its orderly
  // end. A stream the client opens is read through its StreamReader instead,
  // and answers this with an error.
  virtual std::optional<R> Recv() { throw Error("the stream is read through its reader"); }
  // Half-closes the sending side.
  virtual void CloseSend() = 0;
  // Ends the call; returns at once.
  virtual void Cancel() = 0;
  // Cancels the call; later sends fail. Returns at once.
  virtual void Close() = 0;
};

template <typename R>
class StreamReader {
 public:
  // One received message; the next one is read only when asked for.
  virtual void OnRead(R message) = 0;
  // The stream is over: `error` null after the peer's orderly end.
  virtual void OnEnd(std::exception_ptr error) = 0;

 protected:
  ~StreamReader() = default;
};

template <typename S, typename R>
class ClientStream : public ClientConnection<S, R> {
 public:
  // Reads the next message, for the reader; does nothing while a read is
  // outstanding or once reading has ended.
  virtual void Read() = 0;
};

template <typename S, typename R>
class GrpcClientConnection final : public ClientStream<S, R>,
                                   grpc::ClientBidiReactor<WireOut<S>, R> {
 public:
  // Binds the call to `context` and the reactor to it (BidiOpener).
  using Open = BidiOpen<S, R>;

  // Starts the call under a child of `ctx`, without waiting for the peer;
  // what it reads goes to `reader`, which must outlive the stream's end.
  static std::shared_ptr<GrpcClientConnection> Start(const Context& ctx, const Open& open,
                                                     StreamReader<R>& reader,
                                                     WriteOptions<S> options = {}) {
    std::shared_ptr<GrpcClientConnection> conn(
        new GrpcClientConnection(ctx, reader, std::move(options)));
    conn->self_ = conn;
    open(conn->call_.get(), conn.get());
    // Held until no operation can be started any more (see ReleaseLocked).
    conn->AddHold();
    conn->StartCall();
    // A call cancelled while no read is outstanding ends too.
    GrpcClientConnection* raw = conn.get();
    conn->cancelled_ = conn->ctx_.OnCancel([raw] { raw->Close(); });
    return conn;
  }

  void Send(const S& message) override {
    SendAndWait([&](std::function<void(bool)> written) { SendThen(message, std::move(written)); });
  }

  void SendTaken(S message) override {
    SendAndWait([&](std::function<void(bool)> written) {
      SendTakenThen(std::move(message), std::move(written));
    });
  }

  void SendThen(const S& message, std::function<void(bool)> written) override {
    // One message the server cannot parse would end the whole stream: text
    // read from a SQL_ASCII database goes with its invalid bytes replaced.
    std::optional<S> valid;
    const S& sendable = proto::WithValidUTF8(message, valid);
    Enqueue(valid ? std::move(*valid) : S(sendable), std::move(written));
  }

  void SendTakenThen(S message, std::function<void(bool)> written) override {
    std::optional<S> valid;
    proto::WithValidUTF8(message, valid);
    Enqueue(valid ? std::move(*valid) : std::move(message), std::move(written));
  }

  void SendTakenThenBack(S message, std::function<void(bool, S)> back) override {
    std::optional<S> valid;
    proto::WithValidUTF8(message, valid);
    S& sendable = valid ? *valid : message;
    try {
      Enqueue(std::move(sendable), nullptr, back);
    } catch (...) {
      // Enqueue takes the message only once it is queued.
      back(false, std::move(sendable));
    }
  }

  void CloseSend() override {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || half_closed_) return;
      half_closed_ = true;
      start = StartNextLocked();
    }
    if (start) StartQueued();
  }

  void Cancel() override { ctx_.Cancel(); }

  void Close() override {
    ctx_.Cancel();
    std::deque<Entry> dropped;
    bool release;
    {
      std::lock_guard lock(mu_);
      release = CloseLocked(dropped);
    }
    Tell(dropped);
    if (release) this->RemoveHold();
  }

  void Read() override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || reading_) return;
      reading_ = true;
      ++starting_;
    }
    in_.Clear();
    this->StartRead(&in_);
    Started();
  }

 private:
  struct Entry {
    S message;
    std::function<void(bool)> written;  // may be null
    std::function<void(bool, S)> back;  // may be null
    size_t bytes = 0;                   // measured when the options ask for it
  };

  GrpcClientConnection(const Context& ctx, StreamReader<R>& reader, WriteOptions<S> options)
      : options_(std::move(options)), reader_(reader), ctx_(WithCancel(ctx)), call_(ctx_) {}

  // Runs `send` with a callback and returns once it has been told; throws
  // when the message was not written.
  void SendAndWait(const std::function<void(std::function<void(bool)>)>& send) {
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<bool> written;
    };
    auto outcome = std::make_shared<Outcome>();
    try {
      send([outcome](bool ok) {
        std::lock_guard lock(outcome->mu);
        outcome->written = ok;
        outcome->cv.notify_all();
      });
    } catch (const StreamError&) {
      std::lock_guard stream_lock(mu_);
      if (!closed_) throw;  // half-closed, or its queue is full
      outcome->written = false;
    }
    {
      std::unique_lock lock(outcome->mu);
      outcome->cv.wait(lock, [&] { return outcome->written.has_value(); });
      if (*outcome->written) return;
    }
    // Not written: the call is over or cancelled, and its status follows at
    // once in OnDone. A write that meets the server's refusal fails before
    // that, as do the sends after it: the sender is told the server's status
    // (with the retry-after it asked for), not a bare "stream is broken".
    std::unique_lock stream_lock(mu_);
    done_.wait(stream_lock, [&] { return status_.has_value(); });
    throw BrokenLocked();
  }

  // Takes `message` over only once it is queued.
  void Enqueue(S&& message, std::function<void(bool)> written,
               std::function<void(bool, S)> back = nullptr) {
    size_t bytes = 0;
    if (options_.max_message_bytes > 0 || options_.describe) {
      bytes = message.ByteSizeLong();
      if (options_.max_message_bytes > 0 && bytes > options_.max_message_bytes) {
        // Refused here, the stream kept: the peer would end the whole stream.
        throw StreamError(
            grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         fmt::format("message of {} bytes exceeds the stream's limit of {} bytes",
                                     bytes, options_.max_message_bytes)));
      }
    }
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || half_closed_) throw BrokenLocked();
      if (queue_.size() >= kClientWriteQueueCapacity) {
        throw StreamError(
            grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         fmt::format("stream is broken: its write queue is full ({} messages)",
                                     kClientWriteQueueCapacity)));
      }
      queue_.push_back({std::move(message), std::move(written), std::move(back), bytes});
      start = StartNextLocked();
    }
    if (start) StartQueued();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The call is over: its status follows in OnDone.
      std::deque<Entry> dropped;
      bool release;
      {
        std::lock_guard lock(mu_);
        reading_ = false;
        release = CloseLocked(dropped);
      }
      Tell(dropped);
      if (release) this->RemoveHold();
      return;
    }
    {
      std::lock_guard lock(mu_);
      reading_ = false;
    }
    reader_.OnRead(std::move(in_));
  }

  void OnWriteDone(bool ok) override { WriteEnded(ok); }
  void OnWritesDoneDone(bool ok) override { WriteEnded(ok); }

  void OnDone(const grpc::Status& status) override {
    std::deque<Entry> dropped;
    std::optional<Duration> retry_after = status.ok() ? std::nullopt : RetryAfter();
    std::optional<RecentWrites> written;
    {
      std::lock_guard lock(mu_);
      if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && options_.describe) {
        written = recent_;
      }
      status_ = status;
      retry_after_ = retry_after;
      closed_ = true;
      dropped.swap(queue_);
      done_.notify_all();
    }
    Tell(dropped);
    if (written) LogRefusedMessage(options_.stream, status, *written);
    reader_.OnEnd(status.ok() ? nullptr
                              : std::make_exception_ptr(StreamError(status, retry_after)));
    // gRPC is done with the call: the last reference may go now, but not on
    // this thread of gRPC's, since the call holds its channel.
    ReleaseOffGrpcThreads(std::move(self_));
  }

  // The write (or half-close) started last has ended.
  void WriteEnded(bool ok) {
    std::function<void(bool)> written;
    std::optional<Entry> ended;       // with a `back`
    std::shared_ptr<KeptField> kept;  // what its write took out of it
    std::deque<Entry> dropped;
    bool start = false, release = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (writing_message_) {
        writing_message_ = false;
        if (queue_.front().back) {
          ended.emplace(std::move(queue_.front()));
          kept = std::move(kept_);
        } else {
          written = std::move(queue_.front().written);
        }
        queue_.pop_front();
      }
      if (!ok) {
        // The stream is broken: nothing more can be written.
        release = CloseLocked(dropped);
      } else {
        start = StartNextLocked();
      }
    }
    if (written) written(ok);
    if (ended) {
      if (kept) RestoreKept(ended->message, std::move(kept));
      ended->back(ok, std::move(ended->message));
    }
    Tell(dropped);
    if (release) this->RemoveHold();
    if (start) StartQueued();
  }

  // Holds mu_. True when the caller is to start the next write (or the
  // half-close), which is then marked as started.
  bool StartNextLocked() {
    if (writing_ || closed_) return false;
    if (queue_.empty() && !(half_closed_ && !writes_done_)) return false;
    writing_ = true;
    ++starting_;
    return true;
  }

  // Starts what StartNextLocked chose, outside the lock.
  void StartQueued() {
    bool message = false;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        writing_message_ = message = true;
        Entry& front = queue_.front();
        if (options_.describe) {
          WrittenMessage w = options_.describe(front.message);
          w.bytes = front.bytes;
          recent_.Add(std::move(w));
        }
        // A message that goes back to its sender is not to be spent: its
        // large field is kept aside while it is written.
        kept_.reset();
        out_ = {.message = &front.message, .spent = !front.back, .kept = &kept_};
      } else {
        writes_done_ = true;
      }
    }
    // The front entry stays put while it is being written, and out_ with it.
    if (message) {
      this->StartWrite(&out_);
    } else {
      this->StartWritesDone();
    }
    Started();
  }

  // An operation decided under the lock has been started.
  void Started() {
    bool release;
    {
      std::lock_guard lock(mu_);
      --starting_;
      release = ReleaseLocked();
    }
    if (release) this->RemoveHold();
  }

  // Holds mu_. No more operations: the queued messages not yet being written
  // are dropped into `dropped`. True when the caller is to release the hold.
  bool CloseLocked(std::deque<Entry>& dropped) {
    closed_ = true;
    auto from = queue_.begin() + (writing_message_ ? 1 : 0);
    dropped.insert(dropped.end(), std::make_move_iterator(from),
                   std::make_move_iterator(queue_.end()));
    queue_.erase(from, queue_.end());
    return ReleaseLocked();
  }

  // Holds mu_. The hold keeps gRPC from ending the call while an operation
  // may still be started; it goes once none can be: closed, and none decided
  // but not yet started. True once, for the caller to release it.
  bool ReleaseLocked() {
    if (!closed_ || starting_ > 0 || released_) return false;
    released_ = true;
    return true;
  }

  // The server's kRetryAfterMetadata, once the call is over; only a small
  // decimal count is taken.
  std::optional<Duration> RetryAfter() {
    const auto& trailers = call_.get()->GetServerTrailingMetadata();
    auto it =
        trailers.find(grpc::string_ref(kRetryAfterMetadata.data(), kRetryAfterMetadata.size()));
    if (it == trailers.end() || it->second.empty() || it->second.size() > 9) return std::nullopt;
    int64_t ms = 0;
    for (char c : it->second) {
      if (c < '0' || c > '9') return std::nullopt;
      ms = ms * 10 + (c - '0');
    }
    return std::chrono::milliseconds(ms);
  }

  // Tells the senders of messages that will never be written.
  static void Tell(std::deque<Entry>& dropped) {
    for (Entry& e : dropped) {
      if (e.written) e.written(false);
      if (e.back) e.back(false, std::move(e.message));
    }
  }

  // Holds mu_.
  StreamError BrokenLocked() const {
    if (status_ && !status_->ok()) return StreamError(*status_, retry_after_);
    return StreamError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream is broken"));
  }

  const WriteOptions<S> options_;
  StreamReader<R>& reader_;
  CancelableContext ctx_;
  link::grpccall::CallContext call_;
  R in_;                                        // the read buffer; touched by one read at a time
  WireOut<S> out_;                              // the write; touched by one write at a time
  std::shared_ptr<KeptField> kept_;             // with out_, for a message that goes back
  std::shared_ptr<GrpcClientConnection> self_;  // set until gRPC is done with the call

  // Guards everything below; held across no call into gRPC.
  mutable std::mutex mu_;
  std::deque<Entry> queue_;  // the front is being written while writing_message_
  bool writing_ = false;     // a write or the half-close is outstanding
  bool writing_message_ = false;
  bool reading_ = false;
  bool half_closed_ = false;  // asked for
  bool writes_done_ = false;  // started
  bool closed_ = false;       // nothing more is started
  int starting_ = 0;          // operations decided and not yet started
  bool released_ = false;
  std::optional<grpc::Status> status_;
  std::optional<Duration> retry_after_;  // with status_
  RecentWrites recent_;                  // the writes started last
  std::condition_variable done_;         // status_ is set

  std::unique_ptr<CancelCallback> cancelled_;  // last: unregistered first
};

}  // namespace sentrel::link::stream
