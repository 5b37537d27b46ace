/*
 * Derives answers from decoded cluster resources, such as the image to run, a condition for a
 * failed request and whether remote work is pending, without changing them.
 */
#include "apis/agent/cluster_resource.h"

#include <fmt/format.h>

#include "apis/agent/register.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

std::string ClusterWrapperNameLabel() { return AgentKey("clusterwrapper-name"); }

std::string ClusterResource::GetImageRef() const {
  if (spec.tqs_cluster_spec) return spec.tqs_cluster_spec->image_name;
  if (spec.mvk_group_spec) return spec.mvk_group_spec->image_name;
  throw Error(fmt::format(
      "unable to determine image reference from cluster resource {} - no cluster spec found",
      metadata.name));
}

std::optional<meta::Condition> RemoteResourceStatus::ToCondition() const {
  if (!error_message) return std::nullopt;
  meta::Condition c;
  c.type = std::string(kRemoteResourceApplyError);
  c.status = meta::kConditionTrue;
  // Phase "Applying" gives the reason "ApplyingError"; an empty phase leaves plain "Error".
  c.reason = phase + "Error";
  c.message = fmt::format("Encountered an error while processing phase {} of resource {}: {}",
                          phase, name, *error_message);
  return c;
}

bool ClusterResourceStatus::RemoteResourcesApplied() const {
  for (const auto& [name, resource] : remote_resources) {
    if (!resource) continue;
    // Only the phase is looked at: any other text, even an empty one, counts as applied, and so
    // does an empty map.
    if (resource->phase == kRemoteResourceApplying || resource->phase == kRemoteResourceDeleting)
      return false;
  }
  return true;
}

}  // namespace sentrel::apis::agent
