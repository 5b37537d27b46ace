// The application wrapper and package kinds of the agent domain group:
// SentrelAppWrapper, an application record (the SentrelApp spec and status
// with the values Secret and what was last streamed), SentrelPackage, one
// installable package version at a location, and SentrelPackageMetadata, a
// package's descriptive metadata at a location. Objects the server sends are
// decoded typed and applied; usage reporting lists the wrappers.
// carried/apis/agent/app_proto.h converts them into the public application
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apis/agent/kapp.h"
#include "apis/agent/local_object_reference.h"
#include "apis/agent/sentrel_app.h"
#include "apis/agent/values_schema.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::agent {

// The application spec is inlined, so its keys share one JSON object with valuesSecretRef: an
// empty wrapper encodes as "spec":{"backend":{"type":""}}, with no "app" level. A key added here
// must not clash with one of SentrelAppSpec.
struct SentrelAppWrapperSpec {
  SentrelAppSpec app;
  std::optional<LocalObjectReference> values_secret_ref;

  // The defaulted comparison picks up a new member by itself, but kFields does not: a member left
  // out of that list takes part in equality yet is lost in an encode and decode round trip. The
  // same holds for the other records here.
  bool operator==(const SentrelAppWrapperSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelAppWrapperSpec::app, json::kInline},
      json::Field{"valuesSecretRef", &SentrelAppWrapperSpec::values_secret_ref, json::kOmitEmpty},
  };
};

struct SentrelAppWrapperStatus {
  SentrelAppStatus app;
  // Zero is dropped from the JSON and a missing key leaves the default, so 0 and "nothing
  // recorded" read the same.
  int64_t last_streamed_generation = 0;
  // An empty hash is likewise left out, so it cannot be told from one that was not recorded.
  std::string last_streamed_values_hash;

  bool operator==(const SentrelAppWrapperStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelAppWrapperStatus::app, json::kInline},
      json::Field{"lastStreamedGeneration", &SentrelAppWrapperStatus::last_streamed_generation,
                  json::kOmitEmpty},
      json::Field{"lastStreamedValuesHash", &SentrelAppWrapperStatus::last_streamed_values_hash,
                  json::kOmitEmpty},
  };
};

// The inlined type_meta puts kind and apiVersion at the top level, next to metadata, spec and
// status. The last two are plain structs, and kOmitEmpty does not drop them: an empty wrapper
// still encodes "status":{}.
struct SentrelAppWrapper {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  SentrelAppWrapperSpec spec;
  SentrelAppWrapperStatus status;

  // As SentrelApp::GetPackageRefName.
  std::string GetPackageRefName() const;
  // The installed version from the kapp backend status; empty without one.
  std::string GetPackageVersion() const;

  bool operator==(const SentrelAppWrapper&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelAppWrapper::type_meta, json::kInline},
      json::Field{"metadata", &SentrelAppWrapper::metadata, json::kOmitEmpty},
      json::Field{"spec", &SentrelAppWrapper::spec, json::kOmitEmpty},
      json::Field{"status", &SentrelAppWrapper::status, json::kOmitEmpty},
  };
};

struct SentrelAppWrapperList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Optional so that a list without items stays distinct from an empty one. Lacking kOmitEmpty,
  // the key is written even when unset, as "items":null; test the optional before iterating.
  std::optional<std::vector<SentrelAppWrapper>> items;

  bool operator==(const SentrelAppWrapperList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelAppWrapperList::type_meta, json::kInline},
      json::Field{"metadata", &SentrelAppWrapperList::metadata, json::kOmitEmpty},
      json::Field{"items", &SentrelAppWrapperList::items},
  };
};

// The type string is written even when empty, the kapp part only when set. Nothing here ties the
// two together, so code that needs kapp must test the optional and not rely on type.
struct PackageBackendConfig {
  std::string type;
  std::optional<PackageSpec> kapp;

  bool operator==(const PackageBackendConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &PackageBackendConfig::type},
      json::Field{"kapp", &PackageBackendConfig::kapp, json::kOmitEmpty},
  };
};

// Names one version of a package at one location. No key is omitted when empty, so a default value
// encodes as {"locationId":"","refName":"","version":"","backend":{"type":""}}.
struct SentrelPackageSpec {
  std::string location_id;
  std::string ref_name;
  std::string version;
  PackageBackendConfig backend;

  bool operator==(const SentrelPackageSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"locationId", &SentrelPackageSpec::location_id},
      json::Field{"refName", &SentrelPackageSpec::ref_name},
      json::Field{"version", &SentrelPackageSpec::version},
      json::Field{"backend", &SentrelPackageSpec::backend},
  };
};

// What was read from the package's values schema.
struct KappPackageBackendStatus {
  // Free text as far as decoding goes; SentrelPackage::IsInternal compares it exactly, so
  // "internal" in lower case does not count as "Internal".
  std::string visibility;
  std::string view_role;
  std::string install_role;
  // A plain vector, unlike the items of the list kinds: a missing key and an empty list give the
  // same value, and neither is written back.
  std::vector<ExposedServiceMetadata> exposed_services;

  bool operator==(const KappPackageBackendStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"visibility", &KappPackageBackendStatus::visibility, json::kOmitEmpty},
      json::Field{"viewRole", &KappPackageBackendStatus::view_role, json::kOmitEmpty},
      json::Field{"installRole", &KappPackageBackendStatus::install_role, json::kOmitEmpty},
      json::Field{"exposedServices", &KappPackageBackendStatus::exposed_services, json::kOmitEmpty},
  };
};

// Adds a second optional below the one in SentrelPackageStatus. A backend status may be present
// without a kapp part, so both levels need a test before use.
struct PackageBackendStatus {
  std::optional<KappPackageBackendStatus> kapp;

  bool operator==(const PackageBackendStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"kapp", &PackageBackendStatus::kapp, json::kOmitEmpty},
  };
};

struct SentrelPackageStatus {
  // Kept as a string and only compared for equality here; empty means that none is recorded, and
  // the key is then omitted.
  std::string last_synced_resource_version;
  std::vector<platform::kube::meta::Condition> conditions;
  std::optional<PackageBackendStatus> backend_status;

  bool operator==(const SentrelPackageStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"lastSyncedResourceVersion", &SentrelPackageStatus::last_synced_resource_version,
                  json::kOmitEmpty},
      json::Field{"conditions", &SentrelPackageStatus::conditions, json::kOmitEmpty},
      json::Field{"backendStatus", &SentrelPackageStatus::backend_status, json::kOmitEmpty},
  };
};

struct SentrelPackage {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  SentrelPackageSpec spec;
  SentrelPackageStatus status;

  // The kapp backend status says "Internal".
  bool IsInternal() const {
    // The order of the tests matters: each optional is checked before the next operand
    // dereferences it. A package with no backend status, or one without kapp, therefore reports
    // false, the same answer as for a "Public" one; callers that must tell "not known yet" from
    // "not internal" have to look at the status themselves.
    return status.backend_status && status.backend_status->kapp &&
           status.backend_status->kapp->visibility == kPackageVisibilityInternal;
  }

  bool operator==(const SentrelPackage&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelPackage::type_meta, json::kInline},
      json::Field{"metadata", &SentrelPackage::metadata, json::kOmitEmpty},
      json::Field{"spec", &SentrelPackage::spec, json::kOmitEmpty},
      json::Field{"status", &SentrelPackage::status, json::kOmitEmpty},
  };
};

struct SentrelPackageList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Unset encodes as null, as in SentrelAppWrapperList.
  std::optional<std::vector<SentrelPackage>> items;

  bool operator==(const SentrelPackageList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelPackageList::type_meta, json::kInline},
      json::Field{"metadata", &SentrelPackageList::metadata, json::kOmitEmpty},
      json::Field{"items", &SentrelPackageList::items},
  };
};

// Same shape and keys as PackageBackendConfig, but its kapp part holds a PackageMetadataSpec, so
// the two cannot be swapped even though their JSON looks alike from outside.
struct PackageMetadataBackendConfig {
  std::string type;
  std::optional<PackageMetadataSpec> kapp;

  bool operator==(const PackageMetadataBackendConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &PackageMetadataBackendConfig::type},
      json::Field{"kapp", &PackageMetadataBackendConfig::kapp, json::kOmitEmpty},
  };
};

// Has no version key, unlike SentrelPackageSpec: the metadata belongs to a package name at a
// location and so is shared by the versions of that package.
struct SentrelPackageMetadataSpec {
  std::string location_id;
  std::string ref_name;
  PackageMetadataBackendConfig backend;

  bool operator==(const SentrelPackageMetadataSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"locationId", &SentrelPackageMetadataSpec::location_id},
      json::Field{"refName", &SentrelPackageMetadataSpec::ref_name},
      json::Field{"backend", &SentrelPackageMetadataSpec::backend},
  };
};

// Carries visibility alone; the roles and exposed services are recorded on the package version, in
// KappPackageBackendStatus.
struct KappPackageMetadataBackendStatus {
  std::string visibility;

  bool operator==(const KappPackageMetadataBackendStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"visibility", &KappPackageMetadataBackendStatus::visibility, json::kOmitEmpty},
  };
};

struct PackageMetadataBackendStatus {
  std::optional<KappPackageMetadataBackendStatus> kapp;

  bool operator==(const PackageMetadataBackendStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"kapp", &PackageMetadataBackendStatus::kapp, json::kOmitEmpty},
  };
};

struct SentrelPackageMetadataStatus {
  std::string last_synced_resource_version;
  std::vector<platform::kube::meta::Condition> conditions;
  // Unset until a backend status is recorded, which makes IsInternal false.
  std::optional<PackageMetadataBackendStatus> backend_status;

  bool operator==(const SentrelPackageMetadataStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"lastSyncedResourceVersion",
                  &SentrelPackageMetadataStatus::last_synced_resource_version, json::kOmitEmpty},
      json::Field{"conditions", &SentrelPackageMetadataStatus::conditions, json::kOmitEmpty},
      json::Field{"backendStatus", &SentrelPackageMetadataStatus::backend_status, json::kOmitEmpty},
  };
};

// Encodes like SentrelPackage, with kind and apiVersion at the top level. Its display name sits
// three levels down in an optional part; GetDisplayName does that walk and also accepts a null
// pointer.
struct SentrelPackageMetadata {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  SentrelPackageMetadataSpec spec;
  SentrelPackageMetadataStatus status;

  // Applies the same exact match as SentrelPackage::IsInternal, but to this object's own status.
  // The metadata and a package version each carry their own visibility, so the two answers can
  // differ.
  bool IsInternal() const {
    return status.backend_status && status.backend_status->kapp &&
           status.backend_status->kapp->visibility == kPackageVisibilityInternal;
  }

  bool operator==(const SentrelPackageMetadata&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelPackageMetadata::type_meta, json::kInline},
      json::Field{"metadata", &SentrelPackageMetadata::metadata, json::kOmitEmpty},
      json::Field{"spec", &SentrelPackageMetadata::spec, json::kOmitEmpty},
      json::Field{"status", &SentrelPackageMetadata::status, json::kOmitEmpty},
  };
};

struct SentrelPackageMetadataList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<SentrelPackageMetadata>> items;

  bool operator==(const SentrelPackageMetadataList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SentrelPackageMetadataList::type_meta, json::kInline},
      json::Field{"metadata", &SentrelPackageMetadataList::metadata, json::kOmitEmpty},
      json::Field{"items", &SentrelPackageMetadataList::items},
  };
};

// The display name of the kapp package metadata; empty for an absent object
// or one without kapp.
std::string GetDisplayName(const SentrelPackageMetadata* metadata);

// Only whole objects and their lists are declared as kinds. The nested specs and statuses carry no
// kind of their own and are encoded through the kFields of the object that holds them. A new kind
// needs both lines, the object and its List.
SENTREL_DECLARE_KIND_CODEC(SentrelAppWrapper);
SENTREL_DECLARE_KIND_CODEC(SentrelAppWrapperList);
SENTREL_DECLARE_KIND_CODEC(SentrelPackage);
SENTREL_DECLARE_KIND_CODEC(SentrelPackageList);
SENTREL_DECLARE_KIND_CODEC(SentrelPackageMetadata);
SENTREL_DECLARE_KIND_CODEC(SentrelPackageMetadataList);

}  // namespace sentrel::apis::agent
