// The databases that could not be reached, retried on one thread until each
// answers, each on its own backoff (no jitter: the initial delay, doubling up
// to the maximum), so that the threads do not grow with the number of
// unreachable databases.
//
// An attempt first tries a connection without blocking (db::ConnectAttempts):
// the attempts of every due database are under way at once, so a database
// that does not answer holds up no other, however long its own connect may
// take (its `connect_timeout`, at least 2 s; without one, until the queue
// ends). Once a database answers, the entry's `start` runs on the retry
// thread with the connection the attempt made (for the pool it opens,
// db::Connect): it starts what the database needs. A `start`
// that throws means the database is still unreachable, as a failed attempt
// does: both are logged at debug level ("database still unreachable", with
// the entry's `resource_id`) and the next attempt waits for the next delay.
// A `start` that returns is the end of its entry; it reports its own
// failures. While a `start` runs, the other attempts wait.
//
// Thread-safety: Add may be called from any thread. The thread starts with
// the first Add; Stop (and the destructor) ends it and joins it, after a
// `start` under way has returned: cancel the queue's Context first to cut
// that short.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "db/connect_attempts.h"
#include "db/dsn.h"

namespace sentrel::database {

class RetryQueue {
 public:
  // Called on the retry thread with the queue's Context.
  using StartFunc = std::function<void(const Context&, db::MadeConn)>;

  // Retries until `ctx` ends or Stop.
  RetryQueue(const Context& ctx, Duration initial, Duration max);
  ~RetryQueue();
  RetryQueue(const RetryQueue&) = delete;
  RetryQueue& operator=(const RetryQueue&) = delete;

  // Retries the database of `dsn`, connecting as `application_name` (when
  // given), after the first delay, as `resource_id` in the log, until `start`
  // returns. Throws db::DsnInvalidError for a DSN that does not parse.
  void Add(std::string resource_id, std::string_view dsn, std::string_view application_name,
           StartFunc start);
  void Stop();

 private:
  struct Entry {
    std::string resource_id;
    db::ConnConfig config;
    std::string masked_dsn;
    StartFunc start;
  };

  void Run();

  const Context ctx_;
  const Duration initial_, max_;
  std::unique_ptr<db::ConnectAttempts> attempts_;
  CancelableContext life_;
  std::mutex mu_;  // guards added_ and the thread's start
  std::vector<Entry> added_;
  std::jthread thread_;
};

}  // namespace sentrel::database
