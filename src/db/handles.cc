/*
 * Runs transactions, pooled connections and statement batches over a leased connection. The
 * handles share the Lease through a shared_ptr, and dropping that pointer gives up a handle's
 * share. Commit, Rollback, the destructor and move assignment of Tx all end the transaction
 * through End, which empties the handle first. A batch goes out whole in libpq's pipeline mode;
 * Exec and Query then read its results in statement order, and Close reads the rest and leaves
 * pipeline mode. When reading or sending breaks midway, the connection is marked broken.
 */
#include "db/handles.h"

#include <fmt/format.h>

#include "db/errors.h"

namespace sentrel::db {

using internal::Lease;
using internal::PgConn;
using internal::ResultPtr;

namespace {

// Bounds the ROLLBACK of a dropped Tx, which has no caller's context to take a deadline from.
constexpr Duration kRollbackTimeout = std::chrono::seconds(5);

}  // namespace

// kDefault adds nothing, which leaves the choice to the session's defaults. Serializable, read
// only and deferrable together give "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY DEFERRABLE".
std::string internal::BeginStatement(const TxOptions& options) {
  std::string sql = "BEGIN";
  switch (options.iso_level) {
    case IsoLevel::kDefault:
      break;
    case IsoLevel::kSerializable:
      sql += " ISOLATION LEVEL SERIALIZABLE";
      break;
    case IsoLevel::kRepeatableRead:
      sql += " ISOLATION LEVEL REPEATABLE READ";
      break;
    case IsoLevel::kReadCommitted:
      sql += " ISOLATION LEVEL READ COMMITTED";
      break;
    case IsoLevel::kReadUncommitted:
      sql += " ISOLATION LEVEL READ UNCOMMITTED";
      break;
  }
  switch (options.access_mode) {
    case AccessMode::kDefault:
      break;
    case AccessMode::kReadWrite:
      sql += " READ WRITE";
      break;
    case AccessMode::kReadOnly:
      sql += " READ ONLY";
      break;
  }
  // PostgreSQL gives DEFERRABLE an effect only when the transaction is also SERIALIZABLE and READ
  // ONLY.
  if (options.deferrable) sql += " DEFERRABLE";
  return sql;
}

namespace {

// Turns the use of an emptied handle into an Error such as "tx is closed" instead of a null
// dereference. Some callers ignore the result and want just this check.
PgConn& Conn(const std::shared_ptr<Lease>& lease, const char* what) {
  if (!lease) throw Error(fmt::format("{} is closed", what));
  return lease->conn();
}

}  // namespace

// ---- Tx ------------------------------------------------------------------------------------

Tx TxStarter::Begin(std::shared_ptr<Lease> lease, const Context& ctx, const TxOptions& options) {
  PgConn& conn = lease->conn();
  if (options.set_up.empty()) {
    conn.Exec(ctx, internal::BeginStatement(options), {});
    return Tx(std::move(lease));
  }
  try {
    // set_up follows BEGIN in the same string, so its settings apply inside the new transaction.
    conn.Exec(ctx, internal::BeginStatement(options) + "; " + options.set_up, {});
  } catch (...) {
    // The server stopped at the failed statement inside the open
    // transaction: end it, as a caller ends a transaction whose statement
    // failed. A connection that cannot take the ROLLBACK is not reused.
    PGTransactionStatusType status = PQtransactionStatus(conn.raw());
    // Idle would mean that BEGIN opened nothing, so there is nothing to roll back.
    if (status == PQTRANS_INERROR || status == PQTRANS_INTRANS) {
      try {
        conn.Exec(ctx, "ROLLBACK", {});
      } catch (...) {
      }
    }
    // Rethrows the failure of the set-up; one from the ROLLBACK is swallowed above so that it
    // cannot take its place.
    throw;
  }
  return Tx(std::move(lease));
}

Tx::Tx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
// The move leaves the source without a lease, so its destructor rolls nothing back.
Tx::Tx(Tx&&) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // Rolls back the transaction held so far before its lease is overwritten.
    Abandon();
    lease_ = std::move(other.lease_);
  }
  return *this;
}

Tx::~Tx() { Abandon(); }

void Tx::Abandon() noexcept {
  if (!lease_) return;
  // An exception that left this noexcept function would terminate the process.
  try {
    CancelableContext ctx = WithTimeout(Context::Background(), kRollbackTimeout);
    End(ctx, false);
  } catch (...) {
    // The connection was not reset: the pool closes it, which rolls back.
  }
}

void Tx::Commit(const Context& ctx) {
  if (!lease_) throw Error("tx is closed");
  End(ctx, true);
}

// Unlike Commit, this does nothing on a transaction that has already ended, so it may follow a
// Commit.
void Tx::Rollback(const Context& ctx) { End(ctx, false); }

void Tx::End(const Context& ctx, bool commit) {
  if (!lease_) return;
  // Whatever happens, the transaction is over for its owner; a connection
  // left inside a transaction is closed by the pool, never reused.
  std::shared_ptr<Lease> lease = std::move(lease_);
  PgConn& conn = lease->conn();
  if (commit) {
    CommandTag tag = conn.Exec(ctx, "COMMIT", {});
    // PostgreSQL answers the COMMIT of a failed transaction with the tag ROLLBACK and no error, so
    // the tag is the one sign that the work was lost.
    if (tag.text == "ROLLBACK") throw TxCommitRollbackError();
  } else {
    conn.Exec(ctx, "ROLLBACK", {});
  }
}

CommandTag Tx::DoExec(const Context& ctx, std::string_view sql, const Args& args) {
  return Conn(lease_, "tx").Exec(ctx, sql, args);
}

Rows Tx::DoQuery(const Context& ctx, std::string_view sql, const Args& args) {
  // StartQuery takes the lease, not the connection, so the closed check comes first.
  Conn(lease_, "tx");
  return internal::StartQuery(lease_, ctx, sql, args);
}

int64_t Tx::CopyFrom(const Context& ctx, const Identifier& table,
                     const std::vector<std::string>& columns, CopyFromSource& rows) {
  return internal::CopyFrom(Conn(lease_, "tx"), ctx, table, columns, rows);
}

BatchResults Tx::SendBatch(const Context& ctx, const Batch& batch) {
  Conn(lease_, "tx");
  return BatchSender::Send(lease_, ctx, batch);
}

// ---- PooledConn ----------------------------------------------------------------------------

PooledConn::PooledConn(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
PooledConn::PooledConn(PooledConn&&) noexcept = default;
PooledConn& PooledConn::operator=(PooledConn&&) noexcept = default;
PooledConn::~PooledConn() = default;

void PooledConn::Ping(const Context& ctx) { Conn(lease_, "conn").Ping(ctx); }

// In libpq's integer form, where 16.2 is 160002.
int PooledConn::ServerVersion() const { return PQserverVersion(Conn(lease_, "conn").raw()); }

std::string PooledConn::Database() const {
  const char* name = PQdb(Conn(lease_, "conn").raw());
  return name != nullptr ? name : "";
}

Tx PooledConn::BeginTx(const Context& ctx, const TxOptions& options) {
  Conn(lease_, "conn");
  // The Tx gets its own share of the lease, so a Release of this handle does not end the lease
  // under an open transaction.
  return TxStarter::Begin(lease_, ctx, options);
}

int64_t PooledConn::CopyFrom(const Context& ctx, const Identifier& table,
                             const std::vector<std::string>& columns, CopyFromSource& rows) {
  return internal::CopyFrom(Conn(lease_, "conn"), ctx, table, columns, rows);
}

BatchResults PooledConn::SendBatch(const Context& ctx, const Batch& batch) {
  Conn(lease_, "conn");
  return BatchSender::Send(lease_, ctx, batch);
}

// Drops this handle's share alone. A repeated call does nothing, and later statements through the
// handle throw "conn is closed".
void PooledConn::Release() { lease_.reset(); }

CommandTag PooledConn::DoExec(const Context& ctx, std::string_view sql, const Args& args) {
  return Conn(lease_, "conn").Exec(ctx, sql, args);
}

Rows PooledConn::DoQuery(const Context& ctx, std::string_view sql, const Args& args) {
  Conn(lease_, "conn");
  return internal::StartQuery(lease_, ctx, sql, args);
}

// ---- batches -------------------------------------------------------------------------------

struct BatchResults::State {
  std::shared_ptr<Lease> lease;
  // The context given to Send also governs reading the results and Close.
  Context ctx;
  size_t total = 0;
  // Index of the next unread statement; once it equals total, only the pipeline's sync is left.
  size_t next = 0;
  bool closed = false;

  // The results of the next statement.
  std::vector<ResultPtr> ReadNext() {
    PgConn& conn = lease->conn();
    std::vector<ResultPtr> out;
    try {
      // In pipeline mode a null result ends one statement, so a batch of three takes three calls.
      while (ResultPtr r = conn.GetResult(ctx)) {
        ExecStatusType status = PQresultStatus(r.get());
        // The throw lands in the catch below, which gives the connection up, as a started COPY
        // would leave it waiting for a data transfer.
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
          throw Error("COPY cannot run in a batch");
        }
        out.push_back(std::move(r));
      }
    } catch (...) {
      Abandon();
      throw;
    }
    ++next;
    return out;
  }

  // Throws the failure that the statement's results report.
  void ThrowIfFailed(const std::vector<ResultPtr>& results) {
    for (const ResultPtr& r : results) {
      switch (PQresultStatus(r.get())) {
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
        case PGRES_NONFATAL_ERROR:
          std::rethrow_exception(lease->conn().ResultError(r.get()));
        // If the second of four statements fails, the server skips the third and fourth, and each
        // of them reports this status.
        case PGRES_PIPELINE_ABORTED:
          throw Error("batch statement skipped: an earlier statement of the batch failed");
        default:
          break;
      }
    }
  }

  std::vector<ResultPtr> Take() {
    if (closed) throw Error("batch results are closed");
    if (next >= total) throw Error("no more results in the batch");
    // Reading advances `next` before the check, so a failed statement counts as consumed and the
    // next call goes on to the one after it.
    std::vector<ResultPtr> results = ReadNext();
    ThrowIfFailed(results);
    return results;
  }

  // The pipeline's state is unknown: the connection cannot be reused.
  void Abandon() {
    // Makes a later Close return at once instead of using the lease dropped here.
    closed = true;
    if (lease) {
      lease->conn().MarkBroken();
      lease->conn().set_busy(false);
      lease.reset();
    }
  }

  void Close() {
    if (closed) return;
    closed = true;
    // Send returns before entering pipeline mode for an empty batch, so no sync is due.
    if (total == 0) {
      lease.reset();
      return;
    }
    PgConn& conn = lease->conn();
    std::exception_ptr first;
    try {
      while (next < total) {
        for (const ResultPtr& r : ReadNext()) {
          ExecStatusType status = PQresultStatus(r.get());
          // Keeps the first failure among the unread statements. With two of five read and the
          // fourth failing, its error is kept and the skipped fifth is ignored.
          if (!first && (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE)) {
            first = conn.ResultError(r.get());
          }
        }
      }
      // Send queued one sync after the last statement. It must be read first, because libpq
      // refuses to leave pipeline mode while results are pending.
      ResultPtr sync = conn.GetResult(ctx);
      if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
        throw ConnError("batch: the pipeline did not end where expected");
      }
      if (PQexitPipelineMode(conn.raw()) == 0) conn.ThrowConnError("failed to leave pipeline mode");
    } catch (...) {
      Abandon();
      throw;
    }
    conn.set_busy(false);
    lease.reset();
    // A failed statement does not spoil the connection, so the lease is dropped normally before
    // the error is thrown.
    if (first) std::rethrow_exception(first);
  }
};

BatchResults BatchSender::Send(std::shared_ptr<Lease> lease, const Context& ctx,
                               const Batch& batch) {
  auto state = std::make_unique<BatchResults::State>();
  state->ctx = ctx;
  state->total = batch.Len();
  if (batch.Len() == 0) return BatchResults(std::move(state));

  // Binding comes before any use of the connection, so an exception from Bind leaves it untouched.
  std::vector<internal::BoundStatement> bound;
  bound.reserve(batch.Len());
  for (const Batch::Item& item : batch.items())
    bound.push_back(internal::Bind(item.sql, item.args));

  PgConn& conn = lease->conn();
  conn.CheckIdle();
  conn.last_used = SteadyClock::now();
  if (PQenterPipelineMode(conn.raw()) == 0) conn.ThrowConnError("failed to enter pipeline mode");
  try {
    for (const internal::BoundStatement& b : bound) {
      conn.SendParams(ctx, b.sql, b.params, false);
    }
    // Statements up to the sync form one implicit transaction, unless the batch runs inside an
    // explicit one or controls transactions itself: a failure then undoes the earlier ones too.
    if (PQpipelineSync(conn.raw()) == 0) conn.ThrowConnError("failed to send the batch");
    conn.Flush(ctx);
  } catch (...) {
    // Part of the batch may be on its way: the connection's state is unknown.
    conn.MarkBroken();
    throw;
  }
  conn.set_busy(true);
  state->lease = std::move(lease);
  return BatchResults(std::move(state));
}

BatchResults::BatchResults() = default;
BatchResults::BatchResults(std::unique_ptr<State> state) : state_(std::move(state)) {}
BatchResults::BatchResults(BatchResults&&) noexcept = default;

BatchResults& BatchResults::operator=(BatchResults&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    state_ = std::move(other.state_);
  }
  return *this;
}

BatchResults::~BatchResults() { CloseQuietly(); }

// Closing reads the unread results, so dropping or overwriting a handle can block while they
// arrive.
void BatchResults::CloseQuietly() noexcept {
  if (!state_) return;
  try {
    state_->Close();
  } catch (...) {
    // Dropped: whoever wanted the errors called Close.
  }
}

// Also takes a statement that returns rows: they are dropped, and the tag, such as "SELECT 3", is
// returned.
CommandTag BatchResults::Exec() {
  if (!state_) throw Error("batch results are closed");
  CommandTag tag;
  for (const ResultPtr& r : state_->Take()) {
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
      tag.text = PQcmdStatus(r.get());
    }
  }
  return tag;
}

// The statement's results are read in full first, so its failure is thrown here and not while the
// rows are walked.
Rows BatchResults::Query() {
  if (!state_) throw Error("batch results are closed");
  return internal::MaterializedRows(state_->Take());
}

// A second call does nothing, even if the first one threw, because State sets `closed` before it
// reads.
void BatchResults::Close() {
  if (state_) state_->Close();
}

}  // namespace sentrel::db
