#include "schema/tables/table_streaming.h"

#include "base/error.h"
#include "log/log.h"

namespace sentrel::tableschemas {

TableStreaming::TableStreaming(const Context& ctx, StreamerOptions options,
                               std::shared_ptr<const TableHashClient> client,
                               schemaexport::SchemaStreamer::SendFunc send, Scheduler& scheduler)
    : ctx_(WithCancel(ctx)),
      forwarder_(std::move(send)),
      streamer_(std::move(options), std::move(client), scheduler) {}

std::unique_ptr<TableStreaming> TableStreaming::Start(const Context& ctx, StreamerOptions options,
                                                      std::shared_ptr<const TableHashClient> client,
                                                      schemaexport::SchemaStreamer::SendFunc send,
                                                      Scheduler& scheduler) {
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
    schemaexport::SchemaStreamer::SendFunc send, Scheduler& scheduler) {
  std::unique_ptr<TableStreaming> s(
      new TableStreaming(ctx, std::move(options), std::move(client), std::move(send), scheduler));
  schemaexport::SchemaStreamer* forwarder = &s->forwarder_;
  try {
    s->streamer_.Start(s->ctx_, [forwarder](const Context& c, const RunnerMessage& m) {
      try {
        forwarder->Stream(c, m);
      } catch (const std::exception& e) {
        log::Error().Err(e).Msg("error streaming table schema message");
      }
      return !c.Done();
    });
  } catch (const std::exception&) {
    throw Wrap("error initializing table schema streamer");
  }
  return s;
}

TableStreaming::~TableStreaming() {
  ctx_.Cancel();
  // The streamer's destructor waits for a pass under way.
}

}  // namespace sentrel::tableschemas
