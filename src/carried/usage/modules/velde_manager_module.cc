#include "carried/usage/modules/velde_manager_module.h"

#include <stdexcept>
#include <string>

#include "apis/velde/control_plane.h"
#include "link/capabilities/dispatch_location.h"
#include "platform/kube/group_version.h"
#include "usage/submitter/submitter.h"

namespace sentrel::usage::modules {
namespace {

constexpr const char* kVersionParameter = "WYL_VERSION";

// The estate item types a self-managed resource has.
const std::vector<std::string>& SelfManagedTypes() {
  static const std::vector<std::string> types = {"onprem/cluster", "k8s/mvkgroup", "k8s/cluster",
                                                 "onprem/oracle"};
  return types;
}

// Runs `fn`; a failure becomes the retryable error `prefix` + its text.
template <typename Fn>
auto Step(const char* prefix, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw submitter::Error(std::string(prefix) + e.what(), true);
  }
}

}  // namespace

VeldeManagerUsageModule::VeldeManagerUsageModule(
    platform::kube::Client& kube, std::shared_ptr<db::Pgx> pool,
    PublicAccountClient& public_accounts, PrivateAccountClient& private_accounts,
    db::servicedb::StorageLocationRepository& storage_locations)
    : kube_(kube),
      pool_(std::move(pool)),
      estate_(*pool_),
      public_accounts_(public_accounts),
      private_accounts_(private_accounts),
      storage_locations_(storage_locations) {}

json::Json VeldeManagerUsageModule::Collect(const Context& ctx) {
  VeldeManagerUsage usage;
  const auto control_plane = Step("failed to get control plane custom resource: ", [&] {
    return kube_.Get<apis::velde::VeldeControlPlane>(ctx, {"", kControlPlaneName});
  });
  usage.flavor = control_plane.spec.flavour;
  if (control_plane.spec.global_parameters) {
    auto it = control_plane.spec.global_parameters->find(kVersionParameter);
    if (it != control_plane.spec.global_parameters->end()) usage.version = it->second;
  }
  if (!control_plane.spec.sentrel_agent.transparent_data_encryption_methods.empty()) {
    usage.transparent_data_encryption_methods =
        control_plane.spec.sentrel_agent.transparent_data_encryption_methods;
  }

  const auto locations = Step("failed to list sentrel locations: ",
                              [&] { return kube_.List<apis::agent::Location>(ctx); });
  ProcessLocationCapabilities(ctx, locations, usage);

  usage.node_count = Step("failed to list k8s nodes: ", [&] {
    return static_cast<int64_t>(
        kube_.List(ctx, platform::kube::GroupVersionKind{"", "v1", "Node"}).size());
  });
  usage.user_count = Step("failed to retrieve user count: ", [&] { return GetUserCount(ctx); });
  usage.project_count =
      Step("failed to list retrieve project count: ", [&] { return GetProjectCount(ctx); });
  usage.role_count = Step("failed to retrieve roles count: ", [&] { return GetRolesCount(ctx); });
  usage.self_managed_resource_count = Step("failed to retrieve self managed resource count: ",
                                           [&] { return GetSelfManagedResourceCount(ctx); });
  usage.storage_location_count = Step("failed to retrieve StorageLocation count: ",
                                      [&] { return GetStorageLocationCount(ctx); });
  return json::Encode(usage);
}

int64_t VeldeManagerUsageModule::GetUserCount(const Context& ctx) {
  return public_accounts_.ListOrganizationUsers(ctx, {}).data_size();
}

int64_t VeldeManagerUsageModule::GetProjectCount(const Context& ctx) {
  return private_accounts_.ListProjects(ctx, {}).projects_size();
}

int64_t VeldeManagerUsageModule::GetRolesCount(const Context& ctx) {
  return public_accounts_.ListOrganizationRoles(ctx, {}).data_size();
}

int64_t VeldeManagerUsageModule::GetSelfManagedResourceCount(const Context& ctx) {
  return static_cast<int64_t>(estate_
                                  .GetCurrent(ctx, db::estate::ProjectScope::All(), {},
                                              SelfManagedTypes(), std::chrono::hours(72))
                                  .size());
}

int64_t VeldeManagerUsageModule::GetStorageLocationCount(const Context& ctx) {
  return static_cast<int64_t>(storage_locations_.Get(ctx).size());
}

void VeldeManagerUsageModule::ProcessLocationCapabilities(
    const Context&, const std::vector<apis::agent::Location>& locations, VeldeManagerUsage& usage) {
  usage.managed_locations.clear();
  for (const apis::agent::Location& location : locations) {
    if (!location.status.image_discovery) continue;
    const std::string& registry = location.status.image_discovery->container_registry_url;
    const std::string prefix = registry + "/";
    const sentrel_stream::v1::CapabilityList list =
        link::capabilities::BytesToCapabilities(location.status.capabilities.data);
    for (const auto& capability : list.items()) {
      if (!capability.has_provisioning() || !capability.provisioning().has_image_set()) continue;
      ManagedLocationUsage entry;
      for (const auto& image : capability.provisioning().image_set().images()) {
        if (!image.has_image_ref()) continue;
        std::string url = image.image_ref().url();
        if (url.starts_with(prefix)) url.erase(0, prefix.size());
        if (!entry.images) entry.images.emplace();
        entry.images->push_back(std::move(url));
      }
      usage.managed_locations[location.spec.display_name] = std::move(entry);
      break;
    }
  }
}

std::unique_ptr<ServerUsageModule> NewVeldeManagerUsageModule(const ModuleDependencies& deps) {
  if (deps.kube == nullptr || deps.pool == nullptr || deps.public_accounts == nullptr ||
      deps.private_accounts == nullptr || deps.storage_locations == nullptr) {
    throw std::invalid_argument(
        "velde_manager usage module needs a kube client, a pool, both account clients and a "
        "storage-location repository");
  }
  return std::make_unique<VeldeManagerUsageModule>(*deps.kube, deps.pool, *deps.public_accounts,
                                                   *deps.private_accounts, *deps.storage_locations);
}

}  // namespace sentrel::usage::modules
