// HTTP exchanges with the Kubernetes API server, over libcurl.
//
// One `Transport` serves one server configuration (its TLS trust, client
// certificate and connect timeout) and keeps its connections open between
// requests. Server certificates are verified unless the configuration says
// otherwise; TLS 1.2 is the minimum; redirects are not followed, so that
// credentials go nowhere but to the configured server.
//
// Every exchange takes a Context and ends, with `CanceledError` or
// `DeadlineExceededError`, as soon as it is done: the transfer loop sleeps in
// `curl_multi_poll`, which the Context's cancel callback wakes. A failed
// exchange (refused or broken connection, TLS failure, timeout) throws
// `TransportError` naming the method and URL, never the headers: request
// headers carry the bearer token.
//
// Thread-safety: `Do` and `Stream` may be called from any number of threads;
// each exchange runs on its caller's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace sentrel::platform::kube {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Name and value pairs; may hold credentials.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bounds the whole exchange; zero for no limit beside the Context.
  Duration timeout{0};
};

struct HttpResponse {
  int status = 0;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
};

struct TransportOptions {
  std::string ca_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  bool insecure_skip_tls_verify = false;
  Duration connect_timeout = std::chrono::seconds(10);
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The answer, whatever its status.
  HttpResponse Do(const Context& ctx, const HttpRequest& request);

  // As `Do`, but the body of a 2xx answer goes to `on_data` as it arrives
  // (the returned response has none); `on_data` returning false ends the
  // exchange early, which is not an error. The body of any other answer is
  // collected in the response. Content encodings are not negotiated, so that
  // no compressor holds data back.
  HttpResponse Stream(const Context& ctx, const HttpRequest& request,
                      const std::function<bool(std::string_view)>& on_data);

 private:
  struct Multi;

  HttpResponse Perform(const Context& ctx, const HttpRequest& request,
                       const std::function<bool(std::string_view)>* on_data);
  std::unique_ptr<Multi> Acquire();
  void Release(std::unique_ptr<Multi> multi);

  const TransportOptions options_;
  std::mutex mu_;  // guards idle_
  // Multi handles, with the connections they keep open, between exchanges.
  std::vector<std::unique_ptr<Multi>> idle_;
};

}  // namespace sentrel::platform::kube
