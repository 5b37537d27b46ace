// A mailbox: one bounded queue of received stream messages, processed on
// the threads of a shared MailExecutor (mail_executor.h).
//
// A stream's receive side puts messages in (through the mail room): a task
// that may block calls `Enqueue`, which waits for space; a gRPC reaction,
// which must not block, calls `Offer`, which keeps the one message it could
// not queue until space frees and then says so through a callback. The queue
// holds 50 envelopes and 1 MiB of them either way (kMailboxByteCapacity), so
// a full queue holds the stream's receive side back.
//
// Once `Open` has been called, the box hands the executor one task per
// message, each of which takes the oldest queued message and processes it:
//
//  - A sequential box has at most one task queued or running, so its
//    messages are processed one after the other, in arrival order. It owns
//    no thread: it is a serial queue over the shared threads.
//  - A parallel box has at most `max_workers` (32) tasks queued or running,
//    so no more than that many of its messages are processed at once; the
//    others wait in its queue, nothing is dropped. How many run at once
//    beyond that is the executor's business (its threads and their bounds).
//
// A processor reports failure by throwing; the failure is logged and the
// mailbox goes on with the next message. After `Close` the mailbox drops
// every further message with a warning; what was queued before is still
// processed while the token given to `Open` lives, and `Close` waits for it.
// Once that token ends a parallel box takes no further message (a sequential
// box still hands what is queued to its processor, under the ended token,
// until its queue is empty). A box whose token has ended, or that is closed
// and drained, has stopped for good; a mailbox is never reopened.
//
// Thread-safety: every operation may be called from any thread (the room
// serialises `Enqueue`, `Offer` and `Close`). Callbacks run on the thread
// that brings their event about, without the box's lock held, and the box
// does not touch itself after running one: the box may be destroyed from a
// callback of `WhenStopped`, or once `Join` has returned (or `Open` was never
// called).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "link/stream/mail_executor.h"
#include "link/stream/mail_metrics.h"
#include "log/log.h"

namespace sentrel::link::stream {

inline constexpr size_t kMailboxCapacity = 50;
// The bytes a mailbox's queue holds at most (a message that alone is larger
// is queued when the queue is empty): while a stream's messages wait, as a
// runner's do while the dispatcher has no stream to the server, what they
// hold is bounded by their size, not only by their count.
inline constexpr size_t kMailboxByteCapacity = size_t{1} << 20;

// The bytes a queued message is counted for: its encoded size, for a
// protocol message.
template <typename M>
size_t MailBytes(const M& message) {
  if constexpr (requires { message.ByteSizeLong(); }) {
    return message.ByteSizeLong();
  } else {
    return 0;
  }
}

// How many messages of a parallel mailbox are processed at once at most.
struct MailboxLimits {
  size_t max_workers = 32;
};

template <typename M>
struct Envelope {
  M message;
  TimePoint enqueued_at;
  size_t bytes = 0;
};

template <typename M>
using Predicate = std::function<bool(const M&)>;

template <typename M>
Predicate<M> MatchAllPredicate() {
  return [](const M&) { return true; };
}

// Processes one message under the token; throws on failure.
template <typename M>
using Processor = std::function<void(const Context&, const M&)>;

template <typename M>
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  virtual bool Accepts(const M& message) const = 0;
  // Stops taking messages and waits until every message already taken has
  // been processed. Throws the token's error when `ctx` ends first.
  virtual void Close(const Context& ctx) = 0;
  // Queues `message`, waiting for space; drops it when the mailbox is closed
  // or `ctx` ends first.
  virtual void Enqueue(const Context& ctx, M message) = 0;
  virtual const std::string& Name() const = 0;
  // Processes the queued messages on the executor under `ctx` from now on;
  // returns at once.
  virtual void Open(const Context& ctx) = 0;

  // Without waiting: queues `message` (true), or drops it when the mailbox
  // is closed (true); otherwise keeps it and returns false: it is queued as
  // soon as a message is taken, and `queued` runs then, unless the message
  // is dropped first (`DropWaiting`, `Close`). One message waits at a time.
  virtual bool Offer(M message, std::function<void()> queued) = 0;
  // Drops the message that waits for space, if one does; true when it did
  // (its callback never runs).
  virtual bool DropWaiting() = 0;
  // Without waiting: closes the mailbox, as `Close` does, and answers true
  // when every message taken has been processed; otherwise false, and
  // `closed` runs once they have.
  virtual bool CloseThen(std::function<void()> closed) = 0;
  // Once the mailbox is closed or its token has ended: true when no task of
  // the executor holds it any more, nor ever will; otherwise false, and
  // `stopped` runs once that holds.
  virtual bool WhenStopped(std::function<void()> stopped) = 0;
  // As WhenStopped, waiting.
  virtual void Join() = 0;
};

namespace internal {

template <typename M>
class QueueMailbox : public Mailbox<M> {
 public:
  QueueMailbox(std::string name, Predicate<M> predicate, Processor<M> processor, bool parallel,
               MailExecutor& executor, MailboxLimits limits)
      : name_(std::move(name)),
        predicate_(std::move(predicate)),
        processor_(std::move(processor)),
        parallel_(parallel),
        concurrency_(parallel ? std::max<size_t>(limits.max_workers, 1) : 1),
        executor_(executor) {}

  bool Accepts(const M& message) const override { return predicate_(message); }
  const std::string& Name() const override { return name_; }

  void Enqueue(const Context& ctx, M message) override {
    std::unique_lock lock(mu_);
    if (closed_) {
      WarnClosed();
      return;
    }
    TimePoint start = SteadyClock::now();
    LogSending();
    const size_t bytes = MailBytes(message);
    if (!WaitUntil(ctx, cv_, lock, [&] { return closed_ || FitsLocked(bytes); }) || closed_) {
      return;
    }
    PushLocked(std::move(message), bytes);
    lock.unlock();
    ObserveEnqueue(start);
  }

  bool Offer(M message, std::function<void()> queued) override {
    std::unique_lock lock(mu_);
    if (closed_) {
      WarnClosed();
      return true;
    }
    TimePoint start = SteadyClock::now();
    LogSending();
    const size_t bytes = MailBytes(message);
    if (!FitsLocked(bytes)) {
      waiting_.emplace(Waiting{std::move(message), std::move(queued), start, bytes});
      return false;
    }
    PushLocked(std::move(message), bytes);
    lock.unlock();
    ObserveEnqueue(start);
    return true;
  }

  bool DropWaiting() override {
    std::lock_guard lock(mu_);
    if (!waiting_) return false;
    waiting_.reset();
    return true;
  }

  void Open(const Context& ctx) override {
    log::Debug().Str("name", name_).Bool("parallel", parallel_).Msg("opening mailbox");
    std::lock_guard lock(mu_);
    if (opened_) return;
    opened_ = true;
    ctx_ = ctx;
    ScheduleLocked();
  }

  void Close(const Context& ctx) override {
    std::unique_lock lock(mu_);
    CloseLocked();
    if (!WaitUntil(ctx, cv_, lock, [&] { return ClosedLocked(); })) ctx.ThrowIfDone();
  }

  bool CloseThen(std::function<void()> closed) override {
    std::lock_guard lock(mu_);
    CloseLocked();
    if (ClosedLocked()) return true;
    close_waiters_.push_back(std::move(closed));
    return false;
  }

  bool WhenStopped(std::function<void()> stopped) override {
    std::lock_guard lock(mu_);
    if (StoppedLocked()) return true;
    stop_waiters_.push_back(std::move(stopped));
    return false;
  }

  void Join() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return StoppedLocked(); });
  }

 private:
  struct Waiting {
    M message;
    std::function<void()> queued;
    TimePoint offered_at;
    size_t bytes;
  };

  void WarnClosed() {
    log::Warn().Str("name", name_).Msg("attempted to enqueue message to closed mailbox");
  }
  void LogSending() {
    log::Debug()
        .Str("name", name_)
        .Uint("queue_length", queue_.size())
        .Msg("sending message to mailbox");
  }
  void ObserveEnqueue(TimePoint start) {
    GetMailMetrics().enqueue_time.WithLabelValues({name_})->Observe(
        std::chrono::duration<double>(SteadyClock::now() - start).count());
  }

  // Room for a message of `bytes` in the queue.
  bool FitsLocked(size_t bytes) const {
    return queue_.empty() ||
           (queue_.size() < kMailboxCapacity && bytes_ + bytes <= kMailboxByteCapacity);
  }

  void PushLocked(M message, size_t bytes) {
    queue_.push_back(Envelope<M>{std::move(message), SteadyClock::now(), bytes});
    bytes_ += bytes;
    ScheduleLocked();
  }

  void CloseLocked() {
    if (closed_) return;
    log::Debug().Str("name", name_).Msg("closing mailbox");
    closed_ = true;
    if (waiting_) {
      // It would have reached a closed box.
      waiting_.reset();
      WarnClosed();
    }
    UpdateStoppedLocked();
    cv_.notify_all();  // Enqueue waiting for space gives up
  }

  // Once a sequential box has found its queue empty after its token ended or
  // it was closed, or a parallel box sees its token ended or its queue
  // drained after closing, it takes nothing more.
  void UpdateStoppedLocked() {
    if (!opened_ || stopped_) return;
    const bool done = ctx_->Done();
    stopped_ =
        parallel_ ? done || (closed_ && queue_.empty()) : queue_.empty() && (done || closed_);
  }

  // Every taken message processed, and nothing more to wait for: the queue
  // is drained or the box takes nothing from it any more.
  bool ClosedLocked() {
    UpdateStoppedLocked();
    return in_flight_ == 0 && (queue_.empty() || stopped_ || !opened_);
  }

  bool StoppedLocked() {
    UpdateStoppedLocked();
    return (stopped_ || !opened_) && pending_ + running_ == 0;
  }

  // One task per queued message, within the box's bound.
  void ScheduleLocked() {
    UpdateStoppedLocked();
    if (!opened_ || stopped_) return;
    while (pending_ < queue_.size() && pending_ + running_ < concurrency_) {
      ++pending_;
      executor_.Submit([this] { RunOne(); });
    }
  }

  // The executor's task: takes the oldest message, processes it, then hands
  // on what the box's waiters are due.
  void RunOne() {
    std::unique_lock lock(mu_);
    --pending_;
    ++running_;
    UpdateStoppedLocked();
    if (!stopped_ && !queue_.empty()) {
      Envelope<M> envelope = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= envelope.bytes;
      ++in_flight_;
      std::function<void()> queued;
      std::optional<TimePoint> offered_at;
      if (waiting_ && FitsLocked(waiting_->bytes)) {
        // The space just freed goes to the message that waits for it.
        queue_.push_back(
            Envelope<M>{std::move(waiting_->message), SteadyClock::now(), waiting_->bytes});
        bytes_ += waiting_->bytes;
        queued = std::move(waiting_->queued);
        offered_at = waiting_->offered_at;
        waiting_.reset();
        ScheduleLocked();
      }
      cv_.notify_all();  // space for Enqueue
      const Context ctx = *ctx_;
      lock.unlock();
      if (offered_at) ObserveEnqueue(*offered_at);
      if (queued) queued();
      ProcessEnvelope(ctx, envelope);
      lock.lock();
      --in_flight_;
    }
    --running_;
    ScheduleLocked();
    std::vector<std::function<void()>> due;
    if (!close_waiters_.empty() && ClosedLocked()) due.swap(close_waiters_);
    if (!stop_waiters_.empty() && StoppedLocked()) {
      for (auto& w : stop_waiters_) due.push_back(std::move(w));
      stop_waiters_.clear();
    }
    cv_.notify_all();  // for Close and Join
    lock.unlock();
    // The box may be gone once one of these has run.
    for (auto& fn : due) fn();
  }

  void ProcessEnvelope(const Context& ctx, const Envelope<M>& envelope) {
    const auto& metrics = GetMailMetrics();
    metrics.queue_time.WithLabelValues({name_})->Observe(
        std::chrono::duration<double>(SteadyClock::now() - envelope.enqueued_at).count());
    try {
      Process(ctx, envelope.message);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to process message");
    }
  }

  void Process(const Context& ctx, const M& message) {
    size_t queue_length;
    {
      std::lock_guard lock(mu_);
      queue_length = queue_.size();
    }
    log::Debug()
        .Uint("queue_length", queue_length)
        .Str("name", name_)
        .Msg("message processing by mailbox");
    TimePoint start = SteadyClock::now();
    struct Observe {
      const std::string& name;
      TimePoint start;
      ~Observe() {
        GetMailMetrics().processing_time.WithLabelValues({name})->Observe(
            std::chrono::duration<double>(SteadyClock::now() - start).count());
      }
    } observe{name_, start};
    processor_(ctx, message);
  }

  const std::string name_;
  const Predicate<M> predicate_;
  const Processor<M> processor_;
  const bool parallel_;
  const size_t concurrency_;  // tasks queued or running at most
  MailExecutor& executor_;

  std::mutex mu_;  // guards everything below
  // Enqueue waiting for space, Close, Join.
  std::condition_variable_any cv_;
  std::deque<Envelope<M>> queue_;
  size_t bytes_ = 0;                // of the queued messages
  std::optional<Waiting> waiting_;  // an offered message that found the queue full
  std::optional<Context> ctx_;      // given to Open
  bool opened_ = false;
  bool closed_ = false;
  bool stopped_ = false;  // takes nothing more, ever
  size_t pending_ = 0;    // tasks submitted, not started
  size_t running_ = 0;    // tasks running
  size_t in_flight_ = 0;  // taken from the queue, processing not ended
  std::vector<std::function<void()>> close_waiters_;
  std::vector<std::function<void()>> stop_waiters_;
};

}  // namespace internal

template <typename M>
std::unique_ptr<Mailbox<M>> NewMailbox(std::string name, Predicate<M> predicate,
                                       Processor<M> processor, bool parallel,
                                       MailExecutor& executor, MailboxLimits limits = {}) {
  return std::make_unique<internal::QueueMailbox<M>>(
      std::move(name), std::move(predicate), std::move(processor), parallel, executor, limits);
}

}  // namespace sentrel::link::stream
