// The probe endpoints of the agent and the server that carries them.
//
// Liveness answers 200 as long as the process serves HTTP at all; readiness
// answers 200 once the readiness flag is set and 503 before. The probe server
// (port `general.http.listen_port`, 8081 by default) also serves the metrics
// path, and the metrics server serves the probe paths, so that either port
// answers all three.
//
// A probe or metrics server is a background server: when it cannot bind its
// port, or stops serving on its own, the process ends through a fatal log
// entry.
#pragma once

#include <string>

#include "platform/http/server.h"
#include "platform/probes/readiness.h"

namespace sentrel::platform::probes {

struct ProbePaths {
  std::string liveness = "/healthz";
  std::string readiness = "/readyz";
};

// The address the agent's probe and metrics endpoints listen on: every
// interface, as the orchestrator's probes and the scrapers reach the agent
// from outside its host.
std::string EndpointListenHost();

// The options of the probe, metrics and push servers. Their endpoints are
// read with GET and take no request body, so small head and body limits
// bound what slow or hostile peers can make the agent hold, at most
// `max_connections` times.
platform::http::Server::Options EndpointServerOptions();

// Adds the liveness and readiness paths; `readiness` must outlive `server`.
void AddProbeRoutes(platform::http::Server& server, const ProbePaths& paths,
                    const Readiness& readiness);

class ProbeServer {
 public:
  struct Options {
    int port = 8081;  // 0: any free port
    ProbePaths paths;
    std::string metrics_path = "/metrics";
  };

  // `readiness` must outlive the server; `metrics` serves the metrics path.
  ProbeServer(Options options, const Readiness& readiness, platform::http::Handler metrics);
  ~ProbeServer();

  // Binds and serves in the background; logs "starting probe server".
  void Start();
  // Stops accepting and waits for the requests in flight.
  void Shutdown();
  int port() const { return server_.port(); }

 private:
  Options options_;
  platform::http::Server server_;
};

// Starts `server` on EndpointListenHost():`port` in the background; `name`
// ("probe server") names it in the log. Ends the process through a fatal log
// entry when it cannot bind or crashes.
void StartBackgroundServer(platform::http::Server& server, int port, const std::string& name);

}  // namespace sentrel::platform::probes
