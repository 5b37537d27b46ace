/*
 * Runs one pass at a time on the task that calls Run, which alternates between WaitForSignal and
 * pass_. Signal reaches that task through state guarded by mu_: the pending flag, and a pointer to
 * the context of whatever retry sleep is in progress.
 */
#include "link/dispatcher/sync_handler.h"

#include <algorithm>

#include "log/log.h"

namespace sentrel::link::dispatcher {

ResourceStreamSyncHandler::ResourceStreamSyncHandler(Pass pass, Duration min_interval, Clock& clock)
    : pass_(std::move(pass)), min_interval_(min_interval), clock_(clock) {}

void ResourceStreamSyncHandler::Signal() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
  if (wake_) wake_->Cancel();
}

bool ResourceStreamSyncHandler::WaitForSignal(const Context& ctx,
                                              std::optional<TimePoint> retry_at) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.Done()) return false;
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (!retry_at) {
      WaitUntil(ctx, cv_, lock, [&] { return pending_; });
      continue;
    }
    if (clock_.Now() >= *retry_at) return true;
    CancelableContext wake = WithCancel(ctx);
    // Published before the lock is released, so a signal arriving just before the sleep starts
    // still finds this context and cancels it.
    wake_ = &wake;
    lock.unlock();
    clock_.SleepUntil(wake, *retry_at);
    lock.lock();
    // Cleared under the lock before wake is destroyed, so Signal cannot cancel a dead context. The
    // loop then rechecks ctx and pending_ ahead of the deadline.
    wake_ = nullptr;
  }
}

void ResourceStreamSyncHandler::Run(const Context& ctx) {
  Duration pause = min_interval_;
  std::optional<TimePoint> retry_at;
  for (;;) {
    if (!WaitForSignal(ctx, retry_at)) {
      log::Warn().Msg("context done, stopping resource stream synchronization");
      return;
    }
    retry_at.reset();
    log::Info().Msg("resource stream synchronization triggered");
    try {
      pass_(ctx);
      log::Debug().Msg("resource stream synchronization successful");
      pause = min_interval_;
    } catch (const std::exception& e) {
      if (ctx.Done()) continue;  // the wait above ends the task
      log::Error()
          .Err(e)
          .Dur("retry_after", pause)
          .Msg("failed to refresh resource streams, retrying after interval");
      retry_at = clock_.Now() + pause;
      // Only later pauses are capped: with a min_interval of 15 minutes, repeated failures wait
      // 15, 20, 20.
      pause = std::min(pause * 2, kMaxResyncPause);
    }
  }
}

}  // namespace sentrel::link::dispatcher
