// The component model of the collector: ids, factories, and the receivers,
// processors and exporters they make.
//
// A factory knows one component type (and perhaps aliases of it): it checks
// a component's settings (`Validate`, used by the collector's dry run) and
// makes components from them. Settings are JSON trees read from the
// configuration file; every component rejects keys it does not know, so a
// typing mistake fails validation instead of being ignored.
//
// Lifecycle, driven by the collector on its own thread: `Start` launches the
// component's tasks and returns; `Shutdown` ends them and joins them. Every
// task a component starts ends when the Context given to `Start` ends or at
// `Shutdown`, whichever comes first. A component owns its threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_codec.h"
#include "log/log.h"
#include "platform/otelcol/telemetry.h"

namespace sentrel::platform::otelcol {

enum class Kind { kReceiver, kProcessor, kExporter, kExtension };

std::string_view KindName(Kind k);

// "type" or "type/name".
struct ComponentID {
  std::string type;
  std::string name;

  // Throws sentrel::Error for an empty type or name, or one with characters
  // outside [A-Za-z0-9_.-] in the type.
  static ComponentID Parse(std::string_view text);
  std::string String() const { return name.empty() ? type : type + "/" + name; }
};

// What every component is made with.
struct ComponentEnv {
  ComponentID id;
  // The collector's logger: entries below its minimum level are dropped.
  log::Logger log;
  MemoryBudget* memory = nullptr;
  // Settings of the program that embeds the collector which this component
  // does not apply; it names them in its start-up warning.
  std::vector<std::string> ignored_settings;
};

class Component {
 public:
  virtual ~Component() = default;
  // Throws sentrel::Error when the component cannot start (a port in use).
  virtual void Start(const Context& ctx) {}
  virtual void Shutdown() {}
};

class Receiver : public Component {};
class Processor : public Component, public Consumer {};
class Exporter : public Component, public Consumer {};

// Where a receiver delivers each signal; null for a signal no pipeline takes
// from it.
struct ReceiverConsumers {
  Consumer* metrics = nullptr;
  Consumer* logs = nullptr;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual Kind kind() const = 0;
  virtual std::string type() const = 0;
  virtual std::vector<std::string> aliases() const { return {}; }
  virtual bool Supports(Signal s) const { return true; }

  // Throws sentrel::Error naming the problem.
  virtual void Validate(const json::Json& config) const = 0;

  // Each kind implements its own; the others throw.
  virtual std::unique_ptr<Receiver> CreateReceiver(const ComponentEnv& env,
                                                   const json::Json& config,
                                                   ReceiverConsumers next) const;
  virtual std::unique_ptr<Processor> CreateProcessor(const ComponentEnv& env,
                                                     const json::Json& config, Signal signal,
                                                     Consumer* next) const;
  virtual std::unique_ptr<Exporter> CreateExporter(const ComponentEnv& env,
                                                   const json::Json& config) const;
};

using FactoryPtr = std::shared_ptr<const Factory>;

// Factories by kind and by type (aliases included).
struct FactorySet {
  std::map<std::string, FactoryPtr> receivers, processors, exporters, extensions;
  const std::map<std::string, FactoryPtr>& Of(Kind k) const;
};

// The set of `factories`. A type that occurs twice within one kind, also
// through an alias, throws sentrel::Error: "duplicate component factory
// \"otlp\"" or "duplicate component factory \"otlp\" (alias of \"otlp_grpc\")".
FactorySet MakeFactorySet(const std::vector<FactoryPtr>& factories);

// A factory whose type is known by name only: every component of it fails
// validation with "unknown type".
FactoryPtr UnsupportedFactory(Kind kind, std::string type);

// The built-in factories.
FactoryPtr NopReceiverFactory();
// What the otlp receiver takes from code rather than from its settings;
// tests make the time short.
struct OtlpReceiverOptions {
  // A gRPC export whose request has not arrived whole by then is answered
  // UNAVAILABLE, and what gRPC held of it freed.
  Duration grpc_request_deadline = std::chrono::seconds(10);
};
FactoryPtr OtlpReceiverFactory(OtlpReceiverOptions options = {});
FactoryPtr PrometheusSimpleReceiverFactory();
FactoryPtr HostMetricsReceiverFactory();
FactoryPtr FileLogReceiverFactory();
FactoryPtr MemoryLimiterProcessorFactory();
FactoryPtr BatchProcessorFactory();
FactoryPtr FilterProcessorFactory();
FactoryPtr TransformProcessorFactory();
FactoryPtr OtlpGrpcExporterFactory();

// What the prometheus exporter takes from code rather than from its
// settings; tests make its limit small and its time their own.
struct PrometheusExporterOptions {
  // Series held at most, and bytes of their exposition text; the store's
  // fixed limits when unset.
  std::optional<size_t> max_series;
  std::optional<size_t> max_bytes;
  // Times updates and expiry, and paces the sweep of expired series; the
  // real clock when null. It must outlive the exporters.
  Clock* clock = nullptr;
};
FactoryPtr PrometheusExporterFactory(PrometheusExporterOptions options = {});
FactoryPtr DebugExporterFactory();
FactoryPtr NopExporterFactory();

// Decodes a component's settings strictly (unknown keys rejected); the error
// names the component's key path.
template <typename T>
T DecodeSettings(const json::Json& config) {
  json::DecodeOptions opts;
  opts.reject_unknown = true;
  if (config.is_null()) return T{};
  return json::Decode<T>(config, opts);
}

}  // namespace sentrel::platform::otelcol
