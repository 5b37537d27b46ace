// RoleBinding (rbac.authorization.k8s.io/v1): grants a Role or ClusterRole
// to subjects within a namespace.
#pragma once

#include <string>
#include <vector>

#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

// A ServiceAccount subject needs `namespace_` and has an empty `api_group`; User and Group
// subjects use the RBAC group and have no namespace.
struct Subject {
  std::string kind;
  std::string api_group;
  std::string name;
  // The trailing underscore is there because `namespace` is a C++ keyword; the wire key has none.
  std::string namespace_;

  bool operator==(const Subject&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"kind", &Subject::kind},
      json::Field{"apiGroup", &Subject::api_group, json::kOmitEmpty},
      json::Field{"name", &Subject::name},
      json::Field{"namespace", &Subject::namespace_, json::kOmitEmpty},
  };
};

// There is no namespace member because a Role is looked up in the binding's own namespace, and a
// ClusterRole has none. All three keys are written even when empty.
struct RoleRef {
  std::string api_group;
  std::string kind;
  std::string name;

  bool operator==(const RoleRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"apiGroup", &RoleRef::api_group},
      json::Field{"kind", &RoleRef::kind},
      json::Field{"name", &RoleRef::name},
  };
};

struct RoleBinding {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  std::vector<Subject> subjects;
  // The API server refuses to change this on an existing binding, so pointing it at another role
  // means deleting the binding and creating it anew, while `subjects` can be updated in place.
  RoleRef role_ref;

  bool operator==(const RoleBinding&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &RoleBinding::type_meta, json::kInline},
      json::Field{"metadata", &RoleBinding::metadata, json::kOmitEmpty},
      json::Field{"subjects", &RoleBinding::subjects, json::kOmitEmpty},
      json::Field{"roleRef", &RoleBinding::role_ref},
  };
};

struct RoleBindingList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<RoleBinding> items;

  bool operator==(const RoleBindingList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &RoleBindingList::type_meta, json::kInline},
      json::Field{"metadata", &RoleBindingList::metadata, json::kOmitEmpty},
      json::Field{"items", &RoleBindingList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(RoleBinding);
SENTREL_DECLARE_KIND_CODEC(RoleBindingList);

}  // namespace sentrel::apis::core
