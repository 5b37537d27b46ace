/*
 * Keeps the process-wide metrics that connection managers report to: two counters and two gauges,
 * built and registered together on first use. The counting functions all go through `TheFamilies`,
 * so whichever runs first creates the set and later calls reuse it. A static initialiser makes
 * that first call at program start, which exposes the metrics before any connection exists.
 */
#include "link/stream/connection_manager.h"

#include "metrics/default_registry.h"
#include "platform/prom/counter.h"
#include "platform/prom/gauge.h"

namespace sentrel::link::stream {
namespace {

namespace prom = platform::prom;

// The pointers are shared with the registry, so updates made here are what it exposes.
struct Families {
  std::shared_ptr<prom::CounterVec> add;
  std::shared_ptr<prom::CounterVec> remove;
  std::shared_ptr<prom::Gauge> connections;
  std::shared_ptr<prom::Gauge> runners;
};

// The families are exposed from the program's start. The agent stores no
// authorization scope on its streams, so the counters' `scope` is empty.
const Families& TheFamilies() {
  // A function-local static is initialised once even when threads race to it, so the families are
  // registered a single time.
  static const Families families = [] {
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
    metrics::DefaultRegistry().MustRegister({add, remove, connections, runners});
    return Families{add, remove, connections, runners};
  }();
  return families;
}

// Exists for its side effect: the comma expression registers the families and then yields true.
[[maybe_unused]] const bool kConnectionMetricsAtStart = (RegisterConnectionManagerMetrics(), true);

}  // namespace

void RegisterConnectionManagerMetrics() { TheFamilies(); }

void CountConnectionAdded() { TheFamilies().add->WithLabelValues({""})->Inc(); }

void CountConnectionRemoved() { TheFamilies().remove->WithLabelValues({""})->Inc(); }

// `delta` may be negative: a manager destroyed with 3 entries passes -3. An empty one passes 0,
// which returns early and leaves the gauge alone.
void AdjustConnectionGauge(ConnectionKind kind, long delta) {
  if (delta == 0) return;
  const Families& f = TheFamilies();
  (kind == ConnectionKind::kRunner ? f.runners : f.connections)->Add(static_cast<double>(delta));
}

}  // namespace sentrel::link::stream
