// EndpointSlice (discovery.k8s.io/v1): the addresses behind a Service, which
// the agent maintains itself for services that point outside the cluster.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/core/object_reference.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

struct EndpointConditions {
  std::optional<bool> ready;
  std::optional<bool> serving;
  std::optional<bool> terminating;

  bool operator==(const EndpointConditions&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"ready", &EndpointConditions::ready, json::kOmitEmpty},
      json::Field{"serving", &EndpointConditions::serving, json::kOmitEmpty},
      json::Field{"terminating", &EndpointConditions::terminating, json::kOmitEmpty},
  };
};

struct Endpoint {
  std::vector<std::string> addresses;
  EndpointConditions conditions;
  std::optional<std::string> hostname;
  std::optional<ObjectReference> target_ref;
  std::map<std::string, std::string> deprecated_topology;
  std::optional<std::string> node_name;
  std::optional<std::string> zone;
  json::Json hints;  // raw

  bool operator==(const Endpoint&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"addresses", &Endpoint::addresses},
      json::Field{"conditions", &Endpoint::conditions, json::kOmitEmpty},
      json::Field{"hostname", &Endpoint::hostname, json::kOmitEmpty},
      json::Field{"targetRef", &Endpoint::target_ref, json::kOmitEmpty},
      json::Field{"deprecatedTopology", &Endpoint::deprecated_topology, json::kOmitEmpty},
      json::Field{"nodeName", &Endpoint::node_name, json::kOmitEmpty},
      json::Field{"zone", &Endpoint::zone, json::kOmitEmpty},
      json::Field{"hints", &Endpoint::hints, json::kOmitEmpty},
  };
};

struct EndpointPort {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<int32_t> port;
  std::optional<std::string> app_protocol;

  bool operator==(const EndpointPort&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &EndpointPort::name, json::kOmitEmpty},
      json::Field{"protocol", &EndpointPort::protocol, json::kOmitEmpty},
      json::Field{"port", &EndpointPort::port, json::kOmitEmpty},
      json::Field{"appProtocol", &EndpointPort::app_protocol, json::kOmitEmpty},
  };
};

struct EndpointSlice {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  // "IPv4", "IPv6" or "FQDN".
  std::string address_type;
  std::vector<Endpoint> endpoints;
  std::vector<EndpointPort> ports;

  bool operator==(const EndpointSlice&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &EndpointSlice::type_meta, json::kInline},
      json::Field{"metadata", &EndpointSlice::metadata, json::kOmitEmpty},
      json::Field{"addressType", &EndpointSlice::address_type},
      json::Field{"endpoints", &EndpointSlice::endpoints},
      json::Field{"ports", &EndpointSlice::ports},
  };
};

struct EndpointSliceList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<EndpointSlice> items;

  bool operator==(const EndpointSliceList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &EndpointSliceList::type_meta, json::kInline},
      json::Field{"metadata", &EndpointSliceList::metadata, json::kOmitEmpty},
      json::Field{"items", &EndpointSliceList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(EndpointSlice);
SENTREL_DECLARE_KIND_CODEC(EndpointSliceList);

}  // namespace sentrel::apis::core
