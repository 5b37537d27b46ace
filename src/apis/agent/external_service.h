// The ExternalService kind of the agent domain group: an endpoint outside
// the cluster made reachable inside it under a Service name. Its controller
// creates the namespace, a Service and an EndpointSlice per object, keeps its
// finalizer and writes the state through the status subresource; an object
// without status (empty state) is one whose set-up starts. The cluster
// resource kind embeds ExternalServiceSpec.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/core/endpoint_slice.h"
#include "apis/core/service.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::agent {

// ExternalServiceState.
inline constexpr std::string_view kExternalServicePending = "Pending";
inline constexpr std::string_view kExternalServiceReady = "Ready";
inline constexpr std::string_view kExternalServiceResourceConflict = "Resource Conflict";

struct ExternalServiceSpec {
  std::string service_namespace;
  std::vector<core::ServicePort> service_ports;
  bool headless_service = false;
  // The endpoint's host name or address.
  std::string endpoint_address;
  // A list, under a singular key.
  std::vector<core::EndpointPort> endpoint_port;

  bool operator==(const ExternalServiceSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serviceNamespace", &ExternalServiceSpec::service_namespace, json::kOmitEmpty},
      json::Field{"servicePorts", &ExternalServiceSpec::service_ports, json::kOmitEmpty},
      json::Field{"headlessService", &ExternalServiceSpec::headless_service, json::kOmitEmpty},
      json::Field{"endpointAddress", &ExternalServiceSpec::endpoint_address, json::kOmitEmpty},
      json::Field{"endpointPort", &ExternalServiceSpec::endpoint_port, json::kOmitEmpty},
  };
};

// An object in the way of the Service or EndpointSlice.
struct ConflictingResource {
  std::string name;
  std::string namespace_;
  std::string api_version;
  std::string kind;
  std::string message;

  bool operator==(const ConflictingResource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ConflictingResource::name, json::kOmitEmpty},
      json::Field{"namespace", &ConflictingResource::namespace_, json::kOmitEmpty},
      json::Field{"apiVersion", &ConflictingResource::api_version, json::kOmitEmpty},
      json::Field{"kind", &ConflictingResource::kind, json::kOmitEmpty},
      json::Field{"message", &ConflictingResource::message, json::kOmitEmpty},
  };
};

struct ExternalServiceStatus {
  std::string state;
  std::vector<ConflictingResource> conflicts;

  bool operator==(const ExternalServiceStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"state", &ExternalServiceStatus::state, json::kOmitEmpty},
      json::Field{"conflicts", &ExternalServiceStatus::conflicts, json::kOmitEmpty},
  };
};

struct ExternalService {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ExternalServiceSpec spec;
  ExternalServiceStatus status;

  bool operator==(const ExternalService&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ExternalService::type_meta, json::kInline},
      json::Field{"metadata", &ExternalService::metadata, json::kOmitEmpty},
      json::Field{"spec", &ExternalService::spec, json::kOmitEmpty},
      json::Field{"status", &ExternalService::status, json::kOmitEmpty},
  };
};

struct ExternalServiceList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<ExternalService>> items;

  bool operator==(const ExternalServiceList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ExternalServiceList::type_meta, json::kInline},
      json::Field{"metadata", &ExternalServiceList::metadata, json::kOmitEmpty},
      json::Field{"items", &ExternalServiceList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ExternalService);
SENTREL_DECLARE_KIND_CODEC(ExternalServiceList);

}  // namespace sentrel::apis::agent
