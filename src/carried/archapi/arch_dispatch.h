// The architecture dispatch: the view of a cluster resource's
// definition for its architecture.
#pragma once

#include <memory>

#include "carried/archapi/arch_api.h"

namespace sentrel::apis::agent {
struct ClusterResource;
}  // namespace sentrel::apis::agent

namespace sentrel::archapi::pgspec {

// A new view on every call, by the resource's architecture compared
// exactly: "oxu" OxuGroupAPI and "mvk" MvkGroupAPI over the resource's
// group definition; "psr" PsrAPI and "analytics" AnalyticsAPI over its
// cluster definition; anything else an UnimplementedSpec. The view
// takes the resource's name, location, networking (a copy) and major
// version, and refers to the definition inside `resource` (absent when
// the resource carries none for its family), so it must not outlive it.
// Never fails.
std::unique_ptr<ArchSpecificAPI> API(apis::agent::ClusterResource& resource);

}  // namespace sentrel::archapi::pgspec
