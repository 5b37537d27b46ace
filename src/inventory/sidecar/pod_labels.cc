/*
 * Turns pod metadata into metric labels in two shapes, a label map and a comma-separated string,
 * and stamps the pod's role on gathered metric families. Both shapes look up operator labels
 * through the same fallback helper, so they agree on the cluster id. They differ on missing
 * operator values: the map keeps the key with an empty value, the string leaves the pair out. The
 * role is added after the wrapped registry has gathered, by editing its result in place. A failed
 * label read becomes an error entry there, while the two builders let it propagate.
 */
#include "inventory/sidecar/pod_labels.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/domains.h"
#include "log/log.h"

namespace sentrel::inventory::sidecar {
namespace {

// Gives an empty string both for an absent key and for an empty value; a caller that must tell the
// two apart has to look in the map itself.
std::string PodLabelValue(const std::map<std::string, std::string>& labels, std::string_view domain,
                          std::string_view name) {
  auto it = labels.find(fmt::format("{}/{}", domain, name));
  return it == labels.end() ? std::string() : it->second;
}

// The operator's key first, the community operator's when that is absent or empty.
std::string OperatorLabel(const std::map<std::string, std::string>& labels, std::string_view name) {
  std::string v = PodLabelValue(labels, config::kOperatorDomain, name);
  return v.empty() ? PodLabelValue(labels, "cnpg.io", name) : v;
}

}  // namespace

PodLabelSet PodMetricLabels(const platform::kube::podmeta::PodMetaFetcher& pod,
                            const std::string& project_id, const std::string& resource_id) {
  std::map<std::string, std::string> labels = pod.Labels();
  std::string ns = pod.Namespace();
  std::string uid = pod.UID();
  std::string name = pod.Name();
  PodLabelSet out;
  out.labels = {{"sentrel_clusterwrapper_name", resource_id},
                {"sentrel_project_id", project_id},
                {"sentrel_resource_id", resource_id},
                {"cnpg_cluster_id", OperatorLabel(labels, "cluster")},
                {"cnpg_instance_id", OperatorLabel(labels, "instanceName")},
                {"cnpg_instance_role", OperatorLabel(labels, "instanceRole")},
                {"namespace", ns},
                {"pod", name},
                {"uid", uid}};
  // The key's presence decides, not its value: a group label of "" still sets mvk and yields
  // twelve labels, with mvk_group empty.
  const std::string group_key = fmt::format("{}/group", config::kDistributedOperatorLabelDomain);
  out.mvk = labels.count(group_key) > 0;
  if (out.mvk) {
    const auto domain = config::kDistributedOperatorLabelDomain;
    out.labels["mvk_cluster"] = resource_id;
    out.labels["mvk_group"] = PodLabelValue(labels, domain, "group");
    out.labels["mvk_workload_type"] = PodLabelValue(labels, domain, "workloadType");
    // A non-empty parent group replaces the resource_id stored under this key above; otherwise
    // that value stays.
    if (std::string parent = PodLabelValue(labels, domain, "parentGroupUUID"); !parent.empty()) {
      out.labels["sentrel_clusterwrapper_name"] = parent;
    }
  }
  return out;
}

std::string ConstantLabels(const platform::kube::podmeta::PodMetaFetcher& pod,
                           const std::string& project_id, const std::string& resource_id) {
  std::map<std::string, std::string> labels = pod.Labels();
  std::string name = pod.Name();
  std::string ns = pod.Namespace();
  std::string uid = pod.UID();
  std::string out =
      fmt::format("sentrel_resource_id={},sentrel_project_id={},pod={},namespace={},uid={}",
                  resource_id, project_id, name, ns, uid);
  if (std::string cluster = OperatorLabel(labels, "cluster"); !cluster.empty()) {
    out += fmt::format(",cluster={0},cnpg_cluster_id={0}", cluster);
  }
  const auto domain = config::kDistributedOperatorLabelDomain;
  // Both keys take the group value here, so "g1" appends ",mvk_group=g1,mvk_cluster=g1", whereas
  // PodMetricLabels puts resource_id in mvk_cluster.
  if (std::string group = PodLabelValue(labels, domain, "group"); !group.empty()) {
    out += fmt::format(",mvk_group={0},mvk_cluster={0}", group);
  }
  if (std::string type = PodLabelValue(labels, domain, "workloadType"); !type.empty()) {
    out += fmt::format(",mvk_workload_type={}", type);
  }
  return out;
}

platform::prom::GatherResult RoleLabelledRegistry::Gather() {
  platform::prom::GatherResult result = inner_->Gather();
  // Errors from the inner registry end the work early, and the families that came with them are
  // passed on without a role.
  if (!result.errors.empty()) {
    log::Warn().Str("error", result.errors.front()).Msg("failed to gather metrics from gatherer");
    return result;
  }
  std::map<std::string, std::string> labels;
  try {
    labels = pod_.Labels();
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("failed to fetch labels from pod");
    result.errors.push_back(e.what());
    return result;
  }
  auto it = labels.find("role");
  std::string role = it == labels.end() || it->second.empty() ? "unknown" : it->second;
  for (auto& family : result.families) {
    if (!family.name.starts_with("tqs_")) continue;
    for (auto& metric : family.metrics) {
      // The binary search needs labels sorted by name, and inserting at its result keeps them
      // sorted: {z} becomes {role, z}. A role label already there is overwritten, so the name
      // never appears twice.
      auto pos = std::lower_bound(
          metric.labels.begin(), metric.labels.end(), std::string("role"),
          [](const platform::prom::LabelPair& l, const std::string& n) { return l.name < n; });
      if (pos != metric.labels.end() && pos->name == "role") {
        pos->value = role;
      } else {
        metric.labels.insert(pos, {"role", role});
      }
    }
  }
  return result;
}

}  // namespace sentrel::inventory::sidecar
