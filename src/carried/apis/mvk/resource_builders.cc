/*
 * Turns an MVK group's templates into Services, certificates and plugin configurations. The
 * conversion functions at the end copy a template's spec into an object builder, then fill in
 * labels and annotations through the metadata builder from BeginMetadata, which writes straight
 * into the object held by that builder. Label and annotation maps are rendered by PopulateTemplate
 * and then merged key by key, so the last writer of a key wins and the order of calls decides the
 * result. Other setters differ: ports replace by number, DNS names and usages append, and single
 * values and the owner overwrite.
 */
#include "carried/apis/mvk/resource_builders.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "apis/mvk/group.h"
#include "carried/apis/mvk/group_accessors.h"
#include "config/domains.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;
namespace {

// Every non-overlapping occurrence of `from`, left to right; `from` is not
// empty.
void BuildersReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The result grows in a separate string, so inserted text is never searched again. Replacing "a"
  // by "aa" in "aba" gives "aabaa" and ends, although the replacement contains the key.
  std::string out;
  size_t start = 0;
  // An empty `from` would match at `start` without moving it and loop forever, which is why
  // PopulateTemplate skips empty keys.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  // A match moves `start` past at least one character, so zero means nothing was found and the
  // text can stay as it is.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Overwrites existing keys; a plain insert would keep the older value and reverse the precedence
// the builders rely on.
void BuildersMergeInto(StringMap& into, const StringMap& from) {
  for (const auto& [k, v] : from) into.insert_or_assign(k, v);
}

}  // namespace

StringMap PopulateTemplate(const TemplateVariables& variables, const StringMap& values) {
  if (variables.empty()) return values;
  StringMap out;
  for (const auto& [key, value] : values) {
    std::string rendered = value;
    // Each variable works on the output of the one before. With "{a}" giving "{b}" and "{b}"
    // giving "x", the text "{a}" ends as "x"; with "{a}" giving "x" and "{b}" giving "{a}", the
    // text "{b}" ends as "{a}", because "{a}" has already had its turn.
    for (const auto& [from, to] : variables)
      if (!from.empty()) BuildersReplaceAll(rendered, from, to);
    out.emplace(key, std::move(rendered));
  }
  return out;
}

// ---- metadata builder --------------------------------------------------------

template <typename Parent>
ResourceMetadataBuilder<Parent>& ResourceMetadataBuilder<Parent>::WithNamespacedName(
    std::string_view name, std::string_view namespace_) {
  metadata_->name = name;
  metadata_->namespace_ = namespace_;
  return *this;
}

template <typename Parent>
ResourceMetadataBuilder<Parent>& ResourceMetadataBuilder<Parent>::WithLabels(
    const std::vector<StringMap>& maps) {
  // With no variables PopulateTemplate returns the map unchanged, so a placeholder in these values
  // stays as literal text.
  return WithTemplatedLabels({}, maps);
}

template <typename Parent>
ResourceMetadataBuilder<Parent>& ResourceMetadataBuilder<Parent>::WithAnnotations(
    const std::vector<StringMap>& maps) {
  return WithTemplatedAnnotations({}, maps);
}

template <typename Parent>
ResourceMetadataBuilder<Parent>& ResourceMetadataBuilder<Parent>::WithTemplatedLabels(
    const TemplateVariables& variables, const std::vector<StringMap>& maps) {
  for (const StringMap& m : maps)
    BuildersMergeInto(metadata_->labels, PopulateTemplate(variables, m));
  return *this;
}

template <typename Parent>
ResourceMetadataBuilder<Parent>& ResourceMetadataBuilder<Parent>::WithTemplatedAnnotations(
    const TemplateVariables& variables, const std::vector<StringMap>& maps) {
  for (const StringMap& m : maps)
    BuildersMergeInto(metadata_->annotations, PopulateTemplate(variables, m));
  return *this;
}

template <typename Parent>
ResourceMetadataBuilder<Parent>& ResourceMetadataBuilder<Parent>::WithHash(std::string_view hash) {
  // Shares the annotation map with the other setters: a second call replaces the first hash, and a
  // later annotation map with the same key would replace it too.
  metadata_->annotations.insert_or_assign(
      fmt::format("{}/hash", config::kDistributedOperatorLabelDomain), std::string(hash));
  return *this;
}

template <typename Parent>
ResourceMetadataBuilder<Parent>& ResourceMetadataBuilder<Parent>::WithOwnership(
    const meta::TypeMeta& type, const meta::ObjectMeta& object) {
  meta::OwnerReference owner;
  owner.api_version = type.api_version;
  owner.kind = type.kind;
  owner.name = object.name;
  owner.uid = object.uid;
  owner.controller = true;
  // Assigns the whole list, so owners set earlier are dropped. Kubernetes allows only one owner
  // reference marked as controller, and appending on a repeated call could break that.
  metadata_->owner_references = {std::move(owner)};
  return *this;
}

// The member definitions live in this file, so each parent type needs an instantiation here and
// the matching extern declaration in the header; a new object builder without them fails to link.
template class ResourceMetadataBuilder<ServiceBuilder>;
template class ResourceMetadataBuilder<CertificateBuilder>;
template class ResourceMetadataBuilder<PluginConfigBuilder>;

// ---- object builders -----------------------------------------------------------

ServiceBuilder::ServiceBuilder(core::ServiceSpec spec) { service_.spec = std::move(spec); }

ServiceBuilder& ServiceBuilder::WithSelectors(const std::vector<StringMap>& selectors) {
  for (const StringMap& s : selectors) BuildersMergeInto(service_.spec.selector, s);
  return *this;
}

ServiceBuilder& ServiceBuilder::WithPorts(const std::vector<core::ServicePort>& ports) {
  std::vector<core::ServicePort>& have = service_.spec.ports;
  for (const core::ServicePort& port : ports) {
    // Searches the live list, including ports added earlier in this call. With 5432 and 9187
    // present, a new 5432 takes over the first position and 8000 goes to the end; if 8000 is given
    // twice, the second replaces the first.
    auto same = std::find_if(have.begin(), have.end(),
                             [&](const core::ServicePort& p) { return p.port == port.port; });
    if (same != have.end()) {
      *same = port;
    } else {
      have.push_back(port);
    }
  }
  return *this;
}

CertificateBuilder::CertificateBuilder(certmanager::CertificateSpec spec) {
  certificate_.spec = std::move(spec);
}

CertificateBuilder& CertificateBuilder::WithCommonName(std::string_view name) {
  certificate_.spec.common_name = name;
  return *this;
}

CertificateBuilder& CertificateBuilder::WithSubjectAltNames(const std::vector<std::string>& names) {
  auto& dns = certificate_.spec.dns_names;
  dns.insert(dns.end(), names.begin(), names.end());
  return *this;
}

CertificateBuilder& CertificateBuilder::WithUsage(const std::vector<std::string>& usages) {
  auto& have = certificate_.spec.usages;
  have.insert(have.end(), usages.begin(), usages.end());
  return *this;
}

CertificateBuilder& CertificateBuilder::WithSecretName(std::string_view name) {
  certificate_.spec.secret_name = name;
  return *this;
}

PluginConfigBuilder::PluginConfigBuilder(drenn::PluginConfigurationSpec spec) {
  configuration_.spec = std::move(spec);
}

PluginConfigBuilder& PluginConfigBuilder::WithSecretName(std::string_view name) {
  // ToPluginConfigBuilder does not fill the client secret, so for a builder made from a template
  // this call supplies it.
  configuration_.spec.client_secret_name = name;
  return *this;
}

ServiceBuilder NewServiceBuilderFromSpec(core::ServiceSpec spec) {
  return ServiceBuilder(std::move(spec));
}

CertificateBuilder NewCertificateBuilder(certmanager::CertificateSpec spec) {
  return CertificateBuilder(std::move(spec));
}

PluginConfigBuilder NewPluginConfigBuilder(drenn::PluginConfigurationSpec spec) {
  return PluginConfigBuilder(std::move(spec));
}

// ---- template conversions --------------------------------------------------------

ServiceBuilder ToServiceBuilderWithTemplatedMetadata(const ServiceTemplate* tmpl,
                                                     const TemplateVariables& variables) {
  // An absent template is a valid case, and returning here keeps the lines below from
  // dereferencing null.
  if (tmpl == nullptr) return NewServiceBuilderFromSpec({});
  ServiceBuilder builder = NewServiceBuilderFromSpec(tmpl->spec);
  // The metadata builder is a temporary that points into `builder`; its edits stay there after it
  // is gone, so the end of the chain can be discarded.
  builder.BeginMetadata()
      .WithTemplatedLabels(variables, {tmpl->metadata.labels})
      .WithTemplatedAnnotations(variables, {tmpl->metadata.annotations});
  return builder;
}

ServiceBuilder ToServiceBuilder(const ServiceTemplate* tmpl) {
  return ToServiceBuilderWithTemplatedMetadata(tmpl, {});
}

ServiceBuilder ToServiceBuilderInheritingMVKGroup(const ServiceTemplate* tmpl,
                                                  const MVKGroup& group,
                                                  const TemplateVariables& variables) {
  // The template goes first so that the group's inherited entries, merged next, win on equal keys.
  // With a null template the Service still gets the inherited metadata and the owner.
  ServiceBuilder builder = ToServiceBuilderWithTemplatedMetadata(tmpl, variables);
  builder.BeginMetadata()
      .WithLabels({GetInheritedLabels(group)})
      .WithAnnotations({GetInheritedAnnotations(group)})
      .WithOwnership(group.type_meta, group.metadata);
  return builder;
}

std::string GetUpdateStrategy(const ServiceTemplate* tmpl) {
  // A strategy that is present is returned as it stands, without a check against the known ones.
  if (tmpl != nullptr && tmpl->update_strategy) return *tmpl->update_strategy;
  return std::string(kServiceUpdateStrategyPatch);
}

CertificateBuilder ToCertificateBuilder(const CertManagerTemplate& tmpl) {
  // Has to precede the dereference below. An absent Service template gives an empty object, but a
  // certificate template without a spec is an error.
  if (!tmpl.spec) throw TemplateError("certificate template has no spec");
  CertificateBuilder builder = NewCertificateBuilder(*tmpl.spec);
  builder.BeginMetadata()
      .WithLabels({tmpl.metadata.labels})
      .WithAnnotations({tmpl.metadata.annotations});
  return builder;
}

PluginConfigBuilder ToPluginConfigBuilder(const DrennPluginConfigTemplate& tmpl) {
  if (!tmpl.spec) throw TemplateError("plugin configuration template has no spec");
  // This is the template's own type, distinct from drenn::PluginConfigurationSpec, so the fields
  // are carried over one by one. A field added to the template has no effect on the object until
  // it is copied here.
  const PluginConfigurationSpec& from = *tmpl.spec;
  drenn::PluginConfigurationSpec spec;
  spec.server_address = from.server_address;
  spec.server_secret_name = from.server_secret_name;
  spec.pprof = from.pprof;
  spec.tier1 = from.tier1;
  spec.tier2 = from.tier2;
  spec.containers = from.containers;
  spec.mode = from.mode;
  PluginConfigBuilder builder = NewPluginConfigBuilder(std::move(spec));
  builder.BeginMetadata()
      .WithLabels({tmpl.metadata.labels})
      .WithAnnotations({tmpl.metadata.annotations});
  return builder;
}

}  // namespace sentrel::apis::mvk
