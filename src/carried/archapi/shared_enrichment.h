// The enrichment steps both builder families share: the instances' node
// selector, the labels and annotations the operator passes on, CPU and
// memory from the resource's hardware, the volume snapshot class of
// snapshot backups, and the backup a restore starts from. The families
// decide where each result goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apis/agent/backup_wrapper.h"
#include "apis/agent/cluster_wrapper.h"
#include "apis/core/pod.h"
#include "base/context.h"
#include "base/error.h"

namespace sentrel_stream::v1 {
class ManagedByLabel;
}  // namespace sentrel_stream::v1

namespace sentrel::link::capabilities {
struct PGLocationData;
}  // namespace sentrel::link::capabilities

namespace sentrel::config {
struct ProvisioningConfiguration;
}  // namespace sentrel::config

namespace sentrel::platform::kube {
class Client;
}  // namespace sentrel::platform::kube

namespace sentrel::archapi::pgspec {

using StringMap = std::map<std::string, std::string>;

// The location's node selector with the resource's entries over it; nullopt
// when both are empty (or absent).
std::optional<StringMap> MergedNodeSelector(const link::capabilities::PGLocationData* location_data,
                                            const apis::agent::PGResource* pg_resource);

struct ClusterInheritedMetadata {
  StringMap labels;
  StringMap annotations;
};

// The configured agent labels, the managed-by label (none when absent), the
// agent domain's resource, wrapper and architecture labels, then the
// workload's labels over all of these; the workload's annotations.
ClusterInheritedMetadata CommonClusterInheritedMetadata(
    const config::ProvisioningConfiguration& provisioning_config,
    const apis::agent::ClusterWorkload* msl_data,
    const sentrel_stream::v1::ManagedByLabel* managed_by_label, const std::string& project_id,
    const std::string& cluster_wrapper_id, const std::string& cluster_arch,
    const std::string& resource_id);

// Requests and limits (made with cpu and memory 0 when empty) get the
// hardware's CPU and memory where their amount differs; an equal amount
// keeps its written form. A figure that is not a quantity leaves its
// entries as they are. Nothing without hardware or requirements.
void EnrichResourceRequirementsFromHardware(const apis::agent::HardwareRequirements* hardware,
                                            apis::core::ResourceRequirements* requirements);

// The location's volume snapshot class for the storage class (any when
// empty), preferring the one for the default storage class; "" when the
// WAL storage has a class of its own, or there is none.
std::string GetVolumeSnapshotClassName(const link::capabilities::PGLocationData* location_data,
                                       const std::string& storage_class_name,
                                       const std::string& wal_storage_class_name);

// A recovery target time could not be read.
class RecoveryTargetTimeError : public Error {
 public:
  using Error::Error;
};

// A recovery target time, in the first form that reads it: Postgres's
// timestamp text (UTC without an offset), RFC 3339 with six fraction digits,
// RFC 3339, a date and time joined by "T" without zone (UTC). Throws
// RecoveryTargetTimeError naming the text otherwise.
std::chrono::system_clock::time_point ParseRecoveryTargetTime(std::string_view text);

// The stopped backup of the restore's source cluster and major version to
// restore from: the one with the requested backup id ("targeted"), the last
// one stopped at or before the point in time, or the latest ("full").
// Lists the BackupWrappers in namespace "default" labelled with the source
// cluster. nullopt without a request or a suitable backup; throws the
// listing's error and RecoveryTargetTimeError unchanged.
std::optional<apis::agent::BackupWrapper> BackupWrapperForRestore(
    const Context& ctx, platform::kube::Client& kube_client,
    const apis::agent::RestoreRequest* restore_request, uint32_t pg_major_version);

}  // namespace sentrel::archapi::pgspec
