// How to reach and authenticate to one Kubernetes API server.
//
// A `RestConfig` is built by `InClusterConfig` (the pod's service account) or
// `ConfigFromKubeconfig` (a kubeconfig file) and handed to `RestClient`. It
// holds credentials: never log it or write it anywhere.
//
// Bearer tokens come from a `TokenSource`, asked before every request, so that
// a rotated service-account token is picked up without a restart.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace sentrel::platform::kube {

// Invalid or unusable client configuration.
class ConfigError : public Error {
 public:
  using Error::Error;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The bearer token to send now; throws ConfigError when none can be had.
  virtual std::string Token() = 0;
};

// A token that never changes.
std::shared_ptr<TokenSource> StaticToken(std::string token);

// A token kept in a file that may be replaced at any time (the projected
// service-account token is rotated by the node). The file is read again
// whenever its identity, size or modification time changes, and at least
// once a minute; when a re-read fails the last good token is kept, with a
// warning.
//
// Thread-safety: `Token` may be called from any thread.
class TokenFile : public TokenSource {
 public:
  explicit TokenFile(std::filesystem::path path);
  std::string Token() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  const std::filesystem::path path_;
  std::mutex mu_;  // guards the members below
  std::optional<Stamp> stamp_;
  TimePoint read_at_;
  std::string token_;
  bool warned_ = false;  // a failed re-read has been logged
};

struct RestConfig {
  // Base URL of the API server ("https://10.0.0.1:443"), possibly with a path
  // prefix.
  std::string host;
  // Bearer token; null for none (client certificates, or anonymous).
  std::shared_ptr<TokenSource> token;
  // PEM certificates that the server's chain must end in; empty: the system's.
  std::string ca_pem;
  // PEM client certificate and key, both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Skips verification of the server's certificate. Only a kubeconfig that
  // asks for it sets this.
  bool insecure_skip_tls_verify = false;

  // The namespace of the context or of the pod; empty when not known.
  std::string default_namespace;

  Duration connect_timeout = std::chrono::seconds(10);
  // Limit of one request that is not a watch.
  Duration request_timeout = std::chrono::seconds(30);
  // How often a request answered with Retry-After (429, or 503 with the
  // header) is retried after the server's wait.
  int max_retries = 10;
  std::string user_agent = "sentrel-agent";
  // Clock of the Retry-After waits; null for the real clock.
  Clock* clock = nullptr;
};

}  // namespace sentrel::platform::kube
