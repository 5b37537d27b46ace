// Role and ClusterRole (rbac.authorization.k8s.io/v1): sets of permissions,
// in a namespace or cluster-wide.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/meta/label_selector.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

// A rule covers either resources, through `api_groups` and `resources`, or URL paths, through
// `non_resource_urls`. For example, verbs ["get"], apiGroups ["apps"] and resources
// ["deployments"] allow reading single deployments but not listing them, which is the separate
// verb "list".
struct PolicyRule {
  std::vector<std::string> verbs;
  std::vector<std::string> api_groups;
  std::vector<std::string> resources;
  // Empty means every name, so removing the last entry widens the rule to all objects of the
  // resource instead of closing it.
  std::vector<std::string> resource_names;
  // Paths such as "/healthz" belong to no namespace, so they are of use in a ClusterRole only.
  std::vector<std::string> non_resource_urls;

  bool operator==(const PolicyRule&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"verbs", &PolicyRule::verbs},
      json::Field{"apiGroups", &PolicyRule::api_groups, json::kOmitEmpty},
      json::Field{"resources", &PolicyRule::resources, json::kOmitEmpty},
      json::Field{"resourceNames", &PolicyRule::resource_names, json::kOmitEmpty},
      json::Field{"nonResourceURLs", &PolicyRule::non_resource_urls, json::kOmitEmpty},
  };
};

struct Role {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  std::vector<PolicyRule> rules;

  // Rules compare by position, as do the strings within each, so two roles that grant the same
  // permissions in a different order are unequal.
  bool operator==(const Role&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Role::type_meta, json::kInline},
      json::Field{"metadata", &Role::metadata, json::kOmitEmpty},
      json::Field{"rules", &Role::rules},
  };
};

struct RoleList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Role> items;

  bool operator==(const RoleList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &RoleList::type_meta, json::kInline},
      json::Field{"metadata", &RoleList::metadata, json::kOmitEmpty},
      json::Field{"items", &RoleList::items},
  };
};

// The selectors are alternatives: a ClusterRole whose labels match at least one of them
// contributes its rules.
struct AggregationRule {
  std::vector<platform::kube::meta::LabelSelector> cluster_role_selectors;

  bool operator==(const AggregationRule&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"clusterRoleSelectors", &AggregationRule::cluster_role_selectors,
                  json::kOmitEmpty},
  };
};

struct ClusterRole {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  std::vector<PolicyRule> rules;
  // When this is set, the Kubernetes control plane fills `rules` from the selected ClusterRoles
  // and overwrites what was written there by hand. Optional keeps an absent rule apart from one
  // that has no selectors.
  std::optional<AggregationRule> aggregation_rule;

  bool operator==(const ClusterRole&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterRole::type_meta, json::kInline},
      json::Field{"metadata", &ClusterRole::metadata, json::kOmitEmpty},
      json::Field{"rules", &ClusterRole::rules},
      json::Field{"aggregationRule", &ClusterRole::aggregation_rule, json::kOmitEmpty},
  };
};

struct ClusterRoleList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<ClusterRole> items;

  bool operator==(const ClusterRoleList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterRoleList::type_meta, json::kInline},
      json::Field{"metadata", &ClusterRoleList::metadata, json::kOmitEmpty},
      json::Field{"items", &ClusterRoleList::items},
  };
};

// PolicyRule and AggregationRule have no codec line of their own; their tables are used as parts
// of the roles that hold them.
SENTREL_DECLARE_KIND_CODEC(Role);
SENTREL_DECLARE_KIND_CODEC(RoleList);
SENTREL_DECLARE_KIND_CODEC(ClusterRole);
SENTREL_DECLARE_KIND_CODEC(ClusterRoleList);

}  // namespace sentrel::apis::core
