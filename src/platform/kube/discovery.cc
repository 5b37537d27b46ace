/*
 * Answers two discovery questions from a cache, asking the server only on a miss. Both lookups
 * follow the same steps: check the cache under the mutex, note the generation, fetch and parse
 * with the mutex released, then lock again and store the answer if the generation is unchanged.
 * Callers that miss at the same moment may each fetch. The parsers skip malformed entries instead
 * of failing.
 */
#include "platform/kube/discovery.h"

#include "platform/kube/errors.h"
#include "platform/kube/group_version.h"

namespace sentrel::platform::kube {
namespace {

using json::Json;

std::string TextOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The two documents differ in shape: the core one lists versions as plain strings, the other as
// objects with a "version" field. For example, a core document {"versions":["v1"]} becomes a group
// with an empty name and preferred version "v1".
ApiGroups ParseGroups(const Json& core, const Json& groups) {
  ApiGroups out;
  if (core.is_object() && core.contains("versions") && core["versions"].is_array()) {
    ApiGroup g;
    for (const Json& v : core["versions"]) {
      if (v.is_string()) g.versions.push_back(v.get<std::string>());
    }
    if (!g.versions.empty()) {
      g.preferred_version = g.versions.front();
      out.push_back(std::move(g));
    }
  }
  if (groups.is_object() && groups.contains("groups") && groups["groups"].is_array()) {
    for (const Json& entry : groups["groups"]) {
      if (!entry.is_object()) continue;
      ApiGroup g;
      g.name = TextOf(entry, "name");
      if (auto it = entry.find("versions"); it != entry.end() && it->is_array()) {
        for (const Json& v : *it) {
          if (v.is_object()) g.versions.push_back(TextOf(v, "version"));
        }
      }
      if (auto it = entry.find("preferredVersion"); it != entry.end() && it->is_object()) {
        g.preferred_version = TextOf(*it, "version");
      }
      // Without a usable preferredVersion, the first listed version stands in, as for the core
      // group.
      if (g.preferred_version.empty() && !g.versions.empty()) g.preferred_version = g.versions[0];
      out.push_back(std::move(g));
    }
  }
  return out;
}

// A malformed document gives an empty list, not null; null is kept for a group version that is not
// served.
ApiResources ParseResources(const Json& list) {
  ApiResources out;
  if (!list.is_object() || !list.contains("resources") || !list["resources"].is_array()) {
    return out;
  }
  for (const Json& entry : list["resources"]) {
    if (!entry.is_object()) continue;
    ApiResource r;
    r.name = TextOf(entry, "name");
    r.singular_name = TextOf(entry, "singularName");
    r.kind = TextOf(entry, "kind");
    if (auto it = entry.find("namespaced"); it != entry.end() && it->is_boolean()) {
      r.namespaced = it->get<bool>();
    }
    if (auto it = entry.find("verbs"); it != entry.end() && it->is_array()) {
      for (const Json& v : *it) {
        if (v.is_string()) r.verbs.push_back(v.get<std::string>());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Discovery::Discovery(std::shared_ptr<RestClient> client) : client_(std::move(client)) {}

void Discovery::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  groups_.reset();
  resources_.clear();
}

std::shared_ptr<const ApiGroups> Discovery::ServerGroups(const Context& ctx) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (groups_) return groups_;
    generation = generation_;
  }
  // Fetched without the lock: a slow server must not block cached answers.
  Json core = client_->Do(ctx, RestRequest{.path = "/api"});
  Json groups = client_->Do(ctx, RestRequest{.path = "/apis"});
  auto parsed = std::make_shared<const ApiGroups>(ParseGroups(core, groups));
  std::lock_guard lock(mu_);
  // If the fetch began at generation 3 and Invalidate has since made it 4, this caller still gets
  // its answer but the cache stays empty, so data from before the invalidation is not kept.
  if (generation_ == generation) groups_ = parsed;
  return parsed;
}

std::shared_ptr<const ApiResources> Discovery::ServerResourcesForGroupVersion(
    const Context& ctx, std::string_view group, std::string_view version) {
  std::string key = GroupVersionText(group, version);
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // The test is on the iterator, not the pointer, because a stored null is a valid cached
    // answer.
    if (auto it = resources_.find(key); it != resources_.end()) return it->second;
    generation = generation_;
  }
  std::string path = group.empty() ? "/api/" + std::string(version) : "/apis/" + key;
  std::shared_ptr<const ApiResources> parsed;
  try {
    // Only NotFoundError is caught; other errors reach the caller and leave no entry, so the next
    // call tries again.
    parsed = std::make_shared<const ApiResources>(ParseResources(client_->Do(ctx, {.path = path})));
  } catch (const NotFoundError&) {
    // Not served: remembered as null.
  }
  std::lock_guard lock(mu_);
  if (generation_ == generation) resources_[key] = parsed;
  return parsed;
}

}  // namespace sentrel::platform::kube
