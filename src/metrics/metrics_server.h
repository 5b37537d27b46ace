// The agent's metrics servers.
//
// `MetricsServer` serves a registry (the default registry) on
// `general.metrics.port` (9091) at `general.metrics.path`, together with the
// probe paths, so that the metrics and probe ports both answer all three.
// `PushServer` serves a SwappableHandler on `general.metrics.push.port`
// (8392): the internal registry on the push path and every additionally
// registered path.
//
// Both are background servers: when one cannot bind its port, or stops
// serving on its own, the process ends through a fatal log entry.
#pragma once

#include <string>

#include "metrics/swappable_handler.h"
#include "platform/http/server.h"
#include "platform/probes/probe_server.h"
#include "platform/prom/registry.h"

namespace sentrel::metrics {

class MetricsServer {
 public:
  struct Options {
    int port = 9091;  // 0: any free port
    std::string path = "/metrics";
    platform::probes::ProbePaths probe_paths;
  };

  // `gatherer` and `readiness` must outlive the server.
  MetricsServer(Options options, platform::prom::Gatherer& gatherer,
                const platform::probes::Readiness& readiness);
  ~MetricsServer();

  // Binds and serves in the background; logs "starting metrics server".
  void Start();
  void Shutdown();
  int port() const { return server_.port(); }

 private:
  Options options_;
  platform::http::Server server_;
};

class PushServer {
 public:
  // `handler` must outlive the server.
  PushServer(int port, const SwappableHandler& handler);
  ~PushServer();

  // Binds and serves in the background; logs "starting push metrics server".
  void Start();
  void Shutdown();
  int port() const { return server_.port(); }

 private:
  int port_;
  platform::http::Server server_;
};

}  // namespace sentrel::metrics
