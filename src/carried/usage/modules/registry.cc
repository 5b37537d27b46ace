#include "carried/usage/modules/module.h"

namespace sentrel::usage::modules {

const std::map<std::string, ServerUsageModuleInitFunc>& AllModules() {
  static const std::map<std::string, ServerUsageModuleInitFunc> modules = {
      {config::kUsageModuleVeldeManager, ServerUsageModuleInitFunc(&NewVeldeManagerUsageModule)},
      {config::kUsageModulePostgreSQL, ServerUsageModuleInitFunc(&NewPostgresUsageModule)},
      {config::kUsageModuleApps, ServerUsageModuleInitFunc(&NewAppsUsageModule)},
  };
  return modules;
}

}  // namespace sentrel::usage::modules
