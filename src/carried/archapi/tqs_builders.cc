// Where and how an operator cluster's pods run: storage, image, instances,
// resources, placement, inherited metadata, monitoring and shutdown.
#include <fmt/format.h>

#include "apis/agent/register.h"
#include "apis/postgres/keys.h"
#include "carried/archapi/shared_enrichment.h"
#include "carried/archapi/tqs_reader.h"
#include "config/configuration.h"
#include "link/capabilities/dispatch_location.h"

namespace sentrel::archapi::pgspec {

namespace postgres = ::sentrel::apis::postgres;

namespace {

inline constexpr const char* kTqsImagePullSecret = "vtl-cred";
inline constexpr const char* kTqsMonitoringQueriesSecret = "sentrel-postgres-monitoring-queries";
inline constexpr const char* kTqsMonitoringQueriesKey = "queries";
// The pod selector value that widens a constraint from instance pods to all pods of the cluster.
inline constexpr std::string_view kTqsMatchAllPods = "MatchAllPods";

json::Json TqsSpreadConstraint(int32_t max_skew, const std::string& topology_key,
                               const std::string& when_unsatisfiable, json::Json match_labels) {
  return json::Json{
      {"maxSkew", max_skew},
      {"topologyKey", topology_key},
      {"whenUnsatisfiable", when_unsatisfiable},
      {"labelSelector", json::Json{{"matchLabels", std::move(match_labels)}}},
  };
}

// A location's toleration as the Kubernetes record; empty fields are left
// out as the Kubernetes codec does.
json::Json TqsTolerationJson(const config::Toleration& t) {
  // Starting from an object makes a toleration with no fields set come out as {} and not as null.
  json::Json j = json::Json::object();
  if (!t.key.empty()) j["key"] = t.key;
  if (!t.operator_.empty()) j["operator"] = t.operator_;
  if (!t.value.empty()) j["value"] = t.value;
  if (!t.effect.empty()) j["effect"] = t.effect;
  if (t.toleration_seconds != 0) j["tolerationSeconds"] = t.toleration_seconds;
  return j;
}

}  // namespace

// Turns a location's constraints into Kubernetes records, in order, and adds the label selector
// the location cannot know. An empty input gives an empty list.
std::vector<json::Json> SetTopologySpreadConstraintsWithLabels(
    const std::vector<config::TopologySpreadConstraint>& constraints, const std::string& label_key,
    const std::string& label_value) {
  std::vector<json::Json> out;
  out.reserve(constraints.size());
  for (const config::TopologySpreadConstraint& c : constraints) {
    json::Json labels = json::Json::object();
    // Any selector other than the exact text MatchAllPods, an empty or unknown one included,
    // counts instance pods only.
    if (c.pod_selector != kTqsMatchAllPods) {
      labels[postgres::OperatorKey(postgres::kPodRoleLabelName)] =
          std::string(postgres::kPodRoleInstance);
    }
    // Set for both kinds, so that even MatchAllPods counts just the pods carrying this cluster's
    // label.
    labels[label_key] = label_value;
    json::Json constraint =
        TqsSpreadConstraint(c.max_skew, c.topology_key, c.when_unsatisfiable, std::move(labels));
    // Written only when configured, since Kubernetes accepts minDomains only together with
    // DoNotSchedule.
    if (c.min_domains) constraint["minDomains"] = *c.min_domains;
    out.push_back(std::move(constraint));
  }
  return out;
}

void TqsAPI::EnrichStorageConfiguration(const apis::agent::PGResource* pg_resource) {
  postgres::ClusterSpec* spec = cluster_spec();
  // Without a resource's data storage there is nothing to copy: the
  // section stays as it is.
  if (spec == nullptr || pg_resource == nullptr) return;
  // Each storage section is copied only if the resource has it; a WAL section already in the
  // definition survives a resource without one.
  if (pg_resource->primary_storage) spec->storage = *pg_resource->primary_storage;
  if (pg_resource->wal_storage) spec->wal_storage = *pg_resource->wal_storage;
}

// Unlike the Enrich methods, which skip a missing definition, this one throws if there is none, so
// a requested size is never lost silently.
void TqsAPI::SetPrimaryStorageSize(const platform::kube::meta::Quantity& size) {
  RequireClusterSpec().storage.size = size.String();
}

// Adds the default pull secret only to an empty list, which also keeps a repeated call from adding
// it twice.
void TqsAPI::EnrichImagesConfiguration(const link::capabilities::PGLocationData*) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  // The record keeps no difference between an absent and an empty list.
  if (spec->image_pull_secrets.empty()) {
    spec->image_pull_secrets.push_back(postgres::LocalObjectReference{kTqsImagePullSecret});
  }
}

void TqsAPI::EnrichImageName(const apis::agent::PGResource* pg_resource) {
  if (cluster_spec() == nullptr || pg_resource == nullptr) return;
  cluster_spec()->image_name = pg_resource->pg_image_name;
}

void TqsAPI::EnrichInstanceCount(const apis::agent::PGResource* pg_resource) {
  if (cluster_spec() == nullptr || pg_resource == nullptr) return;
  // Zero stands for an unset count and becomes one instance; other values pass through, so 3 stays
  // 3.
  cluster_spec()->instances = pg_resource->instances == 0 ? 1 : pg_resource->instances;
}

void TqsAPI::EnrichResourceRequirements(const apis::agent::PGResource* pg_resource) {
  if (cluster_spec() == nullptr || pg_resource == nullptr || !pg_resource->hardware) return;
  // Merges into the requirements already present instead of replacing them; entries for other
  // resource names are kept.
  EnrichResourceRequirementsFromHardware(&*pg_resource->hardware, &cluster_spec()->resources);
}

// Replaces the constraints as a whole. A location with a non-empty list decides alone; a null
// location or an empty list gets the three defaults, and the two sets are never mixed.
void TqsAPI::EnrichTopologySpreadConstraints(
    const link::capabilities::PGLocationData* location_data) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  const std::string cluster_key = postgres::OperatorKey(postgres::kClusterLabelName);
  if (location_data != nullptr && !location_data->topology_spread_constraints.empty()) {
    spec->topology_spread_constraints = SetTopologySpreadConstraintsWithLabels(
        location_data->topology_spread_constraints, cluster_key, PGID());
    return;
  }
  // The defaults are appended below, so without clearing, a second call would leave six
  // constraints instead of three.
  spec->topology_spread_constraints.clear();
  for (const char* key :
       {"topology.kubernetes.io/region", "topology.kubernetes.io/zone", "kubernetes.io/hostname"}) {
    // Built anew in each pass because the record takes the labels over by move.
    json::Json labels = {
        {postgres::OperatorKey(postgres::kPodRoleLabelName),
         std::string(postgres::kPodRoleInstance)},
        {cluster_key, PGID()},
    };
    // ScheduleAnyway makes the spread a preference: on a cluster with a single zone or node the
    // pods are still placed.
    spec->topology_spread_constraints.push_back(
        TqsSpreadConstraint(1, key, "ScheduleAnyway", std::move(labels)));
  }
}

// Joins the location's tolerations and the resource's, in that order and without removing
// duplicates.
void TqsAPI::EnrichTolerations(const link::capabilities::PGLocationData* location_data,
                               const apis::agent::PGResource* pg_resource) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  std::vector<json::Json> tolerations;
  if (location_data != nullptr) {
    for (const config::Toleration& t : location_data->tolerations) {
      tolerations.push_back(TqsTolerationJson(t));
    }
  }
  if (pg_resource != nullptr) {
    tolerations.insert(tolerations.end(), pg_resource->tolerations.begin(),
                       pg_resource->tolerations.end());
  }
  // Assigned even when the list is empty, so tolerations from an earlier call disappear once
  // neither source gives any.
  spec->affinity.tolerations = std::move(tolerations);
}

void TqsAPI::EnrichNodeSelector(const link::capabilities::PGLocationData* location_data,
                                const apis::agent::PGResource* pg_resource) {
  if (cluster_spec() == nullptr) return;
  // No merged selector means an empty map, which clears what was set before.
  cluster_spec()->affinity.node_selector =
      MergedNodeSelector(location_data, pg_resource).value_or(StringMap{});
}

// Merges labels and annotations into the section instead of rebuilding it. Keys not computed here
// are kept, which also means that a label from an earlier call stays after its source is gone,
// until something else removes it.
void TqsAPI::EnrichInheritedMetadata(const std::string& project_id,
                                     const std::string& cluster_wrapper_id,
                                     const std::string& cluster_arch,
                                     const sentrel_stream::v1::ManagedByLabel* managed_by_label,
                                     const config::ProvisioningConfiguration& provisioning_config,
                                     const apis::agent::ClusterWorkload* msl_data) {
  postgres::ClusterSpec* spec = cluster_spec();
  if (spec == nullptr) return;
  ClusterInheritedMetadata computed =
      CommonClusterInheritedMetadata(provisioning_config, msl_data, managed_by_label, project_id,
                                     cluster_wrapper_id, cluster_arch, PGID());
  if (!spec->inherited_metadata) spec->inherited_metadata.emplace();
  postgres::EmbeddedObjectMetadata& m = *spec->inherited_metadata;
  // Written before the computed labels so that one of them with the same key, for example from the
  // workload, replaces it.
  if (std::optional<std::string> source = ReplicationSource()) {
    m.labels[apis::agent::AgentKey("replication-source-cluster")] = *source;
  }
  for (const auto& [key, value] : computed.labels) m.labels[key] = value;
  for (const auto& [key, value] : computed.annotations) m.annotations[key] = value;
}

void TqsAPI::EnrichMonitoringConfiguration() {
  postgres::ClusterSpec* spec = cluster_spec();
  // A monitoring section that exists is left whole, even if it names no queries. Creating the
  // section below therefore makes later calls do nothing.
  if (spec == nullptr || spec->monitoring) return;
  postgres::MonitoringConfiguration& m = spec->monitoring.emplace();
  m.custom_queries_secret.push_back(postgres::SecretKeySelector{
      .local = {kTqsMonitoringQueriesSecret}, .key = kTqsMonitoringQueriesKey});
  m.disable_default_queries = true;
}

// Overwrites both values on each call, with no check of their range or of one against the other.
void TqsAPI::EnrichShutdownTimeouts(int32_t smart_shutdown_timeout_seconds,
                                    int32_t max_stop_delay) {
  if (cluster_spec() == nullptr) return;
  cluster_spec()->smart_shutdown_timeout = smart_shutdown_timeout_seconds;
  cluster_spec()->stop_delay = max_stop_delay;
}

}  // namespace sentrel::archapi::pgspec
