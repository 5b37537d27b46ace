// Server-side usage modules: for a process that runs beside the platform's
// control plane, each module gathers the usage facts of one area of an
// installation (its Kubernetes API, the service's own database, the account
// services) and returns them as one JSON value. The registry `AllModules`
// names them by the module names of the usage settings ("apps",
// "postgresql", "velde_manager"). No component of the agent reads the
// registry or builds a module.
//
// A module keeps only the clients it is built with; those must outlive it.
// The Kubernetes client must carry a scheme that holds the agent domain's
// kinds and the control-plane kind (the shared scheme does). `Collect` runs
// on its caller's task and may be called repeatedly; a failure is thrown,
// a retryable one as a submitter::Error that says so.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json_codec.h"
#include "carried/usage/modules/clients.h"
#include "config/configuration.h"
#include "db/pgx.h"
#include "db/servicedb/storage_location_repository.h"
#include "platform/kube/client.h"

namespace sentrel::usage::modules {

class ServerUsageModule {
 public:
  virtual ~ServerUsageModule() = default;
  virtual json::Json Collect(const Context& ctx) = 0;
};

// What a module may be built from; a module takes the parts it needs.
struct ModuleDependencies {
  const config::UsageMetricsConfiguration* settings = nullptr;
  platform::kube::Client* kube = nullptr;
  std::shared_ptr<db::Pgx> pool;  // the service's own database
  PublicAccountClient* public_accounts = nullptr;
  PrivateAccountClient* private_accounts = nullptr;
  PipelineRepository* pipelines = nullptr;
  db::servicedb::StorageLocationRepository* storage_locations = nullptr;
};

class ServerUsageModuleInit {
 public:
  virtual ~ServerUsageModuleInit() = default;
  // Throws std::invalid_argument when a part the module needs is missing.
  virtual std::unique_ptr<ServerUsageModule> Init(const ModuleDependencies& deps) const = 0;
};

// A plain constructor function as a ServerUsageModuleInit.
class ServerUsageModuleInitFunc : public ServerUsageModuleInit {
 public:
  using Func = std::unique_ptr<ServerUsageModule> (*)(const ModuleDependencies&);
  explicit ServerUsageModuleInitFunc(Func f) : f_(f) {}
  std::unique_ptr<ServerUsageModule> Init(const ModuleDependencies& deps) const override {
    return f_(deps);
  }

 private:
  Func f_;
};

std::unique_ptr<ServerUsageModule> NewAppsUsageModule(const ModuleDependencies& deps);
std::unique_ptr<ServerUsageModule> NewPostgresUsageModule(const ModuleDependencies& deps);
std::unique_ptr<ServerUsageModule> NewVeldeManagerUsageModule(const ModuleDependencies& deps);

// Module name to constructor: "velde_manager", "postgresql" and "apps".
// Filled on first use; read-only after.
const std::map<std::string, ServerUsageModuleInitFunc>& AllModules();

}  // namespace sentrel::usage::modules
