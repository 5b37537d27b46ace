// The location capabilities: what a location tells the server in every
// heartbeat about what it can offer (provisioning, Kubernetes flavour,
// installation scenarios) and its conditions (such as the state of image
// discovery).
//
// Providers and managers keep no state beyond their settings: every call
// recomputes everything. The managers combine their providers in order and
// never fail: a provider that throws is logged and left out of that call.
// Failures of a provider are exceptions derived from sentrel::Error.
//
// Thread-safety: providers share nothing mutable; any thread may call them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "images/imageset/image_set.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "sentr/model/location.pb.h"

namespace sentrel::link::capabilities {

using sentr::model::Condition;
using sentrel_stream::v1::LocationCapability;

class CapabilityProvider {
 public:
  virtual ~CapabilityProvider() = default;
  // One capability, or nullopt when the provider has none to report.
  virtual std::optional<LocationCapability> Capability(const Context& ctx) = 0;
};

class CapabilityManager {
 public:
  virtual ~CapabilityManager() = default;
  virtual std::vector<LocationCapability> Capabilities(const Context& ctx) = 0;
};

class ConditionsProvider {
 public:
  virtual ~ConditionsProvider() = default;
  virtual std::vector<Condition> Conditions(const Context& ctx) = 0;
};

// The image set that image discovery found last, or null while none is
// known. A set once returned is never changed afterwards.
class ImagesetProvider {
 public:
  virtual ~ImagesetProvider() = default;
  virtual std::shared_ptr<const images::imageset::ImageSet> ImageSet() = 0;
};

// A function as a conditions provider.
class ConditionFunction : public ConditionsProvider {
 public:
  explicit ConditionFunction(std::function<std::vector<Condition>(const Context&)> f)
      : f_(std::move(f)) {}
  std::vector<Condition> Conditions(const Context& ctx) override { return f_(ctx); }

 private:
  std::function<std::vector<Condition>(const Context&)> f_;
};

// Always yields `conditions`.
std::shared_ptr<ConditionFunction> StaticConditions(std::vector<Condition> conditions);

std::shared_ptr<CapabilityManager> NewCapabilityManager(
    std::vector<std::shared_ptr<CapabilityProvider>> providers);
std::shared_ptr<ConditionsProvider> NewConditionsManager(
    std::vector<std::shared_ptr<ConditionsProvider>> providers);

}  // namespace sentrel::link::capabilities
