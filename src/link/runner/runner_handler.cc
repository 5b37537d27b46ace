#include "link/runner/runner_handler.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.h"
#include "db/async_conn.h"
#include "link/stream/client.h"
#include "log/log.h"

namespace sentrel::link::runner {
namespace {

using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::SQLMessageResponseMessage;
using sentrel_stream::v1::SQLPrivilege;

constexpr std::string_view kHasOmraQuery =
    "SELECT EXISTS(SELECT 1 FROM pg_extension WHERE extname = 'omra') AS has_omra";
constexpr std::string_view kIsWitnessQuery =
    "SELECT node_kind_name = 'witness' AS is_witness FROM omra.local_node_summary";
constexpr std::string_view kInRecoveryQuery = "SELECT pg_is_in_recovery()::bool";

// The heartbeat runs on the receive task (on connect) and the worker, whose
// contexts have no deadline: a database that does not answer must not hold
// them up.
constexpr Duration kCapabilityCheckTimeout = std::chrono::seconds(5);

void Send(const RunnerConn& conn, const RunnerMessage& message) {
  if (!conn) throw link::stream::ClientNotStartedError();
  conn->Send(message);
}

RunnerMessage Reply(const sentrel_stream::v1::ServerRunnerMessage& request) {
  RunnerMessage m;
  m.set_message_id(NewUUID());
  if (request.has_correlation_id()) m.set_correlation_id(request.correlation_id());
  return m;
}

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host)) != 0) {
    throw Error(fmt::format("failed to read the host name: {}", std::strerror(errno)));
  }
  host[HOST_NAME_MAX] = '\0';
  return host;
}

}  // namespace

std::vector<SQLPrivilege> CapabilitiesFor(bool has_omra, bool secondary) {
  std::vector<SQLPrivilege> out;
  if (!secondary) out.push_back(sentrel_stream::v1::SQLPRIVILEGE_WRITE);
  // On a distributed cluster a secondary node is a witness, which holds no data.
  if (!(has_omra && secondary)) out.push_back(sentrel_stream::v1::SQLPRIVILEGE_READ);
  return out;
}

bool ShouldAck(const sentrel_stream::v1::ServerRunnerMessage& request) {
  return request.message_case() != sentrel_stream::v1::ServerRunnerMessage::kAck &&
         request.has_correlation_id() && !request.correlation_id().empty();
}

void SendAck(const RunnerConn& conn, const sentrel_stream::v1::ServerRunnerMessage& request,
             sentrel_stream::v1::Status status, const std::string& details) {
  RunnerMessage m = Reply(request);
  auto* ack = m.mutable_ack();
  ack->set_message_id(request.message_id());
  ack->set_status(status);
  ack->set_details(details);
  Send(conn, m);
}

RunnerHandler::RunnerHandler(std::string resource_id, std::string runner_id,
                             std::shared_ptr<db::Pgx> db,
                             std::shared_ptr<MNEXResourceStreamManager> mnex_manager)
    : resource_id_(std::move(resource_id)),
      runner_id_(std::move(runner_id)),
      db_(std::move(db)),
      mnex_manager_(mnex_manager ? std::move(mnex_manager) : NewNullMNEXResourceStreamManager()),
      async_tasks_(std::make_shared<AsyncResultCache>()),
      root_(WithCancel(Context::Background())) {
  set_result_budgets(SharedResultBudgets());
}

void RunnerHandler::set_result_budgets(std::shared_ptr<ResultBudgets> budgets) {
  if (!budgets) return;
  budgets_ = std::move(budgets);
  async_tasks_->set_ledger(budgets_->cache_ledger());
}

RunnerHandler::~RunnerHandler() {
  root_binding_.reset();
  root_.Cancel();
  {
    // Those that wait their turn end with the runner, unstarted.
    std::lock_guard lock(async_mu_);
    waiting_.clear();
  }
  // Cancelled requests end on the event threads at once; each tells its end
  // as its last act.
  std::unique_lock lock(async_mu_);
  async_ended_.wait(lock, [&] { return running_ == 0; });
}

void RunnerHandler::BindRoot(const Context& ctx) {
  root_binding_ = ctx.OnCancel([root = root_] { root.Cancel(); });
}

size_t RunnerHandler::RunningAsyncRequests() const {
  std::lock_guard lock(async_mu_);
  return running_ + waiting_.size();
}

size_t RunnerHandler::WaitingAsyncRequests() const {
  std::lock_guard lock(async_mu_);
  return waiting_.size();
}

void RunnerHandler::HandleAck(const Context&, const RunnerConn&, const Envelope& envelope,
                              const sentrel_stream::v1::AckMessage& payload) {
  log::Info()
      .Str(log::kMessageID, payload.message_id())
      .Str(log::kCorrelationID, envelope.correlation_id())
      .Str("status", sentrel_stream::v1::Status_Name(payload.status()))
      .Msg("ack received");
}

void RunnerHandler::HandleMnex(const Context& ctx, const RunnerConn& conn, const Envelope&,
                               const sentrel_stream::v1::MNEXRequestMessage& payload) {
  using R = sentrel_stream::v1::MNEXRequestMessage;
  log::Info().Msg("received MNEX request message");
  switch (payload.request_case()) {
    case R::kMnexResourcesApply:
      log::Debug().Msg("handling resources apply request");
      return mnex_manager_->ApplyResources(ctx, conn, payload.mnex_resources_apply());
    case R::kMnexResourcesDelete:
      log::Debug().Msg("handling resources delete request");
      return mnex_manager_->DeleteResources(ctx, conn, payload.mnex_resources_delete());
    case R::kMnexResourcesRefresh:
      log::Debug().Msg("handling resources refresh request");
      return mnex_manager_->RefreshResources(ctx, conn, payload.mnex_resources_refresh());
    case R::kMnexExecutePipelines:
      log::Debug().Msg("handling execute pipelines request");
      return mnex_manager_->ExecutePipeline(ctx, payload.mnex_execute_pipelines());
    case R::REQUEST_NOT_SET:
      break;
  }
  log::Warn().Msg("unknown MNEX request type");
}

void RunnerHandler::HandleEcho(const Context&, const RunnerConn& conn, const Envelope& envelope,
                               const sentrel_stream::v1::EchoRequestMessage& payload) {
  std::string host = HostName();
  RunnerMessage m = Reply(envelope);
  m.mutable_echo()->set_content(payload.content() + " from " + host);
  Send(conn, m);
}

void RunnerHandler::HandleSql(const Context& ctx, const RunnerConn& conn, const Envelope& envelope,
                              const sentrel_stream::v1::SQLMessageRequestMessage& payload) {
  log::Debug()
      .Str(log::kMessageID, envelope.message_id())
      .Str(log::kCorrelationID, envelope.correlation_id())
      .Msg("received sql message for processing");
  ExecutorPool pool = BuildExecutorPool(ctx, db_, RoleOptionsOf(payload), payload.database_name());
  TransactionOptions options = ConfigureTransactionOptions(
      payload.has_transaction_options() ? &payload.transaction_options() : nullptr,
      kSyncSQLTimeout);
  QueryExecutor executor = NewQueryExecutor(pool, payload, options, budgets_);
  EncodedResult result = executor.Run(ctx);
  const size_t bytes = result.bytes.size();
  struct GiveBack {
    size_t bytes;
    ~GiveBack() { ReturnFreedResultMemory(bytes); }
  } give_back{bytes};
  RunnerMessage m = Reply(envelope);
  SetEncodedResult(m, std::move(result.bytes));
  CheckResultMessageSize(m);
  if (!conn) throw link::stream::ClientNotStartedError();
  ResultBudgets::Reservation turn = SendingTurn(ctx, bytes);
  // Returns once written; the reservations go after it.
  conn->SendTaken(std::move(m));
}

void RunnerHandler::HandleAsyncSql(
    const Context& ctx, const RunnerConn& conn, const Envelope& envelope,
    const sentrel_stream::v1::AsyncSQLMessageRequestMessage& payload) {
  const std::string& id = envelope.message_id();
  log::Debug()
      .Str(log::kMessageID, id)
      .Str(log::kCorrelationID, envelope.correlation_id())
      .Msg("received async sql message for processing");

  AsyncResultCache::Lookup cached = async_tasks_->Get(id);
  switch (cached.state) {
    case AsyncResultCache::State::kPending:
      return;  // running or waiting its turn: its result follows
    case AsyncResultCache::State::kHeld: {
      const size_t bytes = cached.result->size();
      RunnerMessage m = Reply(envelope);
      SetEncodedResult(m, std::move(*cached.result));
      CheckResultMessageSize(m);
      if (!conn) throw link::stream::ClientNotStartedError();
      {
        ResultBudgets::Reservation turn = SendingTurn(ctx, bytes);
        conn->SendTaken(std::move(m));
      }
      ReturnFreedResultMemory(bytes);
      return;
    }
    case AsyncResultCache::State::kDropped:
      // Finished, but its result made way for others: running it again
      // could write twice.
      throw Error("result no longer held");
    case AsyncResultCache::State::kAbsent:
      break;
  }
  {
    // In arrival order: none starts ahead of one that waits.
    std::lock_guard lock(async_mu_);
    if (running_ >= kMaxAsyncSQLRequests || !waiting_.empty()) {
      async_tasks_->SetPending(id);
      waiting_.push_back({conn, envelope});
      log::Debug()
          .Str(log::kMessageID, id)
          .Str(log::kCorrelationID, envelope.correlation_id())
          .Msg("async sql request waits its turn");
      return;
    }
    ++running_;
  }
  StartAsync(ctx, conn, envelope);
}

void RunnerHandler::StartAsync(const Context& ctx, const RunnerConn& conn,
                               const Envelope& envelope) {
  const std::string& id = envelope.message_id();
  const auto& payload = envelope.async_sql();
  CancelableContext limited = WithTimeout(root_, async_limit_);
  std::optional<ExecutorPool> pool;
  QueryExecutor::Request request;
  Duration timeout{};
  try {
    // The connection is made under the message's processing deadline: a
    // database slow to let a request in holds up this runner's mailbox only
    // so long.
    pool.emplace(BuildExecutorPool(ctx, db_, RoleOptionsOf(payload), payload.database_name()));
    TransactionOptions options = ConfigureTransactionOptions(
        payload.has_transaction_options() ? &payload.transaction_options() : nullptr, async_limit_);
    request = NewQueryExecutor(*pool, payload, options, budgets_).request();
    timeout = options.timeout;
  } catch (...) {
    limited.Cancel();
    ReleaseSlot();
    throw;
  }

  // From here the request counts as running, also while it waits for a
  // connection of the local pool.
  async_tasks_->SetPending(id);
  auto done = [this, conn, envelope = Envelope(envelope), limited](std::exception_ptr failure,
                                                                   EncodedResult result) {
    limited.Cancel();
    FinishAsync(conn, envelope, failure, std::move(result));
    ReleaseSlot();
  };
  const bool shared = pool->shared();
  CancelableContext run_ctx = WithTimeout(limited, timeout);
  auto run = [shared, request, done, run_ctx](std::shared_ptr<db::AsyncConn> db_conn) mutable {
    RunAsync(run_ctx, std::move(db_conn), shared, std::move(request), std::move(done));
  };
  std::shared_ptr<db::AsyncConn> db_conn;
  try {
    db_conn = pool->TakeAsync(
        ctx, run_ctx,
        [run, done](std::exception_ptr error, std::shared_ptr<db::AsyncConn> later) mutable {
          if (error) return done(WrapSQLError(error), {});
          run(std::move(later));
        });
  } catch (...) {
    // Not started: as if it had never been pending.
    async_tasks_->Remove(id);
    limited.Cancel();
    ReleaseSlot();
    throw;
  }
  if (db_conn) run(std::move(db_conn));
}

void RunnerHandler::ReleaseSlot() {
  std::optional<Waiting> next;
  {
    std::lock_guard lock(async_mu_);
    if (!waiting_.empty() && !root_.Done()) {
      // The slot goes over to the first that waits.
      next.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    } else {
      --running_;
      async_ended_.notify_all();
    }
  }
  if (!next) return;
  auto start = [this, conn = std::move(next->conn), envelope = std::move(next->envelope)] {
    StartWaiting(conn, envelope);
  };
  // Connecting blocks: never on a database event thread.
  if (!start_executor_) return start();
  start_executor_->Submit(std::move(start));
}

void RunnerHandler::StartWaiting(RunnerConn conn, Envelope envelope) {
  const std::string& id = envelope.message_id();
  if (root_.Done()) {
    async_tasks_->Remove(id);
    return ReleaseSlot();
  }
  try {
    // As the mailbox would connect it, within as long as a message is
    // processed.
    CancelableContext connect = WithTimeout(root_, kSyncSQLTimeout);
    struct CancelOnExit {
      const CancelableContext& ctx;
      ~CancelOnExit() { ctx.Cancel(); }
    } cancel{connect};
    StartAsync(connect, conn, envelope);
  } catch (...) {
    // Acknowledged 5 already: the failure is told as a finished request's.
    async_tasks_->Remove(id);
    if (root_.Done()) return;
    try {
      RunnerMessage m = Reply(envelope);
      auto* ack = m.mutable_ack();
      ack->set_message_id(id);
      ack->set_status(sentrel_stream::v1::STATUS_ERROR);
      ack->set_details(ErrorText(std::current_exception()));
      Send(conn, m);
    } catch (const std::exception& e) {
      log::Error()
          .Str(log::kMessageID, id)
          .Str(log::kCorrelationID, envelope.correlation_id())
          .Err(e)
          .Msg("error processing async sql result");
    }
  }
}

void RunnerHandler::FinishAsync(const RunnerConn& conn, const Envelope& envelope,
                                std::exception_ptr failure, EncodedResult result) {
  const std::string& id = envelope.message_id();
  RunnerMessage m = Reply(envelope);
  const size_t bytes = result.bytes.size();
  if (!failure) {
    SetEncodedResult(m, std::move(result.bytes));
    try {
      CheckResultMessageSize(m);
    } catch (...) {
      failure = std::current_exception();
      TakeEncodedResult(m);
    }
  }
  auto failed = [id, correlation = envelope.correlation_id()](const std::string& error) {
    log::Error()
        .Str(log::kMessageID, id)
        .Str(log::kCorrelationID, correlation)
        .Err(error)
        .Msg("error processing async sql result");
  };
  if (failure) {
    async_tasks_->Remove(id);
    result.reservation.Release();
    ReturnFreedResultMemory(bytes);
    auto* ack = m.mutable_ack();
    ack->set_message_id(id);
    ack->set_status(sentrel_stream::v1::STATUS_ERROR);
    ack->set_details(ErrorText(failure));
    // Queued, not waited for: the event thread serves every database.
    try {
      if (!conn) throw link::stream::ClientNotStartedError();
      conn->SendTakenThen(std::move(m), [failed](bool written) {
        if (!written) failed("the stream ended before the result was written");
      });
    } catch (const std::exception& e) {
      failed(e.what());
    }
    return;
  }
  // The message comes back once written (or once it never will be) and is
  // held in the cache: one copy, also while it is queued. Until then a
  // repeated request finds it pending.
  auto reservation = std::make_shared<ResultBudgets::Reservation>(std::move(result.reservation));
  auto keep = [cache = async_tasks_, id, reservation](RunnerMessage sent) {
    cache->Store(id, TakeEncodedResult(sent));
    reservation->Release();
  };
  if (!conn) {
    // The result stays cached for a repeated request.
    keep(std::move(m));
    return failed(link::stream::ClientNotStartedError().what());
  }
  using Turn = std::shared_ptr<ResultBudgets::Reservation>;
  auto send = [conn, keep, failed](Turn turn, RunnerMessage message) {
    conn->SendTakenThenBack(std::move(message),
                            [keep, failed, turn](bool written, RunnerMessage sent) {
                              keep(std::move(sent));
                              turn->Release();
                              if (!written)
                                failed("the stream ended before the result was written");
                            });
  };
  if (bytes < ResultBudgets::kFreeResultBytes) {
    return send(std::make_shared<ResultBudgets::Reservation>(), std::move(m));
  }
  // A large one waits its turn to be sent, without a thread.
  auto pending = std::make_shared<RunnerMessage>(std::move(m));
  budgets_->sending().ReserveLater(
      root_, bytes,
      [send, keep, failed, pending](std::exception_ptr error, ResultBudgets::Reservation turn) {
        if (error) {
          keep(std::move(*pending));
          return failed(ErrorText(error));
        }
        send(std::make_shared<ResultBudgets::Reservation>(std::move(turn)), std::move(*pending));
      });
}

ResultBudgets::Reservation RunnerHandler::SendingTurn(const Context& ctx, size_t bytes) {
  if (bytes < ResultBudgets::kFreeResultBytes) return {};
  return budgets_->sending().Reserve(ctx, bytes);
}

std::vector<SQLPrivilege> RunnerHandler::LocalCapabilities(const Context& ctx) {
  CancelableContext bounded = WithTimeout(ctx, kCapabilityCheckTimeout);
  struct CancelOnExit {
    const CancelableContext& ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel{bounded};
  try {
    return db::WithTx(bounded, *db_, [&](db::Tx& tx) {
      bool has_omra = false;
      tx.QueryRow(bounded, kHasOmraQuery).Scan(has_omra);
      bool secondary = false;
      tx.QueryRow(bounded, has_omra ? kIsWitnessQuery : kInRecoveryQuery).Scan(secondary);
      return CapabilitiesFor(has_omra, secondary);
    });
  } catch (const std::exception& e) {
    log::Warn()
        .Str(log::kResourceID, resource_id_)
        .Err(e)
        .Msg("could not connect to local database");
    return {};
  }
}

void RunnerHandler::SendHeartbeat(const Context& ctx, const RunnerConn& conn) {
  if (!conn) {
    log::Info().Msg("no dispatcher client connection, skipping heartbeat");
    return;
  }
  std::vector<SQLPrivilege> capabilities = LocalCapabilities(ctx);
  RunnerMessage m;
  m.set_message_id(NewUUID());
  auto* heartbeat = m.mutable_heartbeat();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  heartbeat->mutable_timestamp()->set_seconds(seconds.count());
  heartbeat->mutable_timestamp()->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  for (SQLPrivilege p : capabilities) {
    heartbeat->add_capabilities()->mutable_sql()->set_privilege(p);
  }
  conn->Send(m);
}

}  // namespace sentrel::link::runner
