// The status text of a distributed group, from the operator's phase text.
//
// `MapMVKClusterPhase` compares the phase exactly (case, spaces and
// punctuation included; three phases end in a space that belongs to them)
// with the operator's known phases and gives the cluster status text that
// operator clusters report for the same state ("Setting up TLS
// infrastructure", "Cluster in healthy state", ...). The healthy phase gives
// "Taking first backup" when the group's cluster wrapper is known and its
// post-deploy work is not completed; `post_deploy_completed` is the
// wrapper's `status.postDeployCompleted`, or none without a wrapper. Any
// other phase, the empty text included, is logged at debug level and given
// back unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sentrel::inventory {

inline constexpr std::string_view kMVKHealthyPhase = "MVKGroup - Healthy";
inline constexpr std::string_view kClusterHealthyStatus = "Cluster in healthy state";
inline constexpr std::string_view kTakingFirstBackupStatus = "Taking first backup";

std::string MapMVKClusterPhase(std::optional<bool> post_deploy_completed, std::string_view phase);

}  // namespace sentrel::inventory
