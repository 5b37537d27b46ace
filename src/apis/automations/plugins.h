// The plugin kinds of the agent automations group, ActionPlugin and
// TriggerPlugin: a Service in the cluster that provides one sort of action
// or trigger, with its display texts, the schemas of its parameters and
// output, and its endpoint. Within the agent they are data only; no code
// reaches a plugin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apis/core/object_reference.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::automations {

struct ServiceRef {
  std::string name;
  std::string namespace_;
  int32_t port = 0;

  bool operator==(const ServiceRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ServiceRef::name},
      json::Field{"namespace", &ServiceRef::namespace_, json::kOmitEmpty},
      json::Field{"port", &ServiceRef::port},
  };
};

struct PluginTLS {
  // The Secret with the TLS material; written as null when absent.
  std::optional<core::LocalObjectReference> secret_ref;

  bool operator==(const PluginTLS&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"secretRef", &PluginTLS::secret_ref},
  };
};

struct PluginEndpoint {
  ServiceRef service;
  std::optional<PluginTLS> tls;

  bool operator==(const PluginEndpoint&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"service", &PluginEndpoint::service},
      json::Field{"tls", &PluginEndpoint::tls, json::kOmitEmpty},
  };
};

// The `spec` of both plugin kinds; `outputSchema` is optional for an
// action plugin and required for a trigger plugin in their resource
// definitions, and written always (null when empty) by both.
struct PluginSpec {
  std::string display_name;
  std::string description;
  // RawExtensions; null when empty.
  json::Json parameter_schema;
  json::Json output_schema;
  PluginEndpoint endpoint;

  bool operator==(const PluginSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"displayName", &PluginSpec::display_name},
      json::Field{"description", &PluginSpec::description, json::kOmitEmpty},
      json::Field{"parameterSchema", &PluginSpec::parameter_schema},
      json::Field{"outputSchema", &PluginSpec::output_schema},
      json::Field{"endpoint", &PluginSpec::endpoint},
  };
};
using ActionPluginSpec = PluginSpec;
using TriggerPluginSpec = PluginSpec;

struct ActionPlugin {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ActionPluginSpec spec;

  bool operator==(const ActionPlugin&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ActionPlugin::type_meta, json::kInline},
      json::Field{"metadata", &ActionPlugin::metadata},
      json::Field{"spec", &ActionPlugin::spec},
  };
};

struct ActionPluginList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<ActionPlugin>> items;

  bool operator==(const ActionPluginList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ActionPluginList::type_meta, json::kInline},
      json::Field{"metadata", &ActionPluginList::metadata},
      json::Field{"items", &ActionPluginList::items},
  };
};

struct TriggerPlugin {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  TriggerPluginSpec spec;

  bool operator==(const TriggerPlugin&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &TriggerPlugin::type_meta, json::kInline},
      json::Field{"metadata", &TriggerPlugin::metadata},
      json::Field{"spec", &TriggerPlugin::spec},
  };
};

struct TriggerPluginList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<TriggerPlugin>> items;

  bool operator==(const TriggerPluginList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &TriggerPluginList::type_meta, json::kInline},
      json::Field{"metadata", &TriggerPluginList::metadata},
      json::Field{"items", &TriggerPluginList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ActionPlugin);
SENTREL_DECLARE_KIND_CODEC(ActionPluginList);
SENTREL_DECLARE_KIND_CODEC(TriggerPlugin);
SENTREL_DECLARE_KIND_CODEC(TriggerPluginList);

}  // namespace sentrel::apis::automations
