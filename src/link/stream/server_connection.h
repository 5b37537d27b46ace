// The server side of one served two-way stream, and its gRPC form.
//
// `ServerMessageSender` is what holders of a connection-manager entry get:
// they can send but not take the stream's received messages. A served stream
// is held through a shared object that outlives the call: once its serving
// has ended a holder that sends gets an error instead of touching a call
// gRPC has already released.
//
// `GrpcServerConnection` sends on a call served by gRPC's callback API (the
// stream server's reactor, server.h): any number of tasks may send, and
// their messages are written one at a time, in the order their `Send`s took
// them, from a queue of at most kServerWriteQueueCapacity messages. `Send`
// never waits for the peer: it throws when the stream's serving has ended,
// when a write has failed (the stream is broken) or when the queue is full
// (the peer is not reading); a message it took is written unless the call
// breaks first. `SendThen` also tells when that message's write has ended.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace sentrel::link::stream {

inline constexpr size_t kServerWriteQueueCapacity = 64;

template <typename S>
class ServerMessageSender {
 public:
  virtual ~ServerMessageSender() = default;
  // Throws when the stream is broken or its serving has ended.
  virtual void Send(const S& message) = 0;
  // As Send, and once the message's write has ended calls `written` with true
  // when it was written, false when the stream broke or its serving ended
  // first; on a gRPC thread or the caller's, never under the stream's lock.
  // What Send throws is thrown instead, and `written` is not called.
  virtual void SendThen(const S& message, std::function<void(bool written)> written) {
    Send(message);
    written(true);
  }
  // True once the stream's serving has ended.
  virtual bool Closed() const = 0;
};

// A served stream that receives R, as its processor sees it.
template <typename S, typename R>
class ServerConnection : public ServerMessageSender<S> {};

// Where a GrpcServerConnection's writes go: its call's reactor.
template <typename S>
class ServerWriteSink {
 public:
  // Starts writing `message`, which stays put until `WriteDone`.
  virtual void Write(const S* message) = 0;

 protected:
  ~ServerWriteSink() = default;
};

template <typename S, typename R>
class GrpcServerConnection : public ServerConnection<S, R> {
 public:
  void Send(const S& message) override { SendThen(message, nullptr); }

  void SendThen(const S& message, std::function<void(bool written)> written) override {
    const S* start = nullptr;
    ServerWriteSink<S>* sink;
    {
      std::lock_guard lock(mu_);
      if (closed_) throw Error("stream closed: its serving has ended");
      if (broken_) throw Error("failed to send: stream is broken");
      if (queue_.size() >= kServerWriteQueueCapacity) {
        throw Error(
            fmt::format("failed to send: stream is broken: its write queue is full ({} messages)",
                        kServerWriteQueueCapacity));
      }
      queue_.push_back({message, std::move(written)});
      if (!writing_ && sink_) {
        writing_ = true;
        start = &queue_.front().message;
      }
      sink = sink_;
    }
    // Outside the lock: gRPC may run the write's reaction on this thread.
    if (start) sink->Write(start);
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // --- For the reactor that serves the call.

  // Writes go to `sink` from now on; what was sent before starts now.
  void Bind(ServerWriteSink<S>* sink) {
    const S* start = nullptr;
    {
      std::lock_guard lock(mu_);
      sink_ = sink;
      if (!writing_ && !queue_.empty()) {
        writing_ = true;
        start = &queue_.front().message;
      }
    }
    if (start) sink->Write(start);
  }

  // The write started last has ended; `ok` false: the stream is broken and
  // what is still queued is dropped.
  void WriteDone(bool ok) {
    const S* next = nullptr;
    std::function<void()> flushed;
    ServerWriteSink<S>* sink;
    std::function<void(bool)> written;
    std::deque<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;  // detached meanwhile: told already
      written = std::move(queue_.front().written);
      queue_.pop_front();
      if (!ok) {
        broken_ = true;
        dropped.swap(queue_);
      }
      if (!queue_.empty()) {
        next = &queue_.front().message;
      } else {
        writing_ = false;
        flushed = std::move(flushed_);
        flushed_ = nullptr;
      }
      sink = sink_;
    }
    if (written) written(ok);
    Tell(dropped);
    if (next) sink->Write(next);
    if (flushed) flushed();
  }

  // The serving has ended: takes no more sends. True when nothing is left to
  // write; otherwise false, and `flushed` runs once the queued messages have
  // been written (or dropped as the stream broke).
  bool CloseThen(std::function<void()> flushed) {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!writing_) return true;
    flushed_ = std::move(flushed);
    return false;
  }

  // gRPC is done with the call: nothing writes to it any more.
  void Detach() {
    std::deque<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      sink_ = nullptr;
      dropped.swap(queue_);
      writing_ = false;
    }
    Tell(dropped);
  }

 private:
  struct Entry {
    S message;
    std::function<void(bool)> written;  // may be null
  };

  // Tells the senders of messages that will never be written.
  static void Tell(std::deque<Entry>& dropped) {
    for (Entry& e : dropped) {
      if (e.written) e.written(false);
    }
  }

  // Guards everything below; held across no call into gRPC, which may run a
  // reaction on the calling thread.
  mutable std::mutex mu_;
  ServerWriteSink<S>* sink_ = nullptr;
  std::deque<Entry> queue_;  // the front is being written while writing_
  bool writing_ = false;
  bool closed_ = false;
  bool broken_ = false;
  std::function<void()> flushed_;
};

}  // namespace sentrel::link::stream
