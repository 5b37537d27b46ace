/*
 * Keeps a condition list up to date in place: SetCondition builds the complete new entry, then
 * overwrites the one GetCondition points to, or appends.
 */
#include "apis/agent/conditions.h"

#include <string>

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

void SetCondition(std::vector<meta::Condition>& conditions, std::string_view type,
                  std::string_view status, std::string_view reason, std::string_view message,
                  const Clock& clock) {
  meta::Condition condition{
      .type = std::string(type),
      .status = std::string(status),
      .observed_generation = 0,
      .last_transition_time = meta::Time(clock.SystemNow()),
      .reason = std::string(reason),
      .message = std::string(message),
  };
  if (meta::Condition* existing = GetCondition(conditions, type)) {
    // Must run before the move below, which overwrites the old time. True to True with a new
    // reason keeps it; True to False takes now.
    if (existing->status == condition.status)
      condition.last_transition_time = existing->last_transition_time;
    *existing = std::move(condition);
    return;
  }
  // Appending may reallocate, which invalidates pointers GetCondition returned earlier.
  conditions.push_back(std::move(condition));
}

meta::Condition* GetCondition(std::vector<meta::Condition>& conditions, std::string_view type) {
  for (auto& c : conditions)
    if (c.type == type) return &c;
  return nullptr;
}

}  // namespace sentrel::apis::agent
