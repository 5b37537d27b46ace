#include "apis/common/resource_ref.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "platform/kube/meta/group_version.h"

namespace sentrel::apis::common {

namespace meta = platform::kube::meta;

sentr::model::ResourceRef ResourceRef::ToProto() const {
  auto [kind_value, found] = GetKindForGVK(Key());
  if (!found) {
    log::Warn()
        .Str("kind", kind)
        .Msg("unknown kind when attempting to convert resource ref to proto");
  }
  sentr::model::ResourceRef out;
  out.set_kind(kind_value);
  out.set_id(namespace_.empty() ? name : namespace_ + "/" + name);
  return out;
}

sentr::model::ResourceRefDetails ResourceRef::ToProtoDetails() const {
  sentr::model::ResourceRef ref = ToProto();
  sentr::model::ResourceRefDetails out;
  out.set_kind(ref.kind());
  out.set_id(ref.id());
  return out;
}

std::pair<std::string, std::string> ResourceRef::NamespacedName(
    const Context& ctx, platform::kube::RestMapper& mapper) const {
  if (!namespace_.empty()) return {namespace_, name};
  meta::GroupVersion gv;
  try {
    gv = meta::ParseGroupVersion(api_version);
  } catch (const meta::GroupVersionError&) {
    throw Wrap("failed to parse api version");
  }
  // An empty version asks for the kind at any version the server serves.
  std::vector<std::string> versions;
  if (!gv.version.empty()) versions.push_back(gv.version);
  platform::kube::RestMapping mapping = mapper.RESTMapping(ctx, gv.group, kind, versions);
  if (mapping.scope == platform::kube::Scope::kNamespace) return {"default", name};
  return {"", name};
}

std::string ResourceRef::String() const {
  return fmt::format("{}/{} ({} Kind={})", namespace_, name, api_version, kind);
}

}  // namespace sentrel::apis::common
