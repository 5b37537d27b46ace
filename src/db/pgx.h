// The Postgres pool contract that database components take instead of a
// concrete pool, and the handles it gives out.
//
// `Pgx` is a pool of connections to one database (see pool.h for the one
// implementation, and connect.h for how to open one). Statements run with
// `Exec`, `Query` and `QueryRow` directly on the pool (each takes a
// connection for the statement's duration), on a connection taken with
// `Acquire`, or in a transaction from `Begin`/`BeginTx`. Every blocking call
// takes a `Context`: when it ends, the statement is cancelled on the server
// and its connection discarded.
//
// Arguments are bound parameters, numbered ($1) or named (@name, with
// `NamedArgs`); see args.h and value.h.
//
// Ownership: handles (`PooledConn`, `Tx`, `Rows`, `BatchResults`) hold their
// connection until they are closed or destroyed and may outlive the `Pgx`
// object; a handle used after `Close` of its pool still works, and its
// connection is closed when the handle lets go of it. A handle is used by one
// thread at a time; the pool itself is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "db/args.h"
#include "db/dsn.h"
#include "db/rows.h"

namespace sentrel::db {

// Runs statements: a pool, a connection or a transaction.
class Querier {
 public:
  virtual ~Querier() = default;

  // Runs a statement and returns its completion tag. Without arguments the
  // text may hold several statements (simple protocol); with arguments it is
  // one statement.
  CommandTag Exec(const Context& ctx, std::string_view sql, const Args& args = {}) {
    return DoExec(ctx, sql, args);
  }
  // Runs one statement and streams its rows.
  Rows Query(const Context& ctx, std::string_view sql, const Args& args = {}) {
    return DoQuery(ctx, sql, args);
  }
  // Runs one statement for its first row.
  Row QueryRow(const Context& ctx, std::string_view sql, const Args& args = {}) {
    return Row(DoQuery(ctx, sql, args));
  }

 protected:
  virtual CommandTag DoExec(const Context& ctx, std::string_view sql, const Args& args) = 0;
  virtual Rows DoQuery(const Context& ctx, std::string_view sql, const Args& args) = 0;
};

// A table name, each part quoted as an identifier: {"schema", "table"}.
struct Identifier {
  std::vector<std::string> parts;
  Identifier(std::initializer_list<std::string> p) : parts(p) {}
  explicit Identifier(std::vector<std::string> p) : parts(std::move(p)) {}
};

// Rows for CopyFrom, one at a time.
class CopyFromSource {
 public:
  virtual ~CopyFromSource() = default;
  // Fills `row` with the next row's values; false when there are no more.
  virtual bool Next(std::vector<Value>& row) = 0;
};

// A CopyFromSource over rows held in memory.
class CopyFromRows : public CopyFromSource {
 public:
  explicit CopyFromRows(const std::vector<std::vector<Value>>& rows) : rows_(rows) {}
  bool Next(std::vector<Value>& row) override;

 private:
  const std::vector<std::vector<Value>>& rows_;
  size_t next_ = 0;
};

// A CopyFromSource over a function.
class CopyFromFunc : public CopyFromSource {
 public:
  explicit CopyFromFunc(std::function<bool(std::vector<Value>&)> fn) : fn_(std::move(fn)) {}
  bool Next(std::vector<Value>& row) override { return fn_(row); }

 private:
  std::function<bool(std::vector<Value>&)> fn_;
};

// Statements sent together in one round trip (libpq pipeline mode). They run
// in order in one implicit transaction: after a failure the rest are skipped.
class Batch {
 public:
  void Queue(std::string sql, Args args = {}) {
    items_.push_back({std::move(sql), std::move(args)});
  }
  size_t Len() const { return items_.size(); }

  struct Item {
    std::string sql;
    Args args;
  };
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

// The results of a sent batch, read in the order the statements were queued.
// Close reads what is left and throws the first failure not yet reported, so
// a batch whose results nobody reads still reports its errors.
class BatchResults {
 public:
  BatchResults();
  BatchResults(BatchResults&&) noexcept;
  BatchResults& operator=(BatchResults&&) noexcept;
  ~BatchResults();  // closes; errors are dropped

  CommandTag Exec();
  Rows Query();  // the rows are held in memory
  Row QueryRow() { return Row(Query()); }
  void Close();

  struct State;

 private:
  friend class BatchSender;
  explicit BatchResults(std::unique_ptr<State> state);
  void CloseQuietly() noexcept;
  std::unique_ptr<State> state_;
};

enum class IsoLevel { kDefault, kSerializable, kRepeatableRead, kReadCommitted, kReadUncommitted };
enum class AccessMode { kDefault, kReadWrite, kReadOnly };

struct TxOptions {
  IsoLevel iso_level = IsoLevel::kDefault;
  AccessMode access_mode = AccessMode::kDefault;
  bool deferrable = false;
  // Statements that open the transaction, sent with BEGIN in its round trip
  // (simple protocol: no parameters, so anything spliced in must be quoted
  // already). When one fails the transaction is rolled back and BeginTx
  // throws that statement's error, as if it had been sent on its own.
  std::string set_up;
};

// A transaction. Rolled back when destroyed before Commit or Rollback.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  // Commits; throws TxCommitRollbackError when the server rolled back instead
  // (a statement of the transaction had failed).
  void Commit(const Context& ctx);
  void Rollback(const Context& ctx);

  int64_t CopyFrom(const Context& ctx, const Identifier& table,
                   const std::vector<std::string>& columns, CopyFromSource& rows);
  BatchResults SendBatch(const Context& ctx, const Batch& batch);

 protected:
  CommandTag DoExec(const Context& ctx, std::string_view sql, const Args& args) override;
  Rows DoQuery(const Context& ctx, std::string_view sql, const Args& args) override;

 private:
  friend class TxStarter;
  explicit Tx(std::shared_ptr<internal::Lease> lease);
  void End(const Context& ctx, bool commit);
  void Abandon() noexcept;

  std::shared_ptr<internal::Lease> lease_;
};

class AsyncConn;

// A connection taken from the pool; returned when released or destroyed.
class PooledConn final : public Querier {
 public:
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn() override;

  void Ping(const Context& ctx);
  // The server's version as libpq learnt it at connection start
  // (server_version_num's form: 150004); 0 when the server did not say.
  int ServerVersion() const;
  // The database the connection is logged into, as it was named at connect.
  std::string Database() const;
  Tx Begin(const Context& ctx) { return BeginTx(ctx, {}); }
  Tx BeginTx(const Context& ctx, const TxOptions& options);
  int64_t CopyFrom(const Context& ctx, const Identifier& table,
                   const std::vector<std::string>& columns, CopyFromSource& rows);
  BatchResults SendBatch(const Context& ctx, const Batch& batch);
  // Returns the connection to the pool now.
  void Release();

  explicit PooledConn(std::shared_ptr<internal::Lease> lease);

 protected:
  CommandTag DoExec(const Context& ctx, std::string_view sql, const Args& args) override;
  Rows DoQuery(const Context& ctx, std::string_view sql, const Args& args) override;

 private:
  friend class AsyncConn;  // takes the lease over
  std::shared_ptr<internal::Lease> lease_;
};

struct PoolStat {
  int64_t acquire_count = 0;           // successful acquires
  Duration acquire_duration{};         // their total time
  int64_t canceled_acquire_count = 0;  // acquires ended by their Context
  int64_t empty_acquire_count = 0;     // acquires that waited or opened a connection
  int64_t new_conns_count = 0;         // connections opened
  int64_t max_lifetime_destroy_count = 0;
  int64_t max_idle_destroy_count = 0;
  int32_t acquired_conns = 0;
  int32_t constructing_conns = 0;
  int32_t idle_conns = 0;
  int32_t total_conns = 0;
  int32_t max_conns = 0;
};

// The pool contract.
class Pgx : public Querier {
 public:
  // A connection for several statements; waits while all are in use, up to
  // the Context's end. The waiters of Acquire and of AcquireOrWait are one
  // queue, served first come, first served, whichever call they made; while
  // any waits, a new caller waits behind them.
  virtual PooledConn Acquire(const Context& ctx) = 0;
  // A connection without a thread waiting for it. When one is idle or may
  // be opened and no one waits, it is taken now, as Acquire takes it under
  // `now` (throwing what Acquire throws), and returned; `ready` is not
  // called. Otherwise nullopt is returned and `ready` is called once, later
  // or already: with a connection given back to the pool in this waiter's
  // turn (on the thread that gives it back), or with the error of `wait`
  // when that ends first (on the thread that ends it), or "closed pool".
  // `ready` must neither block nor throw.
  using AcquireReady =
      std::function<void(std::exception_ptr error, std::optional<PooledConn> conn)>;
  virtual std::optional<PooledConn> AcquireOrWait(const Context& now, const Context& wait,
                                                  AcquireReady ready) = 0;
  Tx Begin(const Context& ctx) { return BeginTx(ctx, {}); }
  virtual Tx BeginTx(const Context& ctx, const TxOptions& options) = 0;
  // Closes idle connections and refuses new work; connections in use close
  // when they come back. Idempotent.
  virtual void Close() = 0;
  // The configuration the pool connects with (a copy).
  virtual ConnConfig Config() const = 0;
  virtual BatchResults SendBatch(const Context& ctx, const Batch& batch) = 0;
  virtual PoolStat Stat() const = 0;
};

// Runs `fn(tx)` in a transaction of `db` (a pool or one connection of it):
// commits when it returns, rolls back when it throws (and rethrows). Returns
// what `fn` returns.
template <typename Db, typename F>
auto WithTx(const Context& ctx, Db& db, F&& fn, const TxOptions& options = {}) {
  Tx tx = db.BeginTx(ctx, options);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Tx&>>) {
      fn(tx);
      tx.Commit(ctx);
    } else {
      auto result = fn(tx);
      tx.Commit(ctx);
      return result;
    }
  } catch (...) {
    try {
      tx.Rollback(ctx);
    } catch (...) {
      // The connection is discarded; the server rolls back with it.
    }
    throw;
  }
}

}  // namespace sentrel::db
