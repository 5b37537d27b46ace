// Amounts of compute resources, as in requests, limits and node capacity.
#pragma once

#include <map>
#include <string>

#include "platform/kube/meta/quantity.h"

namespace sentrel::apis::core {

// Resource name ("cpu", "memory", "storage", ...) to amount.
using ResourceList = std::map<std::string, platform::kube::meta::Quantity>;

}  // namespace sentrel::apis::core
