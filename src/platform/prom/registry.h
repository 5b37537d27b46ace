// Metrics registries: where collectors are registered and gathered from.
//
// `Register` checks a collector's descriptors against everything already
// registered and refuses a collector that would make the exposition
// ambiguous:
//   - an invalid descriptor (bad name, bad or duplicate label names);
//   - a descriptor whose name and constant label values are already
//     registered by another collector;
//   - a descriptor whose name is registered with a different help text or
//     different label names.
// A collector equal to a registered one (the same set of descriptors) is
// refused with `AlreadyRegisteredError`, which hands back the registered
// collector so that the caller can use it instead. A collector that describes
// nothing is registered unchecked; any number of them may be registered.
//
// `Gather` collects every registered collector, one after another on the
// calling thread, and merges the samples into families sorted by name, each
// with its samples sorted by labels. Samples that are inconsistent (a family
// with two types or help texts, a duplicate sample, invalid labels) are left
// out and reported in `GatherResult::errors`; the rest is returned all the
// same. Samples of one family may carry different label names (the
// exposition format allows it), as exporters of several databases do when
// some of them carry labels of their own.
//
// Thread-safety: all operations may be called from any thread; collectors run
// without the registry's lock held, so a collector may use the registry.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/prom/collector.h"

namespace sentrel::platform::prom {

// A collector was refused.
class RegistrationError : public Error {
 public:
  using Error::Error;
};

// An equal collector is already registered: `existing`.
class AlreadyRegisteredError : public RegistrationError {
 public:
  explicit AlreadyRegisteredError(std::shared_ptr<Collector> existing);
  const std::shared_ptr<Collector>& existing() const { return existing_; }

 private:
  std::shared_ptr<Collector> existing_;
};

struct GatherResult {
  std::vector<MetricFamily> families;
  std::vector<std::string> errors;  // empty when everything was consistent
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual GatherResult Gather() = 0;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Throws RegistrationError (or AlreadyRegisteredError).
  virtual void Register(std::shared_ptr<Collector> collector) = 0;
  // Registers each in turn; throws at the first refusal, keeping those
  // registered before it. For registrations that fail only when the program
  // is wrong.
  virtual void MustRegister(std::vector<std::shared_ptr<Collector>> collectors) = 0;
  // Removes the collector registered with the same descriptors (or, for an
  // unchecked collector, this very collector); false when there is none.
  virtual bool Unregister(const std::shared_ptr<Collector>& collector) = 0;
};

class GathererRegisterer : public Gatherer, public Registerer {};

class Registry : public GathererRegisterer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Register(std::shared_ptr<Collector> collector) override;
  void MustRegister(std::vector<std::shared_ptr<Collector>> collectors) override;
  bool Unregister(const std::shared_ptr<Collector>& collector) override;
  GatherResult Gather() override;

 private:
  std::shared_mutex mu_;  // guards everything below
  std::unordered_map<uint64_t, std::shared_ptr<Collector>> collectors_by_id_;
  std::vector<std::shared_ptr<Collector>> unchecked_;
  std::set<uint64_t> desc_ids_;
  // Per fully-qualified name: the dimension hash and how many registered
  // descriptors use the name.
  struct NameUse {
    uint64_t dim_hash = 0;
    int count = 0;
  };
  std::unordered_map<std::string, NameUse> names_;
};

}  // namespace sentrel::platform::prom
