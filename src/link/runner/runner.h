// The runner: the agent's end of one Run stream to the dispatcher, next to
// one database.
//
//   RunnerClient client = NewRunnerClient(settings, auth);
//   std::unique_ptr<Runner> runner = NewRunner(client, local_pool, mnex, settings);
//   runner->Connect(ctx);  // returns at once; keeps the stream open until ctx ends
//
// The runner is a reconnecting stream client named "runner" with the
// mailboxes "acks", "mnex" and "sql" (each one message at a time, in arrival
// order) before the parallel "default" one (echo). On every new stream it
// starts the AI collectors on it and sends a heartbeat; the "heartbeat"
// worker sends one every `heartbeat_interval`. Each server request that
// carries a non-empty correlation id, and is not itself an acknowledgement,
// is acknowledged 9 when queued, 4 when its processing starts, and 5 or 6
// ("runner error: %s") when it ends; a handler's own reply goes out before
// the 5. Other components of the same database send their own messages with
// `Send`.
//
// Every runner of the process processes its messages, opens its streams and
// runs its heartbeat on one shared mail executor (`SharedRunnerMailExecutor`,
// bounded by kRunnerMailExecutor whatever the number of databases), and holds
// no thread of its own for its stream.
//
// Destroying the runner ends its stream, its tasks and its asynchronous SQL
// requests, and waits for them.
#pragma once

#include <memory>
#include <vector>

#include "config/configuration.h"
#include "db/pgx.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "link/runner/mnex_stream_manager.h"
#include "link/runner/runner_client.h"
#include "link/runner/runner_handler.h"
#include "link/stream/client.h"

namespace sentrel::link::runner {

// The bounds of the runners' shared executor.
inline const link::stream::MailExecutorOptions kRunnerMailExecutor = {
    .name = "runners", .threads = 8, .max_threads = 48};

// The executor every runner of the process shares; made on first use, it
// lives as long as a runner uses it.
std::shared_ptr<link::stream::MailExecutor> SharedRunnerMailExecutor();

using RunnerStreamClient = link::stream::Client<sentrel_stream::v1::RunnerMessage,
                                                sentrel_stream::v1::ServerRunnerMessage>;

class Runner {
 public:
  Runner(std::shared_ptr<RunnerHandler> handler, std::unique_ptr<RunnerStreamClient> client)
      : handler_(std::move(handler)), client_(std::move(client)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() { client_.reset(); }  // the stream's tasks first, then the SQL tasks

  // Starts the stream client under `ctx`; asynchronous requests end with it too.
  void Connect(const Context& ctx) {
    handler_->BindRoot(ctx);
    client_->Connect(ctx);
  }
  // Sends on the current stream; throws ClientNotStartedError before the first.
  void Send(const sentrel_stream::v1::RunnerMessage& message) { client_->Send(message); }
  void Stop() { client_->Stop(); }

  RunnerStreamClient& client() { return *client_; }
  RunnerHandler& handler() { return *handler_; }

 private:
  std::shared_ptr<RunnerHandler> handler_;
  std::unique_ptr<RunnerStreamClient> client_;
};

// `mnex_manager` may be null: AI requests then fail (see
// NewNullMNEXResourceStreamManager). `options` go to the stream client after
// the runner's own (tests pass a clock).
std::unique_ptr<Runner> NewRunner(
    const RunnerClient& client, std::shared_ptr<db::Pgx> db,
    std::shared_ptr<MNEXResourceStreamManager> mnex_manager,
    const config::RunnerConfiguration& settings,
    std::vector<link::stream::ClientOption<sentrel_stream::v1::ServerRunnerMessage>> options = {});

}  // namespace sentrel::link::runner
