// The values schema of a package: an OpenAPI 3 document (JSON or YAML) in
// which a package author describes the values an application installed from
// the package accepts, and, in extensions of its `info` object, the
// package's metadata for the platform (roles, visibility, exposed services).
//
// Both readings take the document as it comes from the package and never
// fail: a document that cannot be loaded (over the reader's limits on size,
// nodes after alias expansion and depth, malformed, or with a reference that
// is not local) gives the empty metadata or no schema.
//
// FilterUserConfigurableSchema prunes the values schema (the component
// schema "dataValues", else "values") to what users may configure and
// converts it into the protocol's JSONSchema. It builds a new tree and
// changes nothing in the document: each reference is expanded at every use,
// so that a component used in several places is pruned for each use on its
// own; a reference to a schema already on the current path (a cycle, which
// package schemas may hold) is a leaf that is neither kept nor expanded; and
// a schema that would take more than kMaxConvertedSchemas schema nodes, or
// nest deeper than kMaxSchemaDepth, is absent as a whole (a document whose
// references double at every level stays small as text only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_codec.h"
#include "platform/openapi/document.h"
#include "sentr/model/json_schema.pb.h"

namespace sentrel::apis::agent {

// PackageVisibility.
inline constexpr std::string_view kPackageVisibilityPublic = "Public";
inline constexpr std::string_view kPackageVisibilityInternal = "Internal";

// Extension keys.
inline constexpr std::string_view kViewRoleExtension = "x-sentrel-view-role";
inline constexpr std::string_view kInstallRoleExtension = "x-sentrel-install-role";
inline constexpr std::string_view kVisibilityExtension = "x-sentrel-visibility";
inline constexpr std::string_view kExposedServicesExtension = "x-sentrel-exposed-services";
inline constexpr std::string_view kUserConfigurableExtension = "x-sentrel-user-configurable";
inline constexpr std::string_view kSensitiveExtension = "x-sentrel-sensitive";

// Limits of the reading of a values schema.
inline constexpr platform::openapi::LoadLimits kValuesSchemaLoadLimits{
    .max_input_bytes = size_t{2} << 20, .max_nodes = 200'000, .max_depth = 128};
inline constexpr size_t kMaxConvertedSchemas = 20'000;
inline constexpr size_t kMaxSchemaDepth = 64;

// One service an installed application exposes; a resource record (the
// package status lists these).
struct ExposedServiceMetadata {
  std::string service_name;
  int32_t port = 0;
  std::string display_name;
  std::string connect_role;
  std::string protocol;
  std::string forwarded_prefix_header;

  bool operator==(const ExposedServiceMetadata&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serviceName", &ExposedServiceMetadata::service_name},
      json::Field{"port", &ExposedServiceMetadata::port},
      json::Field{"displayName", &ExposedServiceMetadata::display_name, json::kOmitEmpty},
      json::Field{"connectRole", &ExposedServiceMetadata::connect_role, json::kOmitEmpty},
      json::Field{"protocol", &ExposedServiceMetadata::protocol, json::kOmitEmpty},
      json::Field{"forwardedPrefixHeader", &ExposedServiceMetadata::forwarded_prefix_header,
                  json::kOmitEmpty},
  };
};

// The metadata of a values schema; never serialised.
struct ValuesSchemaMetadata {
  std::string view_role;
  std::string install_role;
  std::vector<ExposedServiceMetadata> exposed_services;
  std::string visibility;

  bool operator==(const ValuesSchemaMetadata&) const = default;
};

// Roles, visibility ("Public" unless "x-sentrel-visibility" is "internal" in
// any letter case) and exposed services from the document's `info`
// extensions; the empty record when the document does not load or `info`
// has no extensions. When one exposed service is malformed (a `port` that is
// not a whole number, a list that is not one) there are no services at all,
// and a warning says why.
ValuesSchemaMetadata ParseValuesSchemaMetadata(std::string_view schema);

// The user-configurable part of the values schema, converted; nullopt when
// the document does not load, has no values schema, nothing in it is
// configurable, or it is over the limits above.
std::optional<sentr::model::JSONSchema> FilterUserConfigurableSchema(std::string_view schema);

}  // namespace sentrel::apis::agent
