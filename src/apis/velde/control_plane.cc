// The codecs, the registration and the component bookkeeping of the
// control-plane kind, in one unit.
#include "apis/velde/control_plane.h"

#include "apis/postgres/hash.h"
#include "config/domains.h"

namespace sentrel::apis::velde {

namespace meta = platform::kube::meta;

// Turns control-plane objects into JSON and back, registers the kind and its list under one group
// version, and answers questions about the status's component list. Updating a component goes
// through the same first-match lookup that callers use, so both agree on which duplicate counts.
SENTREL_DEFINE_KIND_CODEC(VeldeControlPlane)
SENTREL_DEFINE_KIND_CODEC(VeldeControlPlaneList)

meta::GroupVersion GroupVersion() { return {std::string(config::kControlPlaneGroup), kVersion}; }

void AddToScheme(meta::Scheme& scheme) {
  meta::AddWithList<VeldeControlPlane, VeldeControlPlaneList>(scheme, GroupVersion(), kKind);
}

std::string VeldeControlPlane::SpecHash() const { return postgres::ComputeHash(spec); }

bool VeldeControlPlane::ComponentsDeleted() const {
  for (const auto& c : status.components) {
    if (!c) return false;
    // One excuse is enough: an "installed" entry with `keep` set passes, while the same entry
    // without it ends the scan with false.
    if (c->state != kComponentDeleted && !c->keep && c->name != kPreInstallResources) return false;
  }
  return true;
}

bool VeldeControlPlane::HasFailures() const {
  for (const auto& c : status.components)
    if (c && c->state == kComponentFailed) return true;
  return false;
}

int VeldeControlPlane::IndexComponentStatus(std::string_view name) const {
  for (size_t i = 0; i < status.components.size(); ++i)
    if (status.components[i] && status.components[i]->name == name) return static_cast<int>(i);
  return -1;
}

bool VeldeControlPlane::SetComponentStatus(ComponentStatus component) {
  int i = IndexComponentStatus(component.name);
  if (i < 0) {
    status.components.emplace_back(std::move(component));
    return true;
  }
  // The lookup returns only positions that hold a value, so this dereference never meets a null
  // entry.
  auto& stored = *status.components[static_cast<size_t>(i)];
  // A differing message, timestamp or version alone does not count as a change; the incoming entry
  // is then discarded whole.
  if (stored.hash == component.hash && stored.state == component.state) return false;
  stored = std::move(component);
  return true;
}

}  // namespace sentrel::apis::velde
