/*
 * Combines several providers into one by calling them in list order and joining their results. The
 * try block sits inside the loop, so an exception costs only the provider that threw it: a warning
 * is logged and the next one runs. Callers get both managers from the factory functions, which
 * hide the concrete classes.
 */
#include "base/error.h"
#include "link/capabilities/contracts.h"
#include "log/log.h"

namespace sentrel::link::capabilities {
namespace {

class Manager : public CapabilityManager {
 public:
  explicit Manager(std::vector<std::shared_ptr<CapabilityProvider>> providers)
      : providers_(std::move(providers)) {}

  std::vector<LocationCapability> Capabilities(const Context& ctx) override {
    std::vector<LocationCapability> out;
    for (const auto& provider : providers_) {
      try {
        // An empty optional adds nothing and logs nothing, so the result can be shorter than the
        // provider list.
        if (auto c = provider->Capability(ctx)) out.push_back(std::move(*c));
      } catch (const std::exception& e) {
        log::Warn().Err(e).Msg("failed to execute capability function");
      }
    }
    return out;
  }

 private:
  const std::vector<std::shared_ptr<CapabilityProvider>> providers_;
};

class ConditionManager : public ConditionsProvider {
 public:
  explicit ConditionManager(std::vector<std::shared_ptr<ConditionsProvider>> providers)
      : providers_(std::move(providers)) {}

  std::vector<Condition> Conditions(const Context& ctx) override {
    std::vector<Condition> out;
    for (const auto& provider : providers_) {
      try {
        // A provider that throws adds none of its conditions, because moving starts only after its
        // whole vector has been returned.
        for (auto& c : provider->Conditions(ctx)) out.push_back(std::move(c));
      } catch (const std::exception& e) {
        log::Warn().Err(e).Msg("failed to execute condition function");
      }
    }
    return out;
  }

 private:
  const std::vector<std::shared_ptr<ConditionsProvider>> providers_;
};

}  // namespace

std::shared_ptr<ConditionFunction> StaticConditions(std::vector<Condition> conditions) {
  // The lambda returns a copy of its captured vector, so each call yields the full list again.
  return std::make_shared<ConditionFunction>(
      [conditions = std::move(conditions)](const Context&) { return conditions; });
}

std::shared_ptr<CapabilityManager> NewCapabilityManager(
    std::vector<std::shared_ptr<CapabilityProvider>> providers) {
  return std::make_shared<Manager>(std::move(providers));
}

std::shared_ptr<ConditionsProvider> NewConditionsManager(
    std::vector<std::shared_ptr<ConditionsProvider>> providers) {
  return std::make_shared<ConditionManager>(std::move(providers));
}

}  // namespace sentrel::link::capabilities
