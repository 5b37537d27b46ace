#include "link/dispatcher/location_handler.h"

#include "base/text.h"
#include "log/log.h"
#include "proto/enum_text.h"

namespace sentrel::link::dispatcher {

namespace v1 = ::sentrel_stream::v1;

void UnavailableKubernetesMessageHandler::HandleKubernetesApply(
    const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
    const v1::ApplyKubernetesResourceMessage&) {
  throw Error(reason_);
}
void UnavailableKubernetesMessageHandler::HandleKubernetesDelete(
    const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
    const v1::DeleteKubernetesResourceMessage&) {
  throw Error(reason_);
}
void UnavailableKubernetesMessageHandler::HandleKubernetesSyncedResourceVersions(
    const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
    const v1::SyncedKubernetesResourceVersionsMessage&) {
  throw Error(reason_);
}

void UnavailableImageDiscoveryClientMessageHandler::HandleImageDiscoveryConfig(
    const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
    const v1::ImageDiscoveryConfigResponseMessage&) {
  throw Error("dispatcher is not configured with a image discovery client");
}

void ImageDiscoveryClientMessageHandler::HandleImageDiscoveryConfig(
    const Context&, const DispatchConnPtr&, const ServerLocationMessage& m,
    const v1::ImageDiscoveryConfigResponseMessage& payload) {
  log::Debug()
      .Str("message_id", m.message_id())
      .Str("correlation_id", m.correlation_id())
      .Msg("image discovery config response received");
  if (!provider_) throw Error("dispatcher is not configured with a image discovery client");
  images::imageset::ImageDiscoveryConfiguration filters;
  try {
    filters = images::imageset::NewImageDiscoveryConfiguration(payload.image_repository_rules());
  } catch (...) {
    throw Wrap("failed to create image discovery configuration");
  }
  provider_->SetImageDiscoveryConfiguration(std::move(filters));
}

void LocationMessageHandler::HandleAck(const Context& ctx, const DispatchConnPtr&,
                                       const Envelope& m, const v1::AckMessage& payload) {
  log::Info()
      .Str("message_id", payload.message_id())
      .Str("acked_message", payload.message_id())
      .Str("correlation_id", m.correlation_id())
      .Str("status", proto::EnumText(payload.status()))
      .Msg("location ack received");
  if (!acks_) {
    log::Warn().Msg("ack manager is not set, skipping ack handling");
    return;
  }
  acks_->ProcessAck(ctx, m.correlation_id(), &payload);
}

void LocationMessageHandler::HandleEcho(const Context&, const DispatchConnPtr& conn,
                                        const Envelope& m, const v1::EchoRequestMessage& payload) {
  DispatcherMessage reply;
  auto* l = reply.mutable_location_message();
  l->set_message_id(NewUUID());
  if (m.has_correlation_id()) l->set_correlation_id(m.correlation_id());
  l->mutable_echo()->set_content(payload.content());
  if (!conn) throw link::stream::ClientNotStartedError();
  conn->Send(reply);
}

}  // namespace sentrel::link::dispatcher
