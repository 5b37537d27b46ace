#include "db/async_conn.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "db/errors.h"
#include "db/handles.h"
#include "db/host_attempts.h"
#include "db/pg_conn.h"

namespace sentrel::db {

using internal::CommandResults;
using internal::Lease;
using internal::PgConn;
using internal::ResultPtr;

namespace {

// How long the process's exit waits for the cancels still queued.
constexpr auto kCancelDrainAtExit = std::chrono::seconds(5);

// The owner of a connection that an AsyncConn opened: closed when it comes back.
class AsyncConnCloser final : public Lease::Owner {
 public:
  void Return(std::unique_ptr<PgConn>) override {}
};

// Sends the cancel requests, one after another: libpq's PQcancel blocks until
// the server has taken the request. The thread is detached and shares its
// queue, so that the exit of the process waits for a server that never
// answers only so long.
class Canceller {
 public:
  Canceller() : queue_(std::make_shared<Queue>()) {
    std::thread thread([q = queue_] { Run(*q); });
    pthread_setname_np(thread.native_handle(), kAsyncCancelThreadName);
    thread.detach();
  }
  ~Canceller() {
    std::unique_lock lock(queue_->mu);
    queue_->stopping = true;
    queue_->cv.notify_all();
    queue_->cv.wait_for(lock, kCancelDrainAtExit, [&] { return queue_->exited; });
  }

  // Takes `cancel` (from PQgetCancel) and frees it once sent.
  void Send(PGcancel* cancel) {
    if (cancel == nullptr) return;
    std::lock_guard lock(queue_->mu);
    queue_->pending.push_back(cancel);
    queue_->cv.notify_all();
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    // One entry at most per connection whose command was cancelled.
    std::deque<PGcancel*> pending;
    bool stopping = false;
    bool exited = false;
  };

  static void Run(Queue& q) {
    std::unique_lock lock(q.mu);
    while (true) {
      q.cv.wait(lock, [&] { return q.stopping || !q.pending.empty(); });
      if (q.pending.empty()) break;
      PGcancel* cancel = q.pending.front();
      q.pending.pop_front();
      lock.unlock();
      char err[256];
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
      lock.lock();
    }
    q.exited = true;
    q.cv.notify_all();
  }

  std::shared_ptr<Queue> queue_;
};

// The event threads and the canceller of every AsyncConn of the process.
class AsyncThreads {
 public:
  AsyncThreads() {
    for (size_t i = 0; i < kAsyncConnThreads; ++i) {
      loops_.push_back(std::make_unique<EventLoop>(kAsyncConnThreadName));
    }
  }
  // The loop of a new connection: each in turn.
  EventLoop& Pick() { return *loops_[next_.fetch_add(1) % loops_.size()]; }
  Canceller& canceller() { return canceller_; }

 private:
  // The canceller goes last: the loops' dropped tasks may still hand it cancels.
  Canceller canceller_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};
};

AsyncThreads& Threads() {
  static AsyncThreads threads;
  return threads;
}

std::exception_ptr ContextError(const Context& ctx) {
  try {
    ctx.ThrowIfDone();
  } catch (...) {
    return std::current_exception();
  }
  return std::make_exception_ptr(Error("context canceled"));
}

}  // namespace

struct AsyncConn::State : std::enable_shared_from_this<State> {
  enum class Op { kIdle, kConnecting, kCommand };

  State(EventLoop& l, Context c) : loop(l), ctx(std::move(c)) {}
  ~State() {
    if (connecting != nullptr) PQfinish(connecting);
  }

  PgConn* conn() const { return lease ? &lease->conn() : nullptr; }

  // Ends the operation under way when `watched` ends.
  // An end told for a Context watched before is dropped: one server's
  // connect_timeout may pass while the connect moves on to the next.
  void WatchContext(const Context& watched) {
    on_cancel.reset();
    const uint64_t round = ++watch_round;
    if (!watched.StopToken().stop_possible()) return;
    on_cancel = watched.OnCancel([weak = weak_from_this(), &loop = loop, round] {
      loop.Post([weak, round] {
        if (auto self = weak.lock(); self && self->watch_round == round) self->OnContextEnd();
      });
    });
  }

  // Waits for the socket of the connection (or of the connect) to be ready for `events`.
  void Arm(uint32_t events) {
    PGconn* raw = connecting != nullptr ? connecting : conn()->raw();
    int fd = PQsocket(raw);
    if (fd < 0) throw ConnError("connection has no socket");
    if (watch == 0) {
      watch = loop.Add(fd, events, [weak = weak_from_this()](uint32_t ready) {
        if (auto self = weak.lock()) self->OnReady(ready);
      });
    } else if (connecting != nullptr || fd != armed_fd || events != armed_events) {
      // A connect is registered again after each step: libpq replaces its
      // socket on the way (plain text after a refused TLS login), often
      // under the same number. A connection that is made keeps its socket.
      loop.Modify(watch, fd, events);
    }
    armed_fd = fd;
    armed_events = events;
  }
  void Disarm() {
    loop.Remove(watch);
    watch = 0;
    armed_fd = -1;
  }

  // ---- connect (Open) -----------------------------------------------------------------

  void StartConnect() {
    if (plan_error) return EndConnect(plan_error);
    op = Op::kConnecting;
    NextServer();
  }

  // Drops the server under way, if any, and starts on the next one, each
  // bounded by its own connect_timeout; the connect fails once none is left.
  // Every server's address is known already: starting one never waits.
  void NextServer() {
    Disarm();
    on_cancel.reset();
    if (connect_ctx) connect_ctx->Cancel();
    connect_ctx.reset();
    if (connecting != nullptr) PQfinish(std::exchange(connecting, nullptr));
    try {
      while ((connecting = hosts->StartNext()) != nullptr) {
        if (PQstatus(connecting) != CONNECTION_BAD) break;
        hosts->Failed(connecting);
        PQfinish(std::exchange(connecting, nullptr));
      }
    } catch (...) {
      return EndConnect(std::current_exception());
    }
    if (connecting == nullptr) return EndConnect(hosts->Failure());
    if (std::optional<Duration> limit = hosts->timeout()) {
      connect_ctx = WithTimeout(ctx, *limit);
      WatchContext(*connect_ctx);
    } else {
      WatchContext(ctx);
    }
    // As PgConn::Open: the first step is to wait until the socket can be written.
    try {
      Arm(EPOLLOUT);
    } catch (...) {
      hosts->Failed(connecting);
      NextServer();
    }
  }

  void PollConnect() {
    PostgresPollingStatusType status = PQconnectPoll(connecting);
    if (status == PGRES_POLLING_FAILED) {
      hosts->Failed(connecting);
      return NextServer();
    }
    try {
      switch (status) {
        case PGRES_POLLING_OK: {
          PGconn* made = connecting;
          connecting = nullptr;
          lease = std::make_shared<Lease>(PgConn::Adopt(made), std::make_shared<AsyncConnCloser>());
          return EndConnect(nullptr);
        }
        case PGRES_POLLING_READING:
          return Arm(EPOLLIN);
        default:
          return Arm(EPOLLOUT);
      }
    } catch (...) {
      if (connecting == nullptr) return EndConnect(std::current_exception());
      hosts->Failed(connecting);
      NextServer();
    }
  }

  void EndConnect(std::exception_ptr error) {
    op = Op::kIdle;
    Disarm();
    on_cancel.reset();
    if (connect_ctx) connect_ctx->Cancel();  // its deadline is of no use any more
    connect_ctx.reset();
    if (error && connecting != nullptr) {
      PQfinish(connecting);
      connecting = nullptr;
    }
    WatchContext(ctx);
    DoneFunc done = std::move(ready);
    ready = nullptr;
    if (done) done(error);
  }

  // ---- commands -----------------------------------------------------------------------

  // Fails `done` later, on the event thread, as every outcome is told.
  void FailLater(CommandFunc done, std::exception_ptr error) {
    loop.Post([done = std::move(done), error] { done(error, CommandTag{}); });
  }

  void Send(std::string sql, const Args* args, RowsFunc on_rows, CommandFunc done) {
    if (released || op != Op::kIdle || lease == nullptr) {
      return FailLater(std::move(done),
                       std::make_exception_ptr(Error(released ? "connection released"
                                                              : "connection busy or not started")));
    }
    if (ctx.Done()) {
      PgConn* c = conn();
      c->MarkBroken();
      return FailLater(std::move(done), ContextError(ctx));
    }
    PgConn& c = *conn();
    try {
      c.last_used = SteadyClock::now();
      if (args == nullptr) {
        c.QueueSimple(sql);
      } else {
        internal::BoundStatement bound = internal::Bind(sql, *args);
        c.QueueParams(bound.sql, bound.params, /*single_row=*/true);
      }
    } catch (...) {
      return FailLater(std::move(done), std::current_exception());
    }
    c.set_busy(true);
    op = Op::kCommand;
    rows = std::move(on_rows);
    command_done = std::move(done);
    results = CommandResults{};
    rows_error = nullptr;
    flushing = true;
    Progress(EPOLLOUT);
  }

  void OnReady(uint32_t events) {
    if (op == Op::kConnecting) return PollConnect();
    if (op == Op::kCommand) return Progress(events);
    Disarm();  // nothing is expected while idle
  }

  // Sends what libpq still holds, reads what arrived, and hands on the
  // results that are complete.
  void Progress(uint32_t events) {
    if (paused) return Disarm();
    std::exception_ptr failure;
    bool end = false;
    std::vector<ResultPtr> batch;
    PgConn& c = *conn();
    try {
      if (flushing) {
        int r = PQflush(c.raw());
        if (r < 0) c.ThrowConnError("failed to send");
        flushing = r == 1;
      }
      if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && PQconsumeInput(c.raw()) == 0) {
        c.ThrowConnError("failed to read");
      }
      while (PQisBusy(c.raw()) == 0) {
        ResultPtr r(PQgetResult(c.raw()));
        if (!r) {
          end = true;
          break;
        }
        switch (results.Take(&c, r.get())) {
          case CommandResults::Kind::kRows:
            if (rows && !rows_error) batch.push_back(std::move(r));
            break;
          case CommandResults::Kind::kStatus:
          case CommandResults::Kind::kFailed:
            break;
          case CommandResults::Kind::kCopyIn:
          case CommandResults::Kind::kCopyOut:
          case CommandResults::Kind::kCopyBoth:
            // The connection sits in COPY mode, which this interface does not speak.
            throw ConnError("COPY is not supported on this connection");
        }
      }
      if (!end) Arm(flushing ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
    } catch (...) {
      c.MarkBroken();
      failure = std::current_exception();
    }
    if (!batch.empty() && !failure) {
      try {
        Rows arrived = internal::MaterializedRows(std::move(batch));
        rows(arrived);
      } catch (...) {
        rows_error = std::current_exception();
      }
      if (released) return;  // the callback let the connection go
    }
    if (failure) return EndCommand(failure);
    if (end) return EndCommand(results.first_error() ? results.first_error() : rows_error);
    if (paused) Disarm();  // the reader asked to wait: nothing is read until Resume
  }

  void EndCommand(std::exception_ptr error) {
    op = Op::kIdle;
    paused = false;
    Disarm();
    if (PgConn* c = conn()) {
      c->set_busy(false);
      c->last_used = SteadyClock::now();
    }
    rows = nullptr;
    CommandFunc done = std::move(command_done);
    command_done = nullptr;
    CommandTag result = results.tag();
    if (done) done(error, result);
  }

  // ---- the end ------------------------------------------------------------------------

  // The server is asked to cancel what it runs for this connection, which is
  // closed, never reused.
  void CancelOnServer() {
    PgConn* c = conn();
    if (c == nullptr || c->broken()) return;
    Threads().canceller().Send(PQgetCancel(c->raw()));
    c->MarkBroken();
  }

  void OnContextEnd() {
    if (released) return;
    if (op == Op::kConnecting) {
      // The server's connect_timeout passed: the next one.
      if (!ctx.Done()) {
        hosts->TimedOut();
        return NextServer();
      }
      // The Context's deadline names the server that did not answer.
      std::exception_ptr error =
          ctx.DeadlineExceeded() ? hosts->GaveUp(ContextError(ctx)) : ContextError(ctx);
      PQfinish(connecting);
      connecting = nullptr;
      return EndConnect(error);
    }
    if (op == Op::kCommand) {
      CancelOnServer();
      return EndCommand(ContextError(ctx));
    }
  }

  void DoRelease() {
    if (released) return;
    released = true;
    Disarm();
    on_cancel.reset();
    if (op == Op::kCommand) CancelOnServer();
    op = Op::kIdle;
    rows = nullptr;
    // What was under way ends with the release, told later: the caller of
    // Release may be inside a callback of this very operation.
    std::exception_ptr error = std::make_exception_ptr(Error("connection released"));
    if (DoneFunc done = std::move(ready)) loop.Post([done, error] { done(error); });
    if (command_done) FailLater(std::move(command_done), error);
    ready = nullptr;
    command_done = nullptr;
    if (connecting != nullptr) {
      PQfinish(connecting);
      connecting = nullptr;
    }
    if (PgConn* c = conn(); c != nullptr && c->busy()) c->MarkBroken();
    lease.reset();  // back to its pool, or closed
  }

  EventLoop& loop;
  const Context ctx;
  std::unique_ptr<CancelCallback> on_cancel;
  uint64_t watch_round = 0;                       // of the Context watched now
  std::unique_ptr<internal::HostAttempts> hosts;  // the servers of a connect of Open
  std::exception_ptr plan_error;                  // why they could not be planned
  std::optional<CancelableContext> connect_ctx;   // the bound of one server's attempt
  PGconn* connecting = nullptr;                   // a connect of Open under way
  std::shared_ptr<Lease> lease;                   // the connection, once made or taken
  uint64_t watch = 0;
  int armed_fd = -1;  // what `watch` was last given
  uint32_t armed_events = 0;
  Op op = Op::kIdle;
  bool released = false;

  DoneFunc ready;
  RowsFunc rows;
  CommandFunc command_done;
  CommandResults results;  // of the command under way
  std::exception_ptr rows_error;
  bool flushing = false;
  bool paused = false;  // the reader waits: the socket is not watched
};

std::shared_ptr<AsyncConn> AsyncConn::Open(const Context& ctx, const ConnConfig& config) {
  auto state = std::make_shared<State>(Threads().Pick(), ctx);
  try {
    state->hosts = std::make_unique<internal::HostAttempts>(config);
  } catch (...) {
    state->plan_error = std::current_exception();
  }
  return std::shared_ptr<AsyncConn>(new AsyncConn(std::move(state)));
}

std::shared_ptr<AsyncConn> AsyncConn::Take(const Context& ctx, PooledConn conn) {
  auto state = std::make_shared<State>(Threads().Pick(), ctx);
  state->lease = std::move(conn.lease_);
  return std::shared_ptr<AsyncConn>(new AsyncConn(std::move(state)));
}

AsyncConn::~AsyncConn() { Release(); }

void AsyncConn::Start(DoneFunc ready) {
  state_->loop.Post([s = state_, ready = std::move(ready)]() mutable {
    if (s->released) return ready(std::make_exception_ptr(Error("connection released")));
    if (s->lease != nullptr) {
      s->WatchContext(s->ctx);
      std::exception_ptr error;
      if (s->conn()->broken()) error = std::make_exception_ptr(ConnError("conn closed"));
      return ready(error);
    }
    s->ready = std::move(ready);
    s->StartConnect();
  });
}

int AsyncConn::ServerVersion() const {
  PgConn* c = state_->conn();
  return c != nullptr ? PQserverVersion(c->raw()) : 0;
}

void AsyncConn::OnLoop(std::function<void()> step) {
  if (state_->loop.OnLoopThread()) return step();
  state_->loop.Post(std::move(step));
}

void AsyncConn::Exec(std::string sql, CommandFunc done) {
  OnLoop([s = state_, sql = std::move(sql), done = std::move(done)]() mutable {
    s->Send(std::move(sql), nullptr, nullptr, std::move(done));
  });
}

void AsyncConn::Query(std::string sql, const Args& args, RowsFunc rows, CommandFunc done) {
  OnLoop([s = state_, sql = std::move(sql), args = Args(args), rows = std::move(rows),
          done = std::move(done)]() mutable {
    s->Send(std::move(sql), &args, std::move(rows), std::move(done));
  });
}

void AsyncConn::Begin(const TxOptions& options, DoneFunc done) {
  std::string sql = internal::BeginStatement(options);
  if (!options.set_up.empty()) sql += "; " + options.set_up;
  std::weak_ptr<State> weak = state_;
  Exec(std::move(sql), [weak, done = std::move(done)](std::exception_ptr error, const CommandTag&) {
    auto s = weak.lock();
    PgConn* c = s ? s->conn() : nullptr;
    if (!error || c == nullptr || c->broken()) return done(error);
    // The server stopped at the failed statement inside the open
    // transaction: end it, as a caller ends a transaction whose
    // statement failed.
    PGTransactionStatusType status = PQtransactionStatus(c->raw());
    if (status != PQTRANS_INERROR && status != PQTRANS_INTRANS) return done(error);
    s->Send("ROLLBACK", nullptr, nullptr,
            [done, error](std::exception_ptr, const CommandTag&) { done(error); });
  });
}

void AsyncConn::Commit(DoneFunc done) {
  Exec("COMMIT", [done = std::move(done)](std::exception_ptr error, const CommandTag& tag) {
    if (!error && tag.text == "ROLLBACK") {
      error = std::make_exception_ptr(TxCommitRollbackError());
    }
    done(error);
  });
}

void AsyncConn::Pause() {
  OnLoop([s = state_] {
    if (s->op == State::Op::kCommand && !s->released) s->paused = true;
  });
}

void AsyncConn::Resume() {
  state_->loop.Post([s = state_] {
    if (!s->paused) return;
    s->paused = false;
    if (s->op == State::Op::kCommand && !s->released) s->Progress(EPOLLIN);
  });
}

void AsyncConn::Post(std::function<void()> step) { state_->loop.Post(std::move(step)); }

void AsyncConn::Release() {
  if (state_->loop.OnLoopThread()) return state_->DoRelease();
  state_->loop.Post([s = state_] { s->DoRelease(); });
}

}  // namespace sentrel::db
