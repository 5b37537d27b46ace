// Timers for periodic work that runs on a shared pool.
//
// A `Scheduler` keeps the entries of its owners (one database's scrapers,
// streamers, collectors, however many databases there are) in one ordered
// timeline and owns one thread that sleeps on its `Clock` until the earliest
// of them is due. A due entry is handed to the pool through the submit
// function given at construction; the run itself never executes on the
// scheduler's thread, so a run that blocks (a query on a database that does
// not answer) holds a pool thread, never the timeline. The pool decides how
// many runs go side by side (see link::stream::MailExecutor).
//
// Per entry:
//  - At most one run at a time: an entry is not due again while its run is
//    queued or running. When its next time passes during a run, it runs once
//    more as soon as that run has ended, never in a burst.
//  - A run returns the entry's next time (`Schedule`), or nullopt to end the
//    entry; `TimePoint::max()` waits for the entry's waker (`Waker`). `Every` gives the ticker's
//    rhythm (base/ticker.h): runs fall on start + k * interval and the ticks missed while a run was
//    late are skipped.
//  - Each entry has a Context of its own, a child of the one it was made
//    with, that its runs get. `Stop` (and the handle's destructor) cancels it,
//    waits for a run under way to end, and from then on no run starts. An
//    entry whose Context ends runs no more: it ends at once, or as its run
//    under way returns.
//  - `on_end`, when given, runs once when the entry ends: on the thread of
//    `Stop`, on the pool after the last run, or on the thread that ended the
//    entry's Context (keep it short).
//  - A run must not throw; an exception that escapes it ends the entry.
//
// Entries may share a `Lane` (NewLane): runs of one lane go one after
// another. An entry that falls due while another of its lane is queued or
// running waits in the lane and runs, in the order they fell due, on the
// pool thread of the run before it, as that run returns. A lane made with a
// patience lets an entry wait so long after it fell due, no longer: then it
// leaves the lane for that run and goes to the pool beside the run that held
// it, which keeps the lane. For the periodic reads of one database that
// share its connection while they are quick: a slow one costs the others a
// second connection, never their ticks; the lane holds no pool thread while
// nothing of it runs.
//
// Thread-safety: all operations may be called from any thread, except that a
// run must not stop its own entry (it would wait for itself). The scheduler
// must outlive the handles' `Stop` calls only in that a handle stopped after
// the scheduler has gone does nothing more. The destructor ends every entry
// (waiting for runs under way) and joins the thread; the submit function must
// accept tasks until then, and run every task it accepted (a task of an
// entry that has ended returns at once).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace sentrel {

// The name of every scheduler's thread, as tools list threads.
inline constexpr const char* kSchedulerThreadName = "scheduler";

class Scheduler {
 public:
  // Hands one task to the pool; must not run it on the caller's thread.
  using SubmitFunc = std::function<void(std::function<void()>)>;
  // One run of an entry; returns when the entry is due next (nullopt: never).
  using Run = std::function<std::optional<TimePoint>(const Context&)>;

  // A group of entries that run one at a time; copies name the same lane.
  // Default-made: no lane (the entry runs whenever it is due).
  class Lane {
   public:
    Lane() = default;

   private:
    friend class Scheduler;
    struct State;
    explicit Lane(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Handle {
   public:
    Handle() = default;
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&& other) noexcept;
    ~Handle() { Stop(); }

    // Cancels the entry's Context, waits for a run under way and ends the
    // entry; idempotent.
    void Stop();
    // A function that makes the entry due at once, or, while it runs, once
    // more right after that run; harmless after the entry ended. For work
    // that waits for events rather than times.
    std::function<void()> Waker() const;
    explicit operator bool() const { return entry_ != nullptr; }

   private:
    friend class Scheduler;
    struct Entry;
    struct State;
    Handle(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // Starts the scheduler's thread; throws Error when it cannot be started.
  Scheduler(Clock& clock, SubmitFunc submit);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Clock& clock() const;

  // A new lane of this scheduler's entries, whose entries wait for one
  // another at most `patience` (on the scheduler's clock) after they fell
  // due; `Duration::max()`: as long as it takes. `patience` must not be
  // negative (Error otherwise).
  Lane NewLane(Duration patience = Duration::max()) const;

  // Runs `run` first at `first` (at once when it has passed), then at the
  // times it returns; one run at a time with the other entries of `lane`, as
  // its patience allows.
  Handle Schedule(const Context& ctx, TimePoint first, Run run,
                  std::function<void()> on_end = nullptr, const Lane& lane = {});
  // Runs `run` one `interval` from now and then every `interval`, as a
  // Ticker would wake. `interval` must be positive (Error otherwise).
  Handle Every(const Context& ctx, Duration interval, std::function<void(const Context&)> run,
               std::function<void()> on_end = nullptr, const Lane& lane = {});

  // Entries that wait for a time still to come (neither due, queued nor
  // running); for tests that need to know every entry is between two runs.
  size_t Waiting() const;

 private:
  void Loop(std::stop_token stop);

  std::shared_ptr<Handle::State> state_;
  std::jthread thread_;
};

}  // namespace sentrel
