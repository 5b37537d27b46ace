// Deployment (apps/v1). The agent reads its own Deployment: whether it is
// being deleted, and from the pod template the service account, the
// termination grace period and the containers' images. The rest of the `spec`
// is kept in `extra`, the status raw.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "apis/core/pod.h"
#include "platform/kube/meta/label_selector.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

struct DeploymentSpec {
  std::optional<int32_t> replicas;
  std::optional<platform::kube::meta::LabelSelector> selector;
  PodTemplateSpec template_;
  json::Json extra;

  bool operator==(const DeploymentSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"replicas", &DeploymentSpec::replicas, json::kOmitEmpty},
      json::Field{"selector", &DeploymentSpec::selector},
      json::Field{"template", &DeploymentSpec::template_},
      json::Field{"", &DeploymentSpec::extra, json::kExtra},
  };
};

struct Deployment {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  DeploymentSpec spec;
  json::Json status;

  bool operator==(const Deployment&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Deployment::type_meta, json::kInline},
      json::Field{"metadata", &Deployment::metadata, json::kOmitEmpty},
      json::Field{"spec", &Deployment::spec, json::kOmitEmpty},
      json::Field{"status", &Deployment::status, json::kOmitEmpty},
  };
};

struct DeploymentList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Deployment> items;

  bool operator==(const DeploymentList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &DeploymentList::type_meta, json::kInline},
      json::Field{"metadata", &DeploymentList::metadata, json::kOmitEmpty},
      json::Field{"items", &DeploymentList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Deployment);
SENTREL_DECLARE_KIND_CODEC(DeploymentList);

}  // namespace sentrel::apis::core
