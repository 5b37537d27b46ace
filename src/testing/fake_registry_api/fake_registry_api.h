// An in-process registry HTTP endpoint on loopback for the registry client's
// tests: answers that a real registry does not give on demand (odd
// challenges and links, refused tokens, series of failures) and the GitLab
// API. Each test scripts the answers per path; every request is recorded
// with its path, query and headers.
//
// Thread-safety: Handle and Requests may be called from any thread; handlers
// run on the server's threads.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/server.h"

namespace sentrel::testing {

class FakeRegistryAPI {
 public:
  using Handler = std::function<platform::http::Response(const platform::http::Request&)>;

  // With `tls`, serves HTTPS with that certificate.
  explicit FakeRegistryAPI(std::optional<platform::http::TlsFiles> tls = std::nullopt);
  ~FakeRegistryAPI();

  // "http://127.0.0.1:PORT".
  std::string URL() const;
  std::string HostPort() const;
  // Answers `path` (exact); other paths get 404 "not found".
  void Handle(const std::string& path, Handler handler);
  std::vector<platform::http::Request> Requests() const;
  // Requests to `path`.
  std::vector<platform::http::Request> RequestsTo(const std::string& path) const;

  static platform::http::Response JSON(
      int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  const bool tls_;
  mutable std::mutex mu_;
  std::vector<platform::http::Request> requests_;  // guarded by mu_
  platform::http::Server server_;
};

}  // namespace sentrel::testing
