// The reference to one Kubernetes object that the task and automation kinds
// carry (`source`, `target`, `resourceRef`), and its conversions.
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include "apis/common/kind_registry.h"
#include "base/context.h"
#include "base/json_codec.h"
#include "platform/kube/rest_mapper.h"
#include "sentr/model/resource_ref.pb.h"

namespace sentrel::apis::common {

struct ResourceRef {
  std::string api_version;
  std::string kind;
  std::string name;
  // Empty for cluster-scoped objects, or when it is to be defaulted.
  std::string namespace_;

  ResourceRefKey Key() const { return {api_version, kind}; }

  // The protocol reference: the registry's kind for Key() (unregistered:
  // RESOURCE_REF_KIND_UNSPECIFIED, with a warning logged) and the id
  // "namespace/name", or the name alone without a namespace.
  sentr::model::ResourceRef ToProto() const;
  // The same kind and id; the one-of `ref` stays unset.
  sentr::model::ResourceRefDetails ToProtoDetails() const;

  // (namespace, name): the reference's namespace when it has one; otherwise
  // "default" for a namespaced kind and "" for a cluster-scoped one, as
  // `mapper` tells. Throws Error "failed to parse api version: ..." for an
  // apiVersion with more than one "/", and the mapper's error unchanged
  // (NoKindMatchError for a kind the cluster does not serve).
  std::pair<std::string, std::string> NamespacedName(const Context& ctx,
                                                     platform::kube::RestMapper& mapper) const;

  // "namespace/name (apiVersion Kind=kind)".
  std::string String() const;

  bool operator==(const ResourceRef&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"apiVersion", &ResourceRef::api_version},
      json::Field{"kind", &ResourceRef::kind},
      json::Field{"name", &ResourceRef::name},
      json::Field{"namespace", &ResourceRef::namespace_},
  };
};

}  // namespace sentrel::apis::common
