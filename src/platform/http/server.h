// A small HTTP/1.1 server for the agent's own endpoints (probes, metrics,
// the admission webhook) and for test fakes.
//
// Routes are exact paths, for every method (the handler sees which), kept in
// a table of our own so that they may be added while the server runs; a
// fallback handler may take every other path. The query string and fragment
// are not part of the path that routes a request; %XX escapes in the path are
// decoded. A handler that throws is answered with 500 "internal server error".
//
// Threads: one I/O thread, owned by the server, accepts, reads, parses and
// writes for every connection over non-blocking sockets (epoll). Only
// complete requests reach the handlers, which run on a small pool of handler
// threads (`Options::threads`, started as requests need them); so a peer that
// sends slowly, or nothing, never holds a handler thread, and a probe is never
// queued behind it.
//
// Limits, so that slow, idle or hostile peers cannot starve the probes:
//   - the whole request (the TLS handshake of a new connection, the request
//     line, the header fields and the body) must arrive within
//     `request_timeout` from its first byte;
//   - a connection without a request in progress (new or kept alive) is
//     closed after `keep_alive_timeout`, and a response that cannot be
//     written within `write_timeout` (or, with
//     `write_timeout_follows_progress`, that stops being taken for that
//     long) ends its connection;
//   - a head over `max_header_bytes` or `max_headers` is refused with 431;
//   - every body, with Content-Length or chunked, is held to
//     `max_body_bytes`: a declared length over it is refused with 413 before
//     the body is read, a chunked body as soon as it would pass the limit
//     ("Expect: 100-continue" is answered with 100 or with that 413);
//   - at most `max_connections` connections are open. When a new one would
//     pass the cap, room is made by closing, in this order, a connection
//     that is only draining after an error, the connection idle for longest,
//     or the connection whose request has been arriving for longest, provided
//     it has taken more than a second (or half the request time-out, when
//     that is shorter); when none qualifies, the new connection is closed.
//     Connections whose request is being handled or answered are never
//     dropped;
//   - one peer address holds at most `max_connections_per_peer` of them, so
//     that a client that opens connections as fast as it can only ever
//     displaces its own: a new connection of a peer at its cap is given the
//     room of that peer's own connections, the one draining after an error,
//     else the oldest one that has not sent a whole request (idle or still
//     arriving, however young), or closed when every one of them is being
//     handled or answered. Another client at the same address (a probe
//     behind the same NAT or node address) is thus served as soon as its
//     request is whole, and a new connection is read at once;
//   - a body must keep arriving: after its first `body_rate_window` (from
//     the end of the head), every window must bring at least
//     `min_body_bytes_per_second` times its length of decoded body, or what
//     is left of a declared length when that is less; a body that falls
//     behind is refused with 408 (`slow_body_status`), so that a peer that
//     trickles a body holds its connection and what it sent for a few
//     seconds, not for the whole `request_timeout`;
//   - with `max_body_bytes_in_flight`, the bodies of the requests being
//     received, waiting for a handler thread or being handled are held to
//     that sum together, counted as they arrive and decoded, never by what a
//     peer declares: a request whose body would take the sum past it is
//     refused with 503 as soon as it would, and the bytes it held are free
//     again. One peer address holds at most
//     `max_body_bytes_in_flight_per_peer` of the sum, so that one client
//     cannot take the budget of all the others (refused with 503 alike); a
//     declared length that could never fit either figure is refused with
//     503 right after the head, before the body is read. After a request
//     with a large body has been answered, and no other large one is in
//     flight, the freed heap is given back to the system;
//   - with `answer_timeout`, a request not answered that long after its
//     first byte is answered with 503 by the server and its connection
//     closed; what its handler answers later is dropped, and a request still
//     waiting for a handler thread by then is never handed to one.
// After a refused request the connection is closed.
//
// Responses always carry Content-Length (except 204 and 304, which have no
// body); HEAD gets the head of the response without its body. HTTP/1.1
// connections are kept alive for up to `keep_alive_max_requests` requests;
// HTTP/1.0 connections are closed after one.
//
// `Start` binds before it returns, so a caller learns at once that the port
// is taken. `Shutdown` stops accepting, closes the connections that have no
// request being handled, lets the handlers in flight finish and their
// responses be written (each within `write_timeout`), and joins the threads.
//
// The listening socket is bound with SO_REUSEADDR only: a second server on
// the same port fails to bind instead of silently sharing it.
//
// With `Options::tls` the server speaks HTTPS (TLS 1.2 or later) with a
// certificate and key from files, looked at again every
// `TlsFiles::check_interval` on a thread of the server's own and read again
// when they changed, so that a rotated certificate is served without a
// restart; a handshake never touches the files (see serving_certificate.h).
//
// Thread-safety: `Handle` and `SetFallback` may be called from any thread at
// any time; handlers run on the server's handler threads, several at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"

namespace sentrel::platform::http {

struct Request {
  std::string method;
  std::string path;
  // The raw query string, without "?" and the fragment (not decoded).
  std::string query;
  // Header names in lower case.
  std::multimap<std::string, std::string> headers;
  std::string body;
  // When the first byte of the request arrived (of the TLS handshake, for the
  // first request of a TLS connection).
  std::chrono::steady_clock::time_point started;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body shared with other responses, sent in place of `body` when set:
  // one rendering answered to many clients at once is held once, however
  // slowly they read.
  std::shared_ptr<const std::string> shared_body;
};

using Handler = std::function<Response(const Request&)>;

// The files of a TLS server's certificate and key (PEM).
struct TlsFiles {
  std::string cert_file;  // the certificate, then its chain
  std::string key_file;
  // How often the files are looked at for a rotation.
  Duration check_interval = std::chrono::seconds(1);
};

class ServingCertificate;

class Server {
 public:
  struct Options {
    // Handler threads: at most this many handlers run at once; further
    // complete requests wait for one.
    size_t threads = 4;
    // From the first byte of a request (of the TLS handshake, on a new TLS
    // connection) to its last.
    Duration request_timeout = std::chrono::seconds(10);
    // For writing one response: one not written within it ends its
    // connection. With `write_timeout_follows_progress` it counts from the
    // last bytes the peer took instead, so that a reader that keeps taking
    // them gets a large response whole (within `max_write_time`), and one
    // that stops is cut as soon.
    Duration write_timeout = std::chrono::seconds(5);
    bool write_timeout_follows_progress = false;
    Duration max_write_time = std::chrono::minutes(5);
    // How long a connection is kept open without a request in progress.
    Duration keep_alive_timeout = std::chrono::seconds(5);
    // Requests served on one connection before it is closed.
    size_t keep_alive_max_requests = 5;
    // Larger request bodies are refused with 413 and never held.
    size_t max_body_bytes = 1 << 20;
    // The request line and header fields together; larger heads get 431.
    size_t max_header_bytes = 64 << 10;
    size_t max_headers = 100;
    // Open connections, counting those being handled.
    size_t max_connections = 512;
    // Open connections of one peer address (0: only `max_connections`).
    size_t max_connections_per_peer = 64;
    // Decoded request bodies held at once, counted as they arrive, until
    // their answer (0: no bound but `max_connections` times
    // `max_body_bytes`).
    size_t max_body_bytes_in_flight = 0;
    // Of `max_body_bytes_in_flight`, what the requests of one peer address
    // may hold (0: half of it, or `max_body_bytes` when that is more, so
    // that a peer can always send one body of the largest size).
    size_t max_body_bytes_in_flight_per_peer = 0;
    // The slowest a body may arrive, judged over windows of
    // `body_rate_window` after a first window of grace (0: no minimum).
    // 16 KiB/s is a 128 kbit/s line: a review or an export that the
    // request time-out lets finish runs many times faster, on loopback and
    // over a slow link alike, and a window of 2 s rides out a lost segment
    // and its retransmission.
    size_t min_body_bytes_per_second = 16 << 10;
    Duration body_rate_window = std::chrono::seconds(2);
    // The status a body that falls behind is refused with. 408 tells a
    // browser or a client of a request-response API that the request was
    // too slow; a protocol whose senders retry only some statuses (OTLP's
    // retry 429, 502, 503 and 504) takes 503, so that the body is sent again.
    int slow_body_status = 408;
    // With a positive value, the refusals a sender may retry (a slow body
    // refused with 503, bodies in flight past their budget) carry a
    // Retry-After of this many seconds, rounded up.
    Duration retry_after = Duration::zero();
    // From the first byte of a request to its answer (0: none).
    Duration answer_timeout = Duration::zero();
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
  // `on_crash` runs on the I/O thread when serving ends with an error before
  // Shutdown. Call once.
  int Start(const std::string& host, int port, std::function<void()> on_crash = {});

  // Stops accepting, waits for the requests in flight and joins the server's
  // threads. Idempotent; call from the thread that owns the server.
  void Shutdown();

  int port() const { return port_; }

 private:
  class Loop;

  Response Dispatch(const Request& request) const;

  Options options_;
  // Declared before loop_: the TLS context refers to it.
  std::unique_ptr<ServingCertificate> certificate_;
  mutable std::mutex mu_;  // guards routes_ and fallback_
  std::map<std::string, Handler> routes_;
  Handler fallback_;
  int port_ = 0;
  // The listener, connections and threads; made by Start.
  std::unique_ptr<Loop> loop_;
};

}  // namespace sentrel::platform::http
