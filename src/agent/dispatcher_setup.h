// Start-up of the dispatcher: its options from the configuration, the
// Dispatch stream on the right server connection, and the runner server.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "agent/kubernetes_access.h"
#include "config/configuration.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "link/spiffe/x509_source.h"

namespace sentrel::agent {

// The image-discovery loop on its task; stopped and joined when it goes.
class ImageDiscoveryTask;

struct DispatcherParts {
  std::unique_ptr<link::dispatcher::Dispatcher> dispatcher;
  std::unique_ptr<link::dispatcher::RunnerServer> runner_server;
  std::shared_ptr<ImageDiscoveryTask> image_discovery;  // null while discovery is off
};

// Builds the dispatcher and starts its runner server, which serves runner
// streams under `root` at once (the dispatcher itself starts later). A port
// that cannot be bound ends the process through a fatal log entry.
// `server_channel` is null in "stdout" mode; `internal_channel` null when no
// internal server is configured; `kube` null without Kubernetes access.
// Image discovery, when enabled, runs until `root` ends.
DispatcherParts InitDispatcher(const Context& root, const config::AgentConfiguration& cfg,
                               const std::shared_ptr<grpc::Channel>& server_channel,
                               const std::shared_ptr<grpc::Channel>& internal_channel,
                               const link::spiffe::X509Source* svid, KubernetesAccess* kube);

}  // namespace sentrel::agent
