// Names of API groups, versions, kinds and resources as the client uses them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace sentrel::platform::kube {

struct GroupVersionKind {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;
  bool operator==(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;  // plural, lower case: "configmaps"
  bool operator==(const GroupVersionResource&) const = default;
};

// "apps/v1", or "v1" for the core group.
inline std::string GroupVersionText(std::string_view group, std::string_view version) {
  if (group.empty()) return std::string(version);
  return std::string(group) + "/" + std::string(version);
}

// The group and version of an apiVersion text ("apps/v1" or "v1").
inline std::pair<std::string, std::string> ParseApiVersion(std::string_view api_version) {
  size_t slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

}  // namespace sentrel::platform::kube
