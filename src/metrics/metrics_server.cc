/*
 * Wires two HTTP servers to their content: one has fixed routes for a registry and the probes, the
 * other looks up each path in a handler whose contents can change. Construction only sets up
 * routes; Start opens the port.
 */
#include "metrics/metrics_server.h"

#include "metrics/metrics_handler.h"

namespace sentrel::metrics {

namespace http = platform::http;

MetricsServer::MetricsServer(Options options, platform::prom::Gatherer& gatherer,
                             const platform::probes::Readiness& readiness)
    : options_(std::move(options)), server_(platform::probes::EndpointServerOptions()) {
  // Reads options_, because the parameter has already been moved from.
  platform::probes::AddProbeRoutes(server_, options_.probe_paths, readiness);
  server_.Handle(options_.path, MetricsHandler(gatherer));
}

MetricsServer::~MetricsServer() { Shutdown(); }

void MetricsServer::Start() {
  platform::probes::StartBackgroundServer(server_, options_.port, "metrics server");
}

void MetricsServer::Shutdown() { server_.Shutdown(); }

PushServer::PushServer(int port, const SwappableHandler& handler)
    : port_(port), server_(platform::probes::EndpointServerOptions()) {
  // A fallback, not fixed routes: the handler is asked on each request, so paths registered after
  // Start are served too.
  server_.SetFallback([&handler](const http::Request& r) {
    if (auto response = handler.Serve(r.path)) return *response;
    return http::Response{.status = 404, .body = "404 page not found\n"};
  });
}

PushServer::~PushServer() { Shutdown(); }

void PushServer::Start() {
  platform::probes::StartBackgroundServer(server_, port_, "push metrics server");
}

void PushServer::Shutdown() { server_.Shutdown(); }

}  // namespace sentrel::metrics
