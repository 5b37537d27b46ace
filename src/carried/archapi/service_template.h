// How a database service is exposed at a location: as a node-port service,
// as a cloud load balancer with the annotations its cloud's controller
// reads, or as the template says. Both builder families describe their
// services through `ServiceTemplateResource`: the MVK family over a
// group's service templates, the operator family over the cluster's
// additional managed services.
//
// EnrichServiceTemplate also tags the template with the requested network
// access and tells the operator whether the live service may be patched or
// must be replaced. It changes the template in place and keeps nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "apis/agent/cluster_wrapper.h"
#include "apis/core/service.h"
#include "apis/mvk/connectivity.h"
#include "apis/postgres/cluster_spec.h"

namespace sentrel_stream::v1 {
class NetworkingCapability;
}  // namespace sentrel_stream::v1

namespace sentrel::archapi::pgspec {

// The kind of service a template describes.
inline constexpr std::string_view kServiceTemplateMVKNode = "mvk-node";
inline constexpr std::string_view kServiceTemplateMVKGroup = "mvk-group";
inline constexpr std::string_view kServiceTemplateMVKProxy = "mvk-proxy";
inline constexpr std::string_view kServiceTemplateTQSNode = "tqs-node";

// Requested network access of a connection configuration.
inline constexpr std::string_view kNetworkAccessPrivate = "private";
inline constexpr std::string_view kNetworkAccessPublic = "public";
inline constexpr std::string_view kNetworkAccessCustom = "custom";

// The agent-domain annotation that records the requested network access.
std::string NetworkAccessTypeKey();

class ServiceTemplateResource {
 public:
  virtual ~ServiceTemplateResource() = default;
  // The template's annotations.
  virtual std::map<std::string, std::string>& Annotations() = 0;
  // The service name written into annotations that name the service.
  virtual std::string Name() const = 0;
  virtual void SetUpdateStrategyPatch() = 0;
  virtual void SetUpdateStrategyReplace() = 0;
  // The template's service definition.
  virtual apis::core::ServiceSpec& Spec() = 0;
  virtual std::string_view SvcType() const = 0;
};

// A service template of an MVK group. Its name is the template variable
// the MVK operator replaces by the service's name ("{node_svc}",
// "{group_svc}", "{proxy_svc}"; empty for another kind).
class MvkServiceTemplateResource final : public ServiceTemplateResource {
 public:
  // `template_` must outlive this value.
  MvkServiceTemplateResource(std::string_view kind, apis::mvk::ServiceTemplate* service_template)
      : kind_(kind), template_(service_template) {}

  std::map<std::string, std::string>& Annotations() override {
    return template_->metadata.annotations;
  }
  std::string Name() const override;
  void SetUpdateStrategyPatch() override;
  void SetUpdateStrategyReplace() override;
  apis::core::ServiceSpec& Spec() override { return template_->spec; }
  std::string_view SvcType() const override { return kind_; }

 private:
  std::string kind_;
  apis::mvk::ServiceTemplate* template_;
};

// An additional managed service of an operator cluster ("tqs-node").
class TqsServiceTemplateResource final : public ServiceTemplateResource {
 public:
  // `service` must outlive this value.
  explicit TqsServiceTemplateResource(apis::postgres::ManagedService* service)
      : service_(service) {}

  std::map<std::string, std::string>& Annotations() override {
    return service_->service_template.metadata.annotations;
  }
  std::string Name() const override { return service_->service_template.metadata.name; }
  void SetUpdateStrategyPatch() override;
  void SetUpdateStrategyReplace() override;
  apis::core::ServiceSpec& Spec() override { return service_->service_template.spec; }
  std::string_view SvcType() const override { return kServiceTemplateTQSNode; }

 private:
  apis::postgres::ManagedService* service_;
};

// Annotations are reduced to the network-access key, then the capability
// decides: node ports make a NodePort service; enabled load balancers a
// LoadBalancer service with the provider's annotations (or, for access
// "custom" where allowed, the configuration's own); else the definition stays.
// Update strategy: replace for "custom" or a changed access, patch for any
// other change, untouched otherwise. Throws Error "unknown load balancer
// provider: <enum name>" for a provider that is not AWS, GCP or Azure (the
// template keeps the changes made up to then).
void EnrichServiceTemplate(const sentrel_stream::v1::NetworkingCapability& capability,
                           apis::agent::ConnectionConfiguration connection,
                           ServiceTemplateResource& resource);

}  // namespace sentrel::archapi::pgspec
