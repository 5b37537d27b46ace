// Module "velde_manager": the control plane's flavour and version, the image
// lists of its managed locations, and the counts of nodes, users, projects,
// roles, self-managed estate items and managed storage locations. Every
// step's failure ends the collection with a retryable submitter::Error,
// except a location's capabilities that do not decode, whose failure is
// thrown unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "apis/agent/location.h"
#include "carried/db/estate/repository.h"
#include "carried/usage/modules/module.h"
#include "carried/usage/modules/records.h"

namespace sentrel::usage::modules {

// The control-plane object the module reads (cluster-scoped).
inline constexpr const char* kControlPlaneName = "vtlwemt";

class VeldeManagerUsageModule : public ServerUsageModule {
 public:
  // Every reference must outlive the module.
  VeldeManagerUsageModule(platform::kube::Client& kube, std::shared_ptr<db::Pgx> pool,
                          PublicAccountClient& public_accounts,
                          PrivateAccountClient& private_accounts,
                          db::servicedb::StorageLocationRepository& storage_locations);

  json::Json Collect(const Context& ctx) override;

  int64_t GetUserCount(const Context& ctx);
  int64_t GetProjectCount(const Context& ctx);
  int64_t GetRolesCount(const Context& ctx);
  int64_t GetSelfManagedResourceCount(const Context& ctx);
  int64_t GetStorageLocationCount(const Context& ctx);
  // Fills `usage.managed_locations` (an empty map first).
  void ProcessLocationCapabilities(const Context& ctx,
                                   const std::vector<apis::agent::Location>& locations,
                                   VeldeManagerUsage& usage);

 private:
  platform::kube::Client& kube_;
  std::shared_ptr<db::Pgx> pool_;
  db::estate::Repository estate_;
  PublicAccountClient& public_accounts_;
  PrivateAccountClient& private_accounts_;
  db::servicedb::StorageLocationRepository& storage_locations_;
};

}  // namespace sentrel::usage::modules
