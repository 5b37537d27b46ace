/*
 * Creates four metric families, two counters labelled by scope and two gauges, and puts them into
 * the default registry. The constant in the unnamed namespace calls the registration during static
 * initialisation, and other code may call the same function again without effect.
 */
#include "stream/connection_manager.h"

#include "metrics/default_registry.h"
#include "platform/prom/counter.h"
#include "platform/prom/gauge.h"

namespace sentrel::stream {
namespace {

namespace prom = platform::prom;

// The families are exposed from the program's start. Nothing updates them:
// the gauges stay at 0 and the counter families expose no series.
[[maybe_unused]] const bool kRegisteredAtStart = (RegisterConnectionManagerMetrics(), true);

}  // namespace

void RegisterConnectionManagerMetrics() {
  // The initialiser of a local static runs on the first call only, also when several threads
  // arrive together, so the families are not registered twice. Should it throw, the static stays
  // uninitialised and the next call tries again.
  static const bool registered = [] {
    auto add = std::make_shared<prom::CounterVec>(
        prom::Opts{.ns = metrics::kNamespace,
                   .subsystem = "stream",
                   .name = "connection_manager_add_total",
                   .help = "total number of connections added to the connection manager"},
        std::vector<std::string>{"scope"});
    auto remove = std::make_shared<prom::CounterVec>(
        prom::Opts{.ns = metrics::kNamespace,
                   .subsystem = "stream",
                   .name = "connection_manager_remove_total",
                   .help = "total number of connections removed to the connection manager"},
        std::vector<std::string>{"scope"});
    auto connections = std::make_shared<prom::Gauge>(
        prom::Opts{.ns = metrics::kNamespace,
                   .subsystem = "ingestion",
                   .name = "connection_manager_current_connections",
                   .help = "current number of connections in the connection manager"});
    auto runners = std::make_shared<prom::Gauge>(
        prom::Opts{.ns = metrics::kNamespace,
                   .subsystem = "stream",
                   .name = "connection_manager_current_runners",
                   .help = "current number of runners in the connection manager"});
    // All four go in with one call, after each has been built.
    metrics::DefaultRegistry().MustRegister({add, remove, connections, runners});
    return true;
  }();
  (void)registered;
}

}  // namespace sentrel::stream
