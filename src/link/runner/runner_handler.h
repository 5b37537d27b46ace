// What a runner does with each server request it receives, and the messages
// it sends of its own accord (heartbeats, acknowledgements).
//
// `RunnerHandler` is called by the payload switch from the runner's mailbox
// tasks: acknowledgements and AI requests one at a time, SQL requests one at
// a time on the "sql" mailbox, echo requests in parallel. Each operation
// answers on the stream connection it is given and throws on failure, which
// the runner's hooks turn into acknowledgement 6 "runner error: %s".
//
// Asynchronous SQL requests run on tasks the handler owns: at most
// `kMaxAsyncSQLRequests` at once (each holds one database connection for up
// to 30 minutes), so a further request is refused with "too many
// asynchronous sql requests running (limit 10)" instead of exhausting the
// database's connections. They end with the runner: when the context given
// to `BindRoot` ends (the runner's root context), their statements are
// cancelled; the destructor cancels and joins them as well.
//
// SQL text, arguments and rows are never logged; ids are logged at debug
// level.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "db/pgx.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "link/runner/async_cache.h"
#include "link/runner/mnex_stream_manager.h"
#include "proto/switches.h"

namespace sentrel::runner {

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
  AsyncResultCache& async_tasks() { return async_tasks_; }
  size_t RunningAsyncRequests() const;

 private:
  // The thread sets `done` as its last act, so the flag is declared first:
  // members go in reverse order, and the thread is joined (destroyed) before
  // the flag it writes.
  struct AsyncTask {
    std::atomic<bool> done = false;
    std::jthread thread;
  };
  // The capabilities of the local database; none when it cannot be checked.
  std::vector<sentrel_stream::v1::SQLPrivilege> LocalCapabilities(const Context& ctx);
  // Runs `fn` on a task of its own; throws sentrel::Error when the task
  // cannot be started.
  void StartAsync(std::function<void()> fn);
  void ReapLocked();

  const std::string resource_id_;
  const std::string runner_id_;
  const std::shared_ptr<db::Pgx> db_;
  const std::shared_ptr<MNEXResourceStreamManager> mnex_manager_;
  AsyncResultCache async_tasks_;

  CancelableContext root_;  // parent of every asynchronous request
  std::unique_ptr<CancelCallback> root_binding_;
  mutable std::mutex tasks_mu_;  // guards tasks_
  std::list<std::unique_ptr<AsyncTask>> tasks_;
};

}  // namespace sentrel::runner
