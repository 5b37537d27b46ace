// Connectors: every request of the registry client goes through one. A
// connector bounds the requests in flight, authenticates each request and
// counts what it did.
//
//   * The basic-auth connector sends the configured user and password with
//     every request.
//   * The token connector sends a request with the token cached for its
//     hint (the scope the token must cover, such as "pull:<repository>");
//     on 401 it reads the registry's bearer challenge, obtains a token from
//     the token service the challenge names (auth.h), caches it under the
//     hint and repeats the request with it.
//
// Both send through a transport that, when a registry answers 401 or 403 to
// a request not yet repeated, reloads the credentials (one reload at a time)
// and issues the request once more with "X-Retry: true"; that answer counts.
// The token connector's reload also drops every token it holds, so that the
// repeated request and all later ones are authorised for the credentials
// now loaded.
// The repetition and the token requests run inside the slot of the request
// that met the refusal, so a limit of one request in flight still completes.
//
// A token service named by a plain-HTTP realm is refused for a registry
// reached over HTTPS, so that credentials never travel in clear.
//
// Thread-safety: any number of threads may call a connector at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "images/registryclient/auth.h"
#include "platform/http/client.h"

namespace sentrel::images::registryclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What connectors need of the registry client's configuration.
class ConnectorConfig {
 public:
  virtual ~ConnectorConfig() = default;
  virtual bool AllowInsecure() const = 0;
  virtual std::string CACerts() const = 0;
  virtual RegistryCredentials Credentials() const = 0;
  // Reloads the credentials from the container client's configuration file;
  // without `force` only when user and password are blank.
  virtual void LoadCredentialsFromDockerConfig(bool force) = 0;
  virtual uint32_t MaxConcurrentRequests() const = 0;
  virtual std::string UserAgent() const = 0;
};

struct Statistics {
  uint64_t requests = 0;
  uint64_t token_cache_hits_at_api_level = 0;
  uint64_t token_cache_misses_at_api_level = 0;
  uint64_t token_cache_fails_at_api_level = 0;
  uint64_t token_cache_hits_at_auth_level = 0;
  uint64_t token_cache_misses_at_auth_level = 0;
  uint64_t token_cache_fails_at_auth_level = 0;

  bool operator==(const Statistics&) const = default;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Sends one request and returns the registry's answer whatever its
  // status. Throws sentrel::Error on transport failures and token-service
  // failures, CanceledError or DeadlineExceededError when `ctx` ends.
  virtual platform::http::ClientResponse Request(const Context& ctx, const std::string& method,
                                                 const std::string& url, const Headers& headers,
                                                 const std::string& hint) = 0;
  virtual Statistics GetStatistics() const = 0;

  platform::http::ClientResponse Get(const Context& ctx, const std::string& url,
                                     const Headers& headers, const std::string& hint) {
    return Request(ctx, "GET", url, headers, hint);
  }
  platform::http::ClientResponse Delete(const Context& ctx, const std::string& url,
                                        const Headers& headers, const std::string& hint) {
    return Request(ctx, "DELETE", url, headers, hint);
  }
};

std::unique_ptr<Connector> NewBasicAuthConnector(std::shared_ptr<ConnectorConfig> config);
std::unique_ptr<Connector> NewTokenAuthConnector(std::shared_ptr<ConnectorConfig> config);

// Options of the connector's HTTP client: a 30 s limit per request, proxies
// from the environment, kept connections, and the configuration's TLS
// settings.
platform::http::Client::Options ConnectorClientOptions(const ConnectorConfig& config);

}  // namespace sentrel::images::registryclient
