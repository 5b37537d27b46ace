// Operations of the Automation and AutomationDefinition kinds: their
// conversions into the public automation messages (package sentr.api.v1),
// the check whether an automation may execute now, the setting of its
// cooldown end, and a definition's minimum cooldown and parameter schema.
//
// The conversions never fail and never change the record; an absent record
// converts to an absent message, which callers express by not calling them.
// Parameters that cannot be read as a YAML (or JSON) object leave
// `parameters` out silently; a parameter schema that cannot be decoded into
// the protocol's JSONSchema leaves `parameter_schema` out with a warning.
// The resource reference converts through the kind registry (a warning for
// an unregistered kind).
//
// The operations work on the record they are given without locks; the
// caller must not change it meanwhile.
#pragma once

#include <string_view>
#include <utility>

#include "apis/automations/automation.h"
#include "apis/automations/automation_definition.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/openapi/document.h"
#include "sentr/public/v1/automation.pb.h"

namespace sentrel::apis::automations {

// Why an automation may not execute now.
enum class ExecutionBlockReason {
  kExecutionAllowed = 0,
  kExecutionBlockedPaused = 1,
  kExecutionBlockedPendingTask = 2,
  kExecutionBlockedCooldown = 3,
};

// "allowed", "paused", "pending task", "cooldown"; "unknown" for any other
// value.
std::string_view String(ExecutionBlockReason reason);

// "Active", "Paused" and "Error", exactly; anything else gives
// AUTOMATION_PHASE_UNSPECIFIED.
sentr::api::v1::AutomationPhase AutomationPhaseToProto(std::string_view phase);

sentr::api::v1::Automation ToProto(const Automation& automation);
sentr::api::v1::AutomationStatus ToProto(const AutomationStatus& status);
sentr::api::v1::TriggerEvaluation ToProto(const TriggerEvaluationStatus& evaluation);
sentr::api::v1::ActionExecution ToProto(const ActionExecutionStatus& execution);
sentr::api::v1::PendingTaskInfo ToProto(const PendingTaskStatus& pending);

// First match wins: paused; a pending task; a cooldown end later than now
// (with the time left); otherwise allowed. The time left is 0 unless the
// reason is the cooldown. Reads `clock` once.
std::pair<ExecutionBlockReason, Duration> CheckExecutionBlock(const Automation& automation,
                                                              const Clock& clock);

// Sets the status's `cooldownUntil` to t plus the larger of its `spec`'s
// positive `cooldownPeriod` (0 when absent or not positive) and `minimum`;
// when that is not positive nothing changes, and an earlier cooldown end
// stays.
void SetCooldownFrom(Automation& automation, SystemClock::time_point t, Duration minimum);

sentr::api::v1::AutomationDefinition ToProto(const AutomationDefinition& definition);

// The definition's `spec.minCooldownPeriod`, else 0; an absent definition (null) gives
// 0 as well.
Duration MinCooldown(const AutomationDefinition* definition);

// The definition's `spec.parameterSchema` as an OpenAPI 3 schema object (the root of
// the returned document), read through the OpenAPI loader. Throws Error
// "no parameter schema defined in definition" when there is none, and
// "failed to load parameter schema: <cause>" with the loader's error as the
// cause.
platform::openapi::Document ParameterSchema(const AutomationDefinition& definition);

}  // namespace sentrel::apis::automations
