/*
 * Runs the edition's server as a child process to see whether it works, and shares the first
 * completed answer among all callers.
 */
#include "carried/apis/postgres/quon.h"

#include "base/child_process.h"

namespace sentrel::apis::postgres {

bool ProbeQUON(const Context& ctx, Duration time_limit) {
  ctx.ThrowIfDone();
  CommandResult result = RunCommand(ctx, {kQUONServerExecutable, "--help"}, time_limit);
  // A cancelled run says nothing about the edition, so it must not be returned as false.
  if (result.outcome == CommandResult::Outcome::kCanceled) ctx.ThrowIfDone();
  return result.Succeeded();
}

bool QUONAvailability::Get(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!WaitUntil(ctx, cv_, lock, [&] { return answer_ || !probing_; })) ctx.ThrowIfDone();
  if (answer_) return *answer_;
  probing_ = true;
  // Waiters need the mutex to leave when their own Contexts end.
  lock.unlock();
  std::optional<bool> answer;
  try {
    answer = ProbeQUON(ctx, time_limit_);
  } catch (...) {
    // Without this reset nobody could probe again.
    lock.lock();
    probing_ = false;
    cv_.notify_all();
    throw;
  }
  lock.lock();
  probing_ = false;
  answer_ = answer;
  cv_.notify_all();
  return *answer_;
}

bool IsQUONAvailable(const Context& ctx) {
  static QUONAvailability availability;
  return availability.Get(ctx);
}

}  // namespace sentrel::apis::postgres
