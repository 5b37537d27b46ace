#include <string>
#include <string_view>

#include "apis/tasks/task.h"

namespace sentrel::apis::tasks {

bool IsTerminalTaskPhase(std::string_view phase) {
  return phase == kTaskPhaseCompleted || phase == kTaskPhaseFailed || phase == kTaskPhaseCancelled;
}

bool IsTerminalApprovalPhase(std::string_view phase) {
  return phase == kApprovalPhaseApproved || phase == kApprovalPhaseRejected ||
         phase == kApprovalPhaseExpired;
}

std::string_view Summary(const GateStatus& status) {
  const bool window = !status.maintenance_window || status.maintenance_window->satisfied;
  const bool approval = !status.approval || status.approval->satisfied;
  if (window && approval) return kGatesSatisfied;
  if (window) return kGatesAwaitingApproval;
  if (approval) return kGatesAwaitingMaintenanceWindow;
  return kGatesAwaitingBoth;
}

std::string_view Summary(const std::optional<GateStatus>& status) {
  return status ? Summary(*status) : std::string_view();
}

std::string ApprovalName(const Task& task) {
  if (!task.spec.gate || !task.spec.gate->approval) return "";
  return task.metadata.name + "-approval";
}

std::string ResourceKey(const Task& task) {
  if (task.spec.target) return task.spec.target->String();
  if (task.spec.source) return task.spec.source->String();
  return "";
}

}  // namespace sentrel::apis::tasks
