/*
 * Checks a collector configuration and runs the pipelines it describes until the wait on the
 * caller's context returns. Run relies on Validate having passed, as its factory and section
 * lookups do not check again. It builds from the exporters back to the receivers, because a
 * processor or receiver is given its consumers when it is made. Data flows the other way:
 * receiver, fan-out, processors, fan-out, exporters. Exporters start first and receivers last, and
 * shutdown reverses that.
 */
#include "platform/otelcol/collector.h"

#include <fmt/format.h>

#include <set>

namespace sentrel::platform::otelcol {
namespace {

// One entry of service::pipelines, its component ids still as written. The order of `processors`
// is the order in which data passes through them.
struct PipelineConfig {
  std::string id;
  Signal signal;
  std::vector<std::string> receivers, processors, exporters;
};

// JSON null gives an empty list, so a key that is absent and a key written without a value read
// alike; `where` is the path put into the error.
std::vector<std::string> Ids(const json::Json& j, const std::string& where) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) throw Error(fmt::format("{}: must be a list of component ids", where));
  for (const auto& v : j) {
    if (!v.is_string()) throw Error(fmt::format("{}: must be a list of component ids", where));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Checks the shape of the top level and of the service section, and returns the pipelines. Whether
// the ids they name are configured is left to Validate.
std::vector<PipelineConfig> Pipelines(const json::Json& config) {
  static const std::set<std::string> kTop = {"receivers",  "processors", "exporters",
                                             "extensions", "connectors", "service"};
  if (!config.is_object()) throw Error("the configuration must be a map");
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (!kTop.count(it.key())) throw Error(fmt::format("'' has invalid keys: {}", it.key()));
  }
  // A missing service becomes JSON null, which the next test refuses with the same message as a
  // service without pipelines.
  const json::Json& service = config.contains("service") ? config["service"] : json::Json();
  if (!service.is_object() || !service.contains("pipelines") || !service["pipelines"].is_object() ||
      service["pipelines"].empty()) {
    throw Error("service must have at least one pipeline");
  }
  for (auto it = service.begin(); it != service.end(); ++it) {
    if (it.key() != "pipelines" && it.key() != "extensions" && it.key() != "telemetry") {
      throw Error(fmt::format("'service' has invalid keys: {}", it.key()));
    }
  }
  std::vector<PipelineConfig> out;
  const auto& pipelines = service["pipelines"];
  for (auto it = pipelines.begin(); it != pipelines.end(); ++it) {
    PipelineConfig p;
    p.id = it.key();
    ComponentID id = ComponentID::Parse(p.id);
    // The signal comes from the type part of the pipeline's id, so several pipelines with
    // different ids can carry the same signal.
    if (id.type == "metrics") {
      p.signal = Signal::kMetrics;
    } else if (id.type == "logs") {
      p.signal = Signal::kLogs;
    } else {
      throw Error(fmt::format("service::pipelines: unknown signal {:?}", id.type));
    }
    const json::Json& body = it.value();
    if (!body.is_object()) throw Error(fmt::format("service::pipelines::{}: must be a map", p.id));
    for (auto k = body.begin(); k != body.end(); ++k) {
      if (k.key() != "receivers" && k.key() != "processors" && k.key() != "exporters") {
        throw Error(fmt::format("service::pipelines::{}: invalid key {:?}", p.id, k.key()));
      }
    }
    std::string where = "service::pipelines::" + p.id;
    p.receivers = Ids(body.value("receivers", json::Json()), where + "::receivers");
    p.processors = Ids(body.value("processors", json::Json()), where + "::processors");
    p.exporters = Ids(body.value("exporters", json::Json()), where + "::exporters");
    // Receivers and exporters are required; an empty processor list is allowed, and Run then links
    // the receivers straight to the exporters' fan-out.
    if (p.receivers.empty()) throw Error(where + ": must have at least one receiver");
    if (p.exporters.empty()) throw Error(where + ": must have at least one exporter");
    out.push_back(std::move(p));
  }
  return out;
}

const char* SectionOf(Kind k) {
  switch (k) {
    case Kind::kReceiver:
      return "receivers";
    case Kind::kProcessor:
      return "processors";
    case Kind::kExporter:
      return "exporters";
    case Kind::kExtension:
      return "extensions";
  }
  // Reached only with a value outside the enumeration.
  return "";
}

// Returns a reference into `config`, which must outlive it. An absent or null section gives the
// static empty map, so callers can loop over the result without a test. `config` must already be
// known to be a map.
const json::Json& Section(const json::Json& config, Kind k) {
  static const json::Json kEmpty = json::Json::object();
  const char* name = SectionOf(k);
  if (!config.contains(name) || config[name].is_null()) return kEmpty;
  if (!config[name].is_object()) throw Error(fmt::format("'{}' must be a map", name));
  return config[name];
}

// Feeds every consumer a copy (the last one the original); each copy is
// counted in the memory budget as its original was.
class FanOut : public Consumer {
 public:
  explicit FanOut(std::vector<Consumer*> to) : to_(std::move(to)) {}
  void Consume(const Context& ctx, Telemetry data) override {
    // A consumer that throws does not keep the data from the ones after it. The first exception is
    // held until all have been tried and then rethrown; later ones are dropped.
    std::exception_ptr first;
    for (size_t i = 0; i < to_.size(); ++i) {
      try {
        // The original may be moved only at the last consumer, as the earlier copies are made from
        // it: with three consumers, the first two get copies.
        if (i + 1 == to_.size()) {
          to_[i]->Consume(ctx, std::move(data));
        } else {
          Telemetry copy = data;
          copy.charge = data.charge.Duplicate();
          to_[i]->Consume(ctx, std::move(copy));
        }
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  std::vector<Consumer*> to_;
};

}  // namespace

// Members are destroyed in reverse order, so their order here matters: receivers go before the
// fan-outs and processors they feed, exporters after those, and the memory budget last, because
// each component's environment points to it.
struct Collector::Running {
  MemoryBudget memory;
  std::map<std::string, std::unique_ptr<Exporter>> exporters;
  std::vector<std::unique_ptr<Processor>> processors;  // in pipeline order, first to last
  // Held by pointer, so the raw Consumer pointers handed out stay valid when the vector grows.
  std::vector<std::unique_ptr<FanOut>> fanouts;
  std::map<std::string, std::unique_ptr<Receiver>> receivers;
  std::vector<Component*> started;  // in start order
};

Collector::Collector(CollectorSettings settings) : settings_(std::move(settings)) {}
Collector::~Collector() = default;

// Goes from the outside in: the shape of the configuration, then each configured component, then
// the pipelines' references. The last step relies on the one before it. Throws on the first
// problem found.
void Collector::Validate(const json::Json& config, const FactorySet& factories) {
  auto pipelines = Pipelines(config);
  for (Kind k : {Kind::kReceiver, Kind::kProcessor, Kind::kExporter, Kind::kExtension}) {
    // Covers components that no pipeline uses, so a mistake in one of them is refused too.
    const json::Json& section = Section(config, k);
    for (auto it = section.begin(); it != section.end(); ++it) {
      ComponentID id = ComponentID::Parse(it.key());
      const auto& map = factories.Of(k);
      auto f = map.find(id.type);
      if (f == map.end()) {
        throw Error(
            fmt::format("'{}' unknown type: {:?} for id: {:?}", SectionOf(k), id.type, it.key()));
      }
      try {
        f->second->Validate(it.value());
      } catch (const std::exception& e) {
        throw Error(fmt::format("{}::{}: {}", SectionOf(k), it.key(), e.what()));
      }
    }
  }
  for (const auto& p : pipelines) {
    auto check = [&](Kind k, const std::vector<std::string>& ids) {
      const json::Json& section = Section(config, k);
      // Made anew for each list, so an id may recur in another pipeline but not twice in the same
      // list.
      std::set<std::string> seen;
      for (const auto& id : ids) {
        if (!section.contains(id)) {
          throw Error(
              fmt::format("service::pipelines::{}: references {} {:?} which is not "
                          "configured",
                          p.id, KindName(k), id));
        }
        if (!seen.insert(id).second) {
          throw Error(fmt::format("service::pipelines::{}: references {} {:?} multiple times", p.id,
                                  KindName(k), id));
        }
        // The id is a key of the section, and the loop above found a factory for each such key, so
        // `at` finds one here.
        const auto& f = factories.Of(k).at(ComponentID::Parse(id).type);
        if (!f->Supports(p.signal)) {
          throw Error(fmt::format("service::pipelines::{}: {} {:?} does not support {}", p.id,
                                  KindName(k), id, SignalName(p.signal)));
        }
      }
    };
    check(Kind::kReceiver, p.receivers);
    check(Kind::kProcessor, p.processors);
    check(Kind::kExporter, p.exporters);
  }
}

// Takes the same first two steps as Run and stops before a component is made.
void Collector::DryRun() {
  json::Json config = ResolveConfig(settings_.config);
  Validate(config, settings_.factories);
}

void Collector::Run(const Context& ctx, const std::function<void()>& on_started) {
  json::Json config = ResolveConfig(settings_.config);
  Validate(config, settings_.factories);
  auto pipelines = Pipelines(config);

  log::Logger logger = log::Default().Named("otelcol");
  // Raises a logger that is below the configured minimum and leaves a stricter one as it is.
  if (logger.level() < settings_.min_log_level) logger = logger.WithLevel(settings_.min_log_level);

  Running r;
  auto env_for = [&](const std::string& id) {
    // The environment points into `r`, so `r` must outlive the components made with it.
    ComponentEnv env{ComponentID::Parse(id), logger, &r.memory};
    if (auto it = settings_.ignored_settings.find(id); it != settings_.ignored_settings.end()) {
      env.ignored_settings = it->second;
    }
    return env;
  };
  const auto& f = settings_.factories;

  // Exporters, once each.
  for (const auto& p : pipelines) {
    for (const auto& id : p.exporters) {
      // An exporter named by several pipelines is made once and shared by their fan-outs.
      if (r.exporters.count(id)) continue;
      r.exporters[id] = f.exporters.at(ComponentID::Parse(id).type)
                            ->CreateExporter(env_for(id), Section(config, Kind::kExporter)[id]);
    }
  }
  // Per pipeline: fan-out to its exporters, then its processors from last to
  // first, each handing on to the next.
  std::map<std::string, std::vector<Consumer*>> metrics_in, logs_in;  // by receiver id
  std::vector<std::vector<std::unique_ptr<Processor>>> per_pipeline;
  for (const auto& p : pipelines) {
    std::vector<Consumer*> outs;
    for (const auto& id : p.exporters) outs.push_back(r.exporters[id].get());
    r.fanouts.push_back(std::make_unique<FanOut>(outs));
    Consumer* next = r.fanouts.back().get();
    std::vector<std::unique_ptr<Processor>> chain;
    // Going backwards means the consumer exists before the processor that needs it. For processors
    // [a, b], b is made with the fan-out as its consumer, then a with b, and `next` ends as a.
    // Processors are not shared: an id used in two pipelines gives two instances.
    for (auto it = p.processors.rbegin(); it != p.processors.rend(); ++it) {
      auto proc = f.processors.at(ComponentID::Parse(*it).type)
                      ->CreateProcessor(env_for(*it), Section(config, Kind::kProcessor)[*it],
                                        p.signal, next);
      next = proc.get();
      chain.push_back(std::move(proc));
    }
    // Processors start downstream first, as they were made.
    for (auto& proc : chain) r.processors.push_back(std::move(proc));
    // `next` is now the pipeline's entry: its first processor, or the fan-out when it has none.
    for (const auto& id : p.receivers) {
      (p.signal == Signal::kMetrics ? metrics_in : logs_in)[id].push_back(next);
    }
  }
  for (const auto& p : pipelines) {
    for (const auto& id : p.receivers) {
      if (r.receivers.count(id)) continue;
      // A receiver is made once for all its pipelines. Each signal gets one fan-out over the
      // entries of the pipelines that list it; a signal without such a pipeline leaves its field
      // at the default.
      ReceiverConsumers rc;
      if (metrics_in.count(id)) {
        r.fanouts.push_back(std::make_unique<FanOut>(metrics_in[id]));
        rc.metrics = r.fanouts.back().get();
      }
      if (logs_in.count(id)) {
        r.fanouts.push_back(std::make_unique<FanOut>(logs_in[id]));
        rc.logs = r.fanouts.back().get();
      }
      r.receivers[id] = f.receivers.at(ComponentID::Parse(id).type)
                            ->CreateReceiver(env_for(id), Section(config, Kind::kReceiver)[id], rc);
    }
  }

  // A context of its own lets a failed start cancel the components already running while the
  // caller's context is still live.
  CancelableContext run_ctx = WithCancel(ctx);
  auto shutdown = [&] {
    run_ctx.Cancel();
    // Reverse start order stops the receivers first, then each processor before the one it feeds,
    // and the exporters last, so data still under way has somewhere to go. A failure is logged and
    // the loop goes on to the next component.
    for (auto it = r.started.rbegin(); it != r.started.rend(); ++it) {
      try {
        (*it)->Shutdown();
      } catch (const std::exception& e) {
        logger.Error().Err(e).Msg("failed to shut down a component");
      }
    }
    r.started.clear();
  };
  try {
    // Consumers start before whatever feeds them, and receivers come last, so no data is taken in
    // before the rest is up.
    for (auto& [id, e] : r.exporters) {
      e->Start(run_ctx);
      // Recorded only after Start returns, so a component whose Start threw is not shut down.
      r.started.push_back(e.get());
    }
    for (auto& p : r.processors) {
      p->Start(run_ctx);
      r.started.push_back(p.get());
    }
    for (auto& [id, rc] : r.receivers) {
      try {
        rc->Start(run_ctx);
      } catch (const std::exception& e) {
        throw Error(fmt::format("failed to start receiver {:?}: {}", id, e.what()));
      }
      r.started.push_back(rc.get());
    }
  } catch (...) {
    shutdown();
    throw;
  }
  if (on_started) on_started();
  // Waits on the caller's context, not on run_ctx, which is cancelled only in the shutdown that
  // follows.
  ctx.Wait();
  shutdown();
}

}  // namespace sentrel::platform::otelcol
