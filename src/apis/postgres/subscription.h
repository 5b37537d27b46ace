// The Subscription kind of the Postgres operator's API group: a logical
// replication subscription in a database of a Cluster. Carried and applied
// as JSON like the other kinds of the group.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/core/object_reference.h"
#include "apis/postgres/managed_object.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::postgres {

struct SubscriptionSpec {
  core::LocalObjectReference cluster;
  std::string name;
  std::string dbname;
  std::map<std::string, std::string> parameters;
  std::string publication_name;
  std::string publication_db_name;
  std::string external_cluster_name;
  std::string subscription_reclaim_policy;

  bool operator==(const SubscriptionSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cluster", &SubscriptionSpec::cluster},
      json::Field{"name", &SubscriptionSpec::name},
      json::Field{"dbname", &SubscriptionSpec::dbname},
      json::Field{"parameters", &SubscriptionSpec::parameters, json::kOmitEmpty},
      json::Field{"publicationName", &SubscriptionSpec::publication_name},
      json::Field{"publicationDBName", &SubscriptionSpec::publication_db_name, json::kOmitEmpty},
      json::Field{"externalClusterName", &SubscriptionSpec::external_cluster_name},
      json::Field{"subscriptionReclaimPolicy", &SubscriptionSpec::subscription_reclaim_policy,
                  json::kOmitEmpty},
  };
};

struct SubscriptionStatus {
  ManagedObjectStatus common;

  bool operator==(const SubscriptionStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SubscriptionStatus::common, json::kInline},
  };
};

struct Subscription {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  SubscriptionSpec spec;
  SubscriptionStatus status;

  // `applied` false and the failure as message.
  void SetAsFailed(std::string_view failure) {
    ManagedObject<Subscription>::SetAsFailed(*this, failure);
  }
  // `applied` absent and the failure as message.
  void SetAsUnknown(std::string_view failure) {
    ManagedObject<Subscription>::SetAsUnknown(*this, failure);
  }
  // `applied` true, no message, the object's generation observed.
  void SetAsReady() { ManagedObject<Subscription>::SetAsReady(*this); }
  const std::string& GetStatusMessage() const { return status.common.message; }
  const std::string& GetClusterRef() const { return spec.cluster.name; }
  const std::string& GetManagedObjectName() const { return spec.name; }
  const std::string& GetName() const { return metadata.name; }
  bool HasReconciliations() const { return ManagedObject<Subscription>::HasReconciliations(*this); }
  void SetStatusObservedGeneration(int64_t generation) {
    status.common.observed_generation = generation;
  }

  bool operator==(const Subscription&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Subscription::type_meta, json::kInline},
      json::Field{"metadata", &Subscription::metadata},
      json::Field{"spec", &Subscription::spec},
      json::Field{"status", &Subscription::status},
  };
};

struct SubscriptionList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Written as null when absent.
  std::optional<std::vector<Subscription>> items;

  // Throws ManagedResourceExclusivityError when a reconciled item of the
  // same cluster, other than `reference`, manages the same subscription.
  void MustHaveManagedResourceExclusivity(const Subscription& reference) const {
    if (items) ManagedObject<Subscription>::EnsureExclusivity(reference, *items);
  }

  bool operator==(const SubscriptionList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &SubscriptionList::type_meta, json::kInline},
      json::Field{"metadata", &SubscriptionList::metadata},
      json::Field{"items", &SubscriptionList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Subscription);
SENTREL_DECLARE_KIND_CODEC(SubscriptionList);

}  // namespace sentrel::apis::postgres
