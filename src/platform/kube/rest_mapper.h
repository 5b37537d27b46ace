// From a kind to the resource that serves it, by discovery.
//
// `RESTMapping` answers for a group and kind (at one of the given versions, or
// at any version the server serves, its preferred version first) with the
// plural resource and whether it is namespaced. A kind missing from the cached
// discovery makes the mapper invalidate the cache and look once more, so that
// a kind installed since the last look (a CRD) is found; a kind that is still
// missing is a `NoKindMatchError`.
//
// Thread-safety: as Discovery.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/kube/discovery.h"
#include "platform/kube/group_version.h"

namespace sentrel::platform::kube {

enum class Scope { kNamespace, kRoot };

// "namespace" or "root".
std::string_view ScopeName(Scope scope);

struct RestMapping {
  GroupVersionResource resource;
  GroupVersionKind gvk;
  Scope scope = Scope::kNamespace;
};

// The server does not serve the kind.
class NoKindMatchError : public Error {
 public:
  using Error::Error;
};

class RestMapper {
 public:
  explicit RestMapper(std::shared_ptr<Discovery> discovery);

  RestMapping RESTMapping(const Context& ctx, std::string_view group, std::string_view kind,
                          const std::vector<std::string>& versions = {});

  // Forgets the cached discovery.
  void Invalidate();

  Discovery& discovery() { return *discovery_; }

 private:
  std::optional<RestMapping> Find(const Context& ctx, std::string_view group, std::string_view kind,
                                  const std::vector<std::string>& versions);

  std::shared_ptr<Discovery> discovery_;
};

}  // namespace sentrel::platform::kube
