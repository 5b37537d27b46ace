// A small HTTP/1.1 server for the agent's own endpoints (probes, metrics) and
// for test fakes, over cpp-httplib.
//
// Routes are exact paths, for every method (the handler sees which), kept in
// a table of our own so that they may be added while the server runs; a
// fallback handler may take every other path. `Start` binds before it returns, so a caller learns
// at once that the port is taken, and then serves on a thread the server owns. `Shutdown` stops
// accepting and waits for the requests in flight, each at most as long as the read and write
// time-outs allow.
//
// The listening socket is bound with SO_REUSEADDR only: a second server on
// the same port fails to bind instead of silently sharing it.
//
// With `Options::tls` the server speaks HTTPS (TLS 1.2 or later) with a
// certificate and key from files, read again at each new connection so that
// a rotated certificate is served without a restart (see
// serving_certificate.h).
//
// Thread-safety: `Handle` and `SetFallback` may be called from any thread at
// any time; handlers run on the server's worker threads, several at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace httplib {
class Server;
}

namespace sentrel::platform::http {

struct Request {
  std::string method;
  std::string path;
  // Header names in lower case.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

// The files of a TLS server's certificate and key (PEM).
struct TlsFiles {
  std::string cert_file;  // the certificate, then its chain
  std::string key_file;
};

class ServingCertificate;

class Server {
 public:
  struct Options {
    // Worker threads; each serves one connection at a time.
    size_t threads = 4;
    Duration read_timeout = std::chrono::seconds(5);
    Duration write_timeout = std::chrono::seconds(5);
    // How long an idle keep-alive connection is kept open.
    Duration keep_alive_timeout = std::chrono::seconds(5);
    // Requests served on one connection before it is closed.
    size_t keep_alive_max_requests = 5;
    // Larger request bodies are refused with 413; they are read and dropped,
    // never held.
    size_t max_body_bytes = 1 << 20;
    // Serve HTTPS with these files instead of plain HTTP.
    std::optional<TlsFiles> tls;
  };

  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves requests for exactly `path`; replaces an earlier handler of the
  // same path.
  void Handle(const std::string& path, Handler handler);
  // True when `path` has a handler.
  bool Handles(const std::string& path) const;
  // Serves every path without its own handler (404 without one).
  void SetFallback(Handler handler);

  // Binds `host`:`port` (port 0: any free port) and starts serving; returns
  // the bound port. Throws sentrel::Error when the address cannot be bound or,
  // with TLS, when the certificate or key cannot be loaded.
  // `on_crash` runs on the serving thread when serving ends with an error
  // before Shutdown. Call once.
  int Start(const std::string& host, int port, std::function<void()> on_crash = {});

  // Stops accepting and waits for the requests in flight. Idempotent; call
  // from the thread that owns the server.
  void Shutdown();

  int port() const { return port_; }

 private:
  Response Dispatch(const Request& request) const;

  Options options_;
  // Declared before server_: the TLS context refers to it.
  std::unique_ptr<ServingCertificate> certificate_;
  std::unique_ptr<httplib::Server> server_;
  mutable std::mutex mu_;  // guards routes_ and fallback_
  std::map<std::string, Handler> routes_;
  Handler fallback_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_ended_{false};
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace sentrel::platform::http
