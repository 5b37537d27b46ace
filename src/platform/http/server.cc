#include "platform/http/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/text.h"
#include "platform/http/serving_certificate.h"

namespace sentrel::platform::http {

namespace {

template <typename D>
std::pair<time_t, time_t> SecUsec(D d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return {static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000)};
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(AsciiLower(name));
  return it == headers.end() ? std::string() : it->second;
}

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    certificate_ =
        std::make_unique<ServingCertificate>(options_.tls->cert_file, options_.tls->key_file);
    auto tls = std::make_unique<httplib::SSLServer>(
        [cert = certificate_.get()](SSL_CTX& ctx) { return cert->Configure(&ctx); });
    if (!tls->is_valid()) throw Error("failed to set up the TLS context");
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  size_t threads = std::max<size_t>(1, options_.threads);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A response goes out in two writes (head, then body); without this the
  // body waits for the peer's delayed acknowledgement of the head, some 40 ms
  // on a kept-alive connection. Accepted sockets inherit it from the listener.
  server_->set_tcp_nodelay(true);
  auto [rs, ru] = SecUsec(options_.read_timeout);
  server_->set_read_timeout(rs, ru);
  auto [ws, wu] = SecUsec(options_.write_timeout);
  server_->set_write_timeout(ws, wu);
  server_->set_payload_max_length(options_.max_body_bytes);
  server_->set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive_timeout).count()));
  server_->set_keep_alive_max_count(std::max<size_t>(1, options_.keep_alive_max_requests));

  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    for (const auto& [k, v] : in.headers) req.headers.emplace(AsciiLower(k), v);
    req.body = in.body;
    Response resp = Dispatch(req);
    out.status = resp.status;
    for (const auto& [k, v] : resp.headers) out.set_header(k, v);
    out.set_content(std::move(resp.body), resp.content_type);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& out, std::exception_ptr e) {
        out.status = 500;
        out.set_content("internal server error", "text/plain; charset=utf-8");
      });
}

Server::~Server() { Shutdown(); }

void Server::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

bool Server::Handles(const std::string& path) const {
  std::lock_guard lock(mu_);
  return routes_.contains(path);
}

void Server::SetFallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

Response Server::Dispatch(const Request& request) const {
  Handler h;
  {
    std::lock_guard lock(mu_);
    if (auto it = routes_.find(request.path); it != routes_.end()) {
      h = it->second;
    } else {
      h = fallback_;
    }
  }
  if (!h) return Response{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
  return h(request);
}

int Server::Start(const std::string& host, int port, std::function<void()> on_crash) {
  if (thread_.joinable()) throw Error("server already started");
  if (certificate_) certificate_->Load();
  errno = 0;
  int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::string reason = errno != 0 ? std::strerror(errno) : "cannot bind";
    throw Error(fmt::format("listen tcp {}:{}: bind: {}", host, port, reason));
  }
  port_ = bound;
  thread_ = std::jthread([this, on_crash = std::move(on_crash)] {
    bool ok = server_->listen_after_bind();
    serving_ended_.store(true);
    if (!ok && !stopping_.load() && on_crash) on_crash();
  });
  return bound;
}

void Server::Shutdown() {
  stopping_.store(true);
  if (!thread_.joinable()) return;
  // httplib ignores a stop before its accept loop runs: wait for the loop
  // (a few microseconds after Start) unless serving has already ended.
  while (!server_->is_running() && !serving_ended_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  thread_.join();
}

}  // namespace sentrel::platform::http
