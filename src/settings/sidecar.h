// The sidecar settings provider: polls the one PostgreSQL server next to an
// injected agent, named after the labels and the name of the agent's own pod
// (read from the projected volume the webhook mounts).
//
// Identity from the labels (presence counts, whatever the value):
//   managed-resource and clusterwrapper-name, no type:  WYL_PSR, no group
//   the same with type, cluster-architecture "oxu":      WYL_OXU, group label
//   the same with type, any other architecture:          WYL_MVK, group label
//   type alone:                                          SELF_HOSTED_K8S_MVK, group label
//   none of them:                                        SELF_HOSTED_TQS, no group
// The cluster id is the clusterwrapper-name label when it is not empty, else
// the configured resource id; the node id is the pod name. Files that cannot
// be read are warnings, never errors.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/configuration.h"
#include "settings/provider.h"

namespace sentrel::settings {

inline constexpr std::string_view kSidecarProviderID = "sidecar-settings";

// The server's identity from the pod metadata in `container`'s projected
// volume, with the warnings described above.
Identity SidecarIdentity(const std::string& project_id,
                         const config::ContainerConfiguration& container);

// The identity decided from labels that were read, and the pod name.
Identity IdentityFromLabels(const std::string& project_id, const std::string& resource_id,
                            const std::map<std::string, std::string>& labels,
                            const std::string& pod_name);

// Never fails when built; Start throws "settings poll interval ..." for a
// non-positive poll interval and the fetcher's Init error.
std::unique_ptr<Provider> NewSidecarSettingsProvider(const std::string& project_id,
                                                     const config::SidecarConfiguration& sidecar);

}  // namespace sentrel::settings
