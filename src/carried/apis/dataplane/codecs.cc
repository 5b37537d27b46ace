// The codecs and the registration of the seven kinds, in one unit: their
// field tables share most records, so they are instantiated once. The
// customer information and the fixed tables of the definitions and quota
// packages live here too.
#include "carried/apis/dataplane/definitions.h"
#include "carried/apis/dataplane/quota.h"
#include "carried/apis/dataplane/types.h"
#include "config/domains.h"

namespace sentrel::apis::dataplane {

namespace meta = platform::kube::meta;

#define SENTREL_DATAPLANE_CODECS(Kind) \
  SENTREL_DEFINE_KIND_CODEC(Kind)      \
  SENTREL_DEFINE_KIND_CODEC(Kind##List)

SENTREL_DATAPLANE_CODECS(AzureDNSZone)
SENTREL_DATAPLANE_CODECS(AzureMSI)
SENTREL_DATAPLANE_CODECS(DataPlane)
SENTREL_DATAPLANE_CODECS(DPWorkloadSpireEntry)
SENTREL_DATAPLANE_CODECS(Plan)
SENTREL_DATAPLANE_CODECS(Region)
SENTREL_DATAPLANE_CODECS(RegionalResource)

#undef SENTREL_DATAPLANE_CODECS

meta::GroupVersion GroupVersion() { return {std::string(config::kCloudServiceGroup), kVersion}; }

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = GroupVersion();
  meta::AddWithList<AzureDNSZone, AzureDNSZoneList>(scheme, gv, "AzureDNSZone");
  meta::AddWithList<AzureMSI, AzureMSIList>(scheme, gv, "AzureMSI");
  meta::AddWithList<DataPlane, DataPlaneList>(scheme, gv, "DataPlane");
  meta::AddWithList<DPWorkloadSpireEntry, DPWorkloadSpireEntryList>(scheme, gv,
                                                                    "DPWorkloadSpireEntry");
  meta::AddWithList<Plan, PlanList>(scheme, gv, "Plan");
  meta::AddWithList<Region, RegionList>(scheme, gv, "Region");
  meta::AddWithList<RegionalResource, RegionalResourceList>(scheme, gv, "RegionalResource");
}

}  // namespace sentrel::apis::dataplane

namespace sentrel::apis::dataplane::definitions {

SENTREL_DEFINE_RECORD_CODEC(CustomerInfo)

const std::map<std::string, std::string>& FargateAvailableZones() {
  static const std::map<std::string, std::string> zones = {
      {"ap-northeast-1", "apne1-az1"},
      {"ca-central-1", "cac1-az1"},
  };
  return zones;
}

const std::map<std::string, std::string>& FFEnvMap() {
  static const std::map<std::string, std::string> flags = {
      {"release-channel", "KUSTOMIZATION_CHANNEL"},
  };
  return flags;
}

}  // namespace sentrel::apis::dataplane::definitions

namespace sentrel::apis::dataplane::quota {

namespace {
const QuotaTable& DataPlaneQuota() {
  static const QuotaTable table = {
      {"aws", {{"Network interfaces per Region", 1}}},
      {"azure", {}},
      {"gcp", {}},
  };
  return table;
}
}  // namespace

const QuotaTable& DPUpdateQuota() { return DataPlaneQuota(); }
const QuotaTable& DPDeleteQuota() { return DataPlaneQuota(); }

}  // namespace sentrel::apis::dataplane::quota
