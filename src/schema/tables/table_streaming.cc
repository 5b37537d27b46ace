/*
 * Connects a PostgresSchemaStreamer to a SchemaStreamer through a closure that forwards one
 * message per call and returns the wait before the next try. The closure points into the heap
 * object that StartOrThrow builds, so forwarder and streamer live and end together.
 */
#include "schema/tables/table_streaming.h"

#include "base/error.h"
#include "log/log.h"

namespace sentrel::schema::tables {

TableStreaming::TableStreaming(const Context& ctx, StreamerOptions options,
                               std::shared_ptr<const TableHashClient> client,
                               schema::exporter::SchemaStreamer::SendFunc send,
                               Scheduler& scheduler)
    : ctx_(WithCancel(ctx)),
      forwarder_(std::move(send)),
      streamer_(std::move(options), std::move(client), scheduler) {}

std::unique_ptr<TableStreaming> TableStreaming::Start(
    const Context& ctx, StreamerOptions options, std::shared_ptr<const TableHashClient> client,
    schema::exporter::SchemaStreamer::SendFunc send, Scheduler& scheduler) {
  // Copied before options is moved into the call below, because the handler still needs the id for
  // its log line.
  const std::string resource_id = options.ids.resource_id;
  try {
    return StartOrThrow(ctx, std::move(options), std::move(client), std::move(send), scheduler);
  } catch (const std::exception& e) {
    log::Error()
        .Err(e)
        .Str(log::kResourceID, resource_id)
        .Msg("error initializing table schema streamer");
    return nullptr;
  }
}

std::unique_ptr<TableStreaming> TableStreaming::StartOrThrow(
    const Context& ctx, StreamerOptions options, std::shared_ptr<const TableHashClient> client,
    schema::exporter::SchemaStreamer::SendFunc send, Scheduler& scheduler) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<TableStreaming> s(
      new TableStreaming(ctx, std::move(options), std::move(client), std::move(send), scheduler));
  // The waits between a message's attempts are spent on the scheduler: no
  // pool thread is held while the runner's stream is down.
  auto attempt =
      [forwarder = &s->forwarder_, attempts = schema::exporter::SchemaStreamer::Attempts{}](
          const Context& c, const RunnerMessage& m, int n) mutable -> std::optional<Duration> {
    // The attempt state lives in the closure between calls. Try number 0 marks a new message,
    // which must not inherit the attempts used by the one before it.
    if (n == 0) attempts = {};
    try {
      return forwarder->TryStream(c, m, attempts);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("error streaming table schema message");
      return std::nullopt;
    }
  };
  try {
    s->streamer_.Start(s->ctx_, PostgresSchemaStreamer::Attempt(std::move(attempt)));
  } catch (const std::exception&) {
    throw Wrap("error initializing table schema streamer");
  }
  return s;
}

TableStreaming::~TableStreaming() {
  // Cancel before the members are destroyed: streamer_ goes first and waits for its pass, which
  // would otherwise be waited for with its context still live.
  ctx_.Cancel();
  // The streamer's destructor waits for a pass under way.
}

}  // namespace sentrel::schema::tables
