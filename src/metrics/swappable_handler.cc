/*
 * Serves metrics by path, from a main registry that can be replaced at run time and from further
 * gatherers added under their own paths. One mutex guards the main registry pointer and the map of
 * added paths. It is held only to read or change them, not while metrics are gathered.
 */
#include "metrics/swappable_handler.h"

#include <fmt/format.h>

#include "base/text.h"
#include "log/log.h"
#include "metrics/metrics_handler.h"

namespace sentrel::metrics {

SwappableHandler::SwappableHandler(std::string path)
    : SwappableHandler(std::move(path), std::make_shared<platform::prom::Registry>()) {}

SwappableHandler::SwappableHandler(std::string path,
                                   std::shared_ptr<platform::prom::GathererRegisterer> registry)
    : path_(std::move(path)), registry_(std::move(registry)) {}

std::shared_ptr<platform::prom::GathererRegisterer> SwappableHandler::InternalRegistry() const {
  std::lock_guard lock(mu_);
  return registry_;
}

void SwappableHandler::Refresh(std::shared_ptr<platform::prom::GathererRegisterer> registry) {
  std::lock_guard lock(mu_);
  registry_ = std::move(registry);
}

void SwappableHandler::RegisterHandler(const std::string& path,
                                       std::shared_ptr<platform::prom::Gatherer> registry) {
  log::Info().Str("path", path).Msg("registering additional metrics handler");
  std::lock_guard lock(mu_);
  // Check and insertion share one lock, so two concurrent registrations of a path cannot both
  // succeed.
  if (path == path_ || extra_.contains(path)) {
    throw DuplicateHandlerError(
        fmt::format("a metrics handler is already registered for path {}", Quote(path)));
  }
  extra_.emplace(path, std::move(registry));
}

std::optional<platform::http::Response> SwappableHandler::Serve(const std::string& path) const {
  // This copy keeps the gatherer alive after the lock is released, even if `Refresh` replaces the
  // registry meanwhile.
  std::shared_ptr<platform::prom::Gatherer> gatherer;
  {
    std::lock_guard lock(mu_);
    if (path == path_) {
      gatherer = registry_;
    } else if (auto it = extra_.find(path); it != extra_.end()) {
      gatherer = it->second;
    }
  }
  if (!gatherer) return std::nullopt;
  return ServeMetrics(*gatherer);
}

}  // namespace sentrel::metrics
