#include "link/dispatcher/resource_batches.h"

#include "base/text.h"
#include "log/log.h"

namespace sentrel::link::dispatcher {

namespace v1 = ::sentrel_stream::v1;

namespace {

std::string NameOf(const json::Json& object) {
  if (!object.is_object()) return "";
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "";
  auto name = meta->find("name");
  return name != meta->end() && name->is_string() ? name->get<std::string>() : "";
}

}  // namespace

std::string TimedMessageID(std::string_view prefix, Clock& clock) {
  return std::string(prefix) + FormatRFC3339Nano(clock.SystemNow());
}

size_t StreamResourcesToCapacity(const Context& ctx, std::span<const json::Json> objects,
                                 const BatchSettings& settings, const AwaitedSend& send,
                                 Clock& clock) {
  if (objects.empty()) return 0;
  v1::DispatcherMessage m;
  auto* l = m.mutable_location_message();
  auto* batch = l->mutable_kubernetes_resources();
  int64_t total = 0;
  size_t used = 0;
  for (; used < objects.size(); ++used) {
    const json::Json& object = objects[used];
    std::string doc;
    try {
      doc = object.dump();
    } catch (const std::exception& e) {
      log::Error().Err(e).Str("resource", NameOf(object)).Msg("error marshalling resource to JSON");
      continue;
    }
    auto size = static_cast<int64_t>(doc.size());
    if (size > settings.max_request_bytes) {
      log::Warn()
          .Str("resource", NameOf(object))
          .Msg("resource exceeds max resource message size it will not be sent");
      continue;
    }
    if (total + size > settings.max_request_bytes) break;
    total += size;
    batch->add_resources(std::move(doc));
  }
  if (batch->resources_size() == 0) {
    log::Debug().Msg("no resources to send, skipping stream");
    return used;
  }
  std::string correlation_id = NewUUID();
  log::Debug()
      .Str("correlation_id", correlation_id)
      .Int("num_resources", batch->resources_size())
      .Msg("sending resources to stream");
  l->set_message_id(TimedMessageID("resource-stream-", clock));
  l->set_correlation_id(correlation_id);
  int count = batch->resources_size();
  try {
    send(ctx, settings.request_ack_timeout, std::move(m));
  } catch (const std::exception& e) {
    log::Error().Err(e).Int("resource_count", count).Msg("error sending resources to stream");
    throw;
  }
  return used;
}

void SendResourcesInBatches(const Context& ctx, std::span<const json::Json> objects,
                            const BatchSettings& settings, const AwaitedSend& send, Clock& clock) {
  log::Debug().Uint("num_resources", objects.size()).Msg("sending resources synchronously");
  while (!objects.empty()) {
    size_t used;
    try {
      used = StreamResourcesToCapacity(ctx, objects, settings, send, clock);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to stream resources");
      throw;
    }
    objects = objects.subspan(used);
  }
}

}  // namespace sentrel::link::dispatcher
