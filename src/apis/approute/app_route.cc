#include "apis/approute/app_route.h"

#include "config/domains.h"

namespace sentrel::apis::approute {

namespace meta = platform::kube::meta;

SENTREL_DEFINE_KIND_CODEC(AppRoute)
SENTREL_DEFINE_KIND_CODEC(AppRouteList)

meta::GroupVersion GroupVersion() { return {std::string(config::kAccessControlGroup), "v1"}; }

void AddToScheme(meta::Scheme& scheme) {
  meta::AddWithList<AppRoute, AppRouteList>(scheme, GroupVersion(), "AppRoute");
}

}  // namespace sentrel::apis::approute
