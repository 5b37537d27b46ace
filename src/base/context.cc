#include "base/context.h"

#include <atomic>

#include "base/deadline_timer.h"

namespace sentrel {

namespace {
enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

struct Context::State : DeadlineTarget {
  std::stop_source source;
  std::atomic<int> reason{kLive};
  std::optional<TimePoint> deadline;
  // Keeps the deadlines of this node and its descendants; null for the
  // process's default timer.
  DeadlineTimer* timer = nullptr;
  // Link to the parent: cancels this node when the parent ends.
  std::optional<CancelCallback> parent_link;
  uint64_t timer_id = 0;  // the entry of `deadline` in the timer; 0 for none

  ~State();

  void Cancel(int why) {
    int expected = kLive;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }

  void OnDeadline() override { Cancel(kDeadline); }

  // The timer that keeps this node's deadlines; null once the default timer
  // is gone (static destruction).
  DeadlineTimer* Timer() const { return timer != nullptr ? timer : DeadlineTimer::Default(); }

  // The time on the clock this node's deadlines are measured by.
  TimePoint Now() const { return timer != nullptr ? timer->clock().Now() : SteadyClock::now(); }
};

Context::State::~State() {
  if (timer_id == 0) return;
  if (DeadlineTimer* t = Timer()) t->Unschedule(*deadline, timer_id);
}

bool Context::Done() const { return state_ && state_->source.stop_requested(); }

bool Context::DeadlineExceeded() const {
  if (!state_) return false;
  if (state_->reason.load() == kDeadline) return true;
  // The timer may lag behind the clock by a little.
  return state_->deadline && state_->Now() >= *state_->deadline;
}

void Context::ThrowIfDone() const {
  if (DeadlineExceeded()) throw DeadlineExceededError();
  if (Done()) throw CanceledError();
}

std::string Context::ErrText() const {
  if (DeadlineExceeded()) return "context deadline exceeded";
  if (Done()) return "context canceled";
  return "";
}

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - state_->Now());
}

std::stop_token Context::StopToken() const {
  return state_ ? state_->source.get_token() : std::stop_token();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, StopToken(), [] { return false; });
}

bool Context::SleepUntil(TimePoint until) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, StopToken(), until, [] { return false; });
  return !Done();
}

std::unique_ptr<CancelCallback> Context::OnCancel(std::function<void()> cb) const {
  return std::make_unique<CancelCallback>(StopToken(), std::move(cb));
}

void CancelableContext::Cancel() const { state_->Cancel(kCanceled); }

CancelableContext WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  if (parent.state_) {
    state->deadline = parent.state_->deadline;
    state->timer = parent.state_->timer;
    Context::State* raw = state.get();
    Context::State* parent_raw = parent.state_.get();
    // The callback is owned by the child state and unregistered in its
    // destructor, so `raw` outlives every call.
    state->parent_link.emplace(parent.state_->source.get_token(),
                               [raw, parent_raw] { raw->Cancel(parent_raw->reason.load()); });
  }
  return CancelableContext(std::move(state));
}

CancelableContext WithDeadline(const Context& parent, TimePoint deadline) {
  CancelableContext ctx = WithCancel(parent);
  auto& state = ctx.state_;
  if (state->deadline && *state->deadline <= deadline) return ctx;  // parent ends first
  state->deadline = deadline;
  if (state->Now() >= deadline) {
    state->Cancel(kDeadline);
    return ctx;
  }
  if (DeadlineTimer* timer = state->Timer()) state->timer_id = timer->Schedule(deadline, state);
  return ctx;
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  TimePoint now = parent.state_ ? parent.state_->Now() : SteadyClock::now();
  return WithDeadline(parent, now + timeout);
}

CancelableContext WithDeadlineTimer(const Context& parent, DeadlineTimer& timer) {
  CancelableContext ctx = WithCancel(parent);
  auto& state = ctx.state_;
  if (state->timer != &timer) {
    state->timer = &timer;
    state->deadline.reset();  // the parent's is on another clock; its link still ends us
  }
  return ctx;
}

}  // namespace sentrel
