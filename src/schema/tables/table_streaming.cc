#include "schema/tables/table_streaming.h"

#include "base/error.h"
#include "log/log.h"

namespace sentrel::tableschemas {

TableStreaming::TableStreaming(const Context& ctx, StreamerOptions options,
                               std::shared_ptr<const TableHashClient> client,
                               schemaexport::SchemaStreamer::SendFunc send, Clock& clock)
    : ctx_(WithCancel(ctx)),
      streamer_(std::move(options), std::move(client), clock),
      forwarder_(std::move(send)) {}

std::unique_ptr<TableStreaming> TableStreaming::Start(const Context& ctx, StreamerOptions options,
                                                      std::shared_ptr<const TableHashClient> client,
                                                      schemaexport::SchemaStreamer::SendFunc send,
                                                      Clock& clock) {
  const std::string resource_id = options.ids.resource_id;
  try {
    return StartOrThrow(ctx, std::move(options), std::move(client), std::move(send), clock);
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
    schemaexport::SchemaStreamer::SendFunc send, Clock& clock) {
  std::unique_ptr<TableStreaming> s(
      new TableStreaming(ctx, std::move(options), std::move(client), std::move(send), clock));
  std::shared_ptr<Channel<RunnerMessage>> messages;
  try {
    messages = s->streamer_.Stream(s->ctx_);
  } catch (const std::exception&) {
    throw Wrap("error initializing table schema streamer");
  }
  TableStreaming* self = s.get();
  s->consume_ = std::jthread([self, messages] {
    try {
      self->forwarder_.Consume(self->ctx_, *messages);
    } catch (const std::exception& e) {
      if (!self->ctx_.Done()) log::Error().Err(e).Msg("table schema exporter failed");
    }
  });
  return s;
}

TableStreaming::~TableStreaming() {
  ctx_.Cancel();
  if (consume_.joinable()) consume_.join();
  // The streamer's destructor joins its task.
}

}  // namespace sentrel::tableschemas
