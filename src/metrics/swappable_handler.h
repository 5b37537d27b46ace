// The internal push-metrics endpoint: the registry served on the push path
// (`general.metrics.push.path` on `general.metrics.push.port`), which other
// components extend or replace, and further registries on paths of their
// own.
//
// `InternalRegistry` is the registry currently served on the push path;
// components register their collectors in it. `Refresh` makes another
// registry (often a wrapper around the current one) the internal registry
// from the next scrape on. `RegisterHandler` serves one more registry on a
// new path; a path that is already served is refused with
// `DuplicateHandlerError`.
//
// The start-up code creates one SwappableHandler whether or not pushing is
// enabled, and hands it to the components that use it; the push server
// serves it only when pushing is enabled.
//
// Thread-safety: every operation may be called from any thread; scrapes see
// either the registry before or after a `Refresh`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/http/server.h"
#include "platform/prom/registry.h"

namespace sentrel::metrics {

class DuplicateHandlerError : public Error {
 public:
  using Error::Error;
};

class SwappableHandler {
 public:
  // Serves a new, empty registry on `path`.
  explicit SwappableHandler(std::string path);
  SwappableHandler(std::string path, std::shared_ptr<platform::prom::GathererRegisterer> registry);
  SwappableHandler(const SwappableHandler&) = delete;
  SwappableHandler& operator=(const SwappableHandler&) = delete;

  const std::string& path() const { return path_; }

  std::shared_ptr<platform::prom::GathererRegisterer> InternalRegistry() const;
  void Refresh(std::shared_ptr<platform::prom::GathererRegisterer> registry);
  // Logs "registering additional metrics handler" with `path`.
  void RegisterHandler(const std::string& path, std::shared_ptr<platform::prom::Gatherer> registry);

  // The scrape response for `path`; nullopt when nothing is served there.
  std::optional<platform::http::Response> Serve(const std::string& path) const;

 private:
  const std::string path_;
  mutable std::mutex mu_;  // guards registry_ and extra_
  std::shared_ptr<platform::prom::GathererRegisterer> registry_;
  std::map<std::string, std::shared_ptr<platform::prom::Gatherer>> extra_;
};

}  // namespace sentrel::metrics
