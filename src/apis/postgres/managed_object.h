// What the Database, Publication and Subscription kinds share: a status of
// `observedGeneration`, `applied` and `message` with the same setters, and
// the rule that one Postgres object of a cluster is managed by at most one
// Kubernetes object of the kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/text.h"
#include "platform/kube/meta/object_meta.h"

namespace sentrel::apis::postgres {

// The first three keys of every managed object's status.
struct ManagedObjectStatus {
  int64_t observed_generation = 0;
  std::optional<bool> applied;
  std::string message;

  bool operator==(const ManagedObjectStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"observedGeneration", &ManagedObjectStatus::observed_generation,
                  json::kOmitEmpty},
      json::Field{"applied", &ManagedObjectStatus::applied, json::kOmitEmpty},
      json::Field{"message", &ManagedObjectStatus::message, json::kOmitEmpty},
  };
};

// Another object of the kind already manages the same Postgres object.
class ManagedResourceExclusivityError : public Error {
 public:
  using Error::Error;
};

// The operations shared by the three kinds; `Object` has `metadata`,
// `spec.cluster.name`, `spec.name` and a status with ManagedObjectStatus
// inline as `status.common`.
template <typename Object>
struct ManagedObject {
  static void SetAsFailed(Object& o, std::string_view failure) {
    o.status.common.applied = false;
    o.status.common.message = std::string(failure);
  }
  static void SetAsUnknown(Object& o, std::string_view failure) {
    o.status.common.applied.reset();
    o.status.common.message = std::string(failure);
  }
  static void SetAsReady(Object& o) {
    o.status.common.applied = true;
    o.status.common.message.clear();
    o.status.common.observed_generation = o.metadata.generation;
  }
  static bool HasReconciliations(const Object& o) {
    return o.status.common.observed_generation > 0;
  }

  // Throws ManagedResourceExclusivityError naming the Postgres object and
  // the first reconciled object of the same cluster, other than `reference`,
  // that manages it.
  static void EnsureExclusivity(const Object& reference, const std::vector<Object>& items) {
    for (const Object& o : items) {
      if (o.metadata.name == reference.metadata.name) continue;
      if (o.spec.cluster.name != reference.spec.cluster.name) continue;
      if (!HasReconciliations(o)) continue;
      if (o.spec.name == reference.spec.name)
        throw ManagedResourceExclusivityError(
            Quote(reference.spec.name) + " is already managed by object " + Quote(o.metadata.name));
    }
  }
};

}  // namespace sentrel::apis::postgres
