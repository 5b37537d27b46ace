// Statements that wait for the database without holding a thread.
//
// An `AsyncConn` drives one connection with libpq's non-blocking interface
// from one of a few event threads that every such connection of the process
// shares (kAsyncConnThreads epoll loops and one canceller thread, started on
// first use and stopped at exit): a command that waits on its database costs
// a socket in an epoll set, never a thread, however many wait at once and
// for however long. Each connection stays on one event thread for its life,
// and everything it calls back runs there, so callbacks must not block and
// must not throw; they read what arrived and may send the next command.
//
//   auto conn = db::AsyncConn::Take(ctx, pool.Acquire(ctx));  // or Open
//   conn->Start([conn](std::exception_ptr err) {
//     if (err) return ...;
//     conn->Query("SELECT ...", args, on_rows, [conn](std::exception_ptr err, const CommandTag&) {
//       ...;  // the next command, or conn->Release()
//     });
//   });
//
// Commands run one at a time: each call sends one command, and its `done`
// runs once, when every result of it has been read (or it failed); a command
// sent while another runs, after Release or on a broken connection fails at
// once (its `done` still runs, on the event thread). Errors are those of the
// blocking handles (pgx.h): PgError with the server's report, ConnError for
// a lost or unusable connection, TxCommitRollbackError from Commit.
//
// Every connection is bound to the Context it is made with. When that ends,
// the operation under way (connecting, a command) ends with the Context's
// error, the connection is closed, never reused, and the server is asked to
// cancel the statement (PQcancel: on the canceller thread, so that a server
// slow to take the cancel holds up no other connection's work; it may hold
// up later cancels, since libpq offers no cancel that does not block).
//
// Thread-safety: every operation may be called from any thread; a command
// sent from another thread than the connection's event thread is handed to
// it, so commands go out in the order they were sent.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "db/args.h"
#include "db/dsn.h"
#include "db/pgx.h"
#include "db/rows.h"

namespace sentrel::db {

// The event threads of every AsyncConn of the process (the canceller not counted).
inline constexpr size_t kAsyncConnThreads = 2;
// The names of the threads, as tools list them.
inline constexpr const char* kAsyncConnThreadName = "db-events";
inline constexpr const char* kAsyncCancelThreadName = "db-cancel";

class AsyncConn {
 public:
  using DoneFunc = std::function<void(std::exception_ptr error)>;
  using CommandFunc = std::function<void(std::exception_ptr error, const CommandTag& tag)>;
  // The rows that have arrived so far, in order (all of one command's rows
  // arrive in one or more calls; the fields are known in each call, also in
  // a last call without rows). What it throws ends the command with that
  // error once the rest of its results are read and dropped.
  using RowsFunc = std::function<void(Rows& rows)>;

  // A connection opened with `config` once Start is called, as a pool's
  // would be: one server after another, each bounded by its
  // connect_timeout (host_attempts.h). Host names are resolved here, on the
  // calling thread; the connect itself never waits for a name. Never
  // throws: a connection that cannot even be started fails in Start.
  static std::shared_ptr<AsyncConn> Open(const Context& ctx, const ConnConfig& config);
  // Takes over `conn`, connected already (from a pool, or OpenConn); it goes
  // back to where it came from on Release, into the pool only when it is
  // idle and outside a transaction.
  static std::shared_ptr<AsyncConn> Take(const Context& ctx, PooledConn conn);

  ~AsyncConn();
  AsyncConn(const AsyncConn&) = delete;
  AsyncConn& operator=(const AsyncConn&) = delete;

  // Connects (a connection of Open) and calls `ready` on the event thread:
  // null once commands may be sent, or the connect's error
  // ("failed to connect: ..."). Call once.
  void Start(DoneFunc ready);

  // The server's version as libpq learnt it at connection start; 0 when it
  // did not say. Known from `ready` on.
  int ServerVersion() const;

  // Text that may hold several statements, without parameters (simple
  // protocol).
  void Exec(std::string sql, CommandFunc done);
  // One statement with bound parameters (extended protocol); its rows are
  // handed to `rows` as they arrive, so a large result is never held whole.
  void Query(std::string sql, const Args& args, RowsFunc rows, CommandFunc done);
  // BEGIN with `options` (and its set-up, in the same round trip). When a
  // set-up statement fails the transaction is rolled back before `done`
  // gets that statement's error, as Pgx::BeginTx does.
  void Begin(const TxOptions& options, DoneFunc done);
  // COMMIT; TxCommitRollbackError when the server rolled back instead.
  void Commit(DoneFunc done);

  // Stops reading the results of the command under way until Resume: what
  // the server sends meanwhile waits in the socket (and then in the server),
  // for a reader that must wait before it takes more rows. The Context still
  // ends the command. Call from `rows`, or anywhere on the event thread.
  void Pause();
  // Reads on; runs later on the event thread. Harmless when not paused.
  void Resume();
  // Runs `step` on the connection's event thread, later.
  void Post(std::function<void()> step);

  // Gives the connection back (or closes it) and forgets the Context; what
  // is under way (a connect, a command, which is cancelled on the server)
  // and what is sent later fail with "connection released", their callbacks
  // still run once. Idempotent; the destructor releases too.
  void Release();

  struct State;

 private:
  explicit AsyncConn(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Runs `step` on the event thread: now when called there.
  void OnLoop(std::function<void()> step);
  std::shared_ptr<State> state_;
};

}  // namespace sentrel::db
