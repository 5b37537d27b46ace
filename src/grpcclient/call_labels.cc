/*
 * Splits a gRPC method name into label values and builds the started and handled counters of one
 * side, so that client and server metrics carry the same label sets.
 */
#include "grpcclient/call_labels.h"

#include <fmt/format.h>

#include <vector>

#include "metrics/default_registry.h"

namespace sentrel::grpcclient {

MethodLabels SplitMethod(const char* full_name) {
  std::string full = full_name != nullptr ? full_name : "";
  // The last slash divides the name: "/pkg.Svc/Do" gives "pkg.Svc" and "Do". With no slash, or one
  // only at the start, the service is "unknown"; a null name gives an empty method.
  size_t slash = full.rfind('/');
  MethodLabels out;
  out.service = slash != std::string::npos && slash > 0 ? full.substr(1, slash - 1) : "unknown";
  out.method = slash != std::string::npos ? full.substr(slash + 1) : full;
  return out;
}

CallCounters RegisterCallCounters(std::string_view side) {
  namespace prom = platform::prom;
  CallCounters c;
  // Label values are later passed by position, so callers depend on this order of names.
  c.started = std::make_shared<prom::CounterVec>(
      prom::Opts{"", "", fmt::format("grpc_{}_started_total", side),
                 fmt::format("Total number of RPCs started on the {}.", side)},
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method"});
  c.handled = std::make_shared<prom::CounterVec>(
      prom::Opts{"", "", fmt::format("grpc_{}_handled_total", side),
                 fmt::format("Total number of RPCs completed by the {}, regardless of success or "
                             "failure.",
                             side)},
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method", "grpc_code"});
  metrics::DefaultRegistry().MustRegister({c.started, c.handled});
  return c;
}

}  // namespace sentrel::grpcclient
