/*
 * Computes pieces of a cluster's description from the location's data, the agent's resource and
 * the configuration, holding no state between calls. Results are returned as new values, except
 * the hardware figures, which are written into the caller's requirements. Choosing a restore's
 * backup is the one step that queries Kubernetes: it lists wrappers, filters them, and for a point
 * in time relies on ParseRecoveryTargetTime for the limit.
 */
#include "carried/archapi/shared_enrichment.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "apis/agent/register.h"
#include "base/text.h"
#include "config/configuration.h"
#include "link/capabilities/dispatch_location.h"
#include "platform/kube/client.h"
#include "platform/kube/meta/label_selector.h"
#include "platform/kube/meta/quantity.h"

namespace sentrel::archapi::pgspec {

namespace meta = ::sentrel::platform::kube::meta;

namespace {

// Sets `name` in `list` to `amount` unless the list holds an equal amount.
void SetAmount(apis::core::ResourceList& list, const std::string& name,
               const meta::Quantity& amount) {
  auto it = list.find(name);
  // Compares amounts, not text: a held "1000m" stays as written when the hardware says "1".
  if (it == list.end() || it->second != amount) list[name] = amount;
}

void EnrichAmountFromHardware(const std::string& text, const std::string& name,
                              apis::core::ResourceRequirements& requirements) {
  if (text.empty()) return;
  meta::Quantity amount;
  try {
    // Parsed before either list is touched, so an unreadable figure changes neither. A readable
    // one goes into both, which makes request and limit equal.
    amount = meta::Quantity::Parse(text);
  } catch (const Error&) {
    // Not a quantity: the figure the requirements hold stays.
    return;
  }
  SetAmount(requirements.requests, name, amount);
  SetAmount(requirements.limits, name, amount);
}

// Whether a backup that stopped at `stop` stopped at or before `target`.
bool StoppedNotAfter(const meta::Time& stop, std::chrono::system_clock::time_point target) {
  // Works in whole seconds: a target of 12:00:05.7 counts as 12:00:05, so a stop at 12:00:05
  // qualifies and one at 12:00:06 does not.
  return stop.seconds() <= std::chrono::floor<std::chrono::seconds>(target);
}

}  // namespace

std::optional<StringMap> MergedNodeSelector(const link::capabilities::PGLocationData* location_data,
                                            const apis::agent::PGResource* pg_resource) {
  std::optional<StringMap> selector;
  if (location_data != nullptr && !location_data->node_selector.empty()) {
    selector = location_data->node_selector;
  }
  if (pg_resource == nullptr || pg_resource->node_selectors.empty()) return selector;
  // Reached only when the resource has entries, so a returned selector is never an empty map. A
  // location's {zone: a, disk: ssd} with a resource's {zone: b} gives {zone: b, disk: ssd}.
  if (!selector) selector.emplace();
  for (const auto& [key, value] : pg_resource->node_selectors) (*selector)[key] = value;
  return selector;
}

ClusterInheritedMetadata CommonClusterInheritedMetadata(
    const config::ProvisioningConfiguration& provisioning_config,
    const apis::agent::ClusterWorkload* msl_data,
    const sentrel_stream::v1::ManagedByLabel* managed_by_label, const std::string& project_id,
    const std::string& cluster_wrapper_id, const std::string& cluster_arch,
    const std::string& resource_id) {
  const config::TQSAgentConfiguration& keys = provisioning_config.tqs_agent;
  ClusterInheritedMetadata m;
  // Each assignment overwrites an equal key set earlier, so the order of these steps is the
  // precedence. The workload's labels come last and can replace even the agent's own.
  m.labels[keys.label] = "enabled";
  m.labels[keys.project_id_label] = project_id;
  m.labels[keys.resource_id_label] = resource_id;
  m.labels[keys.schema_collection_label] = "enabled";
  if (managed_by_label != nullptr) m.labels[managed_by_label->key()] = managed_by_label->value();
  m.labels[apis::agent::AgentKey("clusterresource-name")] = resource_id;
  m.labels[apis::agent::AgentKey("clusterwrapper-name")] = cluster_wrapper_id;
  m.labels[apis::agent::AgentKey("cluster-architecture")] = cluster_arch;
  if (msl_data != nullptr) {
    for (const auto& [key, value] : msl_data->labels) m.labels[key] = value;
    m.annotations = msl_data->annotations;
  }
  return m;
}

void EnrichResourceRequirementsFromHardware(const apis::agent::HardwareRequirements* hardware,
                                            apis::core::ResourceRequirements* requirements) {
  if (hardware == nullptr || requirements == nullptr) return;
  for (apis::core::ResourceList* list : {&requirements->requests, &requirements->limits}) {
    // Each list is seeded on its own, and only when empty. The zeros remain for a figure the
    // hardware lacks: cpu "2" without memory, on empty requirements, ends as cpu 2 and memory 0.
    if (list->empty()) *list = {{"cpu", meta::Quantity()}, {"memory", meta::Quantity()}};
  }
  EnrichAmountFromHardware(hardware->cpu, "cpu", *requirements);
  EnrichAmountFromHardware(hardware->memory, "memory", *requirements);
}

std::string GetVolumeSnapshotClassName(const link::capabilities::PGLocationData* location_data,
                                       const std::string& storage_class_name,
                                       const std::string& wal_storage_class_name) {
  if (location_data == nullptr || !location_data->provisioning ||
      !location_data->provisioning->has_storage()) {
    return "";
  }
  if (!wal_storage_class_name.empty() && wal_storage_class_name != storage_class_name) return "";
  const auto& storage = location_data->provisioning->storage();
  std::string first;
  for (const auto& snapshot_class : storage.volumesnapshot_class_names()) {
    if (!storage_class_name.empty() && snapshot_class.storage_class_name() != storage_class_name) {
      continue;
    }
    // With no storage class given, every entry is a candidate: if the default is "fast" and the
    // entries are for "slow" then "fast", the second is returned although `first` already holds
    // the other. With a class given, all candidates share it and list order decides.
    if (snapshot_class.storage_class_name() == storage.default_storage_class_name()) {
      return snapshot_class.name();
    }
    if (first.empty()) first = snapshot_class.name();
  }
  return first;
}

std::chrono::system_clock::time_point ParseRecoveryTargetTime(std::string_view text) {
  if (std::optional<RFC3339Time> t = ParsePostgresTimestamp(text)) {
    if (auto point = t->TimePoint()) return *point;
  }
  if (std::optional<RFC3339Time> t = ParseRFC3339Time(text)) {
    // Six fraction digits, any other fraction or none: the same instant.
    if (auto point = t->TimePoint()) return *point;
  }
  // A ten-character date puts the "T" at index 10, and the size check keeps that index in range.
  // Text that already has a zone fails again with the added "Z" and reaches the throw.
  if (text.size() > 10 && text[10] == 'T') {
    if (std::optional<RFC3339Time> t = ParseRFC3339Time(std::string(text) + "Z")) {
      if (auto point = t->TimePoint()) return *point;
    }
  }
  throw RecoveryTargetTimeError(
      fmt::format("parsing time {}: not a Postgres timestamp, an RFC 3339 time or a date and time",
                  Quote(text)));
}

std::optional<apis::agent::BackupWrapper> BackupWrapperForRestore(
    const Context& ctx, platform::kube::Client& kube_client,
    const apis::agent::RestoreRequest* restore_request, uint32_t pg_major_version) {
  if (restore_request == nullptr) return std::nullopt;
  platform::kube::ListFilter filter;
  filter.namespace_ = "default";
  try {
    // Building the selector can fail on a cluster id that is not a valid label value. The listing
    // itself stays outside the `try`, so its errors reach the caller.
    filter.label_selector =
        meta::Selector({meta::Requirement(apis::agent::AgentKey("clusterresource-name"),
                                          meta::SelectorOperator::kEquals,
                                          {restore_request->source_cluster_id})})
            .String();
  } catch (const meta::LabelSelectorError&) {
    // No object can carry a label of that value.
    return std::nullopt;
  }
  std::vector<apis::agent::BackupWrapper> kept;
  for (apis::agent::BackupWrapper& w : kube_client.List<apis::agent::BackupWrapper>(ctx, filter)) {
    const auto& status = w.status.backup_status;
    // Every wrapper kept has a stop time, which is what lets `stop_of` dereference it without a
    // check.
    if (status.stopped_at && status.major_version == static_cast<int64_t>(pg_major_version)) {
      kept.push_back(std::move(w));
    }
  }
  auto stop_of = [](const apis::agent::BackupWrapper& w) {
    return *w.status.backup_status.stopped_at;
  };
  std::string_view type = restore_request->RestoreType();
  if (type == apis::agent::kRestoreTypeTargeted) {
    for (apis::agent::BackupWrapper& w : kept) {
      if (w.status.backup_status.backup_id == restore_request->postgres_backup_id) return w;
    }
    return std::nullopt;
  }
  if (type == apis::agent::kRestoreTypePITR) {
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const apis::agent::BackupWrapper& a, const apis::agent::BackupWrapper& b) {
                       return stop_of(a) < stop_of(b);
                     });
    // Parsed even when no backup was kept, so an unreadable time throws rather than giving
    // nullopt.
    std::chrono::system_clock::time_point target =
        ParseRecoveryTargetTime(restore_request->point_in_time);
    // Walks back from the newest stop: stops at 1:00, 2:00 and 3:00 with a target of 2:30 give the
    // one at 2:00. A later backup is no use, since Postgres recovery only rolls forward. Of equal
    // stops, the one listed last is taken.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if (StoppedNotAfter(stop_of(*it), target)) return *it;
    }
    return std::nullopt;
  }
  // Every type other than the two above lands here. The strict comparison keeps the first listed
  // of equal stops, and `latest` points into `kept`, so the result is copied out.
  const apis::agent::BackupWrapper* latest = nullptr;
  for (const apis::agent::BackupWrapper& w : kept) {
    if (latest == nullptr || stop_of(w) > stop_of(*latest)) latest = &w;
  }
  if (latest == nullptr) return std::nullopt;
  return *latest;
}

}  // namespace sentrel::archapi::pgspec
