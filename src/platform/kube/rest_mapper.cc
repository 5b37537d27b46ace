/*
 * Resolves a group and kind to a resource by searching discovery data version by version. The
 * public lookup runs the private search on what discovery has cached, and on a miss invalidates
 * that cache and searches once more before it throws. The mapper keeps no results of its own, so
 * invalidating discovery is enough to forget everything.
 */
#include "platform/kube/rest_mapper.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace sentrel::platform::kube {

std::string_view ScopeName(Scope scope) {
  return scope == Scope::kNamespace ? "namespace" : "root";
}

RestMapper::RestMapper(std::shared_ptr<Discovery> discovery) : discovery_(std::move(discovery)) {}

void RestMapper::Invalidate() { discovery_->Invalidate(); }

std::optional<RestMapping> RestMapper::Find(const Context& ctx, std::string_view group,
                                            std::string_view kind,
                                            const std::vector<std::string>& versions) {
  auto groups = discovery_->ServerGroups(ctx);
  auto g = std::find_if(groups->begin(), groups->end(),
                        [&](const ApiGroup& candidate) { return candidate.name == group; });
  if (g == groups->end()) return std::nullopt;

  std::vector<std::string> candidates;
  if (versions.empty()) {
    // The preferred version goes first and is skipped in the loop, so it is not searched twice:
    // versions v1 and v2 with v2 preferred give v2, v1.
    candidates.push_back(g->preferred_version);
    for (const std::string& v : g->versions) {
      if (v != g->preferred_version) candidates.push_back(v);
    }
  } else {
    for (const std::string& v : versions) {
      // Requested versions keep the caller's order; those the group does not serve are dropped,
      // and if none remain the search finds nothing.
      if (std::find(g->versions.begin(), g->versions.end(), v) != g->versions.end()) {
        candidates.push_back(v);
      }
    }
  }
  for (const std::string& version : candidates) {
    auto resources = discovery_->ServerResourcesForGroupVersion(ctx, group, version);
    // A version without a resource list does not end the search; a later candidate may still serve
    // the kind.
    if (!resources) continue;
    for (const ApiResource& r : *resources) {
      // Names with a slash are subresources such as "pods/status", which can report the same kind
      // as their parent.
      if (r.kind != kind || r.name.find('/') != std::string::npos) continue;
      return RestMapping{
          .resource = {std::string(group), version, r.name},
          .gvk = {std::string(group), version, std::string(kind)},
          .scope = r.namespaced ? Scope::kNamespace : Scope::kRoot,
      };
    }
  }
  return std::nullopt;
}

RestMapping RestMapper::RESTMapping(const Context& ctx, std::string_view group,
                                    std::string_view kind,
                                    const std::vector<std::string>& versions) {
  if (auto found = Find(ctx, group, kind, versions)) return *found;
  // Every lookup of a kind that is not served gets here, so repeated misses repeatedly drop the
  // cache that other users of this discovery share.
  discovery_->Invalidate();
  if (auto found = Find(ctx, group, kind, versions)) return *found;
  std::string where;
  if (versions.size() == 1) {
    where = fmt::format("version {}", Quote(GroupVersionText(group, versions[0])));
  } else {
    where = fmt::format("group {}", Quote(group));
  }
  throw NoKindMatchError(fmt::format("no matches for kind {} in {}", Quote(kind), where));
}

}  // namespace sentrel::platform::kube
