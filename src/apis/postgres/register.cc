#include "apis/postgres/register.h"

#include "apis/postgres/cluster.h"
#include "config/domains.h"

namespace sentrel::apis::postgres {

namespace {

template <typename Kind, typename List>
void AddWithList(meta::Scheme& scheme, const meta::GroupVersion& gv, const char* kind) {
  scheme.Add<Kind>(gv.WithKind(kind));
  scheme.Add<List>(gv.WithKind(std::string(kind) + "List"));
}

}  // namespace

meta::GroupVersion SchemeGroupVersion() {
  return {"postgresql." + std::string(config::kOperatorDomain), "v1"};
}

void AddToScheme(meta::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  AddWithList<Cluster, ClusterList>(scheme, gv, "Cluster");
}

}  // namespace sentrel::apis::postgres
