// The Location kind of the agent domain group: a location of the platform
// (the site an agent serves) with its display name and streaming switches,
// and in the status its id, scope, heartbeat, serialised capability list
// (bytes, written as base64), image-discovery settings and conditions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/json_codec.h"
#include "platform/kube/meta/bytes.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/duration.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::agent {

// The scope of a location that the platform manages.
inline constexpr std::string_view kLocationScopeManaged = "managed";

struct LocationRemoteResourceStreamConfiguration {
  bool disabled = false;

  bool operator==(const LocationRemoteResourceStreamConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disabled", &LocationRemoteResourceStreamConfiguration::disabled,
                  json::kOmitEmpty},
  };
};

struct LocationStreamConfiguration {
  LocationRemoteResourceStreamConfiguration remote_resources;

  bool operator==(const LocationStreamConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"remoteResources", &LocationStreamConfiguration::remote_resources,
                  json::kOmitEmpty},
  };
};

struct LocationSpec {
  std::string display_name;
  std::optional<LocationStreamConfiguration> stream;

  bool operator==(const LocationSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"displayName", &LocationSpec::display_name, json::kOmitEmpty},
      json::Field{"stream", &LocationSpec::stream, json::kOmitEmpty},
  };
};

struct ImageDiscoveryStatus {
  std::string container_registry_url;

  bool operator==(const ImageDiscoveryStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"containerRegistryURL", &ImageDiscoveryStatus::container_registry_url,
                  json::kOmitEmpty},
  };
};

struct LocationStatus {
  std::optional<platform::kube::meta::Time> last_heartbeat;
  platform::kube::meta::Bytes capabilities;
  std::vector<platform::kube::meta::Condition> conditions;
  std::optional<ImageDiscoveryStatus> image_discovery;
  std::string location_id;
  std::string scope;
  std::optional<platform::kube::meta::Duration> heartbeat_interval;

  // Sets each condition in turn by the platform's set-condition rule
  // (platform/kube/meta/condition.h), on `clock`.
  void SetStatusConditions(const std::vector<platform::kube::meta::Condition>& conditions,
                           const Clock& clock = RealClock());

  bool operator==(const LocationStatus&) const = default;
  using S = LocationStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"lastHeartbeat", &S::last_heartbeat, json::kOmitEmpty},
      json::Field{"capabilities", &S::capabilities, json::kOmitEmpty},
      json::Field{"conditions", &S::conditions, json::kOmitEmpty},
      json::Field{"imageDiscovery", &S::image_discovery, json::kOmitEmpty},
      json::Field{"locationID", &S::location_id, json::kOmitEmpty},
      json::Field{"scope", &S::scope, json::kOmitEmpty},
      json::Field{"heartbeatInterval", &S::heartbeat_interval, json::kOmitEmpty},
  };
};

struct Location {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  LocationSpec spec;
  LocationStatus status;

  // Whether this is the server's location `location_id` (byte for byte) and
  // managed by the platform (scope "managed", case-sensitive).
  bool IsPrimary(std::string_view location_id) const;

  bool operator==(const Location&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Location::type_meta, json::kInline},
      json::Field{"metadata", &Location::metadata, json::kOmitEmpty},
      json::Field{"spec", &Location::spec, json::kOmitEmpty},
      json::Field{"status", &Location::status, json::kOmitEmpty},
  };
};

// True when the location is given and its streaming of remote resources is
// switched off.
bool RemoteResourceStreamingDisabled(const Location* location);

struct LocationList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<Location>> items;

  bool operator==(const LocationList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &LocationList::type_meta, json::kInline},
      json::Field{"metadata", &LocationList::metadata, json::kOmitEmpty},
      json::Field{"items", &LocationList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Location);
SENTREL_DECLARE_KIND_CODEC(LocationList);

}  // namespace sentrel::apis::agent
