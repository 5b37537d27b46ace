// Namespace (core/v1).
#pragma once

#include <string>
#include <vector>

#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::core {

// There is no `extra` member here, unlike in the pod records, so a spec key other than
// `finalizers` has no place in this record. Carrying one more key takes both a member and a line
// in `kFields`.
struct NamespaceSpec {
  std::vector<std::string> finalizers;

  bool operator==(const NamespaceSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"finalizers", &NamespaceSpec::finalizers, json::kOmitEmpty},
  };
};

// `type` and `status` lack kOmitEmpty and are written even when empty; the other three are
// optional on the wire.
struct NamespaceCondition {
  std::string type;
  std::string status;
  platform::kube::meta::Time last_transition_time;
  std::string reason;
  std::string message;

  bool operator==(const NamespaceCondition&) const = default;
  // The string is the wire key and the pointer is the C++ member, so `last_transition_time`
  // travels as `lastTransitionTime`. Renaming a member is local to the C++ code, while changing
  // the string changes the JSON.
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &NamespaceCondition::type},
      json::Field{"status", &NamespaceCondition::status},
      json::Field{"lastTransitionTime", &NamespaceCondition::last_transition_time,
                  json::kOmitEmpty},
      json::Field{"reason", &NamespaceCondition::reason, json::kOmitEmpty},
      json::Field{"message", &NamespaceCondition::message, json::kOmitEmpty},
  };
};

struct NamespaceStatus {
  std::string phase;
  std::vector<NamespaceCondition> conditions;

  // Vector equality goes by position, so the same conditions in another order compare as
  // different.
  bool operator==(const NamespaceStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &NamespaceStatus::phase, json::kOmitEmpty},
      json::Field{"conditions", &NamespaceStatus::conditions, json::kOmitEmpty},
  };
};

struct Namespace {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  NamespaceSpec spec;
  NamespaceStatus status;

  bool operator==(const Namespace&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Namespace::type_meta, json::kInline},
      json::Field{"metadata", &Namespace::metadata, json::kOmitEmpty},
      json::Field{"spec", &Namespace::spec, json::kOmitEmpty},
      json::Field{"status", &Namespace::status, json::kOmitEmpty},
  };
};

// `items` has no kOmitEmpty, so a list without namespaces still carries the key.
struct NamespaceList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Namespace> items;

  bool operator==(const NamespaceList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &NamespaceList::type_meta, json::kInline},
      json::Field{"metadata", &NamespaceList::metadata, json::kOmitEmpty},
      json::Field{"items", &NamespaceList::items},
  };
};

// Each declaration pairs with a SENTREL_DEFINE_KIND_CODEC line in namespace.cc; a new kind needs
// both.
SENTREL_DECLARE_KIND_CODEC(Namespace);
SENTREL_DECLARE_KIND_CODEC(NamespaceList);

}  // namespace sentrel::apis::core
