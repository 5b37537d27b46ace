#include "platform/kube/meta/condition.h"

#include <algorithm>

namespace sentrel::platform::kube::meta {

bool SetStatusCondition(std::vector<Condition>& conditions, Condition condition,
                        const Clock& clock) {
  Condition* existing = FindStatusCondition(conditions, condition.type);
  if (existing == nullptr) {
    if (condition.last_transition_time.IsZero())
      condition.last_transition_time = Time(clock.SystemNow());
    conditions.push_back(std::move(condition));
    return true;
  }
  bool changed = false;
  if (existing->status != condition.status) {
    existing->status = condition.status;
    existing->last_transition_time = condition.last_transition_time.IsZero()
                                         ? Time(clock.SystemNow())
                                         : condition.last_transition_time;
    changed = true;
  }
  if (existing->reason != condition.reason) {
    existing->reason = std::move(condition.reason);
    changed = true;
  }
  if (existing->message != condition.message) {
    existing->message = std::move(condition.message);
    changed = true;
  }
  if (existing->observed_generation != condition.observed_generation) {
    existing->observed_generation = condition.observed_generation;
    changed = true;
  }
  return changed;
}

const Condition* FindStatusCondition(const std::vector<Condition>& conditions,
                                     std::string_view type) {
  for (const auto& c : conditions)
    if (c.type == type) return &c;
  return nullptr;
}

Condition* FindStatusCondition(std::vector<Condition>& conditions, std::string_view type) {
  for (auto& c : conditions)
    if (c.type == type) return &c;
  return nullptr;
}

bool RemoveStatusCondition(std::vector<Condition>& conditions, std::string_view type) {
  return std::erase_if(conditions, [&](const Condition& c) { return c.type == type; }) > 0;
}

bool IsStatusConditionTrue(const std::vector<Condition>& conditions, std::string_view type) {
  const Condition* c = FindStatusCondition(conditions, type);
  return c != nullptr && c->status == kConditionTrue;
}

}  // namespace sentrel::platform::kube::meta
