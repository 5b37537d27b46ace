// Service (core/v1).
//
// The agent creates and updates Services next to ones that other controllers
// and the API server fill in (cluster IPs, session affinity, traffic
// policies), so the `spec` and its ports declare what the agent reads and
// writes and keep every other key in `extra`; the status is carried raw.
// The API server defaults a port's `protocol` ("TCP") and `targetPort` (the
// port): comparisons against a built spec must allow for that.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/meta/int_or_string.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

struct ServicePort {
  std::string name;
  std::string protocol;
  std::optional<std::string> app_protocol;
  int32_t port = 0;
  platform::kube::meta::IntOrString target_port;
  int32_t node_port = 0;
  json::Json extra;

  bool operator==(const ServicePort&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ServicePort::name, json::kOmitEmpty},
      json::Field{"protocol", &ServicePort::protocol, json::kOmitEmpty},
      json::Field{"appProtocol", &ServicePort::app_protocol, json::kOmitEmpty},
      json::Field{"port", &ServicePort::port},
      json::Field{"targetPort", &ServicePort::target_port, json::kOmitEmpty},
      json::Field{"nodePort", &ServicePort::node_port, json::kOmitEmpty},
      json::Field{"", &ServicePort::extra, json::kExtra},
  };
};

struct ServiceSpec {
  std::vector<ServicePort> ports;
  std::map<std::string, std::string> selector;
  std::string cluster_ip;
  std::string type;
  std::string external_name;
  json::Json extra;

  bool operator==(const ServiceSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"ports", &ServiceSpec::ports, json::kOmitEmpty},
      json::Field{"selector", &ServiceSpec::selector, json::kOmitEmpty},
      json::Field{"clusterIP", &ServiceSpec::cluster_ip, json::kOmitEmpty},
      json::Field{"type", &ServiceSpec::type, json::kOmitEmpty},
      json::Field{"externalName", &ServiceSpec::external_name, json::kOmitEmpty},
      json::Field{"", &ServiceSpec::extra, json::kExtra},
  };
};

struct Service {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ServiceSpec spec;
  json::Json status;

  bool operator==(const Service&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Service::type_meta, json::kInline},
      json::Field{"metadata", &Service::metadata, json::kOmitEmpty},
      json::Field{"spec", &Service::spec, json::kOmitEmpty},
      json::Field{"status", &Service::status, json::kOmitEmpty},
  };
};

struct ServiceList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Service> items;

  bool operator==(const ServiceList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ServiceList::type_meta, json::kInline},
      json::Field{"metadata", &ServiceList::metadata, json::kOmitEmpty},
      json::Field{"items", &ServiceList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Service);
SENTREL_DECLARE_KIND_CODEC(ServiceList);

}  // namespace sentrel::apis::core
