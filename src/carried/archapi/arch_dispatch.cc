/*
 * Chooses a view class by the resource's architecture string and wires it to the definition of
 * that family. Group architectures are tried first, then the cluster ones, and an unmatched string
 * falls through to a view that has no definition at all.
 */
#include "carried/archapi/arch_dispatch.h"

#include "apis/agent/cluster_resource.h"
#include "carried/archapi/mvk_group_reader.h"
#include "carried/archapi/psr_api.h"
#include "carried/archapi/unimplemented_spec.h"

namespace sentrel::archapi::pgspec {

std::unique_ptr<ArchSpecificAPI> API(apis::agent::ClusterResource& resource) {
  const std::string& arch = resource.spec.architecture;
  const std::string& name = resource.metadata.name;
  if (arch == apis::agent::kArchitectureOXU || arch == apis::agent::kArchitectureMVK) {
    MvkResourceFields fields{.group_id = name,
                             .location_id = resource.spec.location_id,
                             .networking = resource.spec.networking,
                             .pg_major_version = resource.spec.pg_major_version};
    // `&*` yields the address of the value held in the optional, so the view's writes land in the
    // resource. Resetting or replacing that optional while the view lives would leave the pointer
    // dangling; an empty optional becomes null.
    apis::mvk::MVKGroupSpec* spec =
        resource.spec.mvk_group_spec ? &*resource.spec.mvk_group_spec : nullptr;
    if (arch == apis::agent::kArchitectureOXU) {
      return std::make_unique<OxuGroupAPI>(std::move(fields), spec);
    }
    return std::make_unique<MvkGroupAPI>(std::move(fields), spec);
  }
  apis::postgres::ClusterSpec* spec =
      resource.spec.tqs_cluster_spec ? &*resource.spec.tqs_cluster_spec : nullptr;
  if (arch == apis::agent::kArchitecturePSR) {
    return std::make_unique<PsrAPI>(name, resource.spec.location_id, spec, resource.spec.networking,
                                    resource.spec.pg_major_version);
  }
  if (arch == apis::agent::kArchitectureAnalytics) {
    return std::make_unique<AnalyticsAPI>(name, resource.spec.location_id, spec,
                                          resource.spec.networking, resource.spec.pg_major_version);
  }
  // Reached for "PSR" too, even if the resource carries a definition.
  return std::make_unique<UnimplementedSpec>();
}

}  // namespace sentrel::archapi::pgspec
