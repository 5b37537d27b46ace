// The threads on which the periodic work of every database runs: one
// scheduler (base/scheduler.h) for the timers of all the units of an owner,
// whose due runs go to one bounded pool (link::stream::MailExecutor). However many
// databases there are, that is the scheduler's thread, the pool's supervisor
// and the pool's workers: `threads` in steady operation, more only while runs
// stall (a database that does not answer holds a worker until its query's
// deadline), never more than `max_threads`.
//
// One owner per process role: the on-premises provider keeps one for all its
// databases; a unit made without one keeps its own.
//
// Thread-safety: `scheduler()` may be used from any thread. The destructor
// stops the scheduler's entries (waiting for runs under way), then runs what
// the pool still holds and joins its threads.
#pragma once

#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "base/scheduler.h"

namespace sentrel::link::stream {
class MailExecutor;
}  // namespace sentrel::link::stream

namespace sentrel::unit {

struct WorkersOptions {
  // Runs side by side in steady operation.
  size_t threads = 4;
  // Threads the pool never goes beyond, however long its runs stall.
  size_t max_threads = 32;
  // How long the oldest queued run waits untaken, every worker busy, before
  // the pool starts one more worker.
  Duration stall_interval = std::chrono::milliseconds(500);
};

class Workers {
 public:
  // Throws Error when a thread cannot be started.
  explicit Workers(WorkersOptions options = {}, Clock& clock = RealClock());
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  Scheduler& scheduler() { return *scheduler_; }
  // The pool's workers running now.
  size_t PoolWorkers() const;

 private:
  std::unique_ptr<link::stream::MailExecutor> pool_;
  std::unique_ptr<Scheduler> scheduler_;  // after the pool: stopped before it
};

}  // namespace sentrel::unit
