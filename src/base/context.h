// Cancellation for every blocking operation of the agent.
//
// A `Context` is a cheap, copyable handle onto a node of a cancellation tree.
// Cancelling a node cancels all of its descendants; a node may also carry a
// deadline, after which it cancels itself. The root of the tree is
// `Context::Background()`, which is never cancelled.
//
// Waiting is built on `std::stop_token`: `StopToken()` plugs a Context into
// `std::condition_variable_any::wait(lock, token, pred)`, `std::jthread` and
// `std::stop_callback`, so that every wait can end on cancellation without
// polling. `OnCancel` callbacks run exactly once, on the thread that cancels
// (or at once, on the registering thread, when the Context is already done);
// destroying the returned callback object waits for a callback that is running
// on another thread.
//
// Deadlines are kept by a `DeadlineTimer` (deadline_timer.h): the process's
// default one on the steady clock, or the one a test gave an ancestor with
// `WithDeadlineTimer`. `Deadline`, `Remaining`, `DeadlineExceeded` and
// `WithTimeout` read the time from that timer's clock; `SleepUntil` and
// `SleepFor` always wait on the steady clock (timing code that is tested on a
// fake clock sleeps through `Clock::SleepUntil` instead).
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/duration.h"

namespace sentrel {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// A registered cancellation callback; unregisters when destroyed.
using CancelCallback = std::stop_callback<std::function<void()>>;

class CancelableContext;
class DeadlineTimer;

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // True once the context is cancelled or past its deadline.
  bool Done() const;
  // True when the context ended because its deadline (or an ancestor's) passed.
  bool DeadlineExceeded() const;
  // Throws CanceledError or DeadlineExceededError when done.
  void ThrowIfDone() const;
  // The text of the reason the context ended ("context canceled",
  // "context deadline exceeded"), empty while it is live.
  std::string ErrText() const;

  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline; nullopt without a deadline.
  std::optional<Duration> Remaining() const;

  std::stop_token StopToken() const;

  // Blocks until the context is done; returns at once for done contexts.
  // Never returns for the background context.
  void Wait() const;
  // Blocks until `until` or until the context is done. Returns true when the
  // time was reached, false when the context ended first.
  bool SleepUntil(TimePoint until) const;
  bool SleepFor(Duration d) const { return SleepUntil(SteadyClock::now() + d); }

  // Runs `cb` once when the context ends. Keep the returned object alive as
  // long as `cb` may run.
  [[nodiscard]] std::unique_ptr<CancelCallback> OnCancel(std::function<void()> cb) const;

  struct State;  // opaque node of the tree

 private:
  friend class CancelableContext;
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, TimePoint deadline);
  friend CancelableContext WithTimeout(const Context& parent, Duration timeout);
  friend CancelableContext WithDeadlineTimer(const Context& parent, DeadlineTimer& timer);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// A context that its owner can cancel. Copies share one node.
class CancelableContext : public Context {
 public:
  // Cancels this node and its descendants (idempotent).
  void Cancel() const;

 private:
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, TimePoint deadline);
  friend CancelableContext WithDeadlineTimer(const Context& parent, DeadlineTimer& timer);
  explicit CancelableContext(std::shared_ptr<State> state) : Context(std::move(state)) {}
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, TimePoint deadline);
// `timeout` from now on the clock of the parent's timer.
CancelableContext WithTimeout(const Context& parent, Duration timeout);

// A child whose own deadlines, and those of its descendants, are kept by
// `timer` and measured on its clock (a test's FakeClock, say). A deadline of
// the parent kept by another timer still ends the child, but the child does
// not report it (it is on another clock): `Deadline()` is unset until a
// deadline is set below. `timer` must outlive the child and its descendants.
CancelableContext WithDeadlineTimer(const Context& parent, DeadlineTimer& timer);

// Waits on `cv` until `pred()` holds or `ctx` is done; `lock` is held on entry
// and on return. Returns the final value of `pred()`.
template <typename Lock, typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  return cv.wait(lock, ctx.StopToken(), std::move(pred));
}

// As above, but also returns when `deadline` passes.
template <typename Lock, typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, Lock& lock, TimePoint deadline,
               Pred pred) {
  return cv.wait_until(lock, ctx.StopToken(), deadline, std::move(pred));
}

}  // namespace sentrel
