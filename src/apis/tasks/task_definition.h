// The TaskDefinition kind of the agent tasks group: one type of task, with
// its names, category, visibility, roles, parameter schema, supported gates
// and defaults. It has no status, and the group converts it into no protocol
// message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/tasks/task.h"

namespace sentrel::apis::tasks {

struct SupportedGates {
  bool maintenance_window = false;
  bool approval = false;

  bool operator==(const SupportedGates&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"maintenanceWindow", &SupportedGates::maintenance_window, json::kOmitEmpty},
      json::Field{"approval", &SupportedGates::approval, json::kOmitEmpty},
  };
};

struct TaskDefaults {
  std::optional<platform::kube::meta::Duration> ttl_after_termination;

  bool operator==(const TaskDefaults&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"ttlAfterTermination", &TaskDefaults::ttl_after_termination, json::kOmitEmpty},
  };
};

struct TaskDefinitionSpec {
  std::string display_name;
  std::string description;
  std::string category;
  // TaskTypeVisibility: no values fixed.
  std::string visibility;
  std::string required_role;
  std::string request_role;
  // RawExtension; null when empty.
  json::Json parameter_schema;
  std::optional<SupportedGates> supported_gates;
  std::optional<TaskDefaults> defaults;

  bool operator==(const TaskDefinitionSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"displayName", &TaskDefinitionSpec::display_name},
      json::Field{"description", &TaskDefinitionSpec::description, json::kOmitEmpty},
      json::Field{"category", &TaskDefinitionSpec::category, json::kOmitEmpty},
      json::Field{"visibility", &TaskDefinitionSpec::visibility, json::kOmitEmpty},
      json::Field{"requiredRole", &TaskDefinitionSpec::required_role, json::kOmitEmpty},
      json::Field{"requestRole", &TaskDefinitionSpec::request_role, json::kOmitEmpty},
      json::Field{"parameterSchema", &TaskDefinitionSpec::parameter_schema},
      json::Field{"supportedGates", &TaskDefinitionSpec::supported_gates, json::kOmitEmpty},
      json::Field{"defaults", &TaskDefinitionSpec::defaults, json::kOmitEmpty},
  };
};

struct TaskDefinition {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  TaskDefinitionSpec spec;

  bool operator==(const TaskDefinition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &TaskDefinition::type_meta, json::kInline},
      json::Field{"metadata", &TaskDefinition::metadata},
      json::Field{"spec", &TaskDefinition::spec},
  };
};

struct TaskDefinitionList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<TaskDefinition>> items;

  bool operator==(const TaskDefinitionList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &TaskDefinitionList::type_meta, json::kInline},
      json::Field{"metadata", &TaskDefinitionList::metadata},
      json::Field{"items", &TaskDefinitionList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(TaskDefinition);
SENTREL_DECLARE_KIND_CODEC(TaskDefinitionList);

}  // namespace sentrel::apis::tasks
