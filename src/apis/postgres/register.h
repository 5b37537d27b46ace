// Registration of the Postgres operator's kinds in a scheme, under the
// operator's API group (`postgresql.` followed by the operator domain),
// version v1. Every kind is registered together with its list kind.
#pragma once

#include <string>

#include "apis/meta/group_version.h"
#include "apis/meta/scheme.h"

namespace sentrel::apis::postgres {

// The operator's API group and version.
meta::GroupVersion SchemeGroupVersion();

// Registers Cluster and ClusterList; throws meta::SchemeError when one of them
// is registered already.
void AddToScheme(meta::Scheme& scheme);

}  // namespace sentrel::apis::postgres
