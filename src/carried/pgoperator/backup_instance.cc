/*
 * Follows a backup's status to the pod that runs it, with one namespaced read that is decoded into
 * a typed pod.
 */
#include "carried/pgoperator/backup_instance.h"

#include "apis/core/register.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::pgoperator {

std::optional<apis::core::Pod> GetAssignedInstance(const Context& ctx,
                                                   const platform::kube::DynamicClient& client,
                                                   const apis::postgres::Backup& backup) {
  const auto& instance = backup.status.instance_id;
  // Covers both an absent instance id and one whose pod name is still empty; the read below needs
  // a name.
  if (!instance || instance->pod_name.empty()) return std::nullopt;
  json::Json pod = client.Resource({apis::core::kCoreGroup, "v1", "pods"})
                       .Namespace(backup.metadata.namespace_)
                       .Get(ctx, instance->pod_name);
  return platform::kube::meta::DecodeObject<apis::core::Pod>(pod);
}

}  // namespace sentrel::pgoperator
