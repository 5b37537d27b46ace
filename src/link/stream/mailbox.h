// A mailbox: one bounded queue of received stream messages and the tasks
// that hand them to a processor.
//
// A stream's receive loop puts messages in (`Enqueue`, through the mail
// room); `Open`, on a task of the caller's, takes them out in arrival order.
// The queue holds 50 envelopes; a full queue makes `Enqueue` wait, which
// holds the stream's receive loop back. A sequential mailbox processes its
// messages one after the other on the `Open` task. A parallel one processes
// them on worker threads it owns, within its `MailboxLimits`:
//
//  - In steady operation at most `workers` (8) handlers run at once. A
//    message that finds them all busy waits in the queue and goes to the
//    first worker that frees up; nothing is dropped, so a flood of messages
//    costs queue space and waiting, not threads.
//  - A handler may wait for a later message of its own mailbox (or for
//    something only such a message brings about). When every worker waits
//    so, the message they wait for sits in the queue with no worker to take
//    it; to get out of this the `Open` task watches the queue: when every
//    worker is busy and the oldest queued message has not been taken for
//    `stall_interval` (500 ms), it starts one more worker, and again after
//    each further interval, up to `max_workers` (32) threads in all. Work
//    that is merely slow is delayed by the same rule, never by more than
//    `max_workers` threads. So up to `max_workers - 1` handlers may wait on
//    later messages of the box at once and it still makes progress; a box
//    that reaches the limit logs a warning and waits until some handler
//    ends (its Context bounds its wait).
//  - Workers start as messages need them and leave when they find the queue
//    empty while another worker already waits or the box has more than
//    `workers`: an idle box keeps one thread.
//  - A thread that cannot be started (the process is out of threads) is an
//    error that is logged, never a crash: the box goes on with the workers it
//    has, tries again after `stall_interval`, and while it has none the
//    `Open` task processes the messages itself.
//
// A processor reports failure by throwing; the failure is logged and the
// mailbox goes on with the next message. After `Close` the mailbox drops
// every further message with a warning; what was queued before is still
// processed while the token given to `Open` lives, and `Close` waits for it.
// Once that token ends the workers of a parallel box take no further message
// (a sequential box still hands what is queued to its processor, under the
// ended token). A mailbox is never reopened.
//
// Thread-safety: `Enqueue` and `Close` may be called from any thread (the
// room serialises them); `Open` runs on the caller's task and returns only
// after every worker it started has ended, so the mailbox may be destroyed
// once `Open` has returned (or was never called).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "link/stream/mail_metrics.h"

namespace sentrel::stream {

inline constexpr size_t kMailboxCapacity = 50;

// The threads of a parallel mailbox (see the file comment).
struct MailboxLimits {
  // Handlers that run side by side in steady operation.
  size_t workers = 8;
  // Threads the box never goes beyond, however long its messages stall.
  size_t max_workers = 32;
  // How long the oldest queued message waits untaken, every worker busy,
  // before one more worker is started.
  Duration stall_interval = std::chrono::milliseconds(500);
};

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
  QueueMailbox(std::string name, Predicate<M> predicate, Processor<M> processor, bool parallel,
               MailboxLimits limits)
      : name_(std::move(name)),
        predicate_(std::move(predicate)),
        processor_(std::move(processor)),
        parallel_(parallel),
        limits_(Normalised(limits)) {}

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
    if (!parallel_) {
      cv_.notify_all();
    } else {
      // An idle worker takes it; the supervisor only needs to look when the
      // idle workers cannot take everything queued (a worker to start, a
      // stall to watch).
      if (idle_ > 0) work_cv_.notify_one();
      if (queue_.size() > idle_) NotifySupervisorLocked();
    }
    lock.unlock();
    GetMailMetrics().enqueue_time.WithLabelValues({name_})->Observe(
        std::chrono::duration<double>(SteadyClock::now() - start).count());
  }

  void Open(const Context& ctx) override {
    log::Debug().Str("name", name_).Bool("parallel", parallel_).Msg("opening mailbox");
    {
      std::lock_guard lock(mu_);
      running_ = true;
    }
    if (parallel_) {
      Supervise(ctx);
    } else {
      RunSequential(ctx);
    }
    std::lock_guard lock(mu_);
    running_ = false;
    NotifyLocked();
  }

  void Close(const Context& ctx) override {
    log::Debug().Str("name", name_).Msg("closing mailbox");
    std::unique_lock lock(mu_);
    closed_ = true;
    NotifyLocked();
    if (!WaitUntil(ctx, cv_, lock,
                   [&] { return in_flight_ == 0 && (queue_.empty() || !running_); })) {
      ctx.ThrowIfDone();
    }
  }

 private:
  struct Worker {
    bool exited = false;  // set by the worker as it leaves; guarded by mu_
    std::jthread thread;
  };

  static MailboxLimits Normalised(MailboxLimits l) {
    l.workers = std::max<size_t>(l.workers, 1);
    l.max_workers = std::max(l.max_workers, l.workers);
    return l;
  }

  // Wakes every waiter: for the rare changes (open, close, a worker leaving).
  void NotifyLocked() {
    cv_.notify_all();
    work_cv_.notify_all();
    NotifySupervisorLocked();
  }

  void NotifySupervisorLocked() {
    ++version_;
    supervisor_cv_.notify_all();
  }

  // A take frees space for Enqueue. The supervisor needs to hear of it only
  // when it leaves every worker busy with messages still queued: a stall to
  // watch from now on. (While it watches one already, it looks again when
  // the stall would be due, and sees the take then.)
  Envelope<M> TakeLocked() {
    Envelope<M> envelope = std::move(queue_.front());
    queue_.pop_front();
    ++in_flight_;
    last_take_ = SteadyClock::now();
    warned_at_limit_ = false;
    cv_.notify_all();
    if (parallel_ && !queue_.empty() && in_flight_ >= live_) NotifySupervisorLocked();
    return envelope;
  }

  void RunSequential(const Context& ctx) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (!WaitUntil(ctx, cv_, lock, [&] { return !queue_.empty() || closed_; })) return;
      if (queue_.empty()) return;  // closed and drained
      Envelope<M> envelope = TakeLocked();
      lock.unlock();
      ProcessEnvelope(ctx, envelope);
    }
  }

  // The parallel box's `Open`: starts workers as the queue needs them (see
  // the file comment), until `ctx` ends or the box is closed and drained,
  // then waits for the workers to leave.
  void Supervise(const Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      ReapLocked();
      if (ctx.Done() || (closed_ && queue_.empty())) break;
      const TimePoint now = SteadyClock::now();
      std::optional<TimePoint> look_again;
      if (!queue_.empty()) {
        const size_t free = live_ > in_flight_ ? live_ - in_flight_ : 0;
        if (now < retry_at_) {
          if (live_ == 0) {
            // No thread can be had: process here rather than keep the
            // message waiting for one.
            Envelope<M> envelope = TakeLocked();
            lock.unlock();
            ProcessEnvelope(ctx, envelope);
            lock.lock();
            continue;
          }
          look_again = retry_at_;
        } else if (live_ < limits_.workers && free < queue_.size()) {
          StartWorkerLocked(ctx);
          continue;
        } else if (free == 0) {
          const TimePoint stalled =
              std::max(queue_.front().enqueued_at, last_take_) + limits_.stall_interval;
          if (live_ >= limits_.max_workers) {
            if (!warned_at_limit_ && now >= stalled) {
              warned_at_limit_ = true;
              log::Warn()
                  .Str("name", name_)
                  .Uint("workers", live_)
                  .Uint("queue_length", queue_.size())
                  .Msg("mailbox workers all busy at their limit");
            }
            if (!warned_at_limit_) look_again = stalled;
          } else if (now >= stalled) {
            log::Info()
                .Str("name", name_)
                .Uint("workers", live_)
                .Uint("queue_length", queue_.size())
                .Msg("mailbox workers all busy: starting another");
            last_take_ = now;  // the next one only after another interval
            StartWorkerLocked(ctx);
            continue;
          } else {
            look_again = stalled;
          }
        }
      }
      const uint64_t seen = version_;
      auto changed = [&] { return version_ != seen; };
      if (look_again) {
        WaitUntil(ctx, supervisor_cv_, lock, *look_again, changed);
      } else {
        WaitUntil(ctx, supervisor_cv_, lock, changed);
      }
    }
    // Workers leave once the token has ended or the box is closed and drained.
    supervisor_cv_.wait(lock, [&] { return live_ == 0; });
    ReapLocked();
  }

  void StartWorkerLocked(const Context& ctx) {
    Worker& worker = workers_.emplace_back();
    try {
      worker.thread = std::jthread([this, ctx, &worker] { Work(ctx, worker); });
    } catch (const std::system_error& e) {
      workers_.pop_back();
      retry_at_ = SteadyClock::now() + limits_.stall_interval;
      log::Error()
          .Str("name", name_)
          .Uint("workers", live_)
          .Err(e)
          .Msg("failed to start mailbox worker");
      return;
    }
    ++live_;
  }

  void Work(const Context& ctx, Worker& self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!ctx.Done() && !queue_.empty()) {
        Envelope<M> envelope = TakeLocked();
        lock.unlock();
        ProcessEnvelope(ctx, envelope);
        lock.lock();
        continue;
      }
      if (ctx.Done() || closed_ || idle_ > 0 || live_ > limits_.workers) break;
      ++idle_;
      WaitUntil(ctx, work_cv_, lock,
                [&] { return !queue_.empty() || closed_ || live_ > limits_.workers; });
      --idle_;
    }
    --live_;
    self.exited = true;
    NotifyLocked();
  }

  // Joins the workers that have left, so that a long-lived box holds only
  // the threads still running. An exited worker no longer needs `mu_`.
  void ReapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->exited) {
        it->thread.join();
        it = workers_.erase(it);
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
    cv_.notify_all();  // for Close; the worker itself takes what is queued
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
  const MailboxLimits limits_;

  std::mutex mu_;  // guards everything below
  // Enqueue waiting for space, Close, the sequential box's task.
  std::condition_variable_any cv_;
  std::condition_variable_any work_cv_;        // idle workers of a parallel box
  std::condition_variable_any supervisor_cv_;  // the parallel box's `Open` task
  uint64_t version_ = 0;  // bumped with every notification of the supervisor, for its waits
  std::deque<Envelope<M>> queue_;
  bool closed_ = false;
  bool running_ = false;   // `Open` has not returned yet
  size_t in_flight_ = 0;   // taken from the queue, processing not ended
  size_t live_ = 0;        // workers started and not yet left
  size_t idle_ = 0;        // workers waiting for a message
  TimePoint last_take_{};  // a message last taken, or a worker last added for a stall
  TimePoint retry_at_{};   // no thread is started before this, after a failure
  bool warned_at_limit_ = false;
  std::list<Worker> workers_;  // declared last: joined before the state they use goes
};

}  // namespace internal

template <typename M>
std::unique_ptr<Mailbox<M>> NewMailbox(std::string name, Predicate<M> predicate,
                                       Processor<M> processor, bool parallel,
                                       MailboxLimits limits = {}) {
  return std::make_unique<internal::QueueMailbox<M>>(std::move(name), std::move(predicate),
                                                     std::move(processor), parallel, limits);
}

}  // namespace sentrel::stream
