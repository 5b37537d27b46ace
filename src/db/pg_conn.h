// Internal to src/db: one libpq connection driven in non-blocking mode.
//
// Every wait of a connection is a poll() on its socket and on an eventfd
// (made at the first wait) that the caller's Context signals when it ends; so waits end on
// cancellation and at the Context's deadline without polling loops. A wait
// that ends that way sends the server a cancel request (PQcancel) and marks
// the connection broken: its protocol state is unknown, so it is closed
// instead of being reused.
//
// A connection is used by one thread at a time; `busy` marks a command whose
// results are still being read, and any other command on it then fails.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "db/args.h"
#include "db/dsn.h"
#include "db/pgx.h"
#include "db/rows.h"

namespace sentrel::db::internal {

// The bound of one connect attempt (one server): the configuration's
// `connect_timeout`, at least 2 s as libpq's blocking connect takes it;
// nullopt without one (or with 0).
std::optional<Duration> ConnectTimeout(const ConnConfig& config);

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's last error of `conn`, without its trailing line break.
std::string LibpqMessage(const PGconn* conn);

class PgConn;

// One command's results as every reader takes them, whether it waits for
// them (PgConn, Rows) or is told they arrived (AsyncConn): one result at a
// time, keeping the tag of the last statement that ended and the first
// failure (a failed statement's command is still read to its end); what
// the reader does itself (hand on rows, COPY) it learns from the kind.
class CommandResults {
 public:
  enum class Kind {
    kRows,    // a row (single-row mode) or a statement's rows
    kStatus,  // a statement without rows ended, or an empty one
    kFailed,  // a statement failed: see first_error
    kCopyIn,  // the connection is in COPY mode now
    kCopyOut,
    kCopyBoth,
  };

  // `conn` is the connection the result came from (marked broken when the
  // failure lost it); null for results read already.
  Kind Take(PgConn* conn, PGresult* result);

  const CommandTag& tag() const { return tag_; }
  const std::exception_ptr& first_error() const { return first_error_; }

 private:
  CommandTag tag_;
  std::exception_ptr first_error_;
};

class PgConn {
 public:
  // Connects, trying the servers of `config` one at a time (host_attempts.h);
  // each attempt is bounded by `connect_timeout` as libpq's blocking connect
  // bounds it. Throws ConnError, also when the Context's deadline passes
  // with a server unanswered (naming it, the Context's error as cause), or
  // the error of a Context cancelled.
  static std::unique_ptr<PgConn> Open(const Context& ctx, const ConnConfig& config);
  // Takes over `connected`, a connection whose non-blocking connect ended
  // with its login accepted (ConnectAttempts); throws ConnError when it
  // cannot be made ready, closing it.
  static std::unique_ptr<PgConn> Adopt(PGconn* connected);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  PGconn* raw() const { return conn_; }

  bool broken() const;
  void MarkBroken() { broken_ = true; }
  bool busy() const { return busy_; }
  void set_busy(bool busy) { busy_ = busy; }
  // Throws when a command's results are still being read.
  void CheckIdle() const;

  // For the pool, before handing out an idle connection: not broken, idle
  // outside any transaction, and nothing arrived from the server while idle
  // (a termination notice or end of file show up that way).
  bool LooksHealthy();
  // For the pool, when a connection comes back.
  bool Reusable() const;

  // Sends one statement with bound parameters (extended protocol);
  // `single_row` streams its rows one result at a time.
  void SendParams(const Context& ctx, const std::string& sql, const std::vector<Value>& params,
                  bool single_row);
  // Sends text that may hold several statements (simple protocol).
  void SendSimple(const Context& ctx, const std::string& sql, bool single_row = false);
  // The same two, leaving in libpq's buffer what the socket does not take at
  // once (for a caller that waits for the socket itself, then PQflush).
  void QueueParams(const std::string& sql, const std::vector<Value>& params, bool single_row);
  void QueueSimple(const std::string& sql, bool single_row = false);
  void Flush(const Context& ctx);

  // The next result of the current command; null when its results are done.
  ResultPtr GetResult(const Context& ctx);
  // Reads every result of the current command and throws the first error.
  CommandTag FinishCommand(const Context& ctx);

  CommandTag Exec(const Context& ctx, std::string_view sql, const Args& args);
  void Ping(const Context& ctx);

  // Writes COPY data, waiting while libpq's buffer is full.
  void PutCopyData(const Context& ctx, const std::string& data);
  void PutCopyEnd(const Context& ctx, const char* error);

  // The error a failed result stands for: PgError when the server sent a
  // SQLSTATE, else ConnError (and the connection is marked broken when lost).
  std::exception_ptr ResultError(const PGresult* result);
  [[noreturn]] void ThrowConnError(std::string_view what);

  std::string QuoteIdentifier(const std::string& name);

  TimePoint created_at;
  TimePoint last_used;

 private:
  explicit PgConn(PGconn* conn);
  // The connection is made: commands run without blocking from now on.
  void Ready();
  // Waits for the socket; on the Context's end cancels and throws.
  void Wait(const Context& ctx, bool read, bool write);
  void CancelAndBreak();

  PGconn* conn_;
  int wake_fd_ = -1;
  bool broken_ = false;
  bool busy_ = false;
  bool connected_ = false;
};

// A connection handed out by a pool; gives it back when destroyed.
class Lease {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void Return(std::unique_ptr<PgConn> conn) = 0;
  };

  Lease(std::unique_ptr<PgConn> conn, std::shared_ptr<Owner> owner)
      : conn_(std::move(conn)), owner_(std::move(owner)) {}
  ~Lease() { owner_->Return(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  PgConn& conn() { return *conn_; }

 private:
  std::unique_ptr<PgConn> conn_;
  std::shared_ptr<Owner> owner_;
};

// Starts a streaming query on a leased connection.
Rows StartQuery(std::shared_ptr<Lease> lease, const Context& ctx, std::string_view sql,
                const Args& args);
// Starts one statement without parameters in the simple protocol, streaming
// its rows; for servers that speak only that protocol (a pgbouncer console).
Rows StartSimpleQuery(std::shared_ptr<Lease> lease, const Context& ctx, std::string_view sql);
// Rows over results already read (batches).
Rows MaterializedRows(std::vector<ResultPtr> results);

int64_t CopyFrom(PgConn& conn, const Context& ctx, const Identifier& table,
                 const std::vector<std::string>& columns, CopyFromSource& rows);

}  // namespace sentrel::db::internal
