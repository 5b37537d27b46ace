/*
 * Fills in the Service template of a database connection for the way it is exposed: a node port, a
 * cloud load balancer or custom annotations. The entry point at the end keeps a copy of the old
 * state, clears the annotations, has the helpers rebuild them, and compares the two to choose
 * between replacing and patching the live Service. Annotations are therefore rebuilt from nothing
 * on each run, while the spec is edited in place, so a helper has to remove spec fields that no
 * longer apply.
 */
#include "carried/archapi/service_template.h"

#include <fmt/format.h>

#include "apis/agent/register.h"
#include "base/error.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::archapi::pgspec {

namespace {

using ServiceAnnotations = std::map<std::string, std::string>;

// The definition's catch-all object, made an object when it is not one.
json::Json& ServiceSpecExtra(apis::core::ServiceSpec& spec) {
  // A value of another kind is dropped rather than converted, because the callers look up and set
  // keys in it.
  if (!spec.extra.is_object()) spec.extra = json::Json::object();
  return spec.extra;
}

void SetAllocateNodePorts(apis::core::ServiceSpec& spec) {
  json::Json& extra = ServiceSpecExtra(spec);
  auto it = extra.find("allocateLoadBalancerNodePorts");
  // The order of the tests matters: the value is read as a boolean just after it is known to be
  // there and to be one. A missing, non-boolean or false entry becomes true, and an existing true
  // is left alone.
  if (it == extra.end() || !it->is_boolean() || !it->get<bool>()) {
    extra["allocateLoadBalancerNodePorts"] = true;
  }
}

void EnrichAWSLoadBalancerService(const apis::agent::ConnectionConfiguration& connection,
                                  ServiceTemplateResource& resource) {
  ServiceAnnotations& a = resource.Annotations();
  const std::string prefix = "service.beta.kubernetes.io/aws-load-balancer-";
  a[prefix + "additional-resource-tags"] = "ManagedBy=sentrel";
  a[prefix + "healthcheck-healthy-threshold"] = "2";
  a[prefix + "healthcheck-interval"] = "10";
  a[prefix + "healthcheck-timeout"] = "5";
  a[prefix + "healthcheck-unhealthy-threshold"] = "2";
  // For group resources this is a placeholder such as "{proxy_svc}", not a finished name.
  a[prefix + "name"] = resource.Name();
  a[prefix + "nlb-target-type"] = "instance";
  // An access type that is neither public nor private gets no scheme annotation. Custom access
  // doesn't come this way, as the caller handles it separately.
  if (connection.network_access == kNetworkAccessPublic) {
    a[prefix + "scheme"] = "internet-facing";
  } else if (connection.network_access == kNetworkAccessPrivate) {
    a[prefix + "scheme"] = "internal";
  }
  a[prefix + "target-group-attributes"] =
      "deregistration_delay.timeout_seconds=30,preserve_client_ip.enabled=true";
  a[prefix + "type"] = "external";
}

void EnrichGCPLoadBalancerService(const apis::agent::ConnectionConfiguration& connection,
                                  ServiceTemplateResource& resource,
                                  bool enable_regional_backend_services) {
  SetAllocateNodePorts(resource.Spec());
  ServiceAnnotations& a = resource.Annotations();
  if (connection.network_access == kNetworkAccessPublic) {
    a["networking.gke.io/load-balancer-type"] = "External";
    // Added for public access alone, and the caller switches it off on OpenShift.
    if (enable_regional_backend_services) a["cloud.google.com/l4-rbs"] = "enabled";
  } else if (connection.network_access == kNetworkAccessPrivate) {
    a["networking.gke.io/load-balancer-type"] = "Internal";
  }
}

void EnrichAzureLoadBalancerService(const apis::agent::ConnectionConfiguration& connection,
                                    ServiceTemplateResource& resource) {
  apis::core::ServiceSpec& spec = resource.Spec();
  SetAllocateNodePorts(spec);
  ServiceAnnotations& a = resource.Annotations();
  // Reads what EnrichLoadBalancerService has just written, so the ranges must be settled before
  // this runs. The call above has also made sure that `extra` is an object that can be searched.
  auto ranges = spec.extra.find("loadBalancerSourceRanges");
  if (ranges != spec.extra.end() && ranges->is_array() && !ranges->empty()) {
    a["service.beta.kubernetes.io/azure-deny-all-except-load-balancer-source-ranges"] = "true";
  }
  if (connection.network_access == kNetworkAccessPublic) {
    a["service.beta.kubernetes.io/azure-load-balancer-internal"] = "false";
  } else if (connection.network_access == kNetworkAccessPrivate) {
    // Private access also asks for a Private Link service, named after the resource.
    a["service.beta.kubernetes.io/azure-load-balancer-internal"] = "true";
    a["service.beta.kubernetes.io/azure-pls-create"] = "true";
    a["service.beta.kubernetes.io/azure-pls-name"] = resource.Name();
  }
}

void EnrichLoadBalancerService(const ::sentrel_stream::v1::LoadBalancerCapability& load_balancer,
                               const apis::agent::ConnectionConfiguration& connection,
                               ServiceTemplateResource& resource) {
  apis::core::ServiceSpec& spec = resource.Spec();
  spec.type = "LoadBalancer";
  json::Json& extra = ServiceSpecExtra(spec);
  std::string_view kind = resource.SvcType();
  // Group and node services get "Cluster", which spreads traffic over all nodes; the other kinds,
  // the proxy among them, get "Local", which keeps the client address but serves just from nodes
  // that run a backing pod.
  extra["externalTrafficPolicy"] =
      kind == kServiceTemplateMVKGroup || kind == kServiceTemplateMVKNode ? "Cluster" : "Local";
  json::Json ranges = json::Json::array();
  for (const auto& range : connection.allowed_ips) {
    // Null entries in the list are skipped, so a list of nothing but nulls counts as empty below.
    if (range) ranges.push_back(range->cidr_block);
  }
  if (ranges.empty()) {
    // The spec carries over from the previous run, so without this an emptied allow list would
    // leave the old ranges in force.
    extra.erase("loadBalancerSourceRanges");
  } else {
    extra["loadBalancerSourceRanges"] = std::move(ranges);
  }
  // Custom access bypasses the provider annotations altogether, and an unknown provider is no
  // error for it.
  if (connection.network_access != kNetworkAccessCustom) {
    switch (load_balancer.provider()) {
      case ::sentrel_stream::v1::LoadBalancerProviderAWS:
        EnrichAWSLoadBalancerService(connection, resource);
        break;
      case ::sentrel_stream::v1::LoadBalancerProviderGCP:
        EnrichGCPLoadBalancerService(connection, resource, !load_balancer.openshift());
        break;
      case ::sentrel_stream::v1::LoadBalancerProviderAzure:
        EnrichAzureLoadBalancerService(connection, resource);
        break;
      default:
        throw Error(
            fmt::format("unknown load balancer provider: {}",
                        ::sentrel_stream::v1::LoadBalancerProvider_Name(load_balancer.provider())));
    }
    return;
  }
  if (load_balancer.custom_annotations_enabled()) {
    ServiceAnnotations& a = resource.Annotations();
    for (const auto& [key, value] : connection.load_balancer_svc_annotations) a[key] = value;
  }
}

}  // namespace

std::string NetworkAccessTypeKey() { return apis::agent::AgentKey("network-access-type"); }

// Gives a placeholder in braces chosen by kind, and an empty string for a kind not listed. The
// provider helpers copy it into annotations unchanged.
std::string MvkServiceTemplateResource::Name() const {
  if (kind_ == kServiceTemplateMVKNode) return "{node_svc}";
  if (kind_ == kServiceTemplateMVKGroup) return "{group_svc}";
  if (kind_ == kServiceTemplateMVKProxy) return "{proxy_svc}";
  return "";
}

void MvkServiceTemplateResource::SetUpdateStrategyPatch() {
  template_->update_strategy = apis::postgres::kServiceUpdateStrategyPatch;
}

void MvkServiceTemplateResource::SetUpdateStrategyReplace() {
  template_->update_strategy = apis::postgres::kServiceUpdateStrategyReplace;
}

void TqsServiceTemplateResource::SetUpdateStrategyPatch() {
  service_->update_strategy = apis::postgres::kServiceUpdateStrategyPatch;
}

void TqsServiceTemplateResource::SetUpdateStrategyReplace() {
  service_->update_strategy = apis::postgres::kServiceUpdateStrategyReplace;
}

void EnrichServiceTemplate(const ::sentrel_stream::v1::NetworkingCapability& capability,
                           apis::agent::ConnectionConfiguration connection,
                           ServiceTemplateResource& resource) {
  const std::string access_key = NetworkAccessTypeKey();
  // Has to be a copy, since the map it comes from is overwritten below.
  ServiceAnnotations before = resource.Annotations();
  const apis::core::ServiceSpec spec_before = resource.Spec();
  // A template seen for the first time does not count as a change of access.
  before.emplace(access_key, connection.network_access);

  ServiceAnnotations& annotations = resource.Annotations();
  // Drops everything set earlier, including entries of a provider or access type no longer in use.
  // Just the access type is put back, for the next run to compare with.
  annotations = {{access_key, connection.network_access}};

  // An enabled node port wins even if load balancer options are set as well.
  if (capability.has_node_port() && capability.node_port().enabled()) {
    resource.Spec().type = "NodePort";
  } else if (capability.has_load_balancer() &&
             (capability.load_balancer().private_enabled() ||
              capability.load_balancer().public_enabled() ||
              capability.load_balancer().custom_annotations_enabled())) {
    EnrichLoadBalancerService(capability.load_balancer(), connection, resource);
  }

  // The lookup can't fail, as the key was added above if it was missing. Going from private to
  // public replaces the Service, and custom access does so on each run.
  if (connection.network_access == kNetworkAccessCustom ||
      before.at(access_key) != connection.network_access) {
    // Same access type but some other difference, such as a new IP range, needs just a patch. If
    // nothing differs, the update strategy stays as it was.
    resource.SetUpdateStrategyReplace();
  } else if (resource.Annotations() != before || !(resource.Spec() == spec_before)) {
    resource.SetUpdateStrategyPatch();
  }
}

}  // namespace sentrel::archapi::pgspec
