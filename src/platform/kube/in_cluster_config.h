// Configuration of a client running in a pod, from its service account.
//
// The API server is https://$KUBERNETES_SERVICE_HOST:$KUBERNETES_SERVICE_PORT,
// verified against the cluster CA mounted into the pod; the service-account
// token is sent as bearer token and read again whenever the file changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/kube/rest_config.h"

namespace sentrel::platform::kube {

// The process does not run in a pod (the service environment is missing).
class NotInClusterError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

struct InClusterOptions {
  std::filesystem::path token_path = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  std::filesystem::path ca_path = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
  std::filesystem::path namespace_path = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";
  // Unset: the environment variables KUBERNETES_SERVICE_HOST and
  // KUBERNETES_SERVICE_PORT.
  std::optional<std::string> host;
  std::optional<std::string> port;
};

// Throws NotInClusterError without the service environment, ConfigError when
// the token or the CA cannot be read.
RestConfig InClusterConfig(const InClusterOptions& options = {});

}  // namespace sentrel::platform::kube
