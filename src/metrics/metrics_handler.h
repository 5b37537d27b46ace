// Serving a registry over HTTP in the text exposition format.
#pragma once

#include <memory>

#include "platform/http/server.h"
#include "platform/prom/registry.h"

namespace sentrel::metrics {

// The response to one scrape of `gatherer`. A gather that reports errors is
// answered 500 with the errors listed, and logged.
platform::http::Response ServeMetrics(platform::prom::Gatherer& gatherer);

// A handler that serves `gatherer`, which must outlive it.
platform::http::Handler MetricsHandler(platform::prom::Gatherer& gatherer);

}  // namespace sentrel::metrics
