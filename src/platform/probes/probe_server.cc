/*
 * Sets up the background HTTP servers that answer the probe and metrics paths. The probe server
 * registers its routes on construction and binds only in Start. Destruction goes through the same
 * Shutdown that callers can use.
 */
#include "platform/probes/probe_server.h"

#include <fmt/format.h>

#include "log/log.h"

namespace sentrel::platform::probes {

namespace http = platform::http;

std::string EndpointListenHost() { return "0.0.0.0"; }

http::Server::Options EndpointServerOptions() {
  return http::Server::Options{.max_body_bytes = 4 << 10, .max_header_bytes = 16 << 10};
}

void AddProbeRoutes(http::Server& server, const ProbePaths& paths, const Readiness& readiness) {
  server.Handle(paths.liveness, [](const http::Request&) { return http::Response{.body = "ok"}; });
  // The handler keeps a reference and reads the flag on each request, so a later change shows in
  // the next answer without touching the route.
  server.Handle(paths.readiness, [&readiness](const http::Request&) {
    if (readiness.Ready()) return http::Response{.body = "ok"};
    return http::Response{.status = 503, .body = "not ready"};
  });
}

void StartBackgroundServer(http::Server& server, int port, const std::string& name) {
  std::string host = EndpointListenHost();
  log::Info().Str("listen", fmt::format("{}:{}", host, port)).Msg("starting " + name);
  try {
    // The callback copies `name`, since it can run after this function has returned and the
    // caller's string is gone.
    server.Start(host, port, [name] { log::Fatal().Msg(name + " crashed"); });
  } catch (const std::exception& e) {
    log::Fatal().Err(e).Msg(name + " could not start");
  }
}

ProbeServer::ProbeServer(Options options, const Readiness& readiness, http::Handler metrics)
    : options_(std::move(options)), server_(EndpointServerOptions()) {
  AddProbeRoutes(server_, options_.paths, readiness);
  server_.Handle(options_.metrics_path, std::move(metrics));
}

ProbeServer::~ProbeServer() { Shutdown(); }

void ProbeServer::Start() { StartBackgroundServer(server_, options_.port, "probe server"); }

void ProbeServer::Shutdown() { server_.Shutdown(); }

}  // namespace sentrel::platform::probes
