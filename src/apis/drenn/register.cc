/*
 * Puts the group's kinds into a caller's scheme under one group and version, which GroupVersion
 * builds from the configured domain.
 */
#include "apis/drenn/register.h"

#include "apis/drenn/plugin_configuration.h"
#include "apis/drenn/server.h"
#include "config/domains.h"

namespace sentrel::apis::drenn {

namespace meta = platform::kube::meta;

meta::GroupVersion GroupVersion() { return {std::string(config::kBackupPluginGroup), "v1alpha1"}; }

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = GroupVersion();
  // If this call throws, the Server pair below is not registered.
  meta::AddWithList<PluginConfiguration, PluginConfigurationList>(scheme, gv,
                                                                  "PluginConfiguration");
  meta::AddWithList<Server, ServerList>(scheme, gv, "Server");
}

}  // namespace sentrel::apis::drenn
