// CustomResourceDefinition (apiextensions.k8s.io/v1). The agent reads
// definitions to probe their schemas, so a version's OpenAPI schema, its
// subresources and columns are carried raw; the status is raw as well.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

struct CustomResourceDefinitionNames {
  std::string plural;
  std::string singular;
  std::vector<std::string> short_names;
  std::string kind;
  std::string list_kind;
  std::vector<std::string> categories;

  bool operator==(const CustomResourceDefinitionNames&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"plural", &CustomResourceDefinitionNames::plural},
      json::Field{"singular", &CustomResourceDefinitionNames::singular, json::kOmitEmpty},
      json::Field{"shortNames", &CustomResourceDefinitionNames::short_names, json::kOmitEmpty},
      json::Field{"kind", &CustomResourceDefinitionNames::kind},
      json::Field{"listKind", &CustomResourceDefinitionNames::list_kind, json::kOmitEmpty},
      json::Field{"categories", &CustomResourceDefinitionNames::categories, json::kOmitEmpty},
  };
};

struct CustomResourceValidation {
  json::Json open_api_v3_schema;

  bool operator==(const CustomResourceValidation&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"openAPIV3Schema", &CustomResourceValidation::open_api_v3_schema,
                  json::kOmitEmpty},
  };
};

struct CustomResourceDefinitionVersion {
  std::string name;
  bool served = false;
  bool storage = false;
  bool deprecated = false;
  std::optional<std::string> deprecation_warning;
  std::optional<CustomResourceValidation> schema;
  json::Json subresources;
  std::vector<json::Json> additional_printer_columns;
  std::vector<json::Json> selectable_fields;

  bool operator==(const CustomResourceDefinitionVersion&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &CustomResourceDefinitionVersion::name},
      json::Field{"served", &CustomResourceDefinitionVersion::served},
      json::Field{"storage", &CustomResourceDefinitionVersion::storage},
      json::Field{"deprecated", &CustomResourceDefinitionVersion::deprecated, json::kOmitEmpty},
      json::Field{"deprecationWarning", &CustomResourceDefinitionVersion::deprecation_warning,
                  json::kOmitEmpty},
      json::Field{"schema", &CustomResourceDefinitionVersion::schema, json::kOmitEmpty},
      json::Field{"subresources", &CustomResourceDefinitionVersion::subresources, json::kOmitEmpty},
      json::Field{"additionalPrinterColumns",
                  &CustomResourceDefinitionVersion::additional_printer_columns, json::kOmitEmpty},
      json::Field{"selectableFields", &CustomResourceDefinitionVersion::selectable_fields,
                  json::kOmitEmpty},
  };
};

struct CustomResourceDefinitionSpec {
  std::string group;
  CustomResourceDefinitionNames names;
  // "Namespaced" or "Cluster".
  std::string scope;
  std::vector<CustomResourceDefinitionVersion> versions;
  json::Json conversion;
  bool preserve_unknown_fields = false;

  bool operator==(const CustomResourceDefinitionSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"group", &CustomResourceDefinitionSpec::group},
      json::Field{"names", &CustomResourceDefinitionSpec::names},
      json::Field{"scope", &CustomResourceDefinitionSpec::scope},
      json::Field{"versions", &CustomResourceDefinitionSpec::versions},
      json::Field{"conversion", &CustomResourceDefinitionSpec::conversion, json::kOmitEmpty},
      json::Field{"preserveUnknownFields", &CustomResourceDefinitionSpec::preserve_unknown_fields,
                  json::kOmitEmpty},
  };
};

struct CustomResourceDefinition {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  CustomResourceDefinitionSpec spec;
  json::Json status;

  bool operator==(const CustomResourceDefinition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &CustomResourceDefinition::type_meta, json::kInline},
      json::Field{"metadata", &CustomResourceDefinition::metadata, json::kOmitEmpty},
      json::Field{"spec", &CustomResourceDefinition::spec},
      json::Field{"status", &CustomResourceDefinition::status, json::kOmitEmpty},
  };
};

struct CustomResourceDefinitionList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<CustomResourceDefinition> items;

  bool operator==(const CustomResourceDefinitionList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &CustomResourceDefinitionList::type_meta, json::kInline},
      json::Field{"metadata", &CustomResourceDefinitionList::metadata, json::kOmitEmpty},
      json::Field{"items", &CustomResourceDefinitionList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(CustomResourceDefinition);
SENTREL_DECLARE_KIND_CODEC(CustomResourceDefinitionList);

}  // namespace sentrel::apis::core
