// What the API server serves: groups, versions and the resources of each
// group version, cached.
//
// The group list comes from /api and /apis; the resources of one group
// version are fetched when first asked for. Everything stays cached until
// `Invalidate`, after which the next question asks the server again. A group
// version the server does not serve (404) is remembered as such.
//
// Thread-safety: all methods may be called from any thread; answers are
// immutable snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/kube/rest_client.h"

namespace sentrel::platform::kube {

struct ApiGroup {
  std::string name;  // empty for the core group
  std::vector<std::string> versions;
  std::string preferred_version;
};

struct ApiResource {
  std::string name;  // plural, or "pods/status" for a subresource
  std::string singular_name;
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
};

using ApiGroups = std::vector<ApiGroup>;
using ApiResources = std::vector<ApiResource>;

class Discovery {
 public:
  explicit Discovery(std::shared_ptr<RestClient> client);

  // The groups and versions the server serves, the core group first.
  std::shared_ptr<const ApiGroups> ServerGroups(const Context& ctx);

  // The resources of one group version; null when the server does not serve
  // it.
  std::shared_ptr<const ApiResources> ServerResourcesForGroupVersion(const Context& ctx,
                                                                     std::string_view group,
                                                                     std::string_view version);

  // Forgets everything; the next question asks the server.
  void Invalidate();

 private:
  std::shared_ptr<RestClient> client_;
  mutable std::mutex mu_;  // guards the members below
  // Counts invalidations, so that a fetch that began before one is not cached.
  uint64_t generation_ = 0;
  std::shared_ptr<const ApiGroups> groups_;
  // By group version text; a null entry: not served.
  std::map<std::string, std::shared_ptr<const ApiResources>, std::less<>> resources_;
};

}  // namespace sentrel::platform::kube
