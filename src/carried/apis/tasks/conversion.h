// Conversions of the tasks group's records into the public protocol
// messages (package sentr.api.v1). They never fail and never change the
// record; an absent record converts to an absent message, which callers
// express by not calling them. Phase texts map by exact, case-sensitive
// comparison; any other text gives the enumerator 0.
//
// A task's references convert through the kind registry of resource
// references (a warning is logged for an unregistered kind). A backoff
// multiplier that is not a number becomes 2.0, with the warning
// "unable to parse backoff multiplier, defaulting to 2.0".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apis/tasks/maintenance_window.h"
#include "apis/tasks/task.h"
#include "sentr/public/v1/maintenance_window.pb.h"
#include "sentr/public/v1/task.pb.h"

namespace sentrel::apis::tasks {

sentr::api::v1::TaskPhase TaskPhaseToProto(std::string_view phase);
sentr::api::v1::TaskApprovalPhase ApprovalPhaseToProto(std::string_view phase);
sentr::api::v1::MaintenanceWindowPhase WindowPhaseToProto(std::string_view phase);
sentr::api::v1::WindowCloseAction WindowCloseActionToProto(std::string_view action);

sentr::api::v1::Task ToProto(const Task& task);
sentr::api::v1::TaskGate ToProto(const GateSpec& gate);
sentr::api::v1::TaskApprovalConfig ToProto(const TaskApprovalSpec& approval);
sentr::api::v1::TaskGateStatus ToProto(const GateStatus& status);
sentr::api::v1::GateConditionStatus ToProto(const GateCondition& condition);
// Absent for a condition without approval details.
std::optional<sentr::api::v1::ApprovalGateStatus> ToApprovalGateStatusProto(
    const GateCondition& condition);
sentr::api::v1::TaskExecutionStatus ToProto(const ExecutionStatus& execution);
sentr::api::v1::TaskResult ToProto(const TaskResult& result);
sentr::api::v1::TaskError ToProto(const TaskError& error);
sentr::api::v1::TaskRetryPolicy ToProto(const RetryPolicy& policy);

sentr::api::v1::MaintenanceWindow ToProto(const MaintenanceWindow& window);
sentr::api::v1::MaintenanceWindowSchedule ToProto(const ScheduleSpec& schedule);
sentr::api::v1::WindowClosePolicy ToProto(const WindowClosePolicy& policy);

// The text as a 64-bit floating-point number: decimal with an optional
// exponent, hexadecimal with a power-of-two exponent, "inf", "infinity" and
// "nan" in any letter case, each with an optional sign. A value too large
// for a double fails; one too small becomes zero or a subnormal. nullopt
// with `error` set on failure.
std::optional<double> ParseFloat64(std::string_view text, std::string* error);

}  // namespace sentrel::apis::tasks
