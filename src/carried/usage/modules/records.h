// The values the usage modules return, with their JSON keys in the order the
// report carries them. Points in time are RFC 3339 texts in UTC, the zero
// point "0001-01-01T00:00:00Z". A list that is not left out when empty is
// written as null without entries (kept absent then).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"

namespace sentrel::usage::modules {

struct AppResource {
  std::string app_id;
  std::string project_id;
  std::string location_id;
  std::string backend_type;
  std::string package_ref_name;
  std::string package_version;
  std::string state;
  std::string creation_timestamp;
  std::optional<std::string> deletion_timestamp;
  uint64_t route_count = 0;

  using R = AppResource;
  static constexpr auto kFields = json::Fields{
      json::Field{"app_id", &R::app_id},
      json::Field{"project_id", &R::project_id},
      json::Field{"location_id", &R::location_id},
      json::Field{"backend_type", &R::backend_type},
      json::Field{"package_ref_name", &R::package_ref_name},
      json::Field{"package_version", &R::package_version},
      json::Field{"state", &R::state},
      json::Field{"creation_timestamp", &R::creation_timestamp},
      json::Field{"deletion_timestamp", &R::deletion_timestamp, json::kOmitEmpty},
      json::Field{"route_count", &R::route_count},
  };
};

struct AppsUsage {
  std::vector<AppResource> apps_metadata;

  static constexpr auto kFields = json::Fields{
      json::Field{"apps_metadata", &AppsUsage::apps_metadata, json::kOmitEmpty},
  };
};

struct Extension {
  std::string name;
  std::string version;

  auto operator<=>(const Extension&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Extension::name},
      json::Field{"version", &Extension::version},
  };
};

struct PostgresResource {
  std::string resource_id;
  std::string pg_flavor;
  std::string pg_version;
  std::string image_name;
  std::string architecture;
  std::optional<std::vector<Extension>> extensions_list;
  std::string state;
  std::string creation_timestamp;
  std::optional<std::string> deletion_timestamp;
  uint64_t replicas = 0;
  uint64_t cpu = 0;
  uint64_t memory = 0;
  uint64_t storage = 0;
  uint64_t wal_storage = 0;
  uint64_t mnex_pipeline_count = 0;
  uint64_t analytics_table_count = 0;

  using R = PostgresResource;
  static constexpr auto kFields = json::Fields{
      json::Field{"resource_id", &R::resource_id},
      json::Field{"pg_flavor", &R::pg_flavor},
      json::Field{"pg_version", &R::pg_version},
      json::Field{"image_name", &R::image_name},
      json::Field{"architecture", &R::architecture},
      json::Field{"extensions_list", &R::extensions_list},
      json::Field{"state", &R::state},
      json::Field{"creation_timestamp", &R::creation_timestamp},
      json::Field{"deletion_timestamp", &R::deletion_timestamp, json::kOmitEmpty},
      json::Field{"replicas", &R::replicas},
      json::Field{"cpu", &R::cpu},
      json::Field{"memory", &R::memory},
      json::Field{"storage", &R::storage},
      json::Field{"wal_storage", &R::wal_storage, json::kOmitEmpty},
      json::Field{"mnex_pipeline_count", &R::mnex_pipeline_count},
      json::Field{"analytics_table_count", &R::analytics_table_count},
  };
};

struct PostgresUsage {
  std::vector<PostgresResource> postgres_metadata;

  static constexpr auto kFields = json::Fields{
      json::Field{"postgres_metadata", &PostgresUsage::postgres_metadata, json::kOmitEmpty},
  };
};

struct ManagedLocationUsage {
  std::optional<std::vector<std::string>> images;

  static constexpr auto kFields = json::Fields{
      json::Field{"images", &ManagedLocationUsage::images},
  };
};

struct VeldeManagerUsage {
  std::string version;
  int64_t project_count = 0;
  int64_t user_count = 0;
  int64_t role_count = 0;
  std::map<std::string, ManagedLocationUsage> managed_locations;
  int64_t storage_location_count = 0;
  int64_t node_count = 0;
  int64_t self_managed_resource_count = 0;
  std::string flavor;
  std::optional<std::vector<std::string>> transparent_data_encryption_methods;

  using R = VeldeManagerUsage;
  static constexpr auto kFields = json::Fields{
      json::Field{"version", &R::version},
      json::Field{"project_count", &R::project_count},
      json::Field{"user_count", &R::user_count},
      json::Field{"role_count", &R::role_count},
      json::Field{"managed_locations", &R::managed_locations},
      json::Field{"storage_location_count", &R::storage_location_count},
      json::Field{"node_count", &R::node_count, json::kOmitEmpty},
      json::Field{"self_managed_resource_count", &R::self_managed_resource_count},
      json::Field{"flavor", &R::flavor},
      json::Field{"transparentDataEncryptionMethods", &R::transparent_data_encryption_methods},
  };
};

}  // namespace sentrel::usage::modules
