/*
 * Keeps the route table and picks the handler for a request, while sockets, parsing and threads
 * are left to `Loop`. Handler threads come back in through `Dispatch`, which shares the table with
 * `Handle` and `SetFallback` under `mu_`.
 */
#include "platform/http/server.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/http/server_loop.h"
#include "platform/http/serving_certificate.h"

namespace sentrel::platform::http {

// An absent header and one with an empty value both give "".
std::string Request::Header(std::string_view name) const {
  auto it = headers.find(AsciiLower(name));
  return it == headers.end() ? std::string() : it->second;
}

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    certificate_ = std::make_unique<ServingCertificate>(
        options_.tls->cert_file, options_.tls->key_file,
        ServingCertificate::Options{.check_interval = options_.tls->check_interval});
  }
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
  // The handler is copied under the lock but called after its release, so a slow one blocks nobody
  // and may itself call `Handle` without deadlock.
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
  if (loop_) throw Error("server already started");
  if (certificate_) certificate_->Load();
  auto loop = std::make_unique<Loop>(options_, certificate_.get(),
                                     [this](const Request& r) { return Dispatch(r); });
  port_ = loop->Bind(host, port);
  // Stored only once `Bind` has succeeded, so a failed bind leaves `loop_` null and `Start` can be
  // tried again.
  loop_ = std::move(loop);
  loop_->Run(std::move(on_crash));
  if (certificate_) certificate_->Watch();
  return port_;
}

// `loop_` is stopped but kept, so a later `Start` throws.
void Server::Shutdown() {
  if (loop_) loop_->Stop();
  if (certificate_) certificate_->Stop();
}

}  // namespace sentrel::platform::http
