// Requests to the Kubernetes API server: authentication, error statuses and
// the server's request to wait.
//
// `RestClient` adds the bearer token (asked of the token source for every
// request), the user agent and the JSON content negotiation to each request,
// turns error answers into the typed errors of errors.h, and retries an
// answer that carries Retry-After (429, or a 5xx with the header) after the
// wait the server asked for, up to `max_retries` times; the wait ends with the
// Context. Credentials are sent only over HTTPS, or over plain HTTP to a
// loopback address. Answers nested deeper than json::kMaxParseDepth levels
// are refused as they are parsed: everything that walks a tree afterwards
// (copies, merges, dumps, decoding) recurses.
//
// Thread-safety: all methods may be called from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "platform/kube/rest_config.h"
#include "platform/kube/transport.h"

namespace sentrel::platform::kube {

struct RestRequest {
  std::string method = "GET";
  // Path below the configured host, starting with "/".
  std::string path;
  // Query parameters, not yet encoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  // Content type of `body`.
  std::string content_type;
};

class RestClient {
 public:
  // Throws ConfigError for a configuration that cannot be used.
  explicit RestClient(RestConfig config);

  const RestConfig& config() const { return config_; }

  // The answer's body as JSON (null for an empty body). Throws the typed
  // ApiErrors, TransportError or CanceledError; sentrel::Error for a body
  // that is not JSON or nests too deep.
  json::Json Do(const Context& ctx, const RestRequest& request);

  // Hands each line of a successful answer to `on_line`, as it arrives; returns
  // when the server ends the answer or `on_line` returns false. Error answers
  // throw as in `Do`; a connection that breaks during the answer throws
  // TransportError.
  void StreamLines(const Context& ctx, const RestRequest& request,
                   const std::function<bool(std::string_view)>& on_line);

  // The full URL of `request` (no credentials in it).
  std::string Url(const RestRequest& request) const;

 private:
  HttpRequest Build(const RestRequest& request, bool stream) const;
  // Waits for a retry when `response` asks for one and retries are left.
  bool WaitForRetry(const Context& ctx, const HttpResponse& response, int attempt);

  const RestConfig config_;
  Transport transport_;
};

// Percent-encoding of a query parameter or path segment.
std::string EscapeQueryValue(std::string_view value);

}  // namespace sentrel::platform::kube
