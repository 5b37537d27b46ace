// The admission webhook server: HTTPS endpoints to which the Kubernetes API
// server posts AdmissionReview documents (admission.k8s.io/v1), one handler
// per path.
//
// The serving certificate and key are the files `cert_name` and `key_name` in
// `cert_dir`, looked at every `cert_check_interval` and read again when they
// changed, so a rotated certificate is served from shortly after the
// rotation on (platform/http/serving_certificate.h). TLS 1.2 is the oldest
// version accepted.
//
// A request is answered with HTTP 400 and a text body when it is not a POST
// with content type application/json and a v1 AdmissionReview whose request
// has a UID; bodies over `max_body_bytes` get 413 before they are read. A
// decoded review goes to the path's handler, whose response is sent back as an
// AdmissionReview with the request's UID. A handler that throws refuses the
// request with code 500 and the error text.
//
// Each review is answered within `handler_timeout` of its first byte, the
// time the API server waits for a webhook: its decoding, its handler and the
// diff of a mutation all end with that deadline, and a review that cannot be
// answered by then, or is still waiting for a handler thread, is answered
// with HTTP 503 rather than with a review, so that the API server applies the
// webhook's failure policy instead of reading a refusal. The bodies of the
// reviews in flight are held to `max_review_bytes_in_flight` together,
// counted as they arrive: a review that would pass it is refused with 503,
// as is one past what one peer address may hold (half the budget), and a
// body that trickles in is refused with 408 (platform/http/server.h), so
// that peers that declare large reviews and send them slowly cannot keep
// the API server's reviews out.
//
// `Start` loads the certificate and binds before it returns; serving runs on
// threads the server owns until `Shutdown`. Slow or idle peers are held to
// the limits of platform/http/server.h.
//
// Thread-safety: `Register` may be called from any thread, before or after
// `Start`; handlers run on the server's handler threads, several at once.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "platform/http/server.h"
#include "platform/webhook/admission.h"

namespace sentrel::platform::webhook {

// Handles one admission request. `ctx` is a child of the server's Context
// (given to `Start`) that ends `Options::handler_timeout` after the request's
// first byte, so that the handler's own calls (to the API server, say) end by
// the time the API server gives up on the webhook.
using AdmissionHandler =
    std::function<AdmissionResponse(const Context& ctx, const AdmissionRequest& request)>;

// The answer to one posted AdmissionReview body, as the server sends it.
struct ReviewAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Answers the body of a review posted to `path` (which names the handler in
// logs): 400 with a text when ParseAdmissionReview refuses it, otherwise 200
// with the AdmissionReview of the handler's response and the request's UID;
// a handler that throws refuses the request with code 500 and the error text.
// When `ctx` ends before the answer is made (its deadline, or the server's
// shut-down), whatever the handler said, the answer is 503 with a text: a
// failed call, never a refusing review. Throws nothing that the body or the
// handler cause.
ReviewAnswer AnswerReview(const Context& ctx, std::string_view body,
                          const AdmissionHandler& handler, const std::string& path = "");

// "<temporary directory>/k8s-webhook-server/serving-certs".
std::string DefaultCertDir();

class Server {
 public:
  struct Options {
    std::string host = "0.0.0.0";
    int port = 9443;
    // Directory of the serving certificate and key.
    std::string cert_dir = DefaultCertDir();
    std::string cert_name = "tls.crt";
    std::string key_name = "tls.key";
    // The API server sends the object and, on updates, the stored object; in
    // JSON each may be a few times the 1.5 MiB that etcd stores.
    size_t max_body_bytes = 7 << 20;
    // Bodies of the reviews being received, waiting or answered, together. A
    // decoded review takes several times its text, so this bounds the
    // server's memory under a burst of large reviews; typical pod reviews
    // are a few kilobytes.
    size_t max_review_bytes_in_flight = 16 << 20;
    // Open connections, and those of one peer address. The API server opens
    // one connection per review in flight (as many as it has mutating
    // requests in flight, 200 by default), so one peer may hold half.
    size_t max_connections = 512;
    size_t max_connections_per_peer = 256;
    // Handler threads: at most this many reviews are decoded and answered at
    // once. Connections, kept alive for up to `keep_alive_timeout` between
    // reviews, hold none.
    size_t threads = 8;
    // For the whole of a review request, from the first byte of the TLS
    // handshake on a new connection.
    Duration request_timeout = std::chrono::seconds(10);
    // From the first byte of a review to its answer; the API server's
    // default time limit of a webhook.
    Duration handler_timeout = std::chrono::seconds(10);
    Duration write_timeout = std::chrono::seconds(10);
    Duration keep_alive_timeout = std::chrono::seconds(5);
    // A new connection costs a TLS handshake, several times a review.
    size_t keep_alive_max_requests = 1000;
    // How often the certificate files are looked at for a rotation.
    Duration cert_check_interval = std::chrono::seconds(1);
  };

  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves admission reviews posted to exactly `path` (which starts with "/").
  // Throws sentrel::Error for a path without the slash or one already
  // registered.
  void Register(const std::string& path, AdmissionHandler handler);

  // Loads the certificate, binds `host`:`port` (port 0: any free port) and
  // starts serving; returns the bound port. Throws sentrel::Error when the
  // certificate cannot be loaded or the address cannot be bound. `on_crash`
  // runs when serving ends with an error before Shutdown. Call once.
  int Start(const Context& ctx, std::function<void()> on_crash = {});

  // Stops accepting and waits for the requests in flight. Idempotent.
  void Shutdown();

  int port() const { return http_.port(); }

 private:
  http::Response Serve(const std::string& path, const AdmissionHandler& handler,
                       const http::Request& request) const;

  Options options_;
  // Written once by Start, before any request is served.
  Context ctx_;
  http::Server http_;
  std::mutex mu_;  // guards paths_
  std::set<std::string> paths_;
};

}  // namespace sentrel::platform::webhook
