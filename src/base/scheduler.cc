#include "base/scheduler.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ticker.h"

namespace sentrel {

// Guarded by the scheduler's mutex.
struct Scheduler::Lane::State {
  State(const void* o, Duration p) : owner(o), patience(p) {}
  const void* const owner;  // the scheduler's state, to refuse other schedulers' lanes
  const Duration patience;  // max(): an entry waits in the lane as long as it takes
  bool busy = false;        // an entry of the lane is handed to the pool or running
  // Entries due while the lane was busy, in the order they fell due; each is
  // here at most once (it is not in the timeline while it waits here).
  std::deque<std::shared_ptr<Handle::Entry>> queued;
};

struct Scheduler::Handle::Entry {
  explicit Entry(CancelableContext c) : ctx(std::move(c)) {}
  uint64_t id = 0;
  CancelableContext ctx;
  Run run;
  std::function<void()> on_end;
  std::unique_ptr<CancelCallback> on_cancel;  // ends the entry with its Context
  std::shared_ptr<Lane::State> lane;          // null: runs whenever it is due
  TimePoint due{};
  TimePoint gives_up{};  // while in its lane's queue with a patience: when it leaves it
  bool waiting = false;  // in the timeline
  bool in_lane = false;  // in its lane's queue
  bool beside = false;   // the run handed to the pool left the lane: it does not pass it on
  bool running = false;  // a run is under way
  bool woken = false;    // woken during its run: due again at once
  bool ended = false;    // no run starts any more
};

struct Scheduler::Handle::State {
  State(Clock& c, SubmitFunc s) : clock(c), submit(std::move(s)) {}

  // Ends `e` (mu held): takes what the caller runs or drops outside the
  // lock, after cancelling the entry's Context.
  struct Ended {
    std::optional<CancelableContext> ctx;
    std::function<void()> on_end;
    Run run;
    void Finish() {
      if (ctx) ctx->Cancel();
      if (on_end) on_end();
      on_end = nullptr;
      run = nullptr;
    }
  };
  Ended EndLocked(Entry& e) {
    Ended out;
    if (e.ended) return out;
    e.ended = true;
    if (e.waiting) {
      timeline.erase({e.due, e.id});
      e.waiting = false;
    }
    if (e.in_lane) {
      impatient.erase({e.gives_up, e.id});  // its lane's queue skips it
      e.in_lane = false;
    }
    live.erase(e.id);
    out.ctx = e.ctx;
    out.on_end = std::move(e.on_end);
    if (!e.running) out.run = std::move(e.run);
    return out;
  }

  // Puts `e` in the timeline at `when` (mu held), waking the loop when it
  // sleeps past that.
  void ArmLocked(const std::shared_ptr<Entry>& e, TimePoint when) {
    e->due = when;
    e->waiting = true;
    auto [it, inserted] = timeline.emplace(Key{when, e->id}, e);
    if (it == timeline.begin() && (!sleeping_until || when < *sleeping_until)) {
      if (wake) wake->Cancel();
      loop_cv.notify_all();
    }
  }

  // Puts `e`, due while its lane is busy, in the lane's queue (mu held).
  void QueueInLaneLocked(std::shared_ptr<Entry> e) {
    Lane::State& lane = *e->lane;
    e->in_lane = true;
    if (lane.patience != Duration::max()) {
      e->gives_up = e->due + std::min(lane.patience, TimePoint::max() - e->due);
      impatient.emplace(Key{e->gives_up, e->id}, e);
    }
    lane.queued.push_back(std::move(e));
  }

  // The lane's next entry that has not ended, taken from its queue (mu
  // held); null when none is left, and the lane is free again.
  std::shared_ptr<Entry> PassLaneLocked(Lane::State& lane) {
    while (!lane.queued.empty()) {
      std::shared_ptr<Entry> next = std::move(lane.queued.front());
      lane.queued.pop_front();
      if (next->ended) continue;
      if (lane.patience != Duration::max()) impatient.erase({next->gives_up, next->id});
      next->in_lane = false;
      next->beside = false;
      return next;
    }
    lane.busy = false;
    return nullptr;
  }

  // The lane `e` holds that its run passes on, if any (mu held).
  std::shared_ptr<Entry> AfterLocked(const Entry& e) {
    return e.lane && !e.beside ? PassLaneLocked(*e.lane) : nullptr;
  }

  // Runs `e` on the pool, and after it the entries its lane passes on.
  void RunEntry(std::shared_ptr<Entry> e) {
    while (e) e = RunOnce(e);
  }

  // One run of `e`; returns the entry of its lane to run next, if any.
  std::shared_ptr<Entry> RunOnce(const std::shared_ptr<Entry>& e) {
    {
      std::lock_guard lock(mu);
      if (e->ended) return AfterLocked(*e);
      e->running = true;
      e->woken = false;
    }
    std::optional<TimePoint> next;
    try {
      next = e->run(e->ctx);
    } catch (...) {
      next.reset();
    }
    Ended ended;
    std::shared_ptr<Entry> after;
    {
      std::lock_guard lock(mu);
      e->running = false;
      if (e->ended) {
        // Stopped during the run: the stopper finishes the entry.
        ended.run = std::move(e->run);
      } else if (!next || e->ctx.Done() || stopping) {
        ended = EndLocked(*e);
      } else {
        ArmLocked(e, e->woken ? clock.Now() : *next);
      }
      after = AfterLocked(*e);
      ended_cv.notify_all();
    }
    ended.Finish();
    return after;
  }

  struct Key {
    TimePoint when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  Clock& clock;
  const SubmitFunc submit;
  std::mutex mu;  // guards everything below
  std::condition_variable_any loop_cv;
  std::condition_variable ended_cv;  // a run ended
  std::map<Key, std::shared_ptr<Entry>> timeline;
  // Entries in the queue of a lane with a patience, by when they leave it.
  std::map<Key, std::shared_ptr<Entry>> impatient;
  std::map<uint64_t, std::shared_ptr<Entry>> live;  // every entry not ended
  uint64_t next_id = 0;
  bool stopping = false;
  // Set while the loop sleeps on the clock; cancelled to wake it.
  std::optional<CancelableContext> wake;
  std::optional<TimePoint> sleeping_until;
};

Scheduler::Handle& Scheduler::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Scheduler::Handle::Stop() {
  if (!entry_) return;
  State::Ended ended;
  {
    std::unique_lock lock(state_->mu);
    ended = state_->EndLocked(*entry_);
    // Cancelled outside the lock below; the run under way may be waiting
    // for that.
    lock.unlock();
    if (ended.ctx) ended.ctx->Cancel();
    lock.lock();
    state_->ended_cv.wait(lock, [&] { return !entry_->running; });
    if (!ended.run) ended.run = std::move(entry_->run);
  }
  ended.Finish();
  entry_.reset();
  state_.reset();
}

std::function<void()> Scheduler::Handle::Waker() const {
  return [weak_state = std::weak_ptr<State>(state_), weak_entry = std::weak_ptr<Entry>(entry_)] {
    std::shared_ptr<State> s = weak_state.lock();
    std::shared_ptr<Entry> e = weak_entry.lock();
    if (!s || !e) return;
    std::lock_guard lock(s->mu);
    if (e->ended) return;
    if (e->running) {
      e->woken = true;
    } else if (e->waiting) {
      const TimePoint now = s->clock.Now();
      if (e->due <= now) return;
      s->timeline.erase({e->due, e->id});
      s->ArmLocked(e, now);
    }
    // Neither: handed to the pool, about to run.
  };
}

Scheduler::Scheduler(Clock& clock, SubmitFunc submit)
    : state_(std::make_shared<Handle::State>(clock, std::move(submit))) {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    pthread_setname_np(thread_.native_handle(), kSchedulerThreadName);
  } catch (const std::system_error& e) {
    throw Error(fmt::format("failed to start the scheduler: {}", e.what()));
  }
}

Scheduler::~Scheduler() {
  std::vector<std::shared_ptr<Handle::Entry>> entries;
  std::vector<Handle::State::Ended> ended;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& [id, e] : state_->live) entries.push_back(e);
    for (auto& e : entries) ended.push_back(state_->EndLocked(*e));
    if (state_->wake) state_->wake->Cancel();
    state_->loop_cv.notify_all();
  }
  thread_.request_stop();
  thread_.join();
  for (auto& e : ended) {
    if (e.ctx) e.ctx->Cancel();
    e.ctx.reset();
  }
  {
    // The runs under way end with their Contexts.
    std::unique_lock lock(state_->mu);
    for (size_t i = 0; i < entries.size(); ++i) {
      state_->ended_cv.wait(lock, [&] { return !entries[i]->running; });
      if (!ended[i].run) ended[i].run = std::move(entries[i]->run);
    }
  }
  for (auto& e : ended) e.Finish();
}

Clock& Scheduler::clock() const { return state_->clock; }

Scheduler::Lane Scheduler::NewLane(Duration patience) const {
  if (patience < Duration::zero()) throw Error("negative patience for a scheduler lane");
  return Lane(std::make_shared<Lane::State>(state_.get(), patience));
}

Scheduler::Handle Scheduler::Schedule(const Context& ctx, TimePoint first, Run run,
                                      std::function<void()> on_end, const Lane& lane) {
  if (lane.state_ && lane.state_->owner != state_.get()) {
    throw Error("lane of another scheduler");
  }
  auto entry = std::make_shared<Handle::Entry>(WithCancel(ctx));
  entry->run = std::move(run);
  entry->on_end = std::move(on_end);
  entry->lane = lane.state_;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) throw Error("scheduler is stopping");
    entry->id = ++state_->next_id;
    state_->live.emplace(entry->id, entry);
    state_->ArmLocked(entry, first);
  }
  // Runs at once, here, when the Context has ended already.
  std::unique_ptr<CancelCallback> on_cancel =
      entry->ctx.OnCancel([weak_state = std::weak_ptr<Handle::State>(state_),
                           weak_entry = std::weak_ptr<Handle::Entry>(entry)] {
        std::shared_ptr<Handle::State> s = weak_state.lock();
        std::shared_ptr<Handle::Entry> e = weak_entry.lock();
        if (!s || !e) return;
        Handle::State::Ended ended;
        {
          std::lock_guard lock(s->mu);
          if (e->running) return;  // ends as its run returns
          ended = s->EndLocked(*e);
        }
        ended.ctx.reset();  // ended already
        ended.Finish();
      });
  {
    std::lock_guard lock(state_->mu);
    entry->on_cancel = std::move(on_cancel);
  }
  return Handle(state_, entry);
}

Scheduler::Handle Scheduler::Every(const Context& ctx, Duration interval,
                                   std::function<void(const Context&)> run,
                                   std::function<void()> on_end, const Lane& lane) {
  if (interval <= Duration::zero()) throw Error("non-positive interval for scheduler");
  Clock& clock = state_->clock;
  const TimePoint first = clock.Now() + interval;
  // The tick being run; the next is reckoned as the run starts, as a
  // Ticker reckons it as its waiter wakes.
  auto tick = [&clock, interval, run = std::move(run),
               next = first](const Context& c) mutable -> std::optional<TimePoint> {
    next = Ticker::After(next, interval, clock.Now());
    run(c);
    return next;
  };
  return Schedule(ctx, first, std::move(tick), std::move(on_end), lane);
}

size_t Scheduler::Waiting() const {
  std::lock_guard lock(state_->mu);
  const TimePoint now = state_->clock.Now();
  size_t n = 0;
  for (auto it = state_->timeline.rbegin(); it != state_->timeline.rend(); ++it) {
    if (it->first.when <= now) break;
    ++n;
  }
  return n;
}

void Scheduler::Loop(std::stop_token stop) {
  Handle::State& s = *state_;
  std::unique_lock lock(s.mu);
  // Hands `entry` to the pool; one refused ends, and the lane it held
  // passes on to the next.
  auto hand_over = [&](std::shared_ptr<Handle::Entry> entry) {
    while (entry) {
      lock.unlock();
      bool submitted = true;
      try {
        s.submit([state = state_, entry] { state->RunEntry(entry); });
      } catch (...) {
        submitted = false;
      }
      lock.lock();
      if (submitted) break;
      Handle::State::Ended ended = s.EndLocked(*entry);
      entry = s.AfterLocked(*entry);
      lock.unlock();
      ended.Finish();
      lock.lock();
    }
  };
  while (!s.stopping && !stop.stop_requested()) {
    // The earliest time anything is due: an entry of the timeline, or one
    // that leaves its lane's queue.
    std::optional<TimePoint> next;
    if (!s.timeline.empty() && s.timeline.begin()->first.when != TimePoint::max()) {
      next = s.timeline.begin()->first.when;
    }
    if (!s.impatient.empty() && (!next || s.impatient.begin()->first.when < *next)) {
      next = s.impatient.begin()->first.when;
    }
    if (!next) {
      // Not on the clock: a test's fake clock sees a sleeper only while an
      // entry waits for a time.
      s.loop_cv.wait(lock, stop, [&] {
        return s.stopping || !s.impatient.empty() ||
               (!s.timeline.empty() && s.timeline.begin()->first.when != TimePoint::max());
      });
      continue;
    }
    const TimePoint when = *next;
    if (s.clock.Now() < when) {
      if (!s.wake || s.wake->Done()) s.wake = WithCancel(Context::Background());
      CancelableContext wake = *s.wake;
      s.sleeping_until = when;
      lock.unlock();
      s.clock.SleepUntil(wake, when);
      lock.lock();
      s.sleeping_until.reset();
      continue;
    }
    if (!s.impatient.empty() && s.impatient.begin()->first.when <= when) {
      // Waited in its lane as long as the lane allows: it runs beside the
      // run that holds the lane, which stays the lane's.
      std::shared_ptr<Handle::Entry> entry = s.impatient.begin()->second;
      s.impatient.erase(s.impatient.begin());
      auto& queued = entry->lane->queued;
      queued.erase(std::find(queued.begin(), queued.end(), entry));
      entry->in_lane = false;
      entry->beside = true;
      hand_over(std::move(entry));
      continue;
    }
    auto first = s.timeline.begin();
    std::shared_ptr<Handle::Entry> entry = first->second;
    s.timeline.erase(first);
    entry->waiting = false;
    if (entry->ctx.Done()) {
      Handle::State::Ended ended = s.EndLocked(*entry);
      lock.unlock();
      ended.Finish();
      lock.lock();
      continue;
    }
    // Neither waiting nor ended: not due again until its run has ended.
    if (entry->lane) {
      if (entry->lane->busy) {
        s.QueueInLaneLocked(std::move(entry));
        continue;
      }
      entry->lane->busy = true;
    }
    entry->beside = false;
    hand_over(std::move(entry));
  }
}

}  // namespace sentrel
