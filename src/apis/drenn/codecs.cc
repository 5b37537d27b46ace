// The field-table codecs of the group's kinds, instantiated once here.
#include "apis/drenn/plugin_configuration.h"
#include "apis/drenn/server.h"

namespace sentrel::apis::drenn {

SENTREL_DEFINE_KIND_CODEC(PluginConfiguration)
SENTREL_DEFINE_KIND_CODEC(PluginConfigurationList)
SENTREL_DEFINE_KIND_CODEC(Server)
SENTREL_DEFINE_KIND_CODEC(ServerList)

}  // namespace sentrel::apis::drenn
