// The data-plane components' logger: the shared library's logger behind the
// Kubernetes libraries' logging interface (skeleton/kube_logger.h).
#pragma once

#include <string_view>

#include "carried/skeleton/kube_logger.h"

namespace sentrel::apis::dataplane::log {

using skeleton::log::KubeLogger;

inline KubeLogger Log() { return skeleton::log::Log(); }
inline KubeLogger WithName(std::string_view name) { return skeleton::log::WithName(name); }
inline KubeLogger FromContext(const skeleton::RequestContext* ctx) {
  return skeleton::log::FromContext(ctx);
}

}  // namespace sentrel::apis::dataplane::log
