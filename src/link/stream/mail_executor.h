// The threads on which mailboxes process their messages: one bounded pool
// shared by every mailbox of its owner, however many rooms and streams that
// owner serves. Mailboxes own no thread; they hand the pool one task per
// message to process (see mailbox.h for the order and bounds they keep).
//
// Tasks run in the order they were submitted, within these bounds:
//
//  - In steady operation at most `threads` tasks run at once. A task that
//    finds them all busy waits in the pool's queue and goes to the first
//    thread that frees up; nothing is dropped, so a flood of tasks costs
//    queue space and waiting, not threads.
//  - A task may wait for a later task (a handler waiting for a message that
//    only a later message brings about). When every thread waits so, the task
//    they wait for sits in the queue with no thread to take it; to get out of
//    this a supervising thread watches the queue: when every thread is busy
//    and the oldest queued task has not been taken for `stall_interval`, it
//    starts one more thread, and again after each further interval, up to
//    `max_threads` in all. Work that is merely slow is helped by the same
//    rule, never by more than `max_threads` threads. A pool at that limit
//    logs a warning and waits until some task ends.
//  - Threads start as tasks need them and leave when they find the queue
//    empty while another thread already waits or the pool has more than
//    `threads`: an idle pool keeps one worker and its supervisor.
//  - A thread that cannot be started (the process is out of threads) is an
//    error that is logged, never a crash: the pool goes on with the threads
//    it has, tries again after `stall_interval`, and while it has none the
//    supervisor runs the tasks itself. Only the supervisor's own start can
//    fail the caller (`Start`).
//
// A task reports nothing: it catches what it throws (the pool logs and drops
// an exception that escapes it).
//
// Thread-safety: every operation may be called from any thread; `Submit`
// never blocks and never runs the task on the caller's thread. The
// destructor runs what is still queued, then joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"

namespace sentrel::link::stream {

// The names of the pool's threads, as tools list threads.
inline constexpr const char* kMailWorkerThreadName = "mail-worker";
inline constexpr const char* kMailSupervisorThreadName = "mail-supervisor";

struct MailExecutorOptions {
  // Names the pool in its log entries.
  std::string name = "mail";
  // Tasks that run side by side in steady operation.
  size_t threads = 4;
  // Threads the pool never goes beyond, however long its tasks stall.
  size_t max_threads = 16;
  // How long the oldest queued task waits untaken, every thread busy, before
  // one more thread is started.
  Duration stall_interval = std::chrono::milliseconds(500);
};

class MailExecutor {
 public:
  explicit MailExecutor(MailExecutorOptions options = {});
  ~MailExecutor();
  MailExecutor(const MailExecutor&) = delete;
  MailExecutor& operator=(const MailExecutor&) = delete;

  // Starts the supervising thread unless it runs already; throws
  // sentrel::Error ("failed to start mailbox task: ...") when it cannot be
  // started, and may then be called again. Tasks submitted before run once
  // it has started.
  void Start();

  // Queues `task`.
  void Submit(std::function<void()> task);

  const MailExecutorOptions& options() const { return options_; }
  // Worker threads running now (the supervisor not counted).
  size_t Workers() const;

 private:
  struct Task {
    std::function<void()> run;
    TimePoint queued_at;
  };
  struct Worker {
    bool exited = false;  // set by the worker as it leaves; guarded by mu_
    std::jthread thread;
  };

  void Supervise();
  void StartWorkerLocked();
  void Work(Worker& self);
  void ReapLocked();
  void RunTask(Task& task);
  Task TakeLocked();
  void NotifyLocked();
  void NotifySupervisorLocked();

  const MailExecutorOptions options_;

  mutable std::mutex mu_;                  // guards everything below
  std::condition_variable work_cv_;        // idle workers
  std::condition_variable supervisor_cv_;  // the supervisor
  uint64_t version_ = 0;  // bumped with every notification of the supervisor, for its waits
  std::deque<Task> queue_;
  bool stopping_ = false;
  size_t live_ = 0;        // workers started and not yet left
  size_t idle_ = 0;        // workers waiting for a task
  size_t busy_ = 0;        // tasks running on workers
  TimePoint last_take_{};  // a task last taken, or a worker last added for a stall
  TimePoint retry_at_{};   // no worker is started before this, after a failure
  bool warned_at_limit_ = false;
  std::list<Worker> workers_;
  std::jthread supervisor_;  // declared last: joined before the state it uses goes
};

}  // namespace sentrel::link::stream
