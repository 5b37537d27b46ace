// The field-table codecs of the group's kinds, instantiated once here.
#include "apis/agent/app_packages.h"
#include "apis/agent/external_service.h"
#include "apis/agent/kapp.h"
#include "apis/agent/mnex_pipeline.h"
#include "apis/agent/sentrel_app.h"
#include "apis/agent/sentrel_app_route.h"

namespace sentrel::apis::agent {

// Each kind stands here with its List type, because a list is a kind of its own with its own
// `items` and needs its own codec. Add a new kind as such a pair, and in one source file only: the
// backup wrappers, locations, remote queries and resource propagation have theirs in
// estate_codecs.cc.
SENTREL_DEFINE_KIND_CODEC(SentrelApp)
SENTREL_DEFINE_KIND_CODEC(SentrelAppList)
SENTREL_DEFINE_KIND_CODEC(SentrelAppRoute)
SENTREL_DEFINE_KIND_CODEC(SentrelAppRouteList)
SENTREL_DEFINE_KIND_CODEC(SentrelAppWrapper)
SENTREL_DEFINE_KIND_CODEC(SentrelAppWrapperList)
SENTREL_DEFINE_KIND_CODEC(SentrelPackage)
SENTREL_DEFINE_KIND_CODEC(SentrelPackageList)
SENTREL_DEFINE_KIND_CODEC(SentrelPackageMetadata)
SENTREL_DEFINE_KIND_CODEC(SentrelPackageMetadataList)
SENTREL_DEFINE_KIND_CODEC(ExternalService)
SENTREL_DEFINE_KIND_CODEC(ExternalServiceList)
SENTREL_DEFINE_KIND_CODEC(PackageInstall)
SENTREL_DEFINE_KIND_CODEC(PackageInstallList)
SENTREL_DEFINE_KIND_CODEC(Package)
SENTREL_DEFINE_KIND_CODEC(PackageList)
SENTREL_DEFINE_KIND_CODEC(MNEXPipelineConfig)
SENTREL_DEFINE_KIND_CODEC(MNEXPipelineConfigList)
SENTREL_DEFINE_KIND_CODEC(MNEXPipelineRecord)
SENTREL_DEFINE_KIND_CODEC(MNEXPipelineRecordList)

}  // namespace sentrel::apis::agent
