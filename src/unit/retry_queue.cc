/*
 * Retries databases in the background until their start succeeds. Add hands an entry to the
 * queue's thread, where Run keeps it in a map, makes connection attempts when they fall due and
 * passes each open connection to Submit. A small pool of start threads runs the start functions
 * and reports through ended_, from which Run either drops the entry or schedules it again. mu_
 * guards what Add hands over, start_mu_ what Run and the start threads share; attempts_->Wake
 * tells Run of news from either side.
 */
#include "unit/retry_queue.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/backoff.h"
#include "db/connect_attempts.h"
#include "db/errors.h"
#include "log/log.h"
#include "unit/unit.h"

namespace sentrel::unit {

RetryQueue::RetryQueue(const Context& ctx, Duration initial, Duration max, Duration late_initial,
                       Duration late_max)
    : ctx_(ctx),
      initial_(initial),
      max_(max),
      late_initial_(late_initial),
      late_max_(late_max),
      attempts_(std::make_unique<db::ConnectAttempts>()),
      life_(WithCancel(ctx)) {}

RetryQueue::~RetryQueue() { Stop(); }

// The DSN is parsed before the lock is taken, and a bad one is thrown to the caller with the
// masked text. An empty application_name keeps the DSN's own.
void RetryQueue::Add(std::string resource_id, std::string_view dsn,
                     std::string_view application_name, StartFunc start, bool late) {
  std::string masked = db::MaskDSN(dsn);
  db::ConnConfig config;
  try {
    config = db::ParseConfig(dsn);
  } catch (const std::exception&) {
    throw db::DsnInvalidError(masked, std::current_exception());
  }
  if (!application_name.empty()) config.application_name = std::string(application_name);
  std::lock_guard lock(mu_);
  // Stop cancels life_ under the same lock, so no thread can be started after Stop has taken
  // thread_. An entry added later is dropped silently.
  if (life_.Done()) return;
  added_.push_back(
      {std::move(resource_id), std::move(config), std::move(masked), std::move(start), late});
  if (!thread_.joinable()) {
    thread_ = std::jthread([this] { Run(); });
  } else {
    attempts_->Wake();
  }
}

// The queue's thread is joined first, then the start threads. Both joins happen without the locks,
// which those threads need in order to finish. A second call finds nothing left to join.
void RetryQueue::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    life_.Cancel();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  // No start thread starts once the queue's thread is gone.
  std::vector<std::jthread> starts;
  std::deque<Ready> dropped;
  {
    std::lock_guard lock(start_mu_);
    starts.swap(start_threads_);
    dropped.swap(ready_);
  }
  starts.clear();  // joins, after the starts under way
}

void RetryQueue::Run() {
  struct Pending {
    Entry entry;
    Backoff backoff;
    std::optional<Backoff> late_backoff;  // from its first missed bound on
    TimePoint due;
    std::optional<TimePoint> warned_at;
    bool trying = false;  // an attempt, or the start after it, is under way
  };
  std::map<db::ConnectAttempts::Key, Pending> pending;
  db::ConnectAttempts::Key next_key = 0;
  auto late_backoff = [&] {
    return Backoff({.initial = late_initial_, .max = late_max_, .multiplier = 2.0, .jitter = 0});
  };
  // Reschedules an entry after a failure. A missed bound marks it late for good and draws from the
  // late backoff; any other failure draws from the plain one, even for a late entry. Each backoff
  // thus advances only with its own kind of failure.
  auto still_unreachable = [&](Pending& p, std::exception_ptr failure) {
    // A missed bound names its step; anything else failed to connect or to
    // open what the start needs.
    std::string step = "connect";
    bool missed = false;
    try {
      std::rethrow_exception(failure);
    } catch (const StartDeadlineError& e) {
      missed = true;
      step = e.step();
    } catch (...) {
      if (p.entry.late) step = "start";
    }
    Duration delay;
    if (missed) {
      p.entry.late = true;
      if (!p.late_backoff) p.late_backoff.emplace(late_backoff());
      delay = p.late_backoff->Next();
    } else {
      delay = p.backoff.Next();
    }
    const TimePoint now = SteadyClock::now();
    // Retries with short delays warn each time. With longer delays, a warning comes only if none
    // was given within kWarnInterval, and the rest go to the debug level.
    const bool warn = delay < kQuietDelay || !p.warned_at || now - *p.warned_at >= kWarnInterval;
    if (warn) p.warned_at = now;
    log::Default()
        .At(warn ? log::Level::kWarn : log::Level::kDebug)
        .Err(failure)
        .Str("resource_id", p.entry.resource_id)
        .Str("step", step)
        .Dur("retry_in", delay)
        .Msg(missed ? "database still did not start in time" : "database still unreachable");
    p.trying = false;
    p.due = now + delay;
  };
  while (!life_.Done()) {
    {
      std::lock_guard lock(mu_);
      for (Entry& e : added_) {
        Backoff backoff({.initial = initial_, .max = max_, .multiplier = 2.0, .jitter = 0});
        // A new entry waits one delay before its first attempt. A late one takes it from the late
        // backoff and leaves the plain one at its beginning.
        std::optional<Backoff> late;
        Duration first;
        if (e.late) {
          late.emplace(late_backoff());
          first = late->Next();
        } else {
          first = backoff.Next();
        }
        TimePoint due = SteadyClock::now() + first;
        pending.emplace(next_key++, Pending{.entry = std::move(e),
                                            .backoff = std::move(backoff),
                                            .late_backoff = std::move(late),
                                            .due = due});
      }
      added_.clear();
    }
    std::vector<Ended> ended;
    {
      std::lock_guard lock(start_mu_);
      ended.swap(ended_);
    }
    for (auto& [key, failure] : ended) {
      auto it = pending.find(key);
      if (it == pending.end()) continue;
      if (!failure) {
        pending.erase(it);
        continue;
      }
      // During shutdown the failure may come from the cancellation itself, so it is neither logged
      // nor retried.
      if (ctx_.Done() || life_.Done()) return;
      still_unreachable(it->second, failure);
    }
    TimePoint now = SteadyClock::now();
    // Bounds the wait when no entry has a nearer due time.
    TimePoint next = now + std::chrono::hours(24);
    for (auto& [key, p] : pending) {
      if (p.trying) continue;
      if (p.due <= now) {
        attempts_->Start(key, p.entry.config, std::nullopt, /*keep=*/true);
        // Keeps the entry from a second attempt until this one, and the start after it, has ended:
        // still_unreachable clears the flag, and success erases the entry.
        p.trying = true;
      } else {
        next = std::min(next, p.due);
      }
    }
    for (db::ConnectAttempts::Outcome& o : attempts_->Wait(life_, next)) {
      auto it = pending.find(o.key);
      if (it == pending.end()) continue;
      Pending& p = it->second;
      if (o.error) {
        if (ctx_.Done() || life_.Done()) return;
        still_unreachable(p, std::make_exception_ptr(db::PingError(p.entry.masked_dsn, o.error)));
        continue;
      }
      // The start function is copied, since the entry needs it again if this start fails; the
      // connection is moved.
      Submit({o.key, p.entry.start, std::move(o.conn), p.entry.late});
    }
  }
}

// Adds a thread only when more starts are ready than threads are idle, up to kStartThreads. With
// two idle, a second ready start adds none and a third adds one. If a thread cannot be created but
// others exist, the start stays queued for them.
void RetryQueue::Submit(Ready ready) {
  std::unique_lock lock(start_mu_);
  ready_.push_back(std::move(ready));
  if (ready_.size() > idle_ && start_threads_.size() < kStartThreads) {
    try {
      start_threads_.emplace_back([this] { StartLoop(); });
    } catch (const std::system_error& e) {
      log::Warn().Str("error", e.what()).Msg("failed to start a database start thread");
      if (start_threads_.empty()) {
        // Without a start thread, the queue's own runs the start.
        Ready here = std::move(ready_.back());
        ready_.pop_back();
        lock.unlock();
        std::exception_ptr failure = RunStart(here);
        lock.lock();
        ended_.emplace_back(here.key, failure);
        attempts_->Wake();
        return;
      }
    }
  }
  lock.unlock();
  // The threads that wait may take different starts (see Takeable).
  start_cv_.notify_all();
}

// Needs start_mu_ held; end() means nothing may be taken now. Late starts can occupy at most
// kStartThreads - 1 threads, so with 4 threads a fourth late start would wait.
std::deque<RetryQueue::Ready>::iterator RetryQueue::Takeable() {
  // The databases that did not miss their bound first, in the order they
  // answered; a late one only while another thread stays for them.
  auto fresh = std::find_if(ready_.begin(), ready_.end(), [](const Ready& r) { return !r.late; });
  if (fresh != ready_.end() || late_running_ + 1 >= kStartThreads) return fresh;
  return ready_.begin();
}

void RetryQueue::StartLoop() {
  std::unique_lock lock(start_mu_);
  for (;;) {
    // Counted idle from the moment its last start is reported, so that the
    // next start finds it.
    ++idle_;
    WaitUntil(life_, start_cv_, lock, [&] { return Takeable() != ready_.end(); });
    --idle_;
    // The wait also ends on cancellation, when Takeable may be end(), so this check must come
    // before the iterator is used.
    if (life_.Done()) return;
    auto it = Takeable();
    Ready ready = std::move(*it);
    ready_.erase(it);
    const bool late = ready.late;
    if (late) ++late_running_;
    lock.unlock();
    std::exception_ptr failure = RunStart(ready);
    const db::ConnectAttempts::Key key = ready.key;
    ready = Ready{};  // what the start captured goes here, outside the lock
    lock.lock();
    if (late) {
      --late_running_;
      // A late start waiting for this thread's share may go now.
      start_cv_.notify_all();
    }
    ended_.emplace_back(key, failure);
    attempts_->Wake();
  }
}

// The start gets ctx_, not life_, so Stop waits for a start under way without cancelling it.
// Exceptions are returned as values, since one leaving a thread's function would terminate the
// process.
std::exception_ptr RetryQueue::RunStart(Ready& ready) {
  try {
    ready.start(ctx_, std::move(ready.conn));
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace sentrel::unit
