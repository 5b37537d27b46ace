#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "db/handles.h"
#include "db/pg_conn.h"
#include "log/log.h"

namespace sentrel::db {

using internal::Lease;
using internal::PgConn;

namespace {

// The longest one maintenance connect may take. The maintainer serves every
// pool of the process on one thread, so an unreachable database without a
// connect_timeout of its own must not hold up the upkeep of the others.
constexpr auto kMaintenanceConnectTimeout = std::chrono::seconds(10);

// A caller waiting for a connection, in the one queue of the pool's
// waiters: an Acquire (blocking) or an AcquireOrWait (a callback). One queue
// for both, served in arrival order, so that a steady stream of callback
// waiters cannot keep a blocking caller from its turn until its deadline.
//
// A callback's `ready` is taken, under the pool's mu, by whoever ends the
// wait: a connection given back, the end of its Context, or the pool's
// Close. It is freed outside that mu, never inside its own cancel callback
// (which its destruction would wait for). A blocking waiter is handed its
// connection, or a slot of the pool to open one in, under the pool's mu and
// woken; it ends its own wait on its Context.
struct PoolWaiter {
  bool blocking = false;
  Pgx::AcquireReady ready;  // guarded by the pool's mu
  Context wait;
  std::unique_ptr<CancelCallback> on_cancel;
  // Of a blocking waiter, guarded by the pool's mu.
  std::unique_ptr<PgConn> conn;  // handed to it
  bool slot = false;             // counted in `total` for it to open a connection in
  std::condition_variable_any served;
};
using Waiters = std::vector<std::shared_ptr<PoolWaiter>>;

}  // namespace

// The pool's state, shared with the leases it hands out so that a
// connection can come back after the Pool object is gone.
struct Pool::Core : Lease::Owner, std::enable_shared_from_this<Pool::Core> {
  Core(ConnConfig c, PoolOptions o)
      : config(std::move(c)), options(o), life(WithCancel(Context::Background())) {}

  void Return(std::unique_ptr<PgConn> conn) override;
  void RecordAcquire(TimePoint start, bool empty);
  // Under mu: gives `conn` to the first waiter, which is dequeued into
  // `gone`. A blocking one takes it at once; the callback of another is put
  // into `ready`, for the caller to Hand `conn` to outside mu. False, with
  // `conn` left as it was, when none waits.
  bool GiveLocked(std::unique_ptr<PgConn>& conn, Pgx::AcquireReady& ready, Waiters& gone);
  // Under mu: the free slots of the pool go to the blocking waiters at the
  // head of the queue, each of which opens its connection itself, under its
  // own Context. A callback waiter at the head has the maintenance thread
  // open one for it instead (its callers ask for that).
  void GrantSlotsLocked();
  // Outside mu: hands `conn`, taken for a waiter, to its callback.
  void Hand(Pgx::AcquireReady ready, std::unique_ptr<PgConn> conn);
  // The end of a waiter's Context.
  static void WaitEnded(const std::weak_ptr<Core>& core, const std::weak_ptr<PoolWaiter>& waiter);

  const ConnConfig config;
  const PoolOptions options;
  const CancelableContext life;  // ends with the pool; bounds the maintenance connects

  mutable std::mutex mu;
  std::condition_variable_any maintained;  // a maintenance pass of this pool ended
  // Guarded by mu.
  std::vector<std::unique_ptr<PgConn>> idle;  // the most recently used last
  int32_t total = 0;                          // idle + in use + being opened
  int32_t constructing = 0;
  bool closed = false;
  bool maintaining = false;                         // the maintenance thread works on this pool
  std::deque<std::shared_ptr<PoolWaiter>> waiters;  // of both calls, the first come first
  Waiters ended;  // waiters whose Context ended, freed by the next operation
  PoolStat stat;
  // Set at construction; the Pool keeps it alive while it is open, and it
  // is asked only then (under mu, before `closed`).
  PoolMaintainer* maintainer = nullptr;
};

// The one maintenance thread of every pool in the process, so that the
// threads do not grow with the number of databases: each pool's pass runs
// when asked (a connection below the minimum) and every health-check period.
// It lives while any pool does; the last pool to close joins it. Lock order:
// a pool's mu, then the maintainer's; the thread holds only one at a time.
class PoolMaintainer {
 public:
  static std::shared_ptr<PoolMaintainer> Shared() {
    static std::mutex mu;
    static std::weak_ptr<PoolMaintainer> current;
    std::lock_guard lock(mu);
    std::shared_ptr<PoolMaintainer> m = current.lock();
    if (!m) {
      m = std::make_shared<PoolMaintainer>();
      current = m;
    }
    return m;
  }

  PoolMaintainer() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~PoolMaintainer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  void Add(const std::shared_ptr<Pool::Core>& core, bool now) {
    std::lock_guard lock(mu_);
    pools_[core.get()] = {core, SteadyClock::now() + core->options.health_check_period};
    if (now) wanted_.insert(core.get());
    wake_.notify_all();
  }
  void Want(Pool::Core* core) {
    std::lock_guard lock(mu_);
    wanted_.insert(core);
    wake_.notify_all();
  }
  void Remove(Pool::Core* core) {
    std::lock_guard lock(mu_);
    pools_.erase(core);
    wanted_.erase(core);
  }

 private:
  struct Entry {
    std::weak_ptr<Pool::Core> core;
    TimePoint due;
  };

  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<Pool::Core*, Entry> pools_;  // guarded by mu_
  std::set<Pool::Core*> wanted_;        // guarded by mu_
  std::jthread thread_;                 // last: started after the members it uses
};

void Pool::Core::Return(std::unique_ptr<PgConn> conn) {
  std::unique_ptr<PgConn> to_close;
  Pgx::AcquireReady waiting;
  Waiters gone;
  {
    std::lock_guard lock(mu);
    gone.swap(ended);
    TimePoint now = SteadyClock::now();
    bool reusable = conn != nullptr && conn->Reusable();
    bool expired = reusable && now - conn->created_at >= options.max_conn_lifetime;
    // A waiter takes it without the check of Acquire: it must look healthy.
    if (reusable && !expired && !closed && !waiters.empty() && !conn->LooksHealthy()) {
      reusable = false;
    }
    if (reusable && !expired && !closed) {
      conn->last_used = now;
      if (!GiveLocked(conn, waiting, gone)) idle.push_back(std::move(conn));
    } else {
      if (expired) ++stat.max_lifetime_destroy_count;
      --total;
      to_close = std::move(conn);
      // A waiter gets a connection opened for it in the freed slot.
      if (!closed) GrantSlotsLocked();
      if (!closed && (total < config.min_conns || !waiters.empty())) maintainer->Want(this);
    }
  }
  if (waiting) Hand(std::move(waiting), std::move(conn));
}

bool Pool::Core::GiveLocked(std::unique_ptr<PgConn>& conn, Pgx::AcquireReady& ready,
                            Waiters& gone) {
  if (waiters.empty()) return false;
  gone.push_back(std::move(waiters.front()));
  waiters.pop_front();
  PoolWaiter& w = *gone.back();
  if (w.blocking) {
    w.conn = std::move(conn);
    w.served.notify_one();
    return true;
  }
  ++stat.acquire_count;
  ++stat.empty_acquire_count;
  ready = std::move(w.ready);
  return true;
}

void Pool::Core::GrantSlotsLocked() {
  while (!waiters.empty() && waiters.front()->blocking && total < config.max_conns) {
    std::shared_ptr<PoolWaiter> w = std::move(waiters.front());
    waiters.pop_front();
    ++total;
    ++constructing;
    w->slot = true;
    w->served.notify_one();
  }
}

void Pool::Core::Hand(Pgx::AcquireReady ready, std::unique_ptr<PgConn> conn) {
  ready(nullptr, PooledConn(std::make_shared<Lease>(std::move(conn), shared_from_this())));
}

void Pool::Core::WaitEnded(const std::weak_ptr<Core>& weak_core,
                           const std::weak_ptr<PoolWaiter>& weak_waiter) {
  std::shared_ptr<Core> core = weak_core.lock();
  std::shared_ptr<PoolWaiter> waiter = weak_waiter.lock();
  if (!core || !waiter) return;
  Pgx::AcquireReady ready;
  {
    std::lock_guard lock(core->mu);
    auto it = std::find(core->waiters.begin(), core->waiters.end(), waiter);
    if (it == core->waiters.end()) return;  // served or failed already
    core->waiters.erase(it);
    core->GrantSlotsLocked();
    ++core->stat.canceled_acquire_count;
    ready = std::move(waiter->ready);
    core->ended.push_back(waiter);
  }
  std::exception_ptr error;
  try {
    waiter->wait.ThrowIfDone();
  } catch (...) {
    error = std::current_exception();
  }
  ready(error, std::nullopt);
}

void Pool::Core::RecordAcquire(TimePoint start, bool empty) {
  ++stat.acquire_count;
  stat.acquire_duration += std::chrono::duration_cast<Duration>(SteadyClock::now() - start);
  if (empty) ++stat.empty_acquire_count;
}

namespace {

// One maintenance pass of a pool: closes the connections idle or open too
// long, then opens up to the minimum. Stops early when the pool closes.
void MaintainOnce(Pool::Core& c) {
  std::unique_lock lock(c.mu);
  if (c.closed) return;
  c.maintaining = true;
  TimePoint now = SteadyClock::now();
  std::vector<std::unique_ptr<PgConn>> to_close;
  for (auto it = c.idle.begin(); it != c.idle.end();) {
    bool old = now - (*it)->created_at >= c.options.max_conn_lifetime;
    bool unused =
        now - (*it)->last_used >= c.options.max_conn_idle_time && c.total > c.config.min_conns;
    if (old || unused) {
      ++(old ? c.stat.max_lifetime_destroy_count : c.stat.max_idle_destroy_count);
      to_close.push_back(std::move(*it));
      it = c.idle.erase(it);
      --c.total;
    } else {
      ++it;
    }
  }
  // Up to the minimum, and for the waiters as far as the maximum allows.
  int32_t missing =
      std::max(c.config.min_conns - c.total,
               std::min(static_cast<int32_t>(c.waiters.size()), c.config.max_conns - c.total));
  if (missing > 0) {
    c.total += missing;
    c.constructing += missing;
  }
  lock.unlock();
  to_close.clear();
  for (int32_t i = 0; i < missing; ++i) {
    std::unique_ptr<PgConn> conn;
    bool closed = false;
    {
      std::lock_guard check(c.mu);
      closed = c.closed;
    }
    if (!closed) {
      try {
        // A connect_timeout of its own bounds each server's attempt, and a
        // cap on the whole would cut short a failover to a later host.
        std::optional<CancelableContext> capped;
        if (!internal::ConnectTimeout(c.config)) {
          capped = WithTimeout(c.life, kMaintenanceConnectTimeout);
        }
        conn = PgConn::Open(capped ? *capped : c.life, c.config);
      } catch (const std::exception& e) {
        log::Debug().Err(e).Msg("failed to open a pool connection");
      }
    }
    Pgx::AcquireReady waiting;
    Waiters gone;
    lock.lock();
    --c.constructing;
    if (conn && !c.closed) {
      ++c.stat.new_conns_count;
      conn->last_used = SteadyClock::now();
      if (!c.GiveLocked(conn, waiting, gone)) c.idle.push_back(std::move(conn));
    } else {
      --c.total;
      if (!c.closed) c.GrantSlotsLocked();
    }
    lock.unlock();
    if (waiting) c.Hand(std::move(waiting), std::move(conn));
    conn.reset();
  }
  lock.lock();
  c.maintaining = false;
  lock.unlock();
  c.maintained.notify_all();
}

}  // namespace

void PoolMaintainer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    TimePoint now = SteadyClock::now();
    TimePoint next = now + std::chrono::hours(24);
    std::vector<std::shared_ptr<Pool::Core>> due;
    for (auto it = pools_.begin(); it != pools_.end();) {
      std::shared_ptr<Pool::Core> core = it->second.core.lock();
      if (!core) {
        it = pools_.erase(it);
        continue;
      }
      if (wanted_.contains(it->first) || it->second.due <= now) {
        it->second.due = now + core->options.health_check_period;
        due.push_back(std::move(core));
      }
      next = std::min(next, it->second.due);
      ++it;
    }
    wanted_.clear();
    if (due.empty()) {
      wake_.wait_until(lock, stop, next, [&] { return !wanted_.empty(); });
      continue;
    }
    lock.unlock();
    for (const auto& core : due) {
      if (stop.stop_requested()) break;
      MaintainOnce(*core);
    }
    due.clear();
    lock.lock();
  }
}

Pool::Pool(ConnConfig config, PoolOptions options)
    : core_(std::make_shared<Core>(std::move(config), options)) {
  // The pool, not its core, holds the maintainer: the maintenance thread may
  // drop the last reference to a core, never to the maintainer.
  maintainer_ = PoolMaintainer::Shared();
  core_->maintainer = maintainer_.get();
  maintainer_->Add(core_, core_->config.min_conns > 0);
}

std::unique_ptr<Pool> Pool::Create(ConnConfig config, PoolOptions options) {
  if (config.max_conns < 1) throw Error("pool_max_conns must be at least 1");
  if (config.min_conns < 0) throw Error("pool_min_conns must not be negative");
  if (config.min_conns > config.max_conns) {
    throw Error("pool_min_conns must not be greater than pool_max_conns");
  }
  return std::unique_ptr<Pool>(new Pool(std::move(config), options));
}

Pool::~Pool() { Close(); }

void Pool::Adopt(std::unique_ptr<PgConn> conn) {
  if (conn == nullptr) return;
  Pgx::AcquireReady waiting;
  Waiters gone;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->total >= core_->config.max_conns) return;
    conn->last_used = SteadyClock::now();
    ++core_->total;
    if (!core_->GiveLocked(conn, waiting, gone)) core_->idle.push_back(std::move(conn));
  }
  if (waiting) core_->Hand(std::move(waiting), std::move(conn));
}

void Pool::Close() {
  std::call_once(close_once_, [this] {
    std::vector<std::unique_ptr<PgConn>> to_close;
    std::deque<std::shared_ptr<PoolWaiter>> waiting;
    std::vector<Pgx::AcquireReady> failed;
    Waiters gone;
    {
      std::lock_guard lock(core_->mu);
      core_->closed = true;
      to_close.swap(core_->idle);
      core_->total -= static_cast<int32_t>(to_close.size());
      waiting.swap(core_->waiters);
      gone.swap(core_->ended);
      for (auto& w : waiting) {
        if (w->blocking) {
          w->served.notify_one();  // it sees the pool closed
        } else {
          failed.push_back(std::move(w->ready));
        }
      }
    }
    for (auto& ready : failed) ready(std::make_exception_ptr(Error("closed pool")), std::nullopt);
    // Their cancel callbacks end here, before the pool's state may go.
    waiting.clear();
    gone.clear();
    core_->life.Cancel();
    maintainer_->Remove(core_.get());
    // A pass under way ends soon: its connects were canceled above.
    {
      std::unique_lock lock(core_->mu);
      core_->maintained.wait(lock, [&] { return !core_->maintaining; });
    }
  });
}

std::shared_ptr<Lease> Pool::AcquireLease(const Context& ctx, bool wait) {
  Core& c = *core_;
  TimePoint start = SteadyClock::now();
  bool empty = false;
  // Ahead of the queue: this caller took an idle connection that failed its
  // check, before anyone queued behind it.
  bool ahead = false;
  // A slot of the pool was granted to this caller as a waiter, counted in
  // `total` for it to open a connection in.
  bool reserved = false;
  std::unique_lock lock(c.mu);
  while (true) {
    if (c.closed) throw Error("closed pool");
    if (ctx.Done()) {
      ++c.stat.canceled_acquire_count;
      if (reserved) {
        --c.total;
        --c.constructing;
      }
      if (ahead || reserved) c.GrantSlotsLocked();  // the slot it gave up
      lock.unlock();
      ctx.ThrowIfDone();
    }
    // While others wait, a newcomer waits behind them.
    bool free = c.waiters.empty() || ahead;
    if (free && !reserved && !c.idle.empty()) {
      std::unique_ptr<PgConn> conn = std::move(c.idle.back());
      c.idle.pop_back();
      lock.unlock();
      bool healthy = conn->LooksHealthy();
      std::exception_ptr canceled;
      if (healthy && SteadyClock::now() - conn->last_used >= c.options.ping_idle_after) {
        try {
          conn->Ping(ctx);
        } catch (...) {
          healthy = false;
          if (ctx.Done()) canceled = std::current_exception();
        }
      }
      if (healthy) {
        lock.lock();
        c.RecordAcquire(start, empty);
        lock.unlock();
        return std::make_shared<Lease>(std::move(conn), core_);
      }
      conn.reset();
      lock.lock();
      --c.total;
      if (canceled) {
        ++c.stat.canceled_acquire_count;
        if (!c.closed) c.GrantSlotsLocked();
        lock.unlock();
        std::rethrow_exception(canceled);
      }
      ahead = true;
      continue;
    }
    if (reserved || (free && c.total < c.config.max_conns)) {
      if (!reserved) {
        ++c.total;
        ++c.constructing;
      }
      empty = true;
      lock.unlock();
      std::unique_ptr<PgConn> conn;
      try {
        conn = PgConn::Open(ctx, c.config);
      } catch (...) {
        lock.lock();
        --c.total;
        --c.constructing;
        if (ctx.Done()) ++c.stat.canceled_acquire_count;
        if (!c.closed) c.GrantSlotsLocked();
        lock.unlock();
        throw;
      }
      lock.lock();
      --c.constructing;
      ++c.stat.new_conns_count;
      c.RecordAcquire(start, empty);
      lock.unlock();
      return std::make_shared<Lease>(std::move(conn), core_);
    }
    ahead = false;
    if (!wait) return nullptr;
    empty = true;
    auto waiter = std::make_shared<PoolWaiter>();
    waiter->blocking = true;
    c.waiters.push_back(waiter);
    WaitUntil(ctx, waiter->served, lock, [&] { return c.closed || waiter->conn || waiter->slot; });
    if (waiter->conn) {
      std::unique_ptr<PgConn> conn = std::move(waiter->conn);
      c.RecordAcquire(start, empty);
      lock.unlock();
      return std::make_shared<Lease>(std::move(conn), core_);
    }
    if (waiter->slot) {
      if (!c.closed) {
        reserved = true;  // opened in the next round, mu held till then
        continue;
      }
      --c.total;
      --c.constructing;
    }
    // Closed, or its Context ended: it leaves the queue.
    auto it = std::find(c.waiters.begin(), c.waiters.end(), waiter);
    if (it != c.waiters.end()) {
      c.waiters.erase(it);
      if (!c.closed) c.GrantSlotsLocked();
    }
  }
}

PooledConn Pool::Acquire(const Context& ctx) { return PooledConn(AcquireLease(ctx)); }

std::optional<PooledConn> Pool::AcquireOrWait(const Context& now, const Context& wait,
                                              AcquireReady ready) {
  auto waiter = std::make_shared<PoolWaiter>();
  waiter->wait = wait;
  Waiters gone;
  for (;;) {
    if (std::shared_ptr<Lease> lease = AcquireLease(now, /*wait=*/false)) {
      return PooledConn(std::move(lease));
    }
    std::lock_guard lock(core_->mu);
    gone.swap(core_->ended);
    if (core_->closed) throw Error("closed pool");
    // One came back or a slot freed up since the look above: look again.
    if (core_->waiters.empty() &&
        (!core_->idle.empty() || core_->total < core_->config.max_conns)) {
      continue;
    }
    waiter->ready = std::move(ready);
    core_->waiters.push_back(waiter);
    break;
  }
  // Once queued, the end of `wait` ends the wait (at once when it has ended).
  waiter->on_cancel =
      wait.OnCancel([core = std::weak_ptr<Core>(core_), w = std::weak_ptr<PoolWaiter>(waiter)] {
        Core::WaitEnded(core, w);
      });
  return std::nullopt;
}

Tx Pool::BeginTx(const Context& ctx, const TxOptions& options) {
  return TxStarter::Begin(AcquireLease(ctx), ctx, options);
}

ConnConfig Pool::Config() const { return core_->config; }

BatchResults Pool::SendBatch(const Context& ctx, const Batch& batch) {
  return BatchSender::Send(AcquireLease(ctx), ctx, batch);
}

PoolStat Pool::Stat() const {
  std::lock_guard lock(core_->mu);
  PoolStat s = core_->stat;
  s.idle_conns = static_cast<int32_t>(core_->idle.size());
  s.total_conns = core_->total;
  s.constructing_conns = core_->constructing;
  s.acquired_conns = core_->total - s.idle_conns - core_->constructing;
  s.max_conns = core_->config.max_conns;
  return s;
}

void Pool::Ping(const Context& ctx) { AcquireLease(ctx)->conn().Ping(ctx); }

CommandTag Pool::DoExec(const Context& ctx, std::string_view sql, const Args& args) {
  std::shared_ptr<Lease> lease = AcquireLease(ctx);
  return lease->conn().Exec(ctx, sql, args);
}

Rows Pool::QuerySimple(const Context& ctx, std::string_view sql) {
  return internal::StartSimpleQuery(AcquireLease(ctx), ctx, sql);
}

Rows Pool::DoQuery(const Context& ctx, std::string_view sql, const Args& args) {
  return internal::StartQuery(AcquireLease(ctx), ctx, sql, args);
}

}  // namespace sentrel::db
