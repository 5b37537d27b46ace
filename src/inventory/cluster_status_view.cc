#include "inventory/cluster_status_view.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "config/domains.h"
#include "log/log.h"

namespace sentrel::inventory {
namespace {

const apis::postgres::ClusterStatus& OperatorStatusOf(const apis::agent::RemotePG& pg) {
  static const apis::postgres::ClusterStatus kNone;
  return pg.status.tqs ? *pg.status.tqs : kNone;
}

const apis::mvk::MVKGroupStatus& GroupStatusOf(const apis::agent::RemotePG& pg) {
  static const apis::mvk::MVKGroupStatus kNone;
  return pg.status.mvk_group ? *pg.status.mvk_group : kNone;
}

}  // namespace

std::vector<platform::kube::meta::Condition> CommonStatusView::Conditions() const {
  return remote_pg_.status.conditions;
}

std::vector<apis::agent::Connection> CommonStatusView::Connections() const {
  std::vector<apis::agent::Connection> out;
  for (const auto& c : remote_pg_.status.connections) {
    if (c) out.push_back(*c);
  }
  return out;
}

std::optional<platform::kube::meta::Time> CommonStatusView::DeployCompletedTimestamp() const {
  return remote_pg_.status.pg_resource_deploy_completed_timestamp;
}

std::string CommonStatusView::LocationID() const { return remote_pg_.spec.location_id; }

std::string CommonStatusView::PGName() const { return remote_pg_.metadata.name; }

std::string CommonStatusView::FirstRecoverabilityPointFromObjectStore(
    const std::string& resource_id) const {
  const auto& stores = remote_pg_.status.object_stores;
  log::Debug()
      .Str("resourceID", resource_id)
      .Str("remotePGName", remote_pg_.metadata.name)
      .Int("objectStoreCount", static_cast<int64_t>(stores.size()))
      .Msg("looking for firstRecoverabilityPoint in ObjectStore status");
  for (const auto& [store_name, store] : stores) {
    if (!store || store->server_recovery_window.empty()) continue;
    log::Debug()
        .Str("storeName", store_name)
        .Str("resourceID", resource_id)
        .Int("serverRecoveryWindowCount",
             static_cast<int64_t>(store->server_recovery_window.size()))
        .Msg("checking ObjectStore ServerRecoveryWindow");
    auto window = store->server_recovery_window.find(resource_id);
    if (window == store->server_recovery_window.end() ||
        !window->second.first_recoverability_point) {
      continue;
    }
    std::string point = window->second.first_recoverability_point->String();
    log::Debug()
        .Str("resourceID", resource_id)
        .Str("storeName", store_name)
        .Str("firstRecoverabilityPoint", point)
        .Msg("found firstRecoverabilityPoint in ObjectStore");
    return point;
  }
  log::Debug()
      .Str("resourceID", resource_id)
      .Msg("firstRecoverabilityPoint not found in ObjectStore status, using fallback");
  return "";
}

TQSStatusView::TQSStatusView(apis::agent::RemotePG remote_pg)
    : CommonStatusView(std::move(remote_pg)),
      cluster_id_(remote_pg_.metadata.name),
      cluster_status_(OperatorStatusOf(remote_pg_)) {}

std::string TQSStatusView::ClusterState() const {
  const std::string& phase = cluster_status_.phase;
  if (phase == "Upgrading cluster" || phase == "Upgrading Postgres major version") {
    return "Upgrading";
  }
  if (phase == "Waiting for the instances to become active") {
    // Without a record of the data's image nothing says an upgrade runs.
    if (cluster_status_.pg_data_image_info &&
        cluster_status_.image != cluster_status_.pg_data_image_info->image) {
      return "Upgrading";
    }
    return "Pending";
  }
  if (phase == "Cluster in healthy state") return "Healthy";
  if (phase == "Cluster is unrecoverable and needs manual intervention") return "Failed";
  return "Pending";
}

std::string TQSStatusView::FirstRecoverabilityPoint() const {
  std::string point = FirstRecoverabilityPointFromObjectStore(cluster_id_);
  return point.empty() ? cluster_status_.first_recoverability_point : point;
}

bool TQSStatusView::IsPrimaryPG() const {
  return std::any_of(cluster_status_.instances_reported_state.begin(),
                     cluster_status_.instances_reported_state.end(),
                     [](const auto& entry) { return entry.second.is_primary; });
}

MVKStatusView::MVKStatusView(apis::agent::RemotePG remote_pg)
    : CommonStatusView(std::move(remote_pg)),
      group_id_(remote_pg_.metadata.name),
      group_status_(GroupStatusOf(remote_pg_)) {}

std::string MVKStatusView::BackupClusterID() const {
  std::vector<std::string> names;
  for (const auto& c : group_status_.tqs.cluster_status) names.push_back(c.name);
  if (names.empty()) return fmt::format("{}-{}", group_id_, 1);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names.front();
}

std::string MVKStatusView::ClusterState() const {
  if (group_status_.phase_type == "fail") return "Failed";
  if (group_status_.phase == "MVKGroup - Healthy") return "Healthy";
  return "Pending";
}

std::string MVKStatusView::FirstRecoverabilityPoint() const {
  const std::string backup_cluster = BackupClusterID();
  std::string point = FirstRecoverabilityPointFromObjectStore(backup_cluster);
  if (!point.empty()) return point;
  const auto& points = group_status_.tqs.first_recoverability_points;
  auto it = points.find(backup_cluster);
  return it == points.end() ? "" : it->second;
}

void UnimplementedStatusView::Services() const {
  throw Error("unimplemented: Services() not implemented");
}
void UnimplementedStatusView::Service(const platform::kube::ObjectKey&) const {
  throw Error("unimplemented: Service() not implemented");
}
void UnimplementedStatusView::Secrets() const {
  throw Error("unimplemented: Secrets() not implemented");
}
void UnimplementedStatusView::Secret(const platform::kube::ObjectKey&) const {
  throw Error("unimplemented: Secret() not implemented");
}

std::unique_ptr<const ArchStatusAPI> StatusViewOf(apis::agent::RemotePG remote_pg) {
  if (remote_pg.status.tqs) return std::make_unique<TQSStatusView>(std::move(remote_pg));
  if (remote_pg.status.mvk_group) return std::make_unique<MVKStatusView>(std::move(remote_pg));
  return std::make_unique<UnimplementedStatusView>();
}

StatusViews PGStatuses(const Context& ctx, platform::kube::Reader& reader,
                       const std::string& wrapper_name) {
  static const platform::kube::GroupVersionKind kRemotePGKind{std::string(config::kAgentDomain),
                                                              "v1", "RemotePG"};
  std::vector<apis::agent::RemotePG> listed;
  try {
    for (const json::Json& object :
         reader.List(ctx, kRemotePGKind,
                     {"", apis::agent::ClusterWrapperNameLabel() + "=" + wrapper_name, {}})) {
      listed.push_back(platform::kube::meta::DecodeObject<apis::agent::RemotePG>(object));
    }
  } catch (const std::exception& e) {
    log::Error().Err(e).Str("cluster", wrapper_name).Msg("unable to list RemotePGs for cluster");
    log::Error().Err(e).Str("cluster", wrapper_name).Msg("unable to get RemotePGs for cluster");
    throw;
  }
  std::map<std::string, apis::agent::RemotePG> by_name;
  for (auto& pg : listed) {
    std::string name = pg.metadata.name;
    by_name.insert_or_assign(std::move(name), std::move(pg));
  }
  StatusViews out;
  for (auto& [name, pg] : by_name) {
    std::unique_ptr<const ArchStatusAPI> view = StatusViewOf(std::move(pg));
    if (view->LocationID().empty()) continue;
    out.emplace(name, std::move(view));
  }
  return out;
}

}  // namespace sentrel::inventory
