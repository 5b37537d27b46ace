// The dispatcher's answers to the server's location messages: the server's
// acknowledgements, echo requests, the image-discovery configuration, and
// the Kubernetes objects it applies and deletes (handed to the handlers the
// dispatcher was built with).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "images/imageset/discovery_configuration.h"
#include "link/dispatcher/ack_manager.h"
#include "link/dispatcher/types.h"
#include "proto/switches.h"

namespace sentrel::link::dispatcher {

using sentrel_stream::v1::ServerLocationMessage;

// The errors object messages are acknowledged with while they cannot be
// applied.
inline constexpr std::string_view kNoKubernetesClient =
    "dispatcher is not configured with a kubernetes client";
inline constexpr std::string_view kKubernetesStreamingUnavailable =
    "applying kubernetes resources is not available in this build";

class KubernetesMessageHandler {
 public:
  virtual ~KubernetesMessageHandler() = default;
  virtual void HandleKubernetesApply(
      const Context& ctx, const DispatchConnPtr& conn, const ServerLocationMessage& m,
      const sentrel_stream::v1::ApplyKubernetesResourceMessage& payload) = 0;
  virtual void HandleKubernetesDelete(
      const Context& ctx, const DispatchConnPtr& conn, const ServerLocationMessage& m,
      const sentrel_stream::v1::DeleteKubernetesResourceMessage& payload) = 0;
  virtual void HandleKubernetesSyncedResourceVersions(
      const Context& ctx, const DispatchConnPtr& conn, const ServerLocationMessage& m,
      const sentrel_stream::v1::SyncedKubernetesResourceVersionsMessage& payload) = 0;
};

class ImageDiscoveryConfigMessageHandler {
 public:
  virtual ~ImageDiscoveryConfigMessageHandler() = default;
  virtual void HandleImageDiscoveryConfig(
      const Context& ctx, const DispatchConnPtr& conn, const ServerLocationMessage& m,
      const sentrel_stream::v1::ImageDiscoveryConfigResponseMessage& payload) = 0;
};

// Fails every object message with `reason`: the agent has no Kubernetes
// access, or it has one but cannot apply server-sent objects yet.
class UnavailableKubernetesMessageHandler : public KubernetesMessageHandler {
 public:
  explicit UnavailableKubernetesMessageHandler(std::string reason) : reason_(std::move(reason)) {}

  void HandleKubernetesApply(const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
                             const sentrel_stream::v1::ApplyKubernetesResourceMessage&) override;
  void HandleKubernetesDelete(const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
                              const sentrel_stream::v1::DeleteKubernetesResourceMessage&) override;
  void HandleKubernetesSyncedResourceVersions(
      const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
      const sentrel_stream::v1::SyncedKubernetesResourceVersionsMessage&) override;

 private:
  const std::string reason_;
};

class UnavailableImageDiscoveryClientMessageHandler : public ImageDiscoveryConfigMessageHandler {
 public:
  void HandleImageDiscoveryConfig(
      const Context&, const DispatchConnPtr&, const ServerLocationMessage&,
      const sentrel_stream::v1::ImageDiscoveryConfigResponseMessage&) override;
};

// Applies the server's repository rules as the image-discovery filters.
class ImageDiscoveryClientMessageHandler : public ImageDiscoveryConfigMessageHandler {
 public:
  explicit ImageDiscoveryClientMessageHandler(
      std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> provider)
      : provider_(std::move(provider)) {}
  void HandleImageDiscoveryConfig(
      const Context& ctx, const DispatchConnPtr& conn, const ServerLocationMessage& m,
      const sentrel_stream::v1::ImageDiscoveryConfigResponseMessage& payload) override;

 private:
  std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> provider_;
};

class LocationMessageHandler
    : public proto::Dispatcher_ServerLocationMessageHandler<const DispatchConnPtr> {
 public:
  LocationMessageHandler(std::shared_ptr<KubernetesMessageHandler> kubernetes,
                         std::shared_ptr<ImageDiscoveryConfigMessageHandler> image_discovery,
                         AcknowledgementManager* acks)
      : kubernetes_(std::move(kubernetes)),
        image_discovery_(std::move(image_discovery)),
        acks_(acks) {}

  void HandleAck(const Context& ctx, const DispatchConnPtr& conn, const Envelope& m,
                 const sentrel_stream::v1::AckMessage& payload) override;
  void HandleEcho(const Context& ctx, const DispatchConnPtr& conn, const Envelope& m,
                  const sentrel_stream::v1::EchoRequestMessage& payload) override;
  void HandleImageDiscoveryConfig(
      const Context& ctx, const DispatchConnPtr& conn, const Envelope& m,
      const sentrel_stream::v1::ImageDiscoveryConfigResponseMessage& payload) override {
    image_discovery_->HandleImageDiscoveryConfig(ctx, conn, m, payload);
  }
  void HandleKubernetesApply(
      const Context& ctx, const DispatchConnPtr& conn, const Envelope& m,
      const sentrel_stream::v1::ApplyKubernetesResourceMessage& payload) override {
    kubernetes_->HandleKubernetesApply(ctx, conn, m, payload);
  }
  void HandleKubernetesDelete(
      const Context& ctx, const DispatchConnPtr& conn, const Envelope& m,
      const sentrel_stream::v1::DeleteKubernetesResourceMessage& payload) override {
    kubernetes_->HandleKubernetesDelete(ctx, conn, m, payload);
  }
  void HandleKubernetesSyncedResourceVersions(
      const Context& ctx, const DispatchConnPtr& conn, const Envelope& m,
      const sentrel_stream::v1::SyncedKubernetesResourceVersionsMessage& payload) override {
    kubernetes_->HandleKubernetesSyncedResourceVersions(ctx, conn, m, payload);
  }

 private:
  std::shared_ptr<KubernetesMessageHandler> kubernetes_;
  std::shared_ptr<ImageDiscoveryConfigMessageHandler> image_discovery_;
  AcknowledgementManager* acks_;
};

}  // namespace sentrel::link::dispatcher
