// A small in-process telemetry collector: it reads a pipeline configuration
// (receivers, processors, exporters and the service's pipelines), validates
// it against a set of factories, and runs the pipelines.
//
// Contract:
//   - `DryRun` reads and validates the configuration without starting
//     anything; it throws sentrel::Error naming the component and problem.
//   - `Run` validates, builds and starts every component (exporters first,
//     then processors, then receivers), blocks until `ctx` ends, then shuts
//     everything down in the reverse order and returns: when it returns no
//     task of the collector runs and every port it bound is closed. A start
//     failure shuts down what had started and is thrown.
//   - Processors are built per pipeline; receivers and exporters once per id,
//     shared by the pipelines that name them.
//   - The collector's own log entries go to the process logger, named
//     "otelcol"; entries below `min_log_level` are dropped.
// A Collector runs once; `Run` is called from one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "log/log.h"
#include "platform/otelcol/component.h"
#include "platform/otelcol/confmap.h"

namespace sentrel::platform::otelcol {

struct BuildInfo {
  std::string command = "otelcol";
  std::string description = "OpenTelemetry Collector";
  std::string version = "latest";
};

struct CollectorSettings {
  BuildInfo build_info;
  FactorySet factories;
  ConfmapSettings config;
  log::Level min_log_level = log::Level::kWarn;
  // By component id: settings of the embedding program that the component
  // does not apply, named in its start-up warning.
  std::map<std::string, std::vector<std::string>> ignored_settings;
};

class Collector {
 public:
  explicit Collector(CollectorSettings settings);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void DryRun();
  // `on_started`, when given, runs on the calling thread once every
  // component has started (every port is bound), before `Run` waits.
  void Run(const Context& ctx, const std::function<void()>& on_started = {});

  // Validates a resolved configuration tree against `factories`.
  static void Validate(const json::Json& config, const FactorySet& factories);

 private:
  struct Running;
  CollectorSettings settings_;
};

}  // namespace sentrel::platform::otelcol
