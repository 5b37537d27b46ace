#include "unit/retry_queue.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/backoff.h"
#include "db/connect_attempts.h"
#include "db/errors.h"
#include "log/log.h"

namespace sentrel::unit {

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
  if (life_.Done()) return;
  added_.push_back(
      {std::move(resource_id), std::move(config), std::move(masked), std::move(start)});
  if (!thread_.joinable()) {
    thread_ = std::jthread([this] { Run(); });
  } else {
    attempts_->Wake();
  }
}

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
    TimePoint due;
    bool trying = false;  // an attempt, or the start after it, is under way
  };
  std::map<db::ConnectAttempts::Key, Pending> pending;
  db::ConnectAttempts::Key next_key = 0;
  auto still_unreachable = [&](Pending& p, std::exception_ptr failure) {
    log::Debug()
        .Err(failure)
        .Str("resource_id", p.entry.resource_id)
        .Msg("database still unreachable");
    p.trying = false;
    p.due = SteadyClock::now() + p.backoff.Next();
  };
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
      if (ctx_.Done() || life_.Done()) return;
      still_unreachable(it->second, failure);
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
      if (o.error) {
        if (ctx_.Done() || life_.Done()) return;
        still_unreachable(p, std::make_exception_ptr(db::PingError(p.entry.masked_dsn, o.error)));
        continue;
      }
      Submit({o.key, p.entry.start, std::move(o.conn)});
    }
  }
}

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
  start_cv_.notify_one();
}

void RetryQueue::StartLoop() {
  std::unique_lock lock(start_mu_);
  for (;;) {
    // Counted idle from the moment its last start is reported, so that the
    // next start finds it.
    ++idle_;
    WaitUntil(life_, start_cv_, lock, [&] { return !ready_.empty(); });
    --idle_;
    if (life_.Done()) return;
    Ready ready = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    std::exception_ptr failure = RunStart(ready);
    const db::ConnectAttempts::Key key = ready.key;
    ready = Ready{};  // what the start captured goes here, outside the lock
    lock.lock();
    ended_.emplace_back(key, failure);
    attempts_->Wake();
  }
}

std::exception_ptr RetryQueue::RunStart(Ready& ready) {
  try {
    ready.start(ctx_, std::move(ready.conn));
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace sentrel::unit
