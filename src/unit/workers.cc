/*
 * Ties the scheduler's timers to a thread pool: each due run is submitted to the pool as a task.
 */
#include "unit/workers.h"

#include "link/stream/mail_executor.h"

namespace sentrel::unit {

Workers::Workers(WorkersOptions options, Clock& clock)
    : pool_(std::make_unique<link::stream::MailExecutor>(
          link::stream::MailExecutorOptions{.name = "database",
                                            .threads = options.threads,
                                            .max_threads = options.max_threads,
                                            .stall_interval = options.stall_interval})) {
  pool_->Start();
  // The submit callback keeps this raw pointer, so the pool must outlive the scheduler; the
  // destructor resets the scheduler first.
  link::stream::MailExecutor* pool = pool_.get();
  scheduler_ = std::make_unique<Scheduler>(
      clock, [pool](std::function<void()> task) { pool->Submit(std::move(task)); });
}

Workers::~Workers() { scheduler_.reset(); }

size_t Workers::PoolWorkers() const { return pool_->Workers(); }

}  // namespace sentrel::unit
