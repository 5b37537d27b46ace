// The ResourcePropagation kind of the agent domain group: one source object
// (group, version, kind, name, optional namespace) to be copied to target
// locations, with a pruning, namespace and re-synchronisation policy; the
// status records the state of the copy per target. Records only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::agent {

struct ResourcePropagationSourceRef {
  std::string group;
  std::string version;
  std::string kind;
  std::string name;
  std::optional<std::string> namespace_;

  bool operator==(const ResourcePropagationSourceRef&) const = default;
  using S = ResourcePropagationSourceRef;
  static constexpr auto kFields = json::Fields{
      json::Field{"group", &S::group},
      json::Field{"version", &S::version},
      json::Field{"kind", &S::kind},
      json::Field{"name", &S::name},
      json::Field{"namespace", &S::namespace_, json::kOmitEmpty},
  };
};

struct ResourcePropagationTargets {
  std::optional<std::string> scope;

  bool operator==(const ResourcePropagationTargets&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"scope", &ResourcePropagationTargets::scope, json::kOmitEmpty},
  };
};

struct ResourcePropagationPolicy {
  bool prune = false;
  std::optional<std::string> namespace_override;
  std::optional<platform::kube::meta::Duration> sync_interval;

  bool operator==(const ResourcePropagationPolicy&) const = default;
  using S = ResourcePropagationPolicy;
  static constexpr auto kFields = json::Fields{
      json::Field{"prune", &S::prune, json::kOmitEmpty},
      json::Field{"namespaceOverride", &S::namespace_override, json::kOmitEmpty},
      json::Field{"syncInterval", &S::sync_interval, json::kOmitEmpty},
  };
};

struct ResourcePropagationSpec {
  ResourcePropagationSourceRef source;
  ResourcePropagationTargets targets;
  ResourcePropagationPolicy policy;

  bool operator==(const ResourcePropagationSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"source", &ResourcePropagationSpec::source},
      json::Field{"targets", &ResourcePropagationSpec::targets},
      json::Field{"policy", &ResourcePropagationSpec::policy, json::kOmitEmpty},
  };
};

struct ResourcePropagationLocationStatus {
  std::string message;
  std::optional<platform::kube::meta::Time> last_transition_time;
  std::string resource_version;
  std::string state;

  bool operator==(const ResourcePropagationLocationStatus&) const = default;
  using S = ResourcePropagationLocationStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"message", &S::message, json::kOmitEmpty},
      json::Field{"lastTransitionTime", &S::last_transition_time, json::kOmitEmpty},
      json::Field{"resourceVersion", &S::resource_version, json::kOmitEmpty},
      json::Field{"state", &S::state, json::kOmitEmpty},
  };
};

struct ResourcePropagationStatus {
  std::map<std::string, ResourcePropagationLocationStatus> propagated;

  bool operator==(const ResourcePropagationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"propagated", &ResourcePropagationStatus::propagated, json::kOmitEmpty},
  };
};

struct ResourcePropagation {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ResourcePropagationSpec spec;
  ResourcePropagationStatus status;

  bool operator==(const ResourcePropagation&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ResourcePropagation::type_meta, json::kInline},
      json::Field{"metadata", &ResourcePropagation::metadata, json::kOmitEmpty},
      json::Field{"spec", &ResourcePropagation::spec, json::kOmitEmpty},
      json::Field{"status", &ResourcePropagation::status, json::kOmitEmpty},
  };
};

struct ResourcePropagationList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<ResourcePropagation>> items;

  bool operator==(const ResourcePropagationList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ResourcePropagationList::type_meta, json::kInline},
      json::Field{"metadata", &ResourcePropagationList::metadata, json::kOmitEmpty},
      json::Field{"items", &ResourcePropagationList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ResourcePropagation);
SENTREL_DECLARE_KIND_CODEC(ResourcePropagationList);

}  // namespace sentrel::apis::agent
