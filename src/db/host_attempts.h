// Internal to src/db: the attempts of one connect, one server at a time, as
// libpq makes them when it is handed the whole host list, but each attempt
// with its own bound.
//
// libpq's non-blocking connect walks a host list by itself, leaving every
// bound to its caller; a caller that bounds the whole walk by one
// `connect_timeout` never reaches the second host while the first does not
// answer. So every connect path (PgConn::Open, ConnectAttempts, AsyncConn)
// hands libpq one server per attempt: each host of the configuration in its
// order, each address of a host name (passed as `hostaddr`, with `host`
// kept for TLS verification and the password file), each with its own
// `connect_timeout`. `target_session_attrs` is checked by libpq on each
// attempt; `prefer-standby` makes two passes over the list, the first
// taking only a standby, the second any server.
//
// Host names are resolved (getaddrinfo) when the attempts are planned, all
// at once and on the calling thread, which is where libpq resolved the
// first host before: an attempt itself never waits for a name, so it can be
// started on an event thread. Socket directories (a host starting with "/"
// or "@") and numeric addresses are not resolved.
#pragma once

#include <libpq-fe.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "db/dsn.h"

namespace sentrel::db::internal {

// One server to try.
struct HostTarget {
  std::string host;      // as the configuration names it; empty: libpq's default
  std::string hostaddr;  // the address connected to; empty: `host` itself
  std::string port;      // empty: libpq's default
  // Set when the name did not resolve: the attempt fails with this at once.
  std::string error;
};

// The servers of `config` in the order libpq tries them, names resolved.
// Throws ConnError when the host and address lists do not match.
std::vector<HostTarget> PlanHostTargets(const ConnConfig& config);

class HostAttempts {
 public:
  // Plans the attempts (resolving host names on this thread). Throws
  // ConnError "failed to connect: ..." when the lists do not match.
  explicit HostAttempts(const ConnConfig& config);
  HostAttempts(const HostAttempts&) = delete;
  HostAttempts& operator=(const HostAttempts&) = delete;

  // Starts the next attempt (libpq's non-blocking connect, expand_dbname=0;
  // the caller owns the connection): null when none is left. A connection
  // that is CONNECTION_BAD at once is the caller's to report with Failed.
  // Throws ConnError when libpq is out of memory.
  PGconn* StartNext();
  // When the attempt under way passes its `connect_timeout`; nullopt
  // without one.
  std::optional<TimePoint> deadline() const { return deadline_; }
  // The bound of each attempt (`connect_timeout`); nullopt without one.
  std::optional<Duration> timeout() const { return timeout_; }

  // The attempt under way failed; libpq's message on `conn` says why.
  void Failed(const PGconn* conn);
  // The attempt under way passed its connect_timeout.
  void TimedOut();

  // ConnError "failed to connect: <what each attempt met>" once every
  // attempt failed.
  std::exception_ptr Failure() const;
  // The connect gives up at the caller's deadline (or limit) with the
  // attempt under way unanswered: the same text, that attempt's line ending
  // "timeout expired"; with `cause`, the Context's error, kept as the cause.
  std::exception_ptr GaveUp(std::exception_ptr cause = nullptr) const;

 private:
  // "connection to server at "h" (a), port p failed", as libpq names a server.
  std::string Describe() const;
  void Note(std::string message);
  std::string Text() const;

  const ConnConfig config_;
  std::vector<HostTarget> targets_;
  // target_session_attrs of each pass over the targets; empty: libpq's default.
  std::vector<std::string> passes_;
  std::optional<Duration> timeout_;
  size_t pass_ = 0;
  size_t next_ = 0;
  const HostTarget* current_ = nullptr;
  std::string current_host_;  // as libpq filled them in (its defaults)
  std::string current_port_;
  std::optional<TimePoint> deadline_;
  std::vector<std::string> messages_;
};

}  // namespace sentrel::db::internal
