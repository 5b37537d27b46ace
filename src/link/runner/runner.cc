#include "link/runner/runner.h"

#include <fmt/format.h>

#include <mutex>

#include "link/stream/client_connection.h"
#include "link/stream/instrumentation.h"

namespace sentrel::link::runner {
namespace {

using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::ServerRunnerMessage;
using M = ServerRunnerMessage;

std::shared_ptr<link::stream::Hooks<RunnerMessage, ServerRunnerMessage>> NewHooks(
    std::shared_ptr<RunnerHandler> handler) {
  auto hooks = std::make_shared<link::stream::Hooks<RunnerMessage, ServerRunnerMessage>>();
  hooks->on_connect = [handler](const Context& ctx, const RunnerConn& conn) {
    handler->mnex_manager().StartCollectors(ctx, conn);
    handler->SendHeartbeat(ctx, conn);
  };
  hooks->on_enqueue = [](const Context&, const RunnerConn& conn, const M& msg) {
    if (ShouldAck(msg)) {
      SendAck(conn, msg, sentrel_stream::v1::STATUS_RUNNER_ENQUEUED, "message accepted by runner");
    }
  };
  hooks->on_message_receive = [](const Context&, const RunnerConn& conn, const M& msg) {
    if (ShouldAck(msg)) {
      SendAck(conn, msg, sentrel_stream::v1::STATUS_RUNNER_STARTED, "message received by runner");
    }
  };
  hooks->on_process_success = [](const Context&, const RunnerConn& conn, const M& msg) {
    if (ShouldAck(msg)) {
      SendAck(conn, msg, sentrel_stream::v1::STATUS_COMPLETE,
              "message successfully processed by runner");
    }
  };
  hooks->on_process_error = [](const Context&, const RunnerConn& conn, const M& msg,
                               const std::exception& error) {
    if (ShouldAck(msg)) {
      SendAck(conn, msg, sentrel_stream::v1::STATUS_ERROR,
              fmt::format("runner error: {}", error.what()));
    }
  };
  return hooks;
}

}  // namespace

std::shared_ptr<link::stream::MailExecutor> SharedRunnerMailExecutor() {
  static std::mutex mu;
  static std::weak_ptr<link::stream::MailExecutor> shared;
  std::lock_guard lock(mu);
  if (auto executor = shared.lock()) return executor;
  auto executor = std::make_shared<link::stream::MailExecutor>(kRunnerMailExecutor);
  shared = executor;
  return executor;
}

std::unique_ptr<Runner> NewRunner(
    const RunnerClient& client, std::shared_ptr<db::Pgx> db,
    std::shared_ptr<MNEXResourceStreamManager> mnex_manager,
    const config::RunnerConfiguration& settings,
    std::vector<link::stream::ClientOption<ServerRunnerMessage>> options) {
  auto handler = std::make_shared<RunnerHandler>(settings.resource_id, settings.runner_id,
                                                 std::move(db), std::move(mnex_manager));
  std::shared_ptr<link::stream::MailExecutor> executor = SharedRunnerMailExecutor();
  handler->set_start_executor(executor);

  link::stream::ConnectorFunc<RunnerMessage, ServerRunnerMessage> connector =
      [open = client.open_run, runner_id = settings.runner_id](
          const Context& ctx, link::stream::StreamReader<ServerRunnerMessage>& reader) {
        using Conn = link::stream::GrpcClientConnection<RunnerMessage, ServerRunnerMessage>;
        return link::stream::StreamPtr<RunnerMessage, ServerRunnerMessage>(
            Conn::Start(ctx, open, reader, link::stream::RunWriteOptions(runner_id)));
      };
  link::stream::RunnerProcessorFunc processor = link::stream::NewInstrumentedRunnerProcessorFunc(
      [handler](const Context& ctx, const RunnerConn& conn, const M& msg) {
        proto::Runner_HandleServerRunnerMessage<const RunnerConn>(ctx, conn, *handler, msg);
      });
  std::vector<link::stream::Worker<RunnerMessage, ServerRunnerMessage>> workers = {
      {.name = "heartbeat",
       .interval = settings.heartbeat_interval,
       .func = [handler](const Context& ctx,
                         const RunnerConn& conn) { handler->SendHeartbeat(ctx, conn); }},
  };

  std::vector<link::stream::ClientOption<M>> all = {
      link::stream::WithSharedMailExecutor<M>(executor),
      link::stream::WithMaxParallelism<M>(settings.max_parallelism),
      link::stream::WithMailboxes<M>({
          {.name = "acks", .predicate = [](const M& m) { return m.message_case() == M::kAck; }},
          {.name = "mnex", .predicate = [](const M& m) { return m.message_case() == M::kMnex; }},
          {.name = "sql",
           .predicate =
               [](const M& m) {
                 return m.message_case() == M::kSql || m.message_case() == M::kAsyncSql;
               }},
      }),
  };
  for (auto& o : options) all.push_back(std::move(o));

  auto stream_client =
      std::make_unique<RunnerStreamClient>("runner", std::move(connector), std::move(processor),
                                           NewHooks(handler), std::move(workers), std::move(all));
  return std::make_unique<Runner>(std::move(handler), std::move(stream_client));
}

}  // namespace sentrel::link::runner
