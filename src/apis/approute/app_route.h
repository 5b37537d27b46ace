// The AppRoute kind of the access-control group (version v1), with which the
// platform's access-control service publishes an in-cluster service under an
// external address. The service lies outside the agent: it serves the kind
// and fills each object's `appInstanceURI`. The agent creates one object per
// route implemented as an access route, reads `appInstanceURI` back and
// deletes the object with the route.
//
// Not the protocol's AppRoute message, nor the agent route's AppRouteStatus
// record (apis/agent); they share names only. Records are plain values: a
// copy is a deep copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/group_version.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::approute {

// The access-control group and "v1".
platform::kube::meta::GroupVersion GroupVersion();

// Registers AppRoute and AppRouteList; throws platform::kube::meta::SchemeError when they
// are registered already.
void AddToScheme(platform::kube::meta::Scheme& scheme);

struct Destination {
  std::string host;
  uint32_t port = 0;

  bool operator==(const Destination&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"host", &Destination::host},
      json::Field{"port", &Destination::port},
  };
};

struct AppRouteSpec {
  std::string project_id;
  std::string app_id;
  std::optional<Destination> destination;
  std::string forwarded_prefix_header;
  std::string permission;

  bool operator==(const AppRouteSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectID", &AppRouteSpec::project_id},
      json::Field{"appID", &AppRouteSpec::app_id},
      json::Field{"destination", &AppRouteSpec::destination},
      json::Field{"forwardedPrefixHeader", &AppRouteSpec::forwarded_prefix_header},
      json::Field{"permission", &AppRouteSpec::permission},
  };
};

struct AppRouteStatus {
  std::string app_instance_uri;
  std::vector<platform::kube::meta::Condition> conditions;

  bool operator==(const AppRouteStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"appInstanceURI", &AppRouteStatus::app_instance_uri, json::kOmitEmpty},
      json::Field{"conditions", &AppRouteStatus::conditions, json::kOmitEmpty},
  };
};

struct AppRoute {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  AppRouteSpec spec;
  AppRouteStatus status;

  bool operator==(const AppRoute&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &AppRoute::type_meta, json::kInline},
      json::Field{"metadata", &AppRoute::metadata},
      json::Field{"spec", &AppRoute::spec},
      json::Field{"status", &AppRoute::status},
  };
};

struct AppRouteList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<AppRoute>> items;

  bool operator==(const AppRouteList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &AppRouteList::type_meta, json::kInline},
      json::Field{"metadata", &AppRouteList::metadata},
      json::Field{"items", &AppRouteList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(AppRoute);
SENTREL_DECLARE_KIND_CODEC(AppRouteList);

}  // namespace sentrel::apis::approute
