// The thread that ends Contexts when their deadlines pass.
//
// A `DeadlineTimer` keeps the pending deadlines of the Contexts that use it
// in one ordered set and owns one thread that sleeps on its `Clock` until the
// earliest of them, then ends that Context (as if by its deadline: its
// `OnCancel` callbacks run on the timer's thread). One thread serves every
// deadline, however many there are; scheduling and unscheduling cost one
// lock and one set operation, and the thread is woken only for a deadline
// earlier than the one it sleeps until, or when the last pending one goes
// (it then waits off the clock).
//
// The process has one default timer on the real clock, used by every
// Context that was not given another (`Default()`). It is a function-local
// static: its destructor, at static destruction, stops and joins its thread;
// after that `Default()` answers nullptr and the Contexts made or destroyed
// later get no timer (they still report a passed deadline through
// `DeadlineExceeded`, but nothing ends them by time).
//
// Tests make their own timer on a fake clock and hand it to the Contexts
// they make with `WithDeadlineTimer` (context.h); advancing the fake clock
// past a deadline then ends the Context without real waiting. Such a timer,
// and its clock, must outlive every Context that uses it. While the timer
// waits for a deadline it sleeps through `Clock::SleepUntil` (so a
// `FakeClock` counts it as one sleeper, and in auto-advance mode moves
// straight to the deadline).
//
// Thread-safety: all operations may be called from any thread, including
// from the callbacks the timer runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace sentrel {

// The name of every timer's thread, as tools list threads.
inline constexpr const char* kDeadlineTimerThreadName = "deadline-timer";

// What a timer ends; a Context's node implements it.
class DeadlineTarget {
 public:
  // Called once, on the timer's thread, without the timer's lock.
  virtual void OnDeadline() = 0;

 protected:
  ~DeadlineTarget() = default;
};

class DeadlineTimer {
 public:
  // Starts the timer's thread; throws Error when it cannot be started.
  explicit DeadlineTimer(Clock& clock);
  // Drops every pending deadline and joins the thread.
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // The process's timer on the real clock; nullptr once static destruction
  // has destroyed it.
  static DeadlineTimer* Default();

  Clock& clock() const { return clock_; }

  // Calls `target->OnDeadline()` once the clock reaches `when`, unless the
  // target is gone by then or the entry was unscheduled. Returns the entry's
  // id for Unschedule; 0 (nothing scheduled) once the timer is stopping.
  uint64_t Schedule(TimePoint when, std::weak_ptr<DeadlineTarget> target);
  // Forgets the entry (harmless when it has fired or was never scheduled).
  void Unschedule(TimePoint when, uint64_t id);

 private:
  struct Key {
    TimePoint when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void Run(std::stop_token stop);

  Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<DeadlineTarget>> entries_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
  // Set while the thread sleeps on the clock until the earliest entry;
  // cancelled to wake it for an earlier entry or for the stop.
  std::optional<CancelableContext> wake_;
  // What the thread sleeps until while it sleeps on the clock.
  std::optional<TimePoint> sleeping_until_;
  std::jthread thread_;  // declared last: joined before the members it uses go away
};

}  // namespace sentrel
