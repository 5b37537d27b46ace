/*
 * Keeps a list of unreachable databases and retries them from one thread. Add parses the DSN on
 * the caller's thread and hands the entry over through added_ under mu_; Run moves it into a map
 * of its own, which needs no lock. Each round starts the attempts that are due, waits for outcomes
 * or the next due time, then either drops an entry or gives it a later due time. Cancelling life_
 * ends the loop.
 */
#include "database/retry_queue.h"

#include <algorithm>
#include <map>

#include "base/backoff.h"
#include "db/connect_attempts.h"
#include "db/errors.h"
#include "log/log.h"

namespace sentrel::database {

RetryQueue::RetryQueue(const Context& ctx, Duration initial, Duration max)
    : ctx_(ctx),
      initial_(initial),
      max_(max),
      attempts_(std::make_unique<db::ConnectAttempts>()),
      life_(WithCancel(ctx)) {}

RetryQueue::~RetryQueue() { Stop(); }

void RetryQueue::Add(std::string resource_id, std::string_view dsn,
                     std::string_view application_name, StartFunc start) {
  std::string masked = db::MaskDSN(dsn);
  db::ConnConfig config;
  try {
    config = db::ParseConfig(dsn);
  } catch (const std::exception&) {
    throw db::DsnInvalidError(masked, std::current_exception());
  }
  if (!application_name.empty()) config.application_name = std::string(application_name);
  std::lock_guard lock(mu_);
  // After Stop an entry is dropped silently; starting a thread here would leave it running past
  // the join.
  if (life_.Done()) return;
  added_.push_back(
      {std::move(resource_id), std::move(config), std::move(masked), std::move(start)});
  if (!thread_.joinable()) {
    thread_ = std::jthread([this] { Run(); });
  } else {
    // Run may be waiting for a due time up to 24 hours away and must come round to see the new
    // entry.
    attempts_->Wake();
  }
}

void RetryQueue::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    life_.Cancel();
    // Moved out so that the join happens without mu_, which Run takes every round; joining under
    // the lock could deadlock. A second Stop finds nothing to join.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void RetryQueue::Run() {
  struct Pending {
    Entry entry;
    Backoff backoff;
    TimePoint due;
    bool trying = false;
  };
  std::map<db::ConnectAttempts::Key, Pending> pending;
  // Keys only grow, so an outcome can never be matched to a later entry.
  db::ConnectAttempts::Key next_key = 0;
  while (!life_.Done()) {
    {
      std::lock_guard lock(mu_);
      for (Entry& e : added_) {
        Backoff backoff({.initial = initial_, .max = max_, .multiplier = 2.0, .jitter = 0});
        TimePoint due = SteadyClock::now() + backoff.Next();
        pending.emplace(next_key++, Pending{std::move(e), std::move(backoff), due});
      }
      added_.clear();
    }
    TimePoint now = SteadyClock::now();
    TimePoint next = now + std::chrono::hours(24);
    for (auto& [key, p] : pending) {
      if (p.trying) continue;
      if (p.due <= now) {
        attempts_->Start(key, p.entry.config, std::nullopt, /*keep=*/true);
        p.trying = true;
      } else {
        next = std::min(next, p.due);
      }
    }
    for (db::ConnectAttempts::Outcome& o : attempts_->Wait(life_, next)) {
      auto it = pending.find(o.key);
      if (it == pending.end()) continue;
      Pending& p = it->second;
      p.trying = false;
      std::exception_ptr failure;
      if (o.error) {
        failure = std::make_exception_ptr(db::PingError(p.entry.masked_dsn, o.error));
      } else {
        try {
          // `start` is called in place, not moved, because a throw keeps the entry and a later
          // attempt calls it again.
          p.entry.start(ctx_, std::move(o.conn));
          // `p` dangles from here on, hence the `continue`.
          pending.erase(it);
          continue;
        } catch (const std::exception&) {
          failure = std::current_exception();
        }
      }
      if (ctx_.Done() || life_.Done()) return;
      log::Debug()
          .Err(failure)
          .Str("resource_id", p.entry.resource_id)
          .Msg("database still unreachable");
      p.due = SteadyClock::now() + p.backoff.Next();
    }
  }
}

}  // namespace sentrel::database
