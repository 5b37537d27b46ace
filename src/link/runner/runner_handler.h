// What a runner does with each server request it receives, and the messages
// it sends of its own accord (heartbeats, acknowledgements).
//
// `RunnerHandler` is called by the payload switch from the runner's mailbox
// tasks: acknowledgements and AI requests one at a time, SQL requests one at
// a time on the "sql" mailbox, echo requests in parallel. Each operation
// answers on the stream connection it is given and throws on failure, which
// the runner's hooks turn into acknowledgement 6 "runner error: %s".
//
// Asynchronous SQL requests hold no thread while they wait on the database:
// each is prepared on the "sql" mailbox (its role mapped, its connection
// made under the message's processing deadline), then run statement by
// statement on the database event threads that the whole process shares
// (db/async_conn.h), so however many databases have requests waiting, the
// threads stay the same. A superuser request on the local database takes a
// connection of the local pool, which it shares with the heartbeat and the
// scrapers: when none is free it waits for one within its own limit (its
// 30 minutes and its timeout), also without a thread, and counts as
// running meanwhile. Each request holds one database connection for up to
// 30 minutes; a runner's requests in flight are bounded by its share of
// connections, `kMaxAsyncSQLRequests`, so no runner's database takes
// another's. A request past them waits its turn: marked pending in the
// cache and acknowledged 5 at once, it holds no thread, no connection and
// not the "sql" mailbox, and starts (in arrival order) when one of the
// runner's requests ends, its connection made on the shared executor; a
// failure to start is its error acknowledgement. They end with the runner:
// when the context given to `BindRoot` ends (the runner's root context),
// their statements are cancelled; the destructor cancels them as well and
// waits until each has ended.
//
// Results are built, held and sent in their wire form, within the budgets
// that all runners share (result_budgets.h): what one result holds while it
// is built and sent, and what the cache holds of finished results. A
// finished asynchronous result is held once: the message that was sent
// comes back from the stream to be cached. After a large result has gone
// its pages are given back to the system.
//
// SQL text, arguments and rows are never logged; ids are logged at debug
// level.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "db/pgx.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "link/runner/async_cache.h"
#include "link/runner/mnex_stream_manager.h"
#include "link/runner/result_budgets.h"
#include "link/runner/sql_executor.h"
#include "link/stream/mail_executor.h"
#include "proto/switches.h"

namespace sentrel::link::runner {

inline constexpr size_t kMaxAsyncSQLRequests = 10;

// The capabilities a database offers, by what the heartbeat's queries found.
std::vector<sentrel_stream::v1::SQLPrivilege> CapabilitiesFor(bool has_omra, bool secondary);

// Builds the acknowledgement of `request` and sends it on `conn`; throws
// ClientNotStartedError without a connection, or the send's error.
void SendAck(const RunnerConn& conn, const sentrel_stream::v1::ServerRunnerMessage& request,
             sentrel_stream::v1::Status status, const std::string& details);

// True for a request that receives acknowledgements: not itself an
// acknowledgement, with a non-empty correlation id.
bool ShouldAck(const sentrel_stream::v1::ServerRunnerMessage& request);

class RunnerHandler : public proto::Runner_ServerRunnerMessageHandler<const RunnerConn> {
 public:
  using Envelope = sentrel_stream::v1::ServerRunnerMessage;

  RunnerHandler(std::string resource_id, std::string runner_id, std::shared_ptr<db::Pgx> db,
                std::shared_ptr<MNEXResourceStreamManager> mnex_manager);
  ~RunnerHandler() override;
  RunnerHandler(const RunnerHandler&) = delete;
  RunnerHandler& operator=(const RunnerHandler&) = delete;

  // Ties the asynchronous requests to `ctx`: they are cancelled when it
  // ends. Call once, before the first request.
  void BindRoot(const Context& ctx);

  void HandleAck(const Context& ctx, const RunnerConn& conn, const Envelope& envelope,
                 const sentrel_stream::v1::AckMessage& payload) override;
  void HandleMnex(const Context& ctx, const RunnerConn& conn, const Envelope& envelope,
                  const sentrel_stream::v1::MNEXRequestMessage& payload) override;
  void HandleAsyncSql(const Context& ctx, const RunnerConn& conn, const Envelope& envelope,
                      const sentrel_stream::v1::AsyncSQLMessageRequestMessage& payload) override;
  void HandleEcho(const Context& ctx, const RunnerConn& conn, const Envelope& envelope,
                  const sentrel_stream::v1::EchoRequestMessage& payload) override;
  void HandleSql(const Context& ctx, const RunnerConn& conn, const Envelope& envelope,
                 const sentrel_stream::v1::SQLMessageRequestMessage& payload) override;

  // Checks the local database and sends a heartbeat with its capabilities;
  // without a connection it only logs. Throws the send's error.
  void SendHeartbeat(const Context& ctx, const RunnerConn& conn);

  MNEXResourceStreamManager& mnex_manager() const { return *mnex_manager_; }
  AsyncResultCache& async_tasks() { return *async_tasks_; }
  // Requests started and not yet ended, and those waiting their turn.
  size_t RunningAsyncRequests() const;
  size_t WaitingAsyncRequests() const;
  // The budgets of results (SharedResultBudgets unless set), and the
  // executor that starts the requests that waited their turn (null: the
  // thread that ended the one before). Set before the first request.
  void set_result_budgets(std::shared_ptr<ResultBudgets> budgets);
  void set_start_executor(std::shared_ptr<link::stream::MailExecutor> executor) {
    start_executor_ = std::move(executor);
  }
  // The limit of each asynchronous request, also the default and the cap of
  // its own timeout (kAsyncSQLTimeout unless set). Set before the first request.
  void set_async_limit(Duration limit) { async_limit_ = limit; }

 private:
  // The capabilities of the local database; none when it cannot be checked.
  std::vector<sentrel_stream::v1::SQLPrivilege> LocalCapabilities(const Context& ctx);
  // Starts an asynchronous request that holds one of the runner's slots;
  // throws when it cannot be started (the slot is then given back).
  void StartAsync(const Context& ctx, const RunnerConn& conn, const Envelope& envelope);
  // A slot is free: the first request that waits takes it, on the executor.
  void ReleaseSlot();
  void StartWaiting(RunnerConn conn, Envelope envelope);
  // The turn of a result of `bytes` to be sent (none needed for a small
  // one); throws when `ctx` ends first.
  ResultBudgets::Reservation SendingTurn(const Context& ctx, size_t bytes);
  // The end of an asynchronous request, on a database event thread.
  void FinishAsync(const RunnerConn& conn, const Envelope& envelope, std::exception_ptr failure,
                   EncodedResult result);

  const std::string resource_id_;
  const std::string runner_id_;
  const std::shared_ptr<db::Pgx> db_;
  const std::shared_ptr<MNEXResourceStreamManager> mnex_manager_;
  // Shared with the sends of its results, which may end after the handler.
  const std::shared_ptr<AsyncResultCache> async_tasks_;
  std::shared_ptr<ResultBudgets> budgets_;
  std::shared_ptr<link::stream::MailExecutor> start_executor_;

  Duration async_limit_ = kAsyncSQLTimeout;

  CancelableContext root_;  // parent of every asynchronous request
  std::unique_ptr<CancelCallback> root_binding_;
  struct Waiting {
    RunnerConn conn;
    Envelope envelope;
  };
  mutable std::mutex async_mu_;  // guards running_ and waiting_
  std::condition_variable async_ended_;
  // Slots taken: requests started and not yet ended, and one being started
  // from waiting_.
  size_t running_ = 0;
  std::deque<Waiting> waiting_;  // in arrival order
};

}  // namespace sentrel::link::runner
