/*
 * Builds the parameter maps handed to the analytics engine; both builders take their memory limit
 * from MaxMemoryMB and differ in the second entry.
 */
#include "carried/archapi/analytics.h"

namespace sentrel::archapi::analytics {

std::string MaxMemoryMB(const platform::kube::meta::Quantity& memory) {
  // Zero skips the reduction below: the result is 1024 itself, not four fifths of it.
  if (memory.IsZero()) return "1024";
  // Megabytes rounded up (away from zero), in 128 bits so that the product
  // cannot overflow.
  __int128 mb = memory.ScaledValue(6);
  // 1Gi is 1073.74 MB, rounded up to 1074; 1074 * 4 / 5 gives 859.
  __int128 limit = mb * 4 / 5;
  return std::to_string(static_cast<int64_t>(limit));
}

AnalyticsConfiguration GetLakehouseAnalyticsConfiguration(
    const platform::kube::meta::Quantity& available_ram) {
  AnalyticsConfiguration c;
  c.frov_env[kMaxMemoryParameter] = MaxMemoryMB(available_ram);
  c.frov_env[kObjectStoreCacheCapacityParameter] = kObjectStoreCacheCapacityMB;
  return c;
}

AnalyticsConfiguration GetMVKAnalyticsConfiguration(
    const platform::kube::meta::Quantity& available_ram) {
  AnalyticsConfiguration c;
  c.frov_env[kMaxMemoryParameter] = MaxMemoryMB(available_ram);
  c.frov_env[kTmpDirParameter] = kTmpDir;
  return c;
}

}  // namespace sentrel::archapi::analytics
