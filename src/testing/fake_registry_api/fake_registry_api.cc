/*
 * Serves scripted HTTP answers on loopback and logs what arrives. A request to a registered path
 * is appended to requests_ and then given to its handler; one to another path is appended by the
 * fallback before it gets the 404. Server threads and test threads share that one list, so each
 * access to it holds mu_.
 */
#include "testing/fake_registry_api/fake_registry_api.h"

namespace sentrel::testing {

namespace http = platform::http;

namespace {
http::Server::Options ServerOptions(std::optional<http::TlsFiles> tls) {
  http::Server::Options options;
  options.tls = std::move(tls);
  options.threads = 8;
  options.keep_alive_max_requests = 1000;
  return options;
}
}  // namespace

FakeRegistryAPI::FakeRegistryAPI(std::optional<http::TlsFiles> tls)
    : tls_(tls.has_value()), server_(ServerOptions(std::move(tls))) {
  server_.SetFallback([this](const http::Request& r) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    return http::Response{404, "text/plain", "not found", {}};
  });
  // Port 0 lets the system pick a free port; HostPort reads the chosen one back from the server.
  server_.Start("127.0.0.1", 0);
}

FakeRegistryAPI::~FakeRegistryAPI() { server_.Shutdown(); }

std::string FakeRegistryAPI::URL() const { return (tls_ ? "https://" : "http://") + HostPort(); }

std::string FakeRegistryAPI::HostPort() const {
  return "127.0.0.1:" + std::to_string(server_.port());
}

void FakeRegistryAPI::Handle(const std::string& path, Handler handler) {
  server_.Handle(path, [this, handler = std::move(handler)](const http::Request& r) {
    {
      // The lock covers only the append, so a slow handler does not hold up the recording of other
      // requests, and a handler may itself call Requests without deadlock.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    return handler(r);
  });
}

std::vector<http::Request> FakeRegistryAPI::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<http::Request> FakeRegistryAPI::RequestsTo(const std::string& path) const {
  std::vector<http::Request> out;
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

http::Response FakeRegistryAPI::JSON(int status, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers) {
  return http::Response{status, "application/json", std::move(body), std::move(headers)};
}

}  // namespace sentrel::testing
