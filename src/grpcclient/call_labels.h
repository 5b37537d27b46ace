// What the call metrics of clients and servers share: the service and method
// labels of a call's full method name ("/package.Service/Method"), and the
// two counters of one side.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/prom/counter.h"

namespace sentrel::grpcclient {

struct MethodLabels {
  std::string service;
  std::string method;
};

MethodLabels SplitMethod(const char* full_name);

struct CallCounters {
  std::shared_ptr<platform::prom::CounterVec> started;  // grpc_type, grpc_service, grpc_method
  std::shared_ptr<platform::prom::CounterVec> handled;  // ... and grpc_code
};

// grpc_<side>_started_total and grpc_<side>_handled_total, registered in the
// default registry; call once per side.
CallCounters RegisterCallCounters(std::string_view side);

}  // namespace sentrel::grpcclient
