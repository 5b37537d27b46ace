/*
 * Turns a maintenance window record into its public message. The conversion of the window drives
 * the rest: it calls the overloads for the schedule and the close policy, maps the phase text, and
 * passes times and durations through shared helpers. The record is only read, and no state is kept
 * between calls.
 */
#include "carried/apis/tasks/conversion.h"
#include "carried/apis/tasks/values.h"

namespace sentrel::apis::tasks {

namespace v1 = ::sentr::api::v1;

v1::MaintenanceWindowPhase WindowPhaseToProto(std::string_view phase) {
  if (phase == kWindowPhaseClosed) return v1::MAINTENANCE_WINDOW_PHASE_CLOSED;
  if (phase == kWindowPhaseOpen) return v1::MAINTENANCE_WINDOW_PHASE_OPEN;
  if (phase == kWindowPhaseExtending) return v1::MAINTENANCE_WINDOW_PHASE_EXTENDING;
  return v1::MAINTENANCE_WINDOW_PHASE_UNSPECIFIED;
}

v1::WindowCloseAction WindowCloseActionToProto(std::string_view action) {
  if (action == kWindowCloseActionExtend) return v1::WINDOW_CLOSE_ACTION_EXTEND;
  return v1::WINDOW_CLOSE_ACTION_UNSPECIFIED;
}

v1::MaintenanceWindow ToProto(const MaintenanceWindow& window) {
  const MaintenanceWindowSpec& spec = window.spec;
  const MaintenanceWindowStatus& status = window.status;
  v1::MaintenanceWindow out;
  out.set_maintenance_window_id(window.metadata.name);
  out.set_project_id(spec.project_id);
  out.set_display_name(spec.display_name);
  *out.mutable_schedule() = ToProto(spec.schedule);
  // Optional members are tested first because dereferencing an empty one is undefined; an absent
  // one leaves its field unset. The creation time has no such test and is written even when it is
  // zero.
  if (spec.window_close_policy) {
    *out.mutable_window_close_policy() = ToProto(*spec.window_close_policy);
  }
  out.set_phase(WindowPhaseToProto(status.phase));
  if (status.current_window_start) {
    *out.mutable_current_window_start() = ToProtoTime(*status.current_window_start);
  }
  if (status.current_window_end) {
    *out.mutable_current_window_end() = ToProtoTime(*status.current_window_end);
  }
  if (status.next_window_start) {
    *out.mutable_next_window_start() = ToProtoTime(*status.next_window_start);
  }
  *out.mutable_create_time() = ToProtoTime(window.metadata.creation_timestamp);
  return out;
}

v1::MaintenanceWindowSchedule ToProto(const ScheduleSpec& schedule) {
  v1::MaintenanceWindowSchedule out;
  if (schedule.cron) {
    // Both kinds share a oneof, so selecting the one-time member further down clears what is
    // written here; swapping the two blocks would reverse the precedence.
    v1::CronSchedule* cron = out.mutable_cron();
    cron->set_start(schedule.cron->start);
    *cron->mutable_duration() = ToProtoDuration(schedule.cron->duration);
  }
  // A schedule holding both is a one-time window: the later member wins.
  if (schedule.one_time) {
    v1::OneTimeSchedule* one_time = out.mutable_one_time();
    *one_time->mutable_start() = ToProtoTime(schedule.one_time->start);
    *one_time->mutable_end() = ToProtoTime(schedule.one_time->end);
  }
  return out;
}

v1::WindowClosePolicy ToProto(const WindowClosePolicy& policy) {
  v1::WindowClosePolicy out;
  // Only the action is filled in; the message's grace period stays unset.
  out.set_action(WindowCloseActionToProto(policy.action));
  return out;
}

}  // namespace sentrel::apis::tasks
