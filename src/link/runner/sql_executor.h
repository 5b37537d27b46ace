// Execution of the server's SQL requests on the runner's database.
//
// A request names a database, a role (managed or custom), one statement with
// text arguments, transaction options and a row limit. The role maps to a
// database role and a login:
//
//   role_options              role                   login
//   absent / managed Reader   vtl_reader             vtl_sentrel
//   managed Writer            vtl_writer             vtl_sentrel
//   managed Administrator     vtl_admin              vtl_sentrel
//   managed MNEXPipelineUser  visual_pipeline_user   vtl_sentrel
//   managed Superuser         postgres               the local pool's own user
//   custom R (non-empty)      R                      R ("postgres": as Superuser)
//
// Every request gets a connection of its own (closed afterwards, no pool)
// with the local pool's settings, the login as user, no password and the
// requested database; database and user reach libpq as keywords with
// expand_dbname=0, so a name is only ever a name. The only exception is a
// superuser request on the local pool's own database, which runs on the
// local pool.
//
// The statement normally runs in a transaction that first sets
// idle_in_transaction_session_timeout, lock_timeout, statement_timeout and,
// on servers that have it (14 and later), idle_session_timeout to the
// request's timeout, then SET LOCAL ROLE to the mapped role; these go with
// BEGIN in one round trip, and the server's version is the one the
// connection learnt at its start. With
// insecure_skip_transaction (for statements that cannot run in a
// transaction block) the statement runs on its own, still under the mapped
// role (a session-level SET ROLE on a connection used for nothing else, or
// reset afterwards on the local pool); the read-only flag then has no effect.
//
// Results: column names, the pg_type name of each column's type ("<unknown>"
// when the catalogue has none; built-in types are named from a table, the
// others by the catalogue in the request's transaction), and every value as
// one JSON text (NULL as
// null; a value without a JSON form, such as a NaN, fails the request). Rows
// beyond `max_rows` are read and counted in `total_row_count` but not kept.
//
// A result travels to the server in one message, which the link to the
// server bounds (kMaxResultMessageBytes): a larger one fails the request
// with ResultTooLargeError, naming its size and the limit, before the
// transaction commits; only the rows within the limit are ever held.
//
// A result is built and held in its wire form: the encoded bytes of its
// SQLMessageResponseMessage, written row by row as the rows arrive (no
// message object per row or value, which would cost several times the
// bytes), and sent as they are (SetEncodedResult). Past its first
// ResultBudgets::kFreeResultBytes it reserves the rest up to the message
// limit from the in-flight budget (result_budgets.h) before it takes another
// row, waiting for it within the request's own limit.
//
// Errors that carry a server error report are prefixed "[SQLSTATE:<code>] ".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "db/pgx.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "link/runner/result_budgets.h"

namespace sentrel::db {
class AsyncConn;
}  // namespace sentrel::db

namespace sentrel::link::runner {

inline constexpr Duration kSyncSQLTimeout = std::chrono::minutes(10);
inline constexpr Duration kAsyncSQLTimeout = std::chrono::minutes(30);

inline constexpr std::string_view kRunnerApplicationName = "sentrel-runner";
inline constexpr std::string_view kDefaultLogin = "vtl_sentrel";
inline constexpr std::string_view kSuperuserRole = "postgres";

// The options of one request: defaults (no skip, `limit`, not read-only)
// overridden by `msg` when it is given, then the timeout capped at `limit`.
struct TransactionOptions {
  bool skip_transaction = false;
  Duration timeout{};
  bool read_only = false;
};
TransactionOptions ConfigureTransactionOptions(const sentrel_stream::v1::SQLTransactionOptions* msg,
                                               Duration limit);

// The most bytes a runner's message with a SQL result may have: what the
// agent's link to the server carries, less room for the dispatcher's
// envelope around it (ids the runner chose, bounded by its header block).
extern const size_t kMaxResultMessageBytes;

// A result larger than kMaxResultMessageBytes: "sql result of %d bytes
// exceeds the limit of %d bytes of a message to the server; set max_rows
// to send fewer rows".
class ResultTooLargeError : public Error {
 public:
  explicit ResultTooLargeError(size_t bytes);
};

// Throws ResultTooLargeError when `message`, a runner's message with a
// result, is larger than kMaxResultMessageBytes.
void CheckResultMessageSize(const sentrel_stream::v1::RunnerMessage& message);

// A result in its wire form, and what it holds of the in-flight budget
// until it has been sent.
struct EncodedResult {
  std::string bytes;  // a serialized SQLMessageResponseMessage
  ResultBudgets::Reservation reservation;
};

// Sets `bytes` (a serialized SQLMessageResponseMessage) as the `sql` payload
// of `message`, taken over as they are: on the wire the same as the payload
// set field by field.
void SetEncodedResult(sentrel_stream::v1::RunnerMessage& message, std::string bytes);
// The payload that SetEncodedResult set, taken back out of `message`; empty
// when it holds none.
std::string TakeEncodedResult(sentrel_stream::v1::RunnerMessage& message);

// The requested role is not in the mapping: "unknown requested query role: %v".
class UnknownQueryRoleError : public Error {
 public:
  using Error::Error;
};

// The database role of `options` (null: the request carries none); throws
// UnknownQueryRoleError.
std::string GetQueryRoleName(const sentrel_stream::v1::QueryRoleOptions* options);

template <typename SQLRequest>
const sentrel_stream::v1::QueryRoleOptions* RoleOptionsOf(const SQLRequest& request) {
  return request.has_role_options() ? &request.role_options() : nullptr;
}

// `name` as a quoted identifier: in double quotes, embedded double quotes
// doubled, NUL characters removed.
std::string QuoteIdentifier(std::string_view name);

// A failure that carries a server error report, prefixed once with
// "[SQLSTATE:<code>] "; other failures as they are.
std::exception_ptr WrapSQLError(std::exception_ptr error);

// One value as the JSON text sent to the server; throws Error for a value
// without a JSON form (NaN, infinity).
std::string EncodeJSONValue(const db::Value& value);

// Where a request runs: a connection of its own, closed when this goes away,
// or the runner's local pool, which outlives the request.
class ExecutorPool {
 public:
  // The runner's local pool.
  static ExecutorPool Shared(std::shared_ptr<db::Pgx> local);
  // A connection of the request's own, open already.
  static ExecutorPool Own(db::PooledConn conn);
  // A connection of the request's own, opened with `config` when the request
  // first needs it (its failure is the request's).
  static ExecutorPool OwnOpenedLater(db::ConnConfig config);

  ExecutorPool(ExecutorPool&&) = default;
  ExecutorPool& operator=(ExecutorPool&&) = default;

  // True for the runner's local pool, which outlives the request.
  bool shared() const { return local_ != nullptr; }

  // The connection for one run of the request: its own (opened now when it is
  // opened late), or one taken from the local pool into `taken`, which gives
  // it back when it goes. Throws the connect's error.
  db::PooledConn& Connection(const Context& ctx, std::optional<db::PooledConn>& taken) const;

  // The connection for a run that waits without a thread, bound to `run`:
  // its own, handed over (or opened by the event thread when it is opened
  // late), or one of the local pool. That is taken now when one is free
  // (its check bounded by `acquire`); otherwise this returns null and
  // `later` gets the connection once the pool gives one back, or the end of
  // `run` as the error, without a thread waiting for it. Throws the pool's
  // error. Once only.
  using Later = std::function<void(std::exception_ptr error, std::shared_ptr<db::AsyncConn> conn)>;
  std::shared_ptr<db::AsyncConn> TakeAsync(const Context& acquire, const Context& run, Later later);

 private:
  ExecutorPool() = default;

  std::shared_ptr<db::Pgx> local_;
  std::unique_ptr<db::ConnConfig> later_;        // the settings of an own connection opened late
  mutable std::unique_ptr<db::PooledConn> own_;  // opened late by a const run
};

// The pool for a request's role and database (see the table above): the
// mapped login's connection is opened here (throwing "connect as %s failed
// (%s): %w" when it fails), a superuser's on another database when the
// request runs. Throws UnknownQueryRoleError.
ExecutorPool BuildExecutorPool(const Context& ctx, const std::shared_ptr<db::Pgx>& local,
                               const sentrel_stream::v1::QueryRoleOptions* role_options,
                               const std::string& database_name);

// One prepared request.
class QueryExecutor {
 public:
  struct Request {
    std::string sql;
    std::vector<std::string> args;
    std::optional<uint32_t> max_rows;
    std::string role_name;
    TransactionOptions options;
    // The in-flight budget a result past its first MiB reserves from; none:
    // unbounded.
    std::shared_ptr<ResultBudgets> budgets;
    // The text a failed connect of a connection opened late is wrapped in
    // ("connect as %s failed (%s)"); empty: as it is.
    std::string connect_failure;
  };

  QueryExecutor(const ExecutorPool& pool, Request request)
      : pool_(&pool), request_(std::move(request)) {}

  // Runs the statement under `ctx`, bounded by the request's timeout, and
  // returns the result (trimmed to max_rows). Throws the execution's error,
  // wrapped by WrapSQLError.
  EncodedResult Run(const Context& ctx) const;

 private:
  void Execute(const Context& ctx, EncodedResult& out) const;
  void ExecuteInTransaction(const Context& ctx, db::PooledConn& conn, int server_version,
                            EncodedResult& out) const;
  void ExecuteWithoutTransaction(const Context& ctx, db::PooledConn& conn, int server_version,
                                 EncodedResult& out) const;
  void ReadResult(const Context& ctx, db::Querier& querier, int server_version,
                  EncodedResult& out) const;

  const ExecutorPool* pool_;
  Request request_;

 public:
  const Request& request() const { return request_; }
};

// A request's result, built from its rows as they arrive, in its wire form:
// every value as JSON, the rows beyond max_rows counted and checked but not
// kept, then the columns with their type names. Rows to send beyond
// `max_bytes` of encoded result are measured and dropped, so that a result
// too large to send costs no more memory than one that fits.
class ResultBuilder {
 public:
  ResultBuilder(std::optional<uint32_t> max_rows, int server_version,
                size_t max_bytes = kMaxResultMessageBytes,
                std::shared_ptr<ResultBudgets> budgets = nullptr);
  // Reads every row of `rows` (the statement's, in order; its fields are
  // taken from the first that has them). Throws for a value without JSON
  // form. When the result needs its reservation (NeedsReservation),
  // `reserve` is called before the next row; without one the rows of this
  // call are all read, and the caller reserves before it reads more.
  void AddRows(db::Rows& rows, const std::function<void()>& reserve = nullptr);
  // The result holds its free bytes and has a budget, but no reservation yet.
  bool NeedsReservation() const;
  // What to reserve: the rest up to the message limit.
  size_t ReservationBytes() const;
  void Reserved(ResultBudgets::Reservation reservation);
  const std::shared_ptr<ResultBudgets>& budgets() const { return budgets_; }
  // After the rows: the argument of the catalogue lookup of the column types
  // that are not built in ("{oid,...}"), or nullopt when none is needed.
  std::optional<std::string> TypesToLookUp();
  // The rows of that lookup; throws "error iterating pg_type rows: %w" or
  // "failed to scan pg_type row: %w".
  void AddTypeNames(db::Rows& types);
  // The result; throws ResultTooLargeError when its rows passed `max_bytes`.
  EncodedResult Finish();
  // The encoded size of the rows to send, dropped ones included.
  size_t row_bytes() const { return row_bytes_; }
  bool too_large() const { return row_bytes_ > max_bytes_; }

 private:
  void AppendRow(const std::vector<std::string>& values, size_t row_size);

  std::optional<uint32_t> max_rows_;
  int server_version_;
  size_t max_bytes_;
  std::shared_ptr<ResultBudgets> budgets_;
  ResultBudgets::Reservation reservation_;
  std::string rows_;  // the encoded `rows` fields, in order
  size_t held_ = 0;   // bytes in rows_
  uint64_t total_ = 0;
  uint64_t kept_ = 0;  // rows within max_rows, also those dropped for their size
  size_t row_bytes_ = 0;
  std::vector<db::FieldDescription> fields_;
  bool have_fields_ = false;
  std::map<uint32_t, std::string> names_;
};

// Runs `request` on `conn` as QueryExecutor::Run does (the same statements,
// results and errors), each statement sent when the one before has ended,
// without a thread waiting for any of them; the connection's Context bounds
// the run. `done` gets the result or the error (wrapped by WrapSQLError) on
// the connection's event thread, after the connection has been released.
// `shared`: the connection is the local pool's, reset for others afterwards.
// `ctx` bounds a wait for the in-flight budget (the connection's Context).
using AsyncRunDone = std::function<void(std::exception_ptr error, EncodedResult result)>;
void RunAsync(const Context& ctx, std::shared_ptr<db::AsyncConn> conn, bool shared,
              QueryExecutor::Request request, AsyncRunDone done);

// Maps the role again (throwing UnknownQueryRoleError) and prepares the
// request. `pool` must outlive the executor.
template <typename SQLRequest>
QueryExecutor NewQueryExecutor(const ExecutorPool& pool, const SQLRequest& request,
                               const TransactionOptions& options,
                               std::shared_ptr<ResultBudgets> budgets = nullptr) {
  QueryExecutor::Request r;
  r.budgets = std::move(budgets);
  r.role_name = GetQueryRoleName(RoleOptionsOf(request));
  r.sql = request.sql();
  r.args.assign(request.args().begin(), request.args().end());
  if (request.has_max_rows()) r.max_rows = request.max_rows();
  r.options = options;
  return QueryExecutor(pool, std::move(r));
}

// The statements that open a request's transaction: its time limits (whole
// milliseconds of `timeout`; idle_session_timeout only on servers that know
// it) and its role, quoted. Sent with BEGIN in one round trip; the server
// stops at the first that fails.
std::string SQLTransactionSetUp(const std::string& role_name, Duration timeout, int server_version);

}  // namespace sentrel::link::runner
