// The connection pool behind `Pgx`.
//
// Between `min_conns` and `max_conns` connections to one database. `Acquire`
// hands out the most recently used idle connection after a cheap health
// check (connection status, nothing unexpected arrived while idle, and a ping
// when it was idle for longer than `ping_idle_after`); a connection that
// fails it is closed and the next one tried. With every connection in use,
// `Acquire` waits for one to come back, until its Context ends, and
// `AcquireOrWait` leaves a callback instead; both wait in one queue, and a
// connection given back goes to its head, first come first served whichever
// call the waiter made (a slot freed by a broken connection goes to the head
// too: a blocking waiter opens it under its own Context, and the
// maintenance thread opens one for a callback). Connections
// that break while in use are closed when they come back, never reused.
//
// One maintenance thread shared by every pool of the process (the threads
// do not grow with the number of databases) closes connections idle longer
// than `max_conn_idle_time` (down to `min_conns`) or older than
// `max_conn_lifetime`, and opens connections up to `min_conns`, for each pool
// when it falls below its minimum and every `health_check_period`. `Close`
// and the destructor wait for a pass of their pool under way, after which
// nothing more is done for it; the last pool to go joins the thread.
#pragma once

#include <memory>
#include <mutex>

#include "base/duration.h"
#include "db/pgx.h"

namespace sentrel::db {

class PoolMaintainer;
namespace internal {
class PgConn;
}  // namespace internal

struct PoolOptions {
  Duration ping_idle_after = std::chrono::seconds(1);
  Duration health_check_period = std::chrono::minutes(1);
  Duration max_conn_idle_time = std::chrono::minutes(30);
  Duration max_conn_lifetime = std::chrono::hours(1);
};

class Pool final : public Pgx {
 public:
  // Creates the pool without connecting (the shared maintenance thread
  // opens `min_conns`). Throws when the bounds make no sense (max below 1, min
  // below 0 or above max).
  static std::unique_ptr<Pool> Create(ConnConfig config, PoolOptions options = {});
  ~Pool() override;

  PooledConn Acquire(const Context& ctx) override;
  std::optional<PooledConn> AcquireOrWait(const Context& now, const Context& wait,
                                          AcquireReady ready) override;
  Tx BeginTx(const Context& ctx, const TxOptions& options) override;
  void Close() override;
  ConnConfig Config() const override;
  BatchResults SendBatch(const Context& ctx, const Batch& batch) override;
  PoolStat Stat() const override;

  // Acquires a connection and pings it.
  void Ping(const Context& ctx);

  // Takes `conn`, made with this pool's settings, as an idle connection
  // while the pool is open and has room for it; closes it otherwise.
  void Adopt(std::unique_ptr<internal::PgConn> conn);

  // Runs one statement without parameters in the simple query protocol and
  // streams its rows: for peers that speak only that protocol, such as a
  // pgbouncer administration console. The text must be one statement; it is
  // sent as it stands, so it must never hold outside input.
  Rows QuerySimple(const Context& ctx, std::string_view sql);

  struct Core;

 protected:
  CommandTag DoExec(const Context& ctx, std::string_view sql, const Args& args) override;
  Rows DoQuery(const Context& ctx, std::string_view sql, const Args& args) override;

 private:
  Pool(ConnConfig config, PoolOptions options);
  // Without `wait`: null when no connection is idle and none may be opened.
  std::shared_ptr<internal::Lease> AcquireLease(const Context& ctx, bool wait = true);

  std::shared_ptr<Core> core_;
  std::shared_ptr<PoolMaintainer> maintainer_;  // shared by every pool
  std::once_flag close_once_;
};

}  // namespace sentrel::db
