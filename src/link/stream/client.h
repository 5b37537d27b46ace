// The reconnecting stream client: keeps one two-way stream to a peer open for
// as long as the agent runs, without a thread of its own.
//
// `Connect` opens the client's mail room, starts the workers and opens a
// stream through the connector (a gRPC callback stream starts without
// waiting for the peer). Every received message is routed into the mail room
// and the next one is read once it is queued (a full mailbox holds the
// stream back). The stream is reopened when it ends: at once after an
// orderly end or a forced reconnect (noticed once the next message is
// queued), after an exponential back-off (5 s doubling to 60 s, ±50 %) after
// an opening failure, a failed `OnConnect` hook or a receive error; a stream
// that the server ended with kRetryAfterMetadata (client_connection.h) is
// reopened no later than it asked (logged at debug level). Each
// message is processed on the client's mail executor under a 5 s deadline
// derived from the token given to `Connect`, with the hooks around the
// processor. Workers run one interval after their previous run ended, across
// all reconnects. When the process is out of threads the mail room is opened
// again after the same back-off.
//
// The client holds no thread: its waits (back-off, worker intervals) are
// deadlines kept by the process's DeadlineTimer (on a test's clock, by timers
// of its own, one for each kind of wait), and the work they bring about (opening a stream and its
// `OnConnect` hook, the `OnEnqueue` hook, the workers) runs as tasks of the
// mail executor, as the processing does. The executor is the client's own,
// bounded as the room's mailboxes were when each kept threads of its own
// (one for each sequential mailbox, and for each parallel one, such as
// "default", 8 in steady operation and 32 at most), or one shared by many
// clients (`WithSharedMailExecutor`).
//
// `Send` sends on the stream opened last and returns once the message is
// written; any number of tasks may send, each message is written whole, in
// the order the sends took them. Before the first stream it throws
// `ClientNotStartedError`; on a broken stream the stream's transport error. A
// stream the client gives up is cancelled. The hooks, the processor and the
// workers get the current stream, which is null before the first one was
// opened.
//
// Every wait ends with the token; the destructor cancels the client's work
// and waits until none of it runs any more and gRPC is done with every
// stream the client opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/deadline_timer.h"
#include "base/duration.h"
#include "link/stream/client_connection.h"
#include "link/stream/mail_room.h"
#include "log/log.h"

namespace sentrel::link::stream {

class ClientNotStartedError : public Error {
 public:
  ClientNotStartedError() : Error("client not started") {}
};

template <typename S, typename R>
using ConnectionPtr = std::shared_ptr<ClientConnection<S, R>>;

template <typename S, typename R>
using StreamPtr = std::shared_ptr<ClientStream<S, R>>;

// Opens one new stream under the token, whose messages and end go to
// `reader`, without waiting for the peer; throws on failure.
template <typename S, typename R>
using ConnectorFunc = std::function<StreamPtr<S, R>(const Context&, StreamReader<R>& reader)>;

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
  // An executor shared with other clients, used instead of one of its own.
  std::shared_ptr<MailExecutor> shared_executor;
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
template <typename R>
ClientOption<R> WithSharedMailExecutor(std::shared_ptr<MailExecutor> executor) {
  return [executor = std::move(executor)](ClientOptions<R>& o) { o.shared_executor = executor; };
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
  using Stream = StreamPtr<S, R>;

  Client(std::string name, ConnectorFunc<S, R> connector, ClientProcessorFunc<S, R> processor,
         std::shared_ptr<Hooker<S, R>> hooker, std::vector<Worker<S, R>> workers,
         std::vector<ClientOption<R>> options = {})
      : name_(std::move(name)),
        connector_(std::move(connector)),
        processor_(std::move(processor)),
        hooker_(hooker ? std::move(hooker) : std::make_shared<Hooks<S, R>>()),
        workers_(std::move(workers)),
        options_(ApplyOptions(options)),
        own_timers_(OwnTimers(*options_.clock, workers_.size())),
        backoff_(ReconnectBackoffPolicy(), options_.random),
        executor_(options_.shared_executor
                      ? options_.shared_executor
                      : std::make_shared<MailExecutor>(ExecutorOptions(name_, options_))),
        mailroom_([this](const Context& ctx, const R& msg) { ProcessMessage(ctx, msg); },
                  *executor_) {
    for (const auto& m : options_.mailboxes) {
      mailroom_.Register(m.name, m.predicate, m.allow_parallel_processing);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ~Client() {
    if (!run_) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;  // arms nothing more
    }
    run_->Cancel();  // ends every wait and every stream
    std::list<std::unique_ptr<Alarm>> alarms;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return arming_ == 0; });
      alarms.swap(alarms_);
    }
    alarms.clear();  // waits for a callback still running on the timer's thread
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return tasks_ == 0 && sessions_.empty(); });
      no_more_tasks_ = true;
    }
    run_end_.reset();
    // The mail room goes first, waiting for the tasks that process its mail.
  }

  // Starts the client under `ctx` and returns; a second call does nothing.
  void Connect(const Context& ctx) {
    log::Info().Str("name", name_).Msg("starting stream");
    {
      std::lock_guard lock(mu_);
      if (started_) return;
      started_ = true;
    }
    run_ = WithCancel(ctx);
    for (size_t i = 0; i <= workers_.size(); ++i) {
      DeadlineTimer* timer = own_timers_.empty() ? DeadlineTimer::Default() : own_timers_[i].get();
      // Without a timer (the process is exiting) the waits end with the token only.
      timed_.push_back(timer ? WithDeadlineTimer(*run_, *timer) : WithCancel(*run_));
    }
    OpenRoom();
    log::Info().Str("name", name_).Msg("started stream");
  }

  void Send(const S& message) {
    Conn conn = Current();
    if (!conn) throw ClientNotStartedError();
    conn->Send(message);
  }
  // As Send, taking the message over (see ClientConnection::SendTaken).
  void SendTaken(S message) {
    Conn conn = Current();
    if (!conn) throw ClientNotStartedError();
    conn->SendTaken(std::move(message));
  }

  // How many streams have opened so far (their OnConnect hook succeeded):
  // a sender that sees it grow knows its earlier sends may have gone down
  // with the stream before.
  uint64_t StreamsOpened() const { return opened_.load(); }

  // Half-closes the current stream.
  void Stop() {
    if (Conn conn = Current()) conn->CloseSend();
  }

  const std::string& name() const { return name_; }

 private:
  // One stream the client opened, from its opening to its end.
  struct Session final : StreamReader<R>, std::enable_shared_from_this<Session> {
    Session(Client& c, std::optional<TimePoint> force) : client(c), force_at(force) {}
    void OnRead(R message) override { client.OnRead(*this, std::move(message)); }
    void OnEnd(std::exception_ptr error) override { client.OnEnd(*this, error); }

    Client& client;
    const std::optional<TimePoint> force_at;
    // Guarded by the client's mu_:
    Stream stream;          // set once the connector returned it
    bool moved_on = false;  // the client went on to another stream
    bool ended = false;     // the stream's end was told
    std::exception_ptr error;
  };

  // A wait on the timer: `ctx` ends at its deadline or with the client.
  struct Alarm {
    explicit Alarm(CancelableContext c) : ctx(std::move(c)) {}
    CancelableContext ctx;
    std::unique_ptr<CancelCallback> callback;
    std::atomic<bool> fired = false;
  };

  static constexpr size_t kBackoffTimer = 0;

  // A test's clock gets a timer for each kind of wait, so that the test sees
  // each of them sleep on the clock, as a sleeping task would.
  static std::vector<std::unique_ptr<DeadlineTimer>> OwnTimers(Clock& clock, size_t workers) {
    std::vector<std::unique_ptr<DeadlineTimer>> out;
    if (&clock == &RealClock()) return out;
    for (size_t i = 0; i <= workers; ++i) out.push_back(std::make_unique<DeadlineTimer>(clock));
    return out;
  }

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
    std::lock_guard lock(mu_);
    return conn_;
  }

  // --- Scheduling.

  // Runs `task` on the executor, counted until it has returned.
  void Submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (no_more_tasks_) return;
      ++tasks_;
    }
    executor_->Submit([this, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        log::Error().Str("name", name_).Err(e).Msg("stream client task failed");
      }
      std::lock_guard lock(mu_);
      --tasks_;
      cv_.notify_all();  // under the lock: the destructor may go once it is released
    });
  }

  // Calls `fire` on the timer's thread (or this one) at `when`, or once the
  // client's token ends; it must be quick. False, and `fire` is never
  // called, once the client is being destroyed.
  bool Arm(size_t timer, TimePoint when, std::function<void()> fire) {
    std::list<std::unique_ptr<Alarm>> reaped;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      ++arming_;
      for (auto it = alarms_.begin(); it != alarms_.end();) {
        auto next = std::next(it);
        if ((*it)->fired) reaped.splice(reaped.end(), alarms_, it);
        it = next;
      }
    }
    reaped.clear();
    auto alarm = std::make_unique<Alarm>(WithDeadline(timed_[timer], when));
    Alarm* raw = alarm.get();
    // Runs at once when the token has ended already.
    alarm->callback = alarm->ctx.OnCancel([raw, fire = std::move(fire)] {
      fire();
      raw->fired = true;
    });
    std::lock_guard lock(mu_);
    alarms_.push_back(std::move(alarm));
    --arming_;
    cv_.notify_all();
    return true;
  }

  // Logs `message` and calls `fire` after the next back-off delay, or after
  // `at_most` when the peer asked for sooner.
  void BackoffThen(std::string_view message, const std::exception& e, log::Level level,
                   std::function<void()> fire, std::optional<Duration> at_most = std::nullopt) {
    Duration delay;
    {
      std::lock_guard lock(mu_);
      delay = backoff_.Next();
    }
    if (at_most) delay = std::min(delay, *at_most);
    log::Default().At(level).Str("name", name_).Err(e).Dur("retry_in", delay).Msg(message);
    Arm(kBackoffTimer, options_.clock->Now() + delay, std::move(fire));
  }

  void OpenStreamSoon() {
    Submit([this] { OpenStream(); });
  }

  // --- The client's course.

  // On the caller's thread or the timer's. A process out of threads is
  // waited out, never a crash.
  void OpenRoom() {
    if (run_->Done()) return;
    try {
      mailroom_.Open(*run_);
    } catch (const Error& e) {
      BackoffThen("failed to open mail room", e, log::Level::kError, [this] { OpenRoom(); });
      return;
    }
    // Tasks are submitted only once the room's executor has started.
    run_end_ = run_->OnCancel([this] { Submit([this] { Close(); }); });
    for (const auto& worker : workers_) {
      log::Info()
          .Str("name", name_)
          .Str("worker", worker.name)
          .Dur("interval", worker.interval)
          .Msg("starting worker routine");
      ArmWorker(worker);
    }
    log::Info().Str("name", name_).Msg("starting request receiver");
    OpenStreamSoon();
  }

  // A task.
  void Close() {
    log::Info().Str("name", name_).Msg("closing client stream");
    mailroom_.CloseThen([] {});
    if (Conn conn = Current()) conn->Close();
  }

  // A task: opens the next stream, makes it current and reads from it.
  void OpenStream() {
    if (run_->Done()) return;
    std::optional<TimePoint> force_at;
    if (options_.force_reconnect_interval) {
      force_at = options_.clock->Now() + *options_.force_reconnect_interval;
    }
    log::Info().Str("name", name_).Msg("refreshing connection");
    auto session = std::make_shared<Session>(*this, force_at);
    {
      std::lock_guard lock(mu_);
      sessions_.push_back(session);
    }
    Stream stream;
    try {
      stream = connector_(*run_, *session);
      if (!stream) throw Error("failed to open stream");
    } catch (const std::exception& e) {
      BackoffThen("failed to refresh connection", e, log::Level::kWarn,
                  [this] { OpenStreamSoon(); });
      Forget(*session);
      return;
    }
    Conn previous;
    {
      std::lock_guard lock(mu_);
      session->stream = stream;
      previous = std::exchange(conn_, stream);
      current_ = session.get();
    }
    // The stream given up is cancelled, so that no call outlives its
    // replacement.
    if (previous) previous->Close();
    try {
      hooker_->OnConnect(*run_, stream);
    } catch (const std::exception& e) {
      if (TakeTurn(*session)) {
        // A hook whose send met the server's refusal: as Ended.
        const StreamError* refused = FindError<StreamError>(e);
        std::optional<Duration> retry_after = refused ? refused->retry_after() : std::nullopt;
        BackoffThen(
            "error processing on connect hook", e,
            retry_after ? log::Level::kDebug : log::Level::kError, [this] { OpenStreamSoon(); },
            retry_after);
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (!session->moved_on) backoff_.Reset();
    }
    opened_.fetch_add(1);
    ReadOn(*session, Due(*session));
  }

  // True for the one caller that is to go on from `session` to the next
  // stream.
  bool TakeTurn(Session& session) {
    std::lock_guard lock(mu_);
    if (session.moved_on) return false;
    session.moved_on = true;
    return true;
  }

  // True when `session` is due for a forced reconnect.
  bool Due(const Session& session) const {
    return session.force_at && options_.clock->Now() >= *session.force_at;
  }

  // Reads the next message of `session`, unless it is `due` for a forced
  // reconnect or has ended meanwhile.
  void ReadOn(Session& session, bool due) {
    bool forced = false, ended = false;
    std::exception_ptr error;
    Stream stream;
    {
      std::lock_guard lock(mu_);
      if (session.moved_on || run_->Done()) return;
      if (session.ended) {
        // Ended before it became current, when OnEnd left it to us.
        session.moved_on = ended = true;
        error = session.error;
      } else if (due) {
        session.moved_on = forced = true;
      }
      stream = session.stream;
    }
    if (ended) return Ended(error);
    if (forced) {
      log::Debug().Str("name", name_).Msg("forcing stream client reconnect");
      return OpenStream();
    }
    stream->Read();
  }

  // A message of `session` (a gRPC thread).
  void OnRead(Session& session, R message) {
    if (run_->Done()) return;  // the token's end cancels the call
    // Bodies carry SQL, rows and secrets: only their size is logged.
    log::Debug()
        .Str("name", name_)
        .Uint("request_size", message.ByteSizeLong())
        .Msg("received request");
    // A message that arrives once the stream is due is its last.
    const bool due = Due(session);
    auto self = session.shared_from_this();
    auto for_hook = std::make_shared<const R>(message);
    auto queued = [this, self, for_hook, due] {
      Submit([this, self, for_hook, due] { Queued(*self, *for_hook, due); });
    };
    if (mailroom_.Offer(std::move(message), queued)) queued();
  }

  // A task: `message` of `session` is in its mailbox.
  void Queued(Session& session, const R& message, bool due) {
    if (run_->Done()) return;
    try {
      hooker_->OnEnqueue(*run_, Current(), message);
    } catch (const std::exception& e) {
      log::Error().Str("name", name_).Err(e).Msg("error in OnEnqueue hook");
    }
    ReadOn(session, due);
  }

  // `session`'s stream is over (a gRPC thread, or the thread that closed
  // it); the last call of the session.
  void OnEnd(Session& session, std::exception_ptr error) {
    auto self = session.shared_from_this();
    bool go_on = false;
    {
      std::lock_guard lock(mu_);
      session.ended = true;
      session.error = error;
      // A session not yet current is gone on from by its opener.
      if (current_ == &session && !session.moved_on && !run_->Done()) {
        session.moved_on = go_on = true;
      }
      if (current_ == &session) current_ = nullptr;
    }
    if (go_on) Ended(error);
    Forget(session);
  }

  // The current stream ended: the next one, at once or after a back-off
  // (no longer than the server's kRetryAfterMetadata asked for).
  void Ended(std::exception_ptr error) {
    if (!error) {
      log::Info().Str("name", name_).Err("EOF").Msg("closing stream");
      return OpenStreamSoon();
    }
    try {
      std::rethrow_exception(error);
    } catch (const StreamError& e) {
      // A server that asks to be tried again soon refuses for a while, as
      // it said it would: no error of ours.
      BackoffThen(
          "error receiving request", e, e.retry_after() ? log::Level::kDebug : log::Level::kError,
          [this] { OpenStreamSoon(); }, e.retry_after());
    } catch (const std::exception& e) {
      BackoffThen("error receiving request", e, log::Level::kError, [this] { OpenStreamSoon(); });
    }
  }

  // `session` will call nothing more.
  void Forget(Session& session) {
    std::lock_guard lock(mu_);
    if (current_ == &session) current_ = nullptr;
    sessions_.remove_if([&](const auto& s) { return s.get() == &session; });
    cv_.notify_all();  // under the lock: the destructor may go once it is released
  }

  void ArmWorker(const Worker<S, R>& worker) {
    const size_t timer = kBackoffTimer + 1 + static_cast<size_t>(&worker - workers_.data());
    const bool armed = Arm(timer, options_.clock->Now() + worker.interval,
                           [this, &worker] { Submit([this, &worker] { RunWorker(worker); }); });
    if (!armed) {
      log::Info().Str("name", name_).Str("worker", worker.name).Msg("closing worker routine");
    }
  }

  // A task, one interval after the worker's previous run ended.
  void RunWorker(const Worker<S, R>& worker) {
    if (run_->Done()) {
      log::Info().Str("name", name_).Str("worker", worker.name).Msg("closing worker routine");
      return;
    }
    log::Info().Str("name", name_).Str("worker", worker.name).Msg("running worker routine");
    try {
      worker.func(*run_, Current());
    } catch (const std::exception& e) {
      log::Error()
          .Str("name", name_)
          .Str("worker", worker.name)
          .Err(e)
          .Msg("error running worker routine");
    }
    ArmWorker(worker);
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

  const std::string name_;
  const ConnectorFunc<S, R> connector_;
  const ClientProcessorFunc<S, R> processor_;
  const std::shared_ptr<Hooker<S, R>> hooker_;
  const std::vector<Worker<S, R>> workers_;
  const ClientOptions<R> options_;
  // On a clock other than the real one: a timer for the back-off, then one
  // for each worker; none otherwise.
  const std::vector<std::unique_ptr<DeadlineTimer>> own_timers_;

  std::atomic<uint64_t> opened_{0};

  std::mutex mu_;  // guards everything below up to the next group
  std::condition_variable cv_;
  bool started_ = false;
  Backoff backoff_;
  Conn conn_;                                     // the stream opened last; never cleared
  const Session* current_ = nullptr;              // its session, until it ends
  std::list<std::shared_ptr<Session>> sessions_;  // opened and not yet ended
  std::list<std::unique_ptr<Alarm>> alarms_;
  size_t arming_ = 0;  // alarms being armed
  size_t tasks_ = 0;   // tasks submitted and not yet returned
  bool stopping_ = false;
  bool no_more_tasks_ = false;

  // Set by Connect, before any task or alarm exists.
  std::optional<CancelableContext> run_;
  // run_ on the timer of each wait (kBackoffTimer, then each worker's).
  std::vector<CancelableContext> timed_;
  std::unique_ptr<CancelCallback> run_end_;

  const std::shared_ptr<MailExecutor> executor_;
  Room<R> mailroom_;  // after everything its processor uses; before its executor goes
};

}  // namespace sentrel::link::stream
