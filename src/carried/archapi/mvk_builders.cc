// Where and how an MVK group's nodes run: storage, image, instance and
// witness counts, resources, placement, inherited metadata, monitoring and
// shutdown.
#include "apis/agent/register.h"
#include "apis/postgres/keys.h"
#include "carried/archapi/mvk_group_reader.h"
#include "carried/archapi/shared_enrichment.h"
#include "carried/archapi/tqs_reader.h"
#include "config/configuration.h"
#include "config/domains.h"
#include "link/capabilities/dispatch_location.h"

namespace sentrel::archapi::pgspec {

namespace postgres = apis::postgres;

namespace {

// Fills the parts of the group spec that decide where its pods run and with what, taking values
// from the resource, the location or fixed defaults. The methods are independent and each writes
// its own fields, but they differ in how they treat what is already there. Counts, image name,
// tolerations, node selector and shutdown times are overwritten, pull secrets and monitoring are
// set only when absent, and inherited metadata is merged. With no group spec the Enrich methods
// return quietly, whereas setting the storage size throws.
inline constexpr const char* kMvkImagePullSecret = "vtl-cred";
inline constexpr const char* kMvkMonitoringQueriesSecret = "sentrel-postgres-monitoring-queries";
inline constexpr const char* kMvkMonitoringQueriesKey = "queries";

// Both the location's own spread constraints and the default ones use this key, so they select
// pods of the same group.
std::string MvkGroupLabelKey() {
  return std::string(config::kDistributedOperatorLabelDomain) + "/group";
}

// A location's toleration as the Kubernetes record; empty fields are left
// out as the Kubernetes codec does.
json::Json MvkTolerationJson(const config::Toleration& t) {
  // Starting from an object makes a toleration with no fields set encode as {} and not as null.
  json::Json j = json::Json::object();
  if (!t.key.empty()) j["key"] = t.key;
  if (!t.operator_.empty()) j["operator"] = t.operator_;
  if (!t.value.empty()) j["value"] = t.value;
  if (!t.effect.empty()) j["effect"] = t.effect;
  // Zero counts as unset here, so only a nonzero number of seconds is written.
  if (t.toleration_seconds != 0) j["tolerationSeconds"] = t.toleration_seconds;
  return j;
}

}  // namespace

// The connectivity and discovery code branches on this to tell a data group from a witness group.
bool MvkGroupAPI::BuildsDataGroup() const { return !IsWitnessGroup(); }

void MvkGroupAPI::EnrichStorageConfiguration(const apis::agent::PGResource* pg_resource) {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  // Without the resource's data storage there is nothing to copy: the
  // group's storage stays as it is.
  if (spec == nullptr || pg_resource == nullptr) return;
  // The whole record is replaced, size included, so a size set through SetPrimaryStorageSize lasts
  // only if that call comes after this one.
  if (pg_resource->primary_storage) spec->tqs.base.storage = *pg_resource->primary_storage;
  if (pg_resource->wal_storage) spec->tqs.base.wal_storage = *pg_resource->wal_storage;
}

// Only the size changes; the storage class and other settings stay. The quantity is stored in its
// text form, for example "10Gi".
void MvkGroupAPI::SetPrimaryStorageSize(const platform::kube::meta::Quantity& size) {
  RequireGroupSpec().tqs.base.storage.size = size.String();
}

// The location is not read. A single existing entry is enough to keep the list as it is, which
// also makes repeated calls add nothing.
void MvkGroupAPI::EnrichImagesConfiguration(const link::capabilities::PGLocationData*) {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  // The record keeps no difference between an absent and an empty list.
  if (spec == nullptr || !spec->image_pull_secrets.empty()) return;
  spec->image_pull_secrets.push_back(apis::core::LocalObjectReference{kMvkImagePullSecret});
}

void MvkGroupAPI::EnrichImageName(const apis::agent::PGResource* pg_resource) {
  if (group_spec() == nullptr || pg_resource == nullptr) return;
  group_spec()->image_name = pg_resource->pg_image_name;
}

void MvkGroupAPI::EnrichInstanceCount(const apis::agent::PGResource* pg_resource) {
  if (group_spec() == nullptr || pg_resource == nullptr) return;
  group_spec()->instances = static_cast<int32_t>(pg_resource->instances);
  // The witness brings an even group to an odd number of voters, so that a majority survives the
  // loss of one: 2 instances get 1 witness, 3 get 0.
  group_spec()->witness_instances = pg_resource->instances % 2 == 0 ? 1 : 0;
}

// Without hardware on the resource, the group keeps the requests and limits it already has.
void MvkGroupAPI::EnrichResourceRequirements(const apis::agent::PGResource* pg_resource) {
  if (group_spec() == nullptr || pg_resource == nullptr || !pg_resource->hardware) return;
  EnrichResourceRequirementsFromHardware(&*pg_resource->hardware,
                                         &group_spec()->tqs.base.resources);
}

void MvkGroupAPI::EnrichTopologySpreadConstraints(
    const link::capabilities::PGLocationData* location_data) {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  if (spec == nullptr) return;
  const std::string group_key = MvkGroupLabelKey();
  std::vector<json::Json>& out = spec->tqs.base.topology_spread_constraints;
  if (location_data != nullptr && !location_data->topology_spread_constraints.empty()) {
    // The location's constraints replace the defaults entirely; the two sets are never combined.
    out = SetTopologySpreadConstraintsWithLabels(location_data->topology_spread_constraints,
                                                 group_key, PGID());
    return;
  }
  // This is a reference to the spec's own list, so without clearing it each call would add three
  // more constraints.
  out.clear();
  // Region, zone and host are spread over with a skew of 1, but only as a preference.
  // ScheduleAnyway still lets the pods start on a cluster with a single zone or node.
  for (const char* key :
       {"topology.kubernetes.io/region", "topology.kubernetes.io/zone", "kubernetes.io/hostname"}) {
    out.push_back(json::Json{
        {"maxSkew", 1},
        {"topologyKey", key},
        {"whenUnsatisfiable", "ScheduleAnyway"},
        {"labelSelector",
         {{"matchLabels",
           {{postgres::OperatorKey(postgres::kPodRoleLabelName),
             std::string(postgres::kPodRoleInstance)},
            {group_key, PGID()}}}}},
    });
  }
}

void MvkGroupAPI::EnrichTolerations(const link::capabilities::PGLocationData* location_data,
                                    const apis::agent::PGResource* pg_resource) {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  if (spec == nullptr) return;
  // The list is built anew and then moved in, location entries first and the resource's after
  // them. Duplicates are not removed, and with neither source the group ends up with no
  // tolerations.
  std::vector<json::Json> tolerations;
  if (location_data != nullptr) {
    for (const config::Toleration& t : location_data->tolerations) {
      tolerations.push_back(MvkTolerationJson(t));
    }
  }
  if (pg_resource != nullptr) {
    tolerations.insert(tolerations.end(), pg_resource->tolerations.begin(),
                       pg_resource->tolerations.end());
  }
  spec->tqs.base.affinity.tolerations = std::move(tolerations);
}

void MvkGroupAPI::EnrichNodeSelector(const link::capabilities::PGLocationData* location_data,
                                     const apis::agent::PGResource* pg_resource) {
  if (group_spec() == nullptr) return;
  // When there is no merged selector, an empty map is stored, which clears any earlier one.
  group_spec()->tqs.base.affinity.node_selector =
      MergedNodeSelector(location_data, pg_resource).value_or(StringMap{});
}

void MvkGroupAPI::EnrichInheritedMetadata(
    const std::string& project_id, const std::string& cluster_wrapper_id,
    const std::string& cluster_arch, const sentrel_stream::v1::ManagedByLabel* managed_by_label,
    const config::ProvisioningConfiguration& provisioning_config,
    const apis::agent::ClusterWorkload* msl_data) {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  if (spec == nullptr) return;
  ClusterInheritedMetadata computed =
      CommonClusterInheritedMetadata(provisioning_config, msl_data, managed_by_label, project_id,
                                     cluster_wrapper_id, cluster_arch, PGID());
  // Set before the merge below, so it follows the same rule as the common labels and replaces a
  // stored value under the same key.
  computed.labels[apis::agent::AgentKey("backup-managed-by-mvk")] = "true";
  if (!spec->inherited_metadata) spec->inherited_metadata.emplace();
  apis::mvk::InheritedMetadata& m = *spec->inherited_metadata;
  // Computed values win over stored ones with the same key, and other stored keys remain. A label
  // that is no longer computed is therefore not removed by a later call.
  for (const auto& [key, value] : computed.labels) m.labels[key] = value;
  for (const auto& [key, value] : computed.annotations) m.annotations[key] = value;
}

void MvkGroupAPI::EnrichMonitoringConfiguration() {
  apis::mvk::MVKGroupSpec* spec = group_spec();
  // Any existing monitoring section blocks the default, even one that names no queries secret.
  if (spec == nullptr || spec->tqs.base.monitoring) return;
  spec->tqs.base.monitoring.emplace().custom_queries_secret.push_back(postgres::SecretKeySelector{
      .local = {kMvkMonitoringQueriesSecret}, .key = kMvkMonitoringQueriesKey});
}

void MvkGroupAPI::EnrichShutdownTimeouts(int32_t smart_shutdown_timeout_seconds,
                                         int32_t max_stop_delay) {
  if (group_spec() == nullptr) return;
  group_spec()->tqs.base.smart_shutdown_timeout = smart_shutdown_timeout_seconds;
  group_spec()->tqs.base.stop_delay = max_stop_delay;
}

}  // namespace sentrel::archapi::pgspec
