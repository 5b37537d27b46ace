// Reads through the Kubernetes API of the objects that the Postgres
// operator's resources name. The resource types in apis/postgres are data and
// know no client; what needs the API server to follow a reference lives here,
// over the dynamic client.
#pragma once

#include <optional>

#include "apis/core/pod.h"
#include "apis/postgres/backup.h"
#include "base/context.h"
#include "platform/kube/dynamic_client.h"

namespace sentrel::pgoperator {

// The pod of the instance that runs `backup`, read from the backup's
// namespace; nullopt, without a request, when the status names no pod. A
// failed read throws the client's error unchanged.
std::optional<apis::core::Pod> GetAssignedInstance(const Context& ctx,
                                                   const platform::kube::DynamicClient& client,
                                                   const apis::postgres::Backup& backup);

}  // namespace sentrel::pgoperator
