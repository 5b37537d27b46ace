// Chainable builders of the Kubernetes objects the distributed operator
// makes from an MVK group's templates: Services from the Service templates,
// certificates from the certificate templates and the backup plugin's
// per-cluster PluginConfiguration from its template.
//
//   core::Service svc = ToServiceBuilderInheritingMVKGroup(tmpl, group, {{"{node_svc}", name}})
//                           .BeginMetadata()
//                           .WithNamespacedName(name, ns)
//                           .WithHash(hash)
//                           .EndMetadata()
//                           .WithPorts(ports)
//                           .Build();
//
// Each object builder owns its object; `Build` hands out a copy. The metadata
// builder owns nothing: it writes into its parent's object, and `EndMetadata`
// returns the parent. It refers to its parent by address, so it is valid only
// while that parent lives where it was: chain within one expression, or keep
// the parent in a variable. One caller at a time uses a builder.
//
// Template variables: label and annotation values (never keys) of a
// template have every occurrence of each variable's key replaced by its
// value. The variables are applied one after another in ascending order of
// their keys, so a result is always the same, even where one variable's value
// holds another's key; a variable with an empty key is skipped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/core/service.h"
#include "apis/drenn/plugin_configuration.h"
#include "apis/mvk/certificate.h"
#include "apis/mvk/connectivity.h"
#include "apis/mvk/node_configuration.h"
#include "base/error.h"
#include "platform/kube/meta/object_meta.h"

namespace sentrel::apis::mvk {

struct MVKGroup;

// Variable key (for example "{node_svc}") to the text that replaces it.
using TemplateVariables = std::map<std::string, std::string>;
using StringMap = std::map<std::string, std::string>;

// A template that lacks what the object needs (its `spec`).
class TemplateError : public Error {
 public:
  using Error::Error;
};

// `values` with the variables applied to every value (see the top).
StringMap PopulateTemplate(const TemplateVariables& variables, const StringMap& values);

template <typename Parent>
class ResourceMetadataBuilder {
 public:
  ResourceMetadataBuilder(platform::kube::meta::ObjectMeta& metadata, Parent& parent)
      : metadata_(&metadata), parent_(&parent) {}

  ResourceMetadataBuilder& WithNamespacedName(std::string_view name, std::string_view namespace_);
  // Each map in order, later entries replacing earlier ones of the same key.
  ResourceMetadataBuilder& WithLabels(const std::vector<StringMap>& maps);
  ResourceMetadataBuilder& WithAnnotations(const std::vector<StringMap>& maps);
  // The same, each map's values rendered with the variables first.
  ResourceMetadataBuilder& WithTemplatedLabels(const TemplateVariables& variables,
                                               const std::vector<StringMap>& maps);
  ResourceMetadataBuilder& WithTemplatedAnnotations(const TemplateVariables& variables,
                                                    const std::vector<StringMap>& maps);
  // The annotation `hash` of the operator's label domain.
  ResourceMetadataBuilder& WithHash(std::string_view hash);
  // Exactly one owner reference: the controller's type, name and uid, as
  // given (empty texts included), `controller` true.
  ResourceMetadataBuilder& WithOwnership(const platform::kube::meta::TypeMeta& type,
                                         const platform::kube::meta::ObjectMeta& object);
  Parent& EndMetadata() { return *parent_; }

 private:
  platform::kube::meta::ObjectMeta* metadata_;
  Parent* parent_;
};

class ServiceBuilder {
 public:
  // `spec` as given; the label, annotation and selector maps start empty
  // unless `spec` has selectors.
  explicit ServiceBuilder(core::ServiceSpec spec);

  ResourceMetadataBuilder<ServiceBuilder> BeginMetadata() { return {service_.metadata, *this}; }
  // Every entry of each map in order into the selector; later values win.
  ServiceBuilder& WithSelectors(const std::vector<StringMap>& selectors);
  // Each port replaces the first port of the same number (name and protocol
  // not compared) or is appended.
  ServiceBuilder& WithPorts(const std::vector<core::ServicePort>& ports);
  core::Service Build() const { return service_; }

 private:
  core::Service service_;
};

class CertificateBuilder {
 public:
  explicit CertificateBuilder(certmanager::CertificateSpec spec);

  ResourceMetadataBuilder<CertificateBuilder> BeginMetadata() {
    return {certificate_.metadata, *this};
  }
  CertificateBuilder& WithCommonName(std::string_view name);
  // Appended after the names there, duplicates kept.
  CertificateBuilder& WithSubjectAltNames(const std::vector<std::string>& names);
  // `KeyUsage` texts, appended.
  CertificateBuilder& WithUsage(const std::vector<std::string>& usages);
  CertificateBuilder& WithSecretName(std::string_view name);
  certmanager::Certificate Build() const { return certificate_; }

 private:
  certmanager::Certificate certificate_;
};

class PluginConfigBuilder {
 public:
  explicit PluginConfigBuilder(drenn::PluginConfigurationSpec spec);

  ResourceMetadataBuilder<PluginConfigBuilder> BeginMetadata() {
    return {configuration_.metadata, *this};
  }
  // The client secret of the plugin configuration.
  PluginConfigBuilder& WithSecretName(std::string_view name);
  drenn::PluginConfiguration Build() const { return configuration_; }

 private:
  drenn::PluginConfiguration configuration_;
};

extern template class ResourceMetadataBuilder<ServiceBuilder>;
extern template class ResourceMetadataBuilder<CertificateBuilder>;
extern template class ResourceMetadataBuilder<PluginConfigBuilder>;

ServiceBuilder NewServiceBuilderFromSpec(core::ServiceSpec spec);
CertificateBuilder NewCertificateBuilder(certmanager::CertificateSpec spec);
PluginConfigBuilder NewPluginConfigBuilder(drenn::PluginConfigurationSpec spec);

// ---- template conversions (a null template is an absent one) ----------------

// The template's spec with its labels and annotations rendered with the
// variables; an absent template gives a Service with an empty spec and no
// metadata.
ServiceBuilder ToServiceBuilder(const ServiceTemplate* tmpl);
ServiceBuilder ToServiceBuilderWithTemplatedMetadata(const ServiceTemplate* tmpl,
                                                     const TemplateVariables& variables);
// The same, then the group's inherited labels and annotations (unrendered,
// replacing template entries of the same key) and the group as the one
// owner, from its own type and object metadata.
ServiceBuilder ToServiceBuilderInheritingMVKGroup(const ServiceTemplate* tmpl,
                                                  const MVKGroup& group,
                                                  const TemplateVariables& variables);
// The template's update strategy, "patch" when it or the strategy is absent.
std::string GetUpdateStrategy(const ServiceTemplate* tmpl);

// The template's spec, labels and annotations. Throws TemplateError when the
// template has no spec.
CertificateBuilder ToCertificateBuilder(const CertManagerTemplate& tmpl);
// The template's server address and secret, pprof, tiers, containers and
// mode, its labels and annotations; the client secret, cluster name and WAL
// prefetch stay empty. Throws TemplateError when the template has no spec.
PluginConfigBuilder ToPluginConfigBuilder(const DrennPluginConfigTemplate& tmpl);

}  // namespace sentrel::apis::mvk
