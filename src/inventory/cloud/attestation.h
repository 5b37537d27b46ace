// Cloud host detection: which cloud, if any, the agent's host runs in, asked
// of the instance-metadata endpoints of the clouds.
//
// `PerformAttestation` starts every attestor at once, each on its own thread,
// and returns the metadata of the first one that succeeds; the others are
// cancelled. When none succeeds within the time-out (5 seconds), when all have
// failed, or when the Context ends first, it throws `ErrNoProviderDetected`,
// which callers test for by type. Failures of single attestors are not
// reported. All attestor threads have ended when it returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sentrel::inventory::cloud {

struct InstanceMetadata {
  std::string provider;  // "aws", "azure" or "gcp"
  std::string instance_id;
  std::string instance_type;
  std::string region;
  std::string availability_zone;
  bool operator==(const InstanceMetadata&) const = default;
};

class Attestor {
 public:
  virtual ~Attestor() = default;
  // Asks the cloud's metadata endpoint; throws when it is not there or
  // answers something else. Must end promptly when `ctx` ends.
  virtual InstanceMetadata Attest(const Context& ctx) = 0;
};

class ErrNoProviderDetected : public Error {
 public:
  ErrNoProviderDetected() : Error("not able to detect underlying hosting provider") {}
};

inline constexpr Duration kAttestationTimeout = std::chrono::seconds(5);

InstanceMetadata PerformAttestation(const Context& ctx,
                                    const std::vector<std::shared_ptr<Attestor>>& attestors,
                                    Duration timeout = kAttestationTimeout);

}  // namespace sentrel::inventory::cloud
