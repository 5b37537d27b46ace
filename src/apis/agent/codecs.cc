// The field-table codecs of the group's kinds, instantiated once here.
#include "apis/agent/external_service.h"
#include "apis/agent/kapp.h"
#include "apis/agent/sentrel_app.h"
#include "apis/agent/sentrel_app_route.h"

namespace sentrel::apis::agent {

SENTREL_DEFINE_KIND_CODEC(SentrelApp)
SENTREL_DEFINE_KIND_CODEC(SentrelAppList)
SENTREL_DEFINE_KIND_CODEC(SentrelAppRoute)
SENTREL_DEFINE_KIND_CODEC(SentrelAppRouteList)
SENTREL_DEFINE_KIND_CODEC(ExternalService)
SENTREL_DEFINE_KIND_CODEC(ExternalServiceList)
SENTREL_DEFINE_KIND_CODEC(PackageInstall)
SENTREL_DEFINE_KIND_CODEC(PackageInstallList)
SENTREL_DEFINE_KIND_CODEC(Package)
SENTREL_DEFINE_KIND_CODEC(PackageList)

}  // namespace sentrel::apis::agent
