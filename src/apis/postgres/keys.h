// Label and annotation keys of the Postgres operator. Each is the operator
// domain (or its alpha form, "alpha." in front) followed by a slash and a
// suffix; the suffixes are named here once and the full keys built from
// kOperatorDomain, so the domain is changed in one place.
#pragma once

#include <string>
#include <string_view>

namespace sentrel::apis::postgres {

// The operator's DNS domain: its API group is "postgresql.<domain>" and its
// label and annotation keys are "<domain>/<suffix>". The agent's
// configuration names keys under the same domain (config::kOperatorDomain,
// which cannot see this layer); the agent's start-up code checks at compile
// time that the two agree.
inline constexpr std::string_view kOperatorDomain = "pg.kvo.io";

// "<operator domain>/<suffix>".
inline std::string OperatorKey(std::string_view suffix) {
  std::string key(kOperatorDomain);
  key += '/';
  key += suffix;
  return key;
}

// "alpha.<operator domain>/<suffix>".
inline std::string AlphaOperatorKey(std::string_view suffix) {
  return "alpha." + OperatorKey(suffix);
}

// Labels.
inline constexpr std::string_view kClusterLabelName = "cluster";
inline constexpr std::string_view kPodRoleLabelName = "podRole";
inline constexpr std::string_view kTablespaceNameLabelName = "tablespaceName";

// The `podRole` value of instance pods.
inline constexpr std::string_view kPodRoleInstance = "instance";

// The role of a persistent volume claim of a cluster (the `pvcRole`
// annotation of claims and of their volume snapshots).
using PVCRole = std::string;
inline constexpr std::string_view kPvcRoleAnnotationName = "pvcRole";

// Annotations.
inline constexpr std::string_view kCoredumpFilterAnnotationName = "coredumpFilter";
inline constexpr std::string_view kForceLegacyBackupAnnotationName = "forceLegacyBackup";
inline constexpr std::string_view kOperatorVersionAnnotationName = "operatorVersion";
inline constexpr std::string_view kVolumeSnapshotDeadlineAnnotationName = "volumeSnapshotDeadline";
inline constexpr std::string_view kFencedInstancesAnnotationName = "fencedInstances";
inline constexpr std::string_view kDatabaseDefaulterAnnotationName = "databaseDefaulter";
inline constexpr std::string_view kSkipWalArchivingAnnotationName = "skipWalArchiving";

// Alpha annotations.
inline constexpr std::string_view kFailoverQuorumAnnotationName = "failoverQuorum";
inline constexpr std::string_view kLivenessPingerAnnotationName = "livenessPinger";

// The operator version written into the `operatorVersion` annotation.
inline constexpr std::string_view kOperatorVersion = "1.28.1";

}  // namespace sentrel::apis::postgres
