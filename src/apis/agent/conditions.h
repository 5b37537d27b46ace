// The condition rule of the agent's own kinds, which differs from the
// platform's set-condition rule (platform/kube/meta/condition.h): the new condition's
// observed generation is always 0, and only the first condition of a type
// is ever looked at.
#pragma once

#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/kube/meta/condition.h"

namespace sentrel::apis::agent {

// Builds a condition stamped `clock`'s now with observed generation 0; the
// first condition of the same type is replaced by it (keeping its
// transition time when its status is the same), or, when there is none, it
// is appended.
void SetCondition(std::vector<platform::kube::meta::Condition>& conditions, std::string_view type,
                  std::string_view status, std::string_view reason, std::string_view message,
                  const Clock& clock);

// The first condition of `type`, or null.
platform::kube::meta::Condition* GetCondition(
    std::vector<platform::kube::meta::Condition>& conditions, std::string_view type);

}  // namespace sentrel::apis::agent
