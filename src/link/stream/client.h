// The reconnecting stream client: keeps one two-way stream to a peer open for
// as long as the agent runs.
//
// `Connect` starts the client's main task, which opens a stream through the
// connector, routes every received message into the client's mail room and
// reopens the stream when it ends: at once after an orderly end or a forced
// reconnect, after an exponential back-off (5 s doubling to 60 s, ±50 %)
// after an opening failure, a failed `OnConnect` hook or a receive error.
// Each message is processed on a thread of the client's own mail executor
// under a 5 s deadline derived from the token given to `Connect`, with the
// hooks around the processor. The executor's bounds are those the room's
// mailboxes had when each kept threads of its own: one for each sequential
// mailbox, and for each parallel one (such as "default") 8 in steady
// operation and 32 at most. Workers run on their own tasks, each one interval after its
// previous run ended, across all reconnects. When the process is out of
// threads, the mail room and the workers are started again after the same
// back-off.
//
// `Send` sends on the stream opened last, under that stream's send lock, so
// any number of tasks may send; nothing is queued or retried. Before the
// first stream it throws `ClientNotStartedError`; on a broken stream the
// stream's transport error. A stream the client gives up is cancelled and
// finished. The hooks, the processor and the workers get the current stream,
// which is null before the first one was opened.
//
// Every wait (back-off, worker interval, pending receive) ends with the
// token; the destructor cancels the client's own tasks and joins them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/duration.h"
#include "link/stream/client_connection.h"
#include "link/stream/mail_room.h"
#include "log/log.h"

namespace sentrel::stream {

class ClientNotStartedError : public Error {
 public:
  ClientNotStartedError() : Error("client not started") {}
};

template <typename S, typename R>
using ConnectionPtr = std::shared_ptr<ClientConnection<S, R>>;

// Opens one new stream under the token; throws on failure.
template <typename S, typename R>
using ConnectorFunc = std::function<ConnectionPtr<S, R>(const Context&)>;

// Processes one received message; throws on failure.
template <typename S, typename R>
using ClientProcessorFunc =
    std::function<void(const Context&, const ConnectionPtr<S, R>&, const R&)>;

template <typename S, typename R>
using WorkerFunc = std::function<void(const Context&, const ConnectionPtr<S, R>&)>;

template <typename S, typename R>
struct Worker {
  std::string name;
  Duration interval;
  WorkerFunc<S, R> func;
};

template <typename R>
struct MailboxConfig {
  std::string name;
  Predicate<R> predicate;
  bool allow_parallel_processing = false;
};

// Hooks around a stream's life and each message's processing; each throws
// on failure.
template <typename S, typename R>
class Hooker {
 public:
  virtual ~Hooker() = default;
  virtual void OnConnect(const Context& ctx, const ConnectionPtr<S, R>& conn) = 0;
  virtual void OnEnqueue(const Context& ctx, const ConnectionPtr<S, R>& conn, const R& msg) = 0;
  virtual void OnMessageReceive(const Context& ctx, const ConnectionPtr<S, R>& conn,
                                const R& msg) = 0;
  virtual void OnProcessError(const Context& ctx, const ConnectionPtr<S, R>& conn, const R& msg,
                              const std::exception& error) = 0;
  virtual void OnProcessSuccess(const Context& ctx, const ConnectionPtr<S, R>& conn,
                                const R& msg) = 0;
};

// A Hooker of optional functions; an absent one succeeds.
template <typename S, typename R>
struct Hooks : Hooker<S, R> {
  using Conn = ConnectionPtr<S, R>;
  std::function<void(const Context&, const Conn&)> on_connect;
  std::function<void(const Context&, const Conn&, const R&)> on_enqueue;
  std::function<void(const Context&, const Conn&, const R&)> on_message_receive;
  std::function<void(const Context&, const Conn&, const R&, const std::exception&)>
      on_process_error;
  std::function<void(const Context&, const Conn&, const R&)> on_process_success;

  void OnConnect(const Context& ctx, const Conn& conn) override {
    if (on_connect) on_connect(ctx, conn);
  }
  void OnEnqueue(const Context& ctx, const Conn& conn, const R& msg) override {
    if (on_enqueue) on_enqueue(ctx, conn, msg);
  }
  void OnMessageReceive(const Context& ctx, const Conn& conn, const R& msg) override {
    if (on_message_receive) on_message_receive(ctx, conn, msg);
  }
  void OnProcessError(const Context& ctx, const Conn& conn, const R& msg,
                      const std::exception& error) override {
    if (on_process_error) on_process_error(ctx, conn, msg, error);
  }
  void OnProcessSuccess(const Context& ctx, const Conn& conn, const R& msg) override {
    if (on_process_success) on_process_success(ctx, conn, msg);
  }
};

template <typename R>
struct ClientOptions {
  std::vector<MailboxConfig<R>> mailboxes;
  int max_parallelism = 0;  // kept for configuration; bounds nothing
  std::optional<Duration> force_reconnect_interval;
  // The mail executor's bounds; unset: derived from the mailboxes (above).
  std::optional<MailExecutorOptions> executor;
  Clock* clock = &RealClock();
  RandomSource random = DefaultRandomSource();
};

template <typename R>
using ClientOption = std::function<void(ClientOptions<R>&)>;

template <typename R>
ClientOption<R> WithMailboxes(std::vector<MailboxConfig<R>> mailboxes) {
  return [mailboxes = std::move(mailboxes)](ClientOptions<R>& o) {
    for (const auto& m : mailboxes) o.mailboxes.push_back(m);
  };
}
template <typename R>
ClientOption<R> WithMaxParallelism(int n) {
  return [n](ClientOptions<R>& o) { o.max_parallelism = n < 0 ? 0 : n; };
}
// Zero or below: never forced.
template <typename R>
ClientOption<R> WithForceReconnectInterval(Duration interval) {
  return [interval](ClientOptions<R>& o) {
    if (interval > Duration::zero()) o.force_reconnect_interval = interval;
  };
}
template <typename R>
ClientOption<R> WithMailExecutor(MailExecutorOptions options) {
  return [options = std::move(options)](ClientOptions<R>& o) { o.executor = options; };
}
// The clock and random source of the back-off, the worker timers and the
// forced-reconnect timer.
template <typename R>
ClientOption<R> WithClock(Clock& clock, RandomSource random) {
  return [&clock, random = std::move(random)](ClientOptions<R>& o) {
    o.clock = &clock;
    o.random = random;
  };
}

inline BackoffPolicy ReconnectBackoffPolicy() {
  return {.initial = std::chrono::seconds(5),
          .max = std::chrono::seconds(60),
          .multiplier = 2,
          .jitter = 0.5};
}

inline constexpr Duration kProcessingTimeout = std::chrono::seconds(5);

template <typename S, typename R>
class Client {
 public:
  using Conn = ConnectionPtr<S, R>;

  Client(std::string name, ConnectorFunc<S, R> connector, ClientProcessorFunc<S, R> processor,
         std::shared_ptr<Hooker<S, R>> hooker, std::vector<Worker<S, R>> workers,
         std::vector<ClientOption<R>> options = {})
      : name_(std::move(name)),
        connector_(std::move(connector)),
        processor_(std::move(processor)),
        hooker_(hooker ? std::move(hooker) : std::make_shared<Hooks<S, R>>()),
        workers_(std::move(workers)),
        options_(ApplyOptions(options)),
        backoff_(ReconnectBackoffPolicy(), options_.random),
        executor_(ExecutorOptions(name_, options_)),
        mailroom_([this](const Context& ctx, const R& msg) { ProcessMessage(ctx, msg); },
                  executor_) {
    for (const auto& m : options_.mailboxes) {
      mailroom_.Register(m.name, m.predicate, m.allow_parallel_processing);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ~Client() {
    if (run_) run_->Cancel();
    if (main_.joinable()) main_.join();
    // Opened under run_, the mail room's tasks end with it.
  }

  // Starts the main task under `ctx` and returns; a second call does nothing.
  void Connect(const Context& ctx) {
    log::Info().Str("name", name_).Msg("starting stream");
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
    run_ = WithCancel(ctx);
    main_ = std::jthread([this, run = Context(*run_)] { Main(run); });
    log::Info().Str("name", name_).Msg("started stream");
  }

  void Send(const S& message) {
    Conn conn = Current();
    if (!conn) throw ClientNotStartedError();
    conn->Send(message);
  }

  // Half-closes the current stream.
  void Stop() {
    if (Conn conn = Current()) conn->CloseSend();
  }

  const std::string& name() const { return name_; }

 private:
  static ClientOptions<R> ApplyOptions(const std::vector<ClientOption<R>>& options) {
    ClientOptions<R> o;
    for (const auto& apply : options) apply(o);
    return o;
  }

  static MailExecutorOptions ExecutorOptions(const std::string& name, const ClientOptions<R>& o) {
    if (o.executor) return *o.executor;
    size_t sequential = 0, parallel = 1;  // "default"
    for (const auto& m : o.mailboxes) ++(m.allow_parallel_processing ? parallel : sequential);
    return {.name = name,
            .threads = sequential + 8 * parallel,
            .max_threads = sequential + 32 * parallel};
  }

  Conn Current() {
    std::lock_guard lock(conn_mu_);
    return conn_;
  }

  void Main(const Context& t) {
    auto w = WithCancel(t);
    // A process out of threads is waited out, never a crash: each start is
    // tried again after a back-off until it succeeds or `w` ends.
    while (!w.Done()) {
      try {
        mailroom_.Open(t);
        break;
      } catch (const Error& e) {
        BackoffSleep(w, "failed to open mail room", e, log::Level::kError);
      }
    }
    std::vector<std::jthread> workers;
    for (const auto& worker : workers_) {
      while (!w.Done()) {
        try {
          workers.emplace_back([this, &worker, w = Context(w)] { RunWorker(w, worker); });
          break;
        } catch (const std::system_error& e) {
          BackoffSleep(w, "failed to start worker routine", e, log::Level::kError);
        }
      }
    }
    ReceiveLoop(w);
    log::Info().Str("name", name_).Msg("closing client stream");
    mailroom_.Close(t);
    w.Cancel();
    workers.clear();  // joins
    if (Conn conn = Current()) conn->Close();
  }

  // Sleeps the next back-off delay after logging `message`.
  void BackoffSleep(const Context& w, std::string_view message, const std::exception& e,
                    log::Level level) {
    Duration delay = backoff_.Next();
    log::Default().At(level).Str("name", name_).Err(e).Dur("retry_in", delay).Msg(message);
    options_.clock->SleepFor(w, delay);
  }

  void ReceiveLoop(const Context& w) {
    log::Info().Str("name", name_).Msg("starting request receiver");
    while (!w.Done()) {
      std::optional<TimePoint> force_at;
      if (options_.force_reconnect_interval) {
        force_at = options_.clock->Now() + *options_.force_reconnect_interval;
      }
      Conn conn;
      {
        std::lock_guard lock(lock_);
        log::Info().Str("name", name_).Msg("refreshing connection");
        try {
          conn = connector_(w);
        } catch (...) {
          // Slept on outside the lock.
          conn = nullptr;
          failure_ = std::current_exception();
        }
        if (conn) Replace(conn);
      }
      if (!conn) {
        try {
          std::rethrow_exception(failure_);
        } catch (const std::exception& e) {
          BackoffSleep(w, "failed to refresh connection", e, log::Level::kWarn);
        }
        continue;
      }
      try {
        hooker_->OnConnect(w, conn);
      } catch (const std::exception& e) {
        BackoffSleep(w, "error processing on connect hook", e, log::Level::kError);
        continue;
      }
      backoff_.Reset();
      ReceiveStream(w, conn, force_at);
    }
  }

  // The inner loop: receives from `conn` until it ends, fails or is due for a
  // forced reconnect.
  void ReceiveStream(const Context& w, const Conn& conn, std::optional<TimePoint> force_at) {
    for (;;) {
      if (w.Done()) return;
      if (force_at && options_.clock->Now() >= *force_at) {
        log::Debug().Str("name", name_).Msg("forcing stream client reconnect");
        return;
      }
      std::optional<R> msg;
      try {
        msg = conn->Recv();
      } catch (const std::exception& e) {
        BackoffSleep(w, "error receiving request", e, log::Level::kError);
        return;
      }
      if (!msg) {
        log::Info().Str("name", name_).Err("EOF").Msg("closing stream");
        return;
      }
      // Bodies carry SQL, rows and secrets: only their size is logged.
      log::Debug()
          .Str("name", name_)
          .Uint("request_size", msg->ByteSizeLong())
          .Msg("received request");
      mailroom_.Send(w, *msg);
      try {
        hooker_->OnEnqueue(w, Current(), *msg);
      } catch (const std::exception& e) {
        log::Error().Str("name", name_).Err(e).Msg("error in OnEnqueue hook");
      }
    }
  }

  // Holds lock_. The stream given up is cancelled and finished, so that no
  // call outlives its replacement.
  void Replace(const Conn& conn) {
    Conn previous;
    {
      std::lock_guard lock(conn_mu_);
      previous = std::exchange(conn_, conn);
    }
    if (previous) previous->Close();
  }

  void ProcessMessage(const Context& t, const R& msg) {
    t.ThrowIfDone();
    auto d = WithTimeout(t, kProcessingTimeout);
    struct CancelOnExit {
      const CancelableContext& ctx;
      ~CancelOnExit() { ctx.Cancel(); }
    } cancel{d};
    try {
      hooker_->OnMessageReceive(d, Current(), msg);
    } catch (const std::exception& e) {
      log::Error().Str("name", name_).Err(e).Msg("error processing on message receive hook");
      throw;
    }
    try {
      processor_(d, Current(), msg);
    } catch (const std::exception& e) {
      log::Error().Str("name", name_).Err(e).Msg("error processing message");
      try {
        hooker_->OnProcessError(d, Current(), msg, e);
      } catch (const std::exception& hook_error) {
        log::Error()
            .Str("name", name_)
            .Err(hook_error)
            .Msg("error processing on message error hook");
      }
      throw;
    }
    try {
      hooker_->OnProcessSuccess(d, Current(), msg);
    } catch (const std::exception& e) {
      log::Error().Str("name", name_).Err(e).Msg("error processing on message success hook");
    }
  }

  void RunWorker(const Context& w, const Worker<S, R>& worker) {
    log::Info()
        .Str("name", name_)
        .Str("worker", worker.name)
        .Dur("interval", worker.interval)
        .Msg("starting worker routine");
    for (;;) {
      if (!options_.clock->SleepFor(w, worker.interval) || w.Done()) {
        log::Info().Str("name", name_).Str("worker", worker.name).Msg("closing worker routine");
        return;
      }
      log::Info().Str("name", name_).Str("worker", worker.name).Msg("running worker routine");
      try {
        worker.func(w, Current());
      } catch (const std::exception& e) {
        log::Error()
            .Str("name", name_)
            .Str("worker", worker.name)
            .Err(e)
            .Msg("error running worker routine");
      }
    }
  }

  const std::string name_;
  const ConnectorFunc<S, R> connector_;
  const ClientProcessorFunc<S, R> processor_;
  const std::shared_ptr<Hooker<S, R>> hooker_;
  const std::vector<Worker<S, R>> workers_;
  const ClientOptions<R> options_;
  Backoff backoff_;             // used by the main task only
  std::exception_ptr failure_;  // the last connector failure; main task only

  std::mutex lock_;  // serialises Connect and the opening of streams; guards started_
  bool started_ = false;
  std::optional<CancelableContext> run_;

  std::mutex conn_mu_;  // guards conn_ for readers that must not wait for lock_
  Conn conn_;           // the stream opened last; never cleared

  MailExecutor executor_;
  Room<R> mailroom_;   // after everything its processor uses; before its executor goes
  std::jthread main_;  // declared last: joined first
};

}  // namespace sentrel::stream
