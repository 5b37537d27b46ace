// A mailbox: one bounded queue of received stream messages and the task that
// hands them to a processor.
//
// A stream's receive loop puts messages in (`Enqueue`, through the mail
// room); the task started by `Open` takes them out in arrival order and
// processes them either one after the other (sequential) or each on a task of
// its own (parallel, unbounded). The queue holds 50 envelopes; a full queue
// makes `Enqueue` wait, which holds the stream's receive loop back.
//
// A processor reports failure by throwing; the failure is logged and the
// mailbox goes on with the next message. After `Close` the mailbox drops
// every further message with a warning; what was queued before is still
// processed while the token given to `Open` lives. A mailbox is never
// reopened.
//
// Thread-safety: `Enqueue` and `Close` may be called from any thread (the
// room serialises them); `Open` runs on the mailbox's own task. The
// destructor waits for every processing task the mailbox started.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "stream/mail_metrics.h"

namespace sentrel::stream {

inline constexpr size_t kMailboxCapacity = 50;

template <typename M>
struct Envelope {
  M message;
  TimePoint enqueued_at;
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
  // Takes and processes messages until `ctx` ends or the mailbox is closed
  // and drained.
  virtual void Open(const Context& ctx) = 0;
};

namespace internal {

template <typename M>
class QueueMailbox : public Mailbox<M> {
 public:
  QueueMailbox(std::string name, Predicate<M> predicate, Processor<M> processor, bool parallel)
      : name_(std::move(name)),
        predicate_(std::move(predicate)),
        processor_(std::move(processor)),
        parallel_(parallel) {}

  bool Accepts(const M& message) const override { return predicate_(message); }
  const std::string& Name() const override { return name_; }

  void Enqueue(const Context& ctx, M message) override {
    std::unique_lock lock(mu_);
    if (closed_) {
      log::Warn().Str("name", name_).Msg("attempted to enqueue message to closed mailbox");
      return;
    }
    TimePoint start = SteadyClock::now();
    log::Debug()
        .Str("name", name_)
        .Uint("queue_length", queue_.size())
        .Msg("sending message to mailbox");
    if (!WaitUntil(ctx, cv_, lock, [&] { return closed_ || queue_.size() < kMailboxCapacity; }) ||
        closed_) {
      return;
    }
    queue_.push_back(Envelope<M>{std::move(message), SteadyClock::now()});
    cv_.notify_all();
    lock.unlock();
    GetMailMetrics().enqueue_time.WithLabelValues({name_})->Observe(
        std::chrono::duration<double>(SteadyClock::now() - start).count());
  }

  void Open(const Context& ctx) override {
    log::Debug().Str("name", name_).Bool("parallel", parallel_).Msg("opening mailbox");
    for (;;) {
      std::unique_lock lock(mu_);
      if (!WaitUntil(ctx, cv_, lock, [&] { return !queue_.empty() || closed_; })) return;
      if (queue_.empty()) return;  // closed and drained
      auto envelope = std::make_shared<Envelope<M>>(std::move(queue_.front()));
      queue_.pop_front();
      ++in_flight_;
      cv_.notify_all();
      if (!parallel_) {
        lock.unlock();
        ProcessEnvelope(ctx, *envelope);
        continue;
      }
      ReapLocked();
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{std::jthread([this, ctx, envelope, done] {
                              ProcessEnvelope(ctx, *envelope);
                              done->store(true);
                            }),
                            done});
    }
  }

  void Close(const Context& ctx) override {
    log::Debug().Str("name", name_).Msg("closing mailbox");
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    if (!WaitUntil(ctx, cv_, lock, [&] { return in_flight_ == 0; })) ctx.ThrowIfDone();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins the processing tasks that have ended, so that a long-lived parallel
  // mailbox holds only the threads still running.
  void ReapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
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
    std::lock_guard lock(mu_);
    --in_flight_;
    cv_.notify_all();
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

  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<Envelope<M>> queue_;
  bool closed_ = false;
  int in_flight_ = 0;      // taken from the queue, processing not ended
  std::list<Task> tasks_;  // declared last: destroyed (joined) first
};

}  // namespace internal

template <typename M>
std::unique_ptr<Mailbox<M>> NewMailbox(std::string name, Predicate<M> predicate,
                                       Processor<M> processor, bool parallel) {
  return std::make_unique<internal::QueueMailbox<M>>(std::move(name), std::move(predicate),
                                                     std::move(processor), parallel);
}

}  // namespace sentrel::stream
