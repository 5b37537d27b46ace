// A small HTTP client over libcurl, for the agent's calls to outside HTTP
// services (cloud instance metadata, registries, usage reports).
//
// `Do` sends a request and returns the response whatever its status; only transport failures (name
// resolution, refused or reset connections, time-outs, a body over the size limit) are errors. The
// call ends promptly when its Context ends, with the Context's error.
// Redirects are not followed. By default every call opens its own
// connection; with `keep_connections` a client keeps idle connections (and
// TLS sessions) for the next calls to the same peer, as a registry client
// reading hundreds of manifests needs.
//
// Error texts name the method and the URL without any user information.
//
// Thread-safety: a Client may be used from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace sentrel::platform::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  // Header names in lower case.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  struct Options {
    // Bound on the whole call; the Context's deadline applies too.
    Duration timeout = std::chrono::seconds(30);
    Duration connect_timeout = std::chrono::seconds(10);
    // Honour http_proxy / https_proxy / no_proxy from the environment.
    bool proxy_from_environment = true;
    // Largest accepted response body; 0 for no limit.
    size_t max_body_bytes = 0;
    // PEM file of the certificate authorities to trust instead of the
    // system's (tests set it).
    std::string ca_file;
    // PEM certificates to trust in addition to the system's (or to
    // `ca_file`'s) authorities.
    std::string extra_ca_pem;
    // False: TLS peer certificates and host names are not checked (a
    // registry configured as insecure). Never the default.
    bool verify_tls = true;
    // Keep idle connections for later calls of this client.
    bool keep_connections = false;
  };

  Client();
  explicit Client(Options options);

  // Throws sentrel::Error on transport failures, CanceledError or
  // DeadlineExceededError when `ctx` ends first.
  ClientResponse Do(const Context& ctx, const ClientRequest& request) const;

 private:
  struct Pool;

  Options options_;
  // The certificate authorities of `extra_ca_pem` with those they add to.
  std::string ca_bundle_;
  // Idle transfer handles holding kept connections (keep_connections).
  std::shared_ptr<Pool> pool_;
};

// `url` without user information ("http://u:p@h/x" → "http://h/x").
std::string RedactURL(std::string_view url);

}  // namespace sentrel::platform::http
