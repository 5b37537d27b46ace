// The databases that could not be reached, or whose start did not finish
// in time, retried until each starts, each on its own backoff (no jitter:
// the initial delay, doubling up to the maximum), on a fixed number of
// threads, so that the threads do not grow with the number of databases.
//
// An attempt first tries a connection without blocking (db::ConnectAttempts):
// the attempts of every due database are under way at once, on the queue's
// thread, so a database that does not answer holds up no other, however long
// its own connect may take (its `connect_timeout`, at least 2 s; without one,
// until the queue ends). Once a database answers, the entry's `start` runs
// with the connection the attempt made (for the pool it opens, db::Connect),
// on one of kStartThreads start threads: it starts what the database needs,
// while the attempts of the others go on. A `start` bounds its own waits
// and throws StartDeadlineError (unit.h) when it missed that bound. A
// database whose last start missed its bound is "late": it waits far longer
// before its next attempt (its own backoff, from `late_initial` doubling to
// `late_max`), and late starts never hold more than kStartThreads - 1
// threads, while the starts of the other databases go first, in the order
// they answered. So a database that answers again starts within its own
// backoff and one bound of its own, however many others stall.
//
// A `start` that throws means the database is still not started, as a
// failed attempt does; the next attempt waits for the next delay. Each is
// logged ("database still unreachable" for an attempt or start that failed,
// "database still did not start in time" after a missed bound, with the
// entry's `resource_id`, the `step` that did not finish and `retry_in`): a
// warning while the delay is below kQuietDelay, and then at least one every
// kWarnInterval (at debug level between). A `start` that returns is the end
// of its entry; it reports its own failures.
//
// Thread-safety: Add may be called from any thread. The queue's thread starts
// with the first Add, a start thread when a start finds none idle; Stop (and
// the destructor) ends them and joins them, after the starts under way have
// returned: cancel the queue's Context first to cut those short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "db/connect_attempts.h"
#include "db/dsn.h"

namespace sentrel::unit {

class RetryQueue {
 public:
  // Called on a start thread with the queue's Context.
  using StartFunc = std::function<void(const Context&, db::MadeConn)>;

  // How many starts run at once; late ones take one fewer at most.
  static constexpr size_t kStartThreads = 4;
  // The backoff of a late database.
  static constexpr Duration kLateInitial = std::chrono::minutes(1);
  static constexpr Duration kLateMax = std::chrono::minutes(10);
  // Retries are warnings while their delay is shorter, then one at least
  // every kWarnInterval.
  static constexpr Duration kQuietDelay = std::chrono::minutes(1);
  static constexpr Duration kWarnInterval = std::chrono::minutes(10);

  // Retries until `ctx` ends or Stop.
  RetryQueue(const Context& ctx, Duration initial, Duration max,
             Duration late_initial = kLateInitial, Duration late_max = kLateMax);
  ~RetryQueue();
  RetryQueue(const RetryQueue&) = delete;
  RetryQueue& operator=(const RetryQueue&) = delete;

  // Retries the database of `dsn`, connecting as `application_name` (when
  // given), after the first delay (the late one when `late`: its start has
  // missed its bound already), as `resource_id` in the log, until `start`
  // returns. Throws db::DsnInvalidError for a DSN that does not parse.
  void Add(std::string resource_id, std::string_view dsn, std::string_view application_name,
           StartFunc start, bool late = false);
  void Stop();

 private:
  struct Entry {
    std::string resource_id;
    db::ConnConfig config;
    std::string masked_dsn;
    StartFunc start;
    bool late = false;
  };
  // A database that answered, waiting for a start thread.
  struct Ready {
    db::ConnectAttempts::Key key = 0;
    StartFunc start;
    db::MadeConn conn;
    bool late = false;
  };
  // A start that ended: null when it returned.
  using Ended = std::pair<db::ConnectAttempts::Key, std::exception_ptr>;

  void Run();
  // Queues the start of a database that answered, starting a start thread
  // when none is idle; runs it on the calling thread when no thread starts.
  void Submit(Ready ready);
  void StartLoop();
  // Holds start_mu_. The next start a start thread may take, or end().
  std::deque<Ready>::iterator Takeable();
  std::exception_ptr RunStart(Ready& ready);

  const Context ctx_;
  const Duration initial_, max_, late_initial_, late_max_;
  std::unique_ptr<db::ConnectAttempts> attempts_;
  CancelableContext life_;
  std::mutex mu_;  // guards added_ and the thread's start
  std::vector<Entry> added_;
  std::jthread thread_;

  std::mutex start_mu_;  // guards the members below
  std::condition_variable_any start_cv_;
  std::deque<Ready> ready_;
  std::vector<Ended> ended_;
  size_t idle_ = 0;          // start threads waiting for a start
  size_t late_running_ = 0;  // late starts under way
  std::vector<std::jthread> start_threads_;
};

}  // namespace sentrel::unit
