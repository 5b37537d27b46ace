// kapp-controller's published package-install records (group
// packaging.carvel.dev, version v1alpha1), as far as the application kind
// embeds them, and its data-packaging records PackageSpec and
// PackageMetadataSpec (group data.packaging.carvel.dev, version v1alpha1),
// as far as the package kinds embed them: the keys the agent reads are declared; every other key is
// kept, unread, in the `extra` member of the record that holds it (for an
// inlined record, the record it is inlined into), so that an object passes
// through the agent without losing what a newer kapp-controller writes.
//
// The kinds PackageInstall (packaging.carvel.dev/v1alpha1) and Package
// (data.packaging.carvel.dev/v1alpha1) are registered in the shared scheme
// by AddKappToScheme (register.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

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

// A PackageInstall's spec and status with every other key kept.
struct PackageInstallObjectSpec {
  PackageInstallSpec spec;
  json::Json extra;

  bool operator==(const PackageInstallObjectSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PackageInstallObjectSpec::spec, json::kInline},
      json::Field{"", &PackageInstallObjectSpec::extra, json::kExtra},
  };
};

struct PackageInstallObjectStatus {
  PackageInstallStatus status;
  json::Json extra;

  bool operator==(const PackageInstallObjectStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PackageInstallObjectStatus::status, json::kInline},
      json::Field{"", &PackageInstallObjectStatus::extra, json::kExtra},
  };
};

struct PackageInstall {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  PackageInstallObjectSpec spec;
  PackageInstallObjectStatus status;

  bool operator==(const PackageInstall&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PackageInstall::type_meta, json::kInline},
      json::Field{"metadata", &PackageInstall::metadata, json::kOmitEmpty},
      json::Field{"spec", &PackageInstall::spec, json::kOmitEmpty},
      json::Field{"status", &PackageInstall::status, json::kOmitEmpty},
  };
};

struct PackageInstallList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<PackageInstall> items;

  bool operator==(const PackageInstallList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PackageInstallList::type_meta, json::kInline},
      json::Field{"metadata", &PackageInstallList::metadata, json::kOmitEmpty},
      json::Field{"items", &PackageInstallList::items},
  };
};

// One entry of a package's included software.
struct IncludedSoftware {
  std::string display_name;
  std::string version;
  std::string description;
  json::Json extra;

  bool operator==(const IncludedSoftware&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"displayName", &IncludedSoftware::display_name, json::kOmitEmpty},
      json::Field{"version", &IncludedSoftware::version, json::kOmitEmpty},
      json::Field{"description", &IncludedSoftware::description, json::kOmitEmpty},
      json::Field{"", &IncludedSoftware::extra, json::kExtra},
  };
};

// A package's values schema: an OpenAPI 3 document, kept as its JSON value.
struct ValuesSchema {
  json::Json open_api_v3;
  json::Json extra;

  bool operator==(const ValuesSchema&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"openAPIv3", &ValuesSchema::open_api_v3},
      json::Field{"", &ValuesSchema::extra, json::kExtra},
  };
};

// The keys of a Package's spec that the agent reads; refName, version,
// template and the version selections are kept in `extra`.
struct PackageSpec {
  std::vector<std::string> licenses;
  platform::kube::meta::Time released_at;
  std::string capacity_requirements_description;
  std::string release_notes;
  std::vector<IncludedSoftware> included_software;
  ValuesSchema values_schema;
  json::Json extra;

  bool operator==(const PackageSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"licenses", &PackageSpec::licenses, json::kOmitEmpty},
      json::Field{"releasedAt", &PackageSpec::released_at, json::kOmitEmpty},
      json::Field{"capacityRequirementsDescription",
                  &PackageSpec::capacity_requirements_description, json::kOmitEmpty},
      json::Field{"releaseNotes", &PackageSpec::release_notes, json::kOmitEmpty},
      json::Field{"includedSoftware", &PackageSpec::included_software, json::kOmitEmpty},
      json::Field{"valuesSchema", &PackageSpec::values_schema, json::kOmitEmpty},
      json::Field{"", &PackageSpec::extra, json::kExtra},
  };
};

struct Maintainer {
  std::string name;
  json::Json extra;

  bool operator==(const Maintainer&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Maintainer::name, json::kOmitEmpty},
      json::Field{"", &Maintainer::extra, json::kExtra},
  };
};

// The keys of a PackageMetadata's spec that the agent reads.
struct PackageMetadataSpec {
  std::string display_name;
  std::string long_description;
  std::string short_description;
  std::string icon_svg_base64;
  std::string provider_name;
  std::vector<Maintainer> maintainers;
  std::vector<std::string> categories;
  std::string support_description;
  json::Json extra;

  bool operator==(const PackageMetadataSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"displayName", &PackageMetadataSpec::display_name, json::kOmitEmpty},
      json::Field{"longDescription", &PackageMetadataSpec::long_description, json::kOmitEmpty},
      json::Field{"shortDescription", &PackageMetadataSpec::short_description, json::kOmitEmpty},
      json::Field{"iconSVGBase64", &PackageMetadataSpec::icon_svg_base64, json::kOmitEmpty},
      json::Field{"providerName", &PackageMetadataSpec::provider_name, json::kOmitEmpty},
      json::Field{"maintainers", &PackageMetadataSpec::maintainers, json::kOmitEmpty},
      json::Field{"categories", &PackageMetadataSpec::categories, json::kOmitEmpty},
      json::Field{"supportDescription", &PackageMetadataSpec::support_description,
                  json::kOmitEmpty},
      json::Field{"", &PackageMetadataSpec::extra, json::kExtra},
  };
};

struct Package {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  PackageSpec spec;

  bool operator==(const Package&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Package::type_meta, json::kInline},
      json::Field{"metadata", &Package::metadata, json::kOmitEmpty},
      json::Field{"spec", &Package::spec, json::kOmitEmpty},
  };
};

struct PackageList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Package> items;

  bool operator==(const PackageList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PackageList::type_meta, json::kInline},
      json::Field{"metadata", &PackageList::metadata, json::kOmitEmpty},
      json::Field{"items", &PackageList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(PackageInstall);
SENTREL_DECLARE_KIND_CODEC(PackageInstallList);
SENTREL_DECLARE_KIND_CODEC(Package);
SENTREL_DECLARE_KIND_CODEC(PackageList);

}  // namespace sentrel::apis::agent
