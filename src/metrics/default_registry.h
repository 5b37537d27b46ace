// The process-wide default metrics registry: the registry that the agent's
// components register their own metrics in when the program starts, served
// on the metrics and probe ports. It holds the process metrics from the
// start. The agent's own metrics use the namespace `kNamespace`, with a
// subsystem per component ("stream", "ingestion", ...).
#pragma once

#include "platform/prom/registry.h"

namespace sentrel::metrics {

inline constexpr char kNamespace[] = "kvo_sentrel";

platform::prom::Registry& DefaultRegistry();

}  // namespace sentrel::metrics
