// Appliance mode: the process runs on an appliance rather than in the cloud
// service when the environment variable APPLIANCE holds exactly "true" (read
// at each check). It relaxes the storage-location name rule and the bucket
// policy's TLS statement.
#pragma once

namespace sentrel::apis::storagelocation {

inline constexpr char kAppliance[] = "APPLIANCE";
inline constexpr char kApplianceTrue[] = "true";

bool ApplianceMode();

}  // namespace sentrel::apis::storagelocation
