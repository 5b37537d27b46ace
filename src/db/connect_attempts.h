// Connection attempts to many databases at once, advanced together on the
// one thread that waits on them, so that a database that does not answer
// holds up no other: each attempt is libpq's non-blocking connect, and one
// poll() waits on every attempt's socket.
//
// An attempt connects as a pool's connection would (the configuration's
// keywords, expand_dbname=0, one server after another: host_attempts.h) and
// ends when a connection is made and the login accepted (the connection is
// closed at once, unless the attempt was started to keep it: then its
// outcome carries it, for a pool of the same settings to take as its first,
// see Connect), when every server failed, or at the caller's limit. Each
// server is given its `connect_timeout` (ConnectTimeout in pg_conn.h), then
// the next one is tried; without one a server that does not answer holds
// the attempt until the caller's limit, or until it is forgotten. Host names
// are resolved in Start, on the calling thread; give `hostaddr` where that
// must not wait.
//
// Outcomes: a null error for a database that answered; otherwise ConnError
// "failed to connect: <what each server met>", one line per server as libpq
// words it; a server that did not answer in time reads "connection to
// server at "<host>", port <port> failed: timeout expired".
//
// Thread-safety: Start, Forget, Wait and size belong to one thread; Wake may
// be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "db/dsn.h"

namespace sentrel::db {

namespace internal {
class PgConn;
}  // namespace internal

// A connection an attempt made, until a pool takes it (Connect) or the
// handle goes, closing it. Move-only; may move between threads.
class MadeConn {
 public:
  MadeConn() noexcept;
  ~MadeConn();
  MadeConn(MadeConn&&) noexcept;
  MadeConn& operator=(MadeConn&&) noexcept;
  explicit operator bool() const { return conn_ != nullptr; }

  // For the pool.
  std::unique_ptr<internal::PgConn> Take();

 private:
  friend class ConnectAttempts;
  explicit MadeConn(std::unique_ptr<internal::PgConn> conn);
  std::unique_ptr<internal::PgConn> conn_;
};

class ConnectAttempts {
 public:
  using Key = uint64_t;
  struct Outcome {
    Key key;
    std::exception_ptr error;  // null: the database answered
    MadeConn conn;             // the connection, when the attempt keeps it and it answered
  };

  ConnectAttempts();
  ~ConnectAttempts();
  ConnectAttempts(const ConnectAttempts&) = delete;
  ConnectAttempts& operator=(const ConnectAttempts&) = delete;

  // Starts an attempt under `key` (replacing one under way with that key),
  // lasting `limit` at most when given; with `keep`, its outcome carries the
  // connection it made. An attempt that fails at once ends in the next Wait.
  void Start(Key key, const ConnConfig& config, std::optional<Duration> limit = std::nullopt,
             bool keep = false);
  // Drops the attempt under `key`, if any, without an outcome.
  void Forget(Key key);
  // The attempts under way.
  size_t size() const { return attempts_.size() + ended_.size(); }

  // Waits until some attempts end, `until` passes, Wake is called or `ctx`
  // ends, and returns the attempts that ended (none for the other three).
  std::vector<Outcome> Wait(const Context& ctx, TimePoint until);
  // Ends a Wait under way, or the next one at once.
  void Wake();

 private:
  struct Attempt;

  std::map<Key, std::unique_ptr<Attempt>> attempts_;
  std::vector<Outcome> ended_;  // failed in Start, reported by the next Wait
  int wake_fd_ = -1;
};

}  // namespace sentrel::db
