// The standard condition record of Kubernetes object statuses, and the
// set-condition rules every controller applies to a status's list of them.
//
// A condition's `lastTransitionTime` is when its `status` last changed: the
// setter keeps it while only the reason, message or observed generation
// change, and takes the given time (or the clock's, when none is given) when
// the status flips or the condition first appears.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_codec.h"
#include "platform/kube/meta/time.h"

namespace sentrel::platform::kube::meta {

inline constexpr const char* kConditionTrue = "True";
inline constexpr const char* kConditionFalse = "False";
inline constexpr const char* kConditionUnknown = "Unknown";

struct Condition {
  std::string type;
  std::string status;
  int64_t observed_generation = 0;
  Time last_transition_time;
  std::string reason;
  std::string message;

  bool operator==(const Condition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &Condition::type},
      json::Field{"status", &Condition::status},
      json::Field{"observedGeneration", &Condition::observed_generation, json::kOmitEmpty},
      json::Field{"lastTransitionTime", &Condition::last_transition_time},
      json::Field{"reason", &Condition::reason},
      json::Field{"message", &Condition::message},
  };
};

// Sets `condition` in the list by its type and tells whether anything
// changed. A new type is appended. For an existing type the status, reason,
// message and observed generation are taken over; the transition time only
// when the status differs (then `condition`'s own, or the clock's when it has
// none).
bool SetStatusCondition(std::vector<Condition>& conditions, Condition condition,
                        const Clock& clock = RealClock());

// The condition of `type`, or null.
const Condition* FindStatusCondition(const std::vector<Condition>& conditions,
                                     std::string_view type);
Condition* FindStatusCondition(std::vector<Condition>& conditions, std::string_view type);

// Removes the condition of `type`; tells whether there was one.
bool RemoveStatusCondition(std::vector<Condition>& conditions, std::string_view type);

// Whether the condition of `type` is present with status "True".
bool IsStatusConditionTrue(const std::vector<Condition>& conditions, std::string_view type);

}  // namespace sentrel::platform::kube::meta
