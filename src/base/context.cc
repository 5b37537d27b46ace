#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace sentrel {

namespace {
enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kLive};
  std::optional<TimePoint> deadline;
  // Link to the parent: cancels this node when the parent ends.
  std::optional<CancelCallback> parent_link;
  uint64_t timer_id = 0;

  ~State();

  void Cancel(int why) {
    int expected = kLive;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

namespace {

// One process-wide thread that cancels contexts when their deadlines pass.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Never destroyed: contexts may outlive static destruction.
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t Schedule(TimePoint when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    entries_.emplace(Key{when, id}, std::move(state));
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    cv_.notify_all();
    return id;
  }

  void Unschedule(TimePoint when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  struct Key {
    TimePoint when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      if (SteadyClock::now() < first->first.when) {
        TimePoint when = first->first.when;
        cv_.wait_until(lock, stop, when,
                       [&] { return entries_.empty() || entries_.begin()->first.when < when; });
        continue;
      }
      auto state = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (state) state->Cancel(kDeadline);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  uint64_t next_id_ = 0;
  std::jthread thread_;  // declared last: joined before the members it uses go away
};

}  // namespace

Context::State::~State() {
  if (timer_id != 0) DeadlineTimer::Instance().Unschedule(*deadline, timer_id);
}

bool Context::Done() const { return state_ && state_->source.stop_requested(); }

bool Context::DeadlineExceeded() const {
  if (!state_) return false;
  if (state_->reason.load() == kDeadline) return true;
  // The timer may lag behind the clock by a little.
  return state_->deadline && SteadyClock::now() >= *state_->deadline;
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
  return std::chrono::duration_cast<Duration>(*d - SteadyClock::now());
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
  if (SteadyClock::now() >= deadline) {
    state->Cancel(kDeadline);
    return ctx;
  }
  state->timer_id = DeadlineTimer::Instance().Schedule(deadline, state);
  return ctx;
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace sentrel
