// The MaintenanceWindow kind of the agent tasks group: a period in which
// tasks may run, recurring (a cron text for the starts and a length) or
// single (a start and an end), with the resources it protects, what happens
// when it closes and its current state. A task's gate names a window through
// `maintenanceWindowRef`. The cron text is stored and passed on unchanged,
// never evaluated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/core/object_reference.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/label_selector.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::tasks {

// MaintenanceWindowPhase.
inline constexpr std::string_view kWindowPhaseOpen = "Open";
inline constexpr std::string_view kWindowPhaseClosed = "Closed";
inline constexpr std::string_view kWindowPhaseExtending = "Extending";

// WindowCloseAction (lower case).
inline constexpr std::string_view kWindowCloseActionExtend = "extend";

struct CronSchedule {
  std::string start;
  platform::kube::meta::Duration duration;

  bool operator==(const CronSchedule&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"start", &CronSchedule::start},
      json::Field{"duration", &CronSchedule::duration},
  };
};

struct OneTimeSchedule {
  platform::kube::meta::Time start;
  platform::kube::meta::Time end;

  bool operator==(const OneTimeSchedule&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"start", &OneTimeSchedule::start},
      json::Field{"end", &OneTimeSchedule::end},
  };
};

// One of the two is expected.
struct ScheduleSpec {
  std::optional<CronSchedule> cron;
  std::optional<OneTimeSchedule> one_time;

  bool operator==(const ScheduleSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cron", &ScheduleSpec::cron, json::kOmitEmpty},
      json::Field{"oneTime", &ScheduleSpec::one_time, json::kOmitEmpty},
  };
};

struct ProtectedResource {
  std::string api_version;
  std::string kind;
  std::optional<platform::kube::meta::LabelSelector> label_selector;

  bool operator==(const ProtectedResource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"apiVersion", &ProtectedResource::api_version},
      json::Field{"kind", &ProtectedResource::kind},
      json::Field{"labelSelector", &ProtectedResource::label_selector, json::kOmitEmpty},
  };
};

struct WindowClosePolicy {
  std::string action;

  bool operator==(const WindowClosePolicy&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"action", &WindowClosePolicy::action, json::kOmitEmpty},
  };
};

struct WindowNotification {
  // Always written; null when absent.
  std::optional<core::LocalObjectReference> notification_ref;
  std::optional<platform::kube::meta::Duration> lead_time;

  bool operator==(const WindowNotification&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"notificationRef", &WindowNotification::notification_ref},
      json::Field{"leadTime", &WindowNotification::lead_time, json::kOmitEmpty},
  };
};

struct WindowNotifications {
  std::optional<WindowNotification> pre_open;
  std::optional<WindowNotification> post_close;

  bool operator==(const WindowNotifications&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"preOpen", &WindowNotifications::pre_open, json::kOmitEmpty},
      json::Field{"postClose", &WindowNotifications::post_close, json::kOmitEmpty},
  };
};

struct MaintenanceWindowSpec {
  std::string project_id;
  std::string display_name;
  ScheduleSpec schedule;
  std::vector<ProtectedResource> protected_resources;
  std::optional<WindowClosePolicy> window_close_policy;
  std::optional<WindowNotifications> notifications;

  bool operator==(const MaintenanceWindowSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectId", &MaintenanceWindowSpec::project_id, json::kOmitEmpty},
      json::Field{"displayName", &MaintenanceWindowSpec::display_name, json::kOmitEmpty},
      json::Field{"schedule", &MaintenanceWindowSpec::schedule},
      json::Field{"protectedResources", &MaintenanceWindowSpec::protected_resources,
                  json::kOmitEmpty},
      json::Field{"windowClosePolicy", &MaintenanceWindowSpec::window_close_policy,
                  json::kOmitEmpty},
      json::Field{"notifications", &MaintenanceWindowSpec::notifications, json::kOmitEmpty},
  };
};

struct MaintenanceWindowStatus {
  std::string phase;
  std::optional<platform::kube::meta::Time> current_window_start;
  std::optional<platform::kube::meta::Time> current_window_end;
  std::optional<platform::kube::meta::Time> next_window_start;
  // Merged by `type` under strategic merge patch.
  std::vector<platform::kube::meta::Condition> conditions;

  bool operator==(const MaintenanceWindowStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &MaintenanceWindowStatus::phase, json::kOmitEmpty},
      json::Field{"currentWindowStart", &MaintenanceWindowStatus::current_window_start,
                  json::kOmitEmpty},
      json::Field{"currentWindowEnd", &MaintenanceWindowStatus::current_window_end,
                  json::kOmitEmpty},
      json::Field{"nextWindowStart", &MaintenanceWindowStatus::next_window_start, json::kOmitEmpty},
      json::Field{"conditions", &MaintenanceWindowStatus::conditions, json::kOmitEmpty},
  };
};

struct MaintenanceWindow {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  MaintenanceWindowSpec spec;
  MaintenanceWindowStatus status;

  bool operator==(const MaintenanceWindow&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MaintenanceWindow::type_meta, json::kInline},
      json::Field{"metadata", &MaintenanceWindow::metadata},
      json::Field{"spec", &MaintenanceWindow::spec},
      json::Field{"status", &MaintenanceWindow::status},
  };
};

struct MaintenanceWindowList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<MaintenanceWindow>> items;

  bool operator==(const MaintenanceWindowList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MaintenanceWindowList::type_meta, json::kInline},
      json::Field{"metadata", &MaintenanceWindowList::metadata},
      json::Field{"items", &MaintenanceWindowList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(MaintenanceWindow);
SENTREL_DECLARE_KIND_CODEC(MaintenanceWindowList);

}  // namespace sentrel::apis::tasks
