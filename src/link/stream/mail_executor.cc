#include "link/stream/mail_executor.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/error.h"
#include "log/log.h"

namespace sentrel::link::stream {
namespace {

MailExecutorOptions Normalised(MailExecutorOptions o) {
  o.threads = std::max<size_t>(o.threads, 1);
  o.max_threads = std::max(o.max_threads, o.threads);
  return o;
}

}  // namespace

MailExecutor::MailExecutor(MailExecutorOptions options)
    : options_(Normalised(std::move(options))) {}

MailExecutor::~MailExecutor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    NotifyLocked();
  }
  if (supervisor_.joinable()) {
    supervisor_.join();
    return;
  }
  // Never started: nothing took what was queued.
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    Task task = TakeLocked();
    lock.unlock();
    RunTask(task);
    lock.lock();
  }
}

void MailExecutor::Start() {
  std::lock_guard lock(mu_);
  if (supervisor_.joinable()) return;
  try {
    supervisor_ = std::jthread([this] { Supervise(); });
    pthread_setname_np(supervisor_.native_handle(), kMailSupervisorThreadName);
  } catch (const std::system_error& e) {
    throw Error(fmt::format("failed to start mailbox task: {}", e.what()));
  }
}

void MailExecutor::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(Task{std::move(task), SteadyClock::now()});
  // An idle worker takes it; the supervisor only needs to look when the idle
  // workers cannot take everything queued (a worker to start, a stall to
  // watch).
  if (idle_ > 0) work_cv_.notify_one();
  if (queue_.size() > idle_) NotifySupervisorLocked();
}

size_t MailExecutor::Workers() const {
  std::lock_guard lock(mu_);
  return live_;
}

// Wakes every waiter: for the rare changes (a stop, a worker leaving).
void MailExecutor::NotifyLocked() {
  work_cv_.notify_all();
  NotifySupervisorLocked();
}

void MailExecutor::NotifySupervisorLocked() {
  ++version_;
  supervisor_cv_.notify_all();
}

// The supervisor needs to hear of a take only when it leaves every worker
// busy with tasks still queued: a stall to watch from now on. (While it
// watches one already, it looks again when the stall would be due, and sees
// the take then.)
MailExecutor::Task MailExecutor::TakeLocked() {
  Task task = std::move(queue_.front());
  queue_.pop_front();
  last_take_ = SteadyClock::now();
  warned_at_limit_ = false;
  if (!queue_.empty() && busy_ + 1 >= live_) NotifySupervisorLocked();
  return task;
}

void MailExecutor::RunTask(Task& task) {
  try {
    task.run();
  } catch (const std::exception& e) {
    log::Error().Str("name", options_.name).Err(e).Msg("mailbox task failed");
  } catch (...) {
    log::Error().Str("name", options_.name).Msg("mailbox task failed");
  }
}

// Starts workers as the queue needs them (see the header), until the pool
// stops with nothing queued, then waits for the workers to leave.
void MailExecutor::Supervise() {
  std::unique_lock lock(mu_);
  for (;;) {
    ReapLocked();
    if (stopping_ && queue_.empty()) break;
    const TimePoint now = SteadyClock::now();
    std::optional<TimePoint> look_again;
    if (!queue_.empty()) {
      const size_t free = live_ > busy_ ? live_ - busy_ : 0;
      if (now < retry_at_) {
        if (live_ == 0) {
          // No thread can be had: run here rather than keep the task
          // waiting for one.
          Task task = TakeLocked();
          lock.unlock();
          RunTask(task);
          lock.lock();
          continue;
        }
        look_again = retry_at_;
      } else if (live_ < options_.threads && free < queue_.size()) {
        StartWorkerLocked();
        continue;
      } else if (free == 0) {
        const TimePoint stalled =
            std::max(queue_.front().queued_at, last_take_) + options_.stall_interval;
        if (live_ >= options_.max_threads) {
          if (!warned_at_limit_ && now >= stalled) {
            warned_at_limit_ = true;
            log::Warn()
                .Str("name", options_.name)
                .Uint("workers", live_)
                .Uint("queue_length", queue_.size())
                .Msg("mailbox workers all busy at their limit");
          }
          if (!warned_at_limit_) look_again = stalled;
        } else if (now >= stalled) {
          log::Info()
              .Str("name", options_.name)
              .Uint("workers", live_)
              .Uint("queue_length", queue_.size())
              .Msg("mailbox workers all busy: starting another");
          last_take_ = now;  // the next one only after another interval
          StartWorkerLocked();
          continue;
        } else {
          look_again = stalled;
        }
      }
    }
    const uint64_t seen = version_;
    auto changed = [&] { return version_ != seen; };
    if (look_again) {
      supervisor_cv_.wait_until(lock, *look_again, changed);
    } else {
      supervisor_cv_.wait(lock, changed);
    }
  }
  supervisor_cv_.wait(lock, [&] { return live_ == 0; });
  ReapLocked();
}

void MailExecutor::StartWorkerLocked() {
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::jthread([this, &worker] { Work(worker); });
    pthread_setname_np(worker.thread.native_handle(), kMailWorkerThreadName);
  } catch (const std::system_error& e) {
    workers_.pop_back();
    retry_at_ = SteadyClock::now() + options_.stall_interval;
    log::Error()
        .Str("name", options_.name)
        .Uint("workers", live_)
        .Err(e)
        .Msg("failed to start mailbox worker");
    return;
  }
  ++live_;
}

void MailExecutor::Work(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = TakeLocked();
      ++busy_;
      lock.unlock();
      RunTask(task);
      task.run = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      --busy_;
      continue;
    }
    if (stopping_ || idle_ > 0 || live_ > options_.threads) break;
    ++idle_;
    work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_ || live_ > options_.threads; });
    --idle_;
  }
  --live_;
  self.exited = true;
  NotifyLocked();
}

// Joins the workers that have left, so that a long-lived pool holds only the
// threads still running. An exited worker no longer needs `mu_`.
void MailExecutor::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sentrel::link::stream
