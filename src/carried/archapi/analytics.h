// Postgres parameters of the analytics accelerator extension for the engine
// it starts: the engine's memory limit (80 % of the cluster's memory), and
// either its object-store cache capacity (operator analytics clusters) or
// its temporary directory (MVK groups). The callers copy them into the
// resource's unevaluated GUC parameters before the evaluation.
#pragma once

#include <map>
#include <string>

#include "base/json_codec.h"
#include "platform/kube/meta/quantity.h"

namespace sentrel::archapi::analytics {

inline constexpr const char* kMaxMemoryParameter = "frov.autostart_marrowind_max_memory_mb";
inline constexpr const char* kObjectStoreCacheCapacityParameter =
    "frov.autostart_marrowind_object_store_cache_capacity_mb";
inline constexpr const char* kTmpDirParameter = "frov.autostart_marrowind_tmp_dir";

// 64 GiB in megabytes: the parameter counts megabytes.
inline constexpr const char* kObjectStoreCacheCapacityMB = "65536";
inline constexpr const char* kTmpDir = "marrowind-temp";

struct AnalyticsConfiguration {
  std::map<std::string, std::string> frov_env;

  bool operator==(const AnalyticsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"FrovEnv", &AnalyticsConfiguration::frov_env},
  };
};

// The memory limit and the object-store cache capacity.
AnalyticsConfiguration GetLakehouseAnalyticsConfiguration(
    const platform::kube::meta::Quantity& available_ram);
// The memory limit and the temporary directory.
AnalyticsConfiguration GetMVKAnalyticsConfiguration(
    const platform::kube::meta::Quantity& available_ram);

// 4/5 of `memory` in decimal megabytes (rounded up first, then the fifth
// dropped), as decimal digits; "1024" for zero.
std::string MaxMemoryMB(const platform::kube::meta::Quantity& memory);

}  // namespace sentrel::archapi::analytics
