// kapp-controller's published package-install records (group
// packaging.carvel.dev, version v1alpha1), as far as the application kind
// embeds them: the keys the agent reads are declared; every other key is
// kept, unread, in the `extra` member of the record that holds it (for an
// inlined record, the record it is inlined into), so that an object passes
// through the agent without losing what a newer kapp-controller writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_codec.h"

namespace sentrel::apis::agent {

struct VersionSelectionSemver {
  std::string constraints;
  json::Json extra;

  bool operator==(const VersionSelectionSemver&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"constraints", &VersionSelectionSemver::constraints, json::kOmitEmpty},
      json::Field{"", &VersionSelectionSemver::extra, json::kExtra},
  };
};

struct PackageRef {
  std::string ref_name;
  std::optional<VersionSelectionSemver> version_selection;
  json::Json extra;

  bool operator==(const PackageRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"refName", &PackageRef::ref_name, json::kOmitEmpty},
      json::Field{"versionSelection", &PackageRef::version_selection, json::kOmitEmpty},
      json::Field{"", &PackageRef::extra, json::kExtra},
  };
};

// The keys of a PackageInstall's spec that the agent reads; always inlined
// into a record that keeps the others.
struct PackageInstallSpec {
  std::string service_account_name;
  std::optional<PackageRef> package_ref;
  bool paused = false;

  bool operator==(const PackageInstallSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serviceAccountName", &PackageInstallSpec::service_account_name,
                  json::kOmitEmpty},
      json::Field{"packageRef", &PackageInstallSpec::package_ref, json::kOmitEmpty},
      json::Field{"paused", &PackageInstallSpec::paused, json::kOmitEmpty},
  };
};

// A condition of kapp-controller's generic status.
struct KappCondition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  json::Json extra;

  bool operator==(const KappCondition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &KappCondition::type},
      json::Field{"status", &KappCondition::status},
      json::Field{"reason", &KappCondition::reason, json::kOmitEmpty},
      json::Field{"message", &KappCondition::message, json::kOmitEmpty},
      json::Field{"", &KappCondition::extra, json::kExtra},
  };
};

// kapp-controller's generic status and a PackageInstall's own status keys;
// always inlined into a record that keeps the others.
struct PackageInstallStatus {
  int64_t observed_generation = 0;
  std::vector<KappCondition> conditions;
  std::string friendly_description;
  std::string useful_error_message;
  std::string version;
  std::string last_attempted_version;

  bool operator==(const PackageInstallStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"observedGeneration", &PackageInstallStatus::observed_generation,
                  json::kOmitEmpty},
      json::Field{"conditions", &PackageInstallStatus::conditions, json::kOmitEmpty},
      json::Field{"friendlyDescription", &PackageInstallStatus::friendly_description,
                  json::kOmitEmpty},
      json::Field{"usefulErrorMessage", &PackageInstallStatus::useful_error_message,
                  json::kOmitEmpty},
      json::Field{"version", &PackageInstallStatus::version, json::kOmitEmpty},
      json::Field{"lastAttemptedVersion", &PackageInstallStatus::last_attempted_version,
                  json::kOmitEmpty},
  };
};

}  // namespace sentrel::apis::agent
