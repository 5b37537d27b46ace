#include "metrics/default_registry.h"

#include "platform/prom/process_collector.h"

namespace sentrel::metrics {

platform::prom::Registry& DefaultRegistry() {
  // Never destroyed: components may still update their metrics while the
  // process exits.
  static auto* registry = [] {
    auto* r = new platform::prom::Registry();
    r->Register(std::make_shared<platform::prom::ProcessCollector>());
    return r;
  }();
  return *registry;
}

}  // namespace sentrel::metrics
