#include "platform/kube/meta/group_version.h"

#include <fmt/format.h>

namespace sentrel::platform::kube::meta {

std::string GroupVersion::String() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

GroupVersionKind GroupVersion::WithKind(std::string kind) const {
  return {group, version, std::move(kind)};
}

std::string GroupVersionKind::String() const {
  return fmt::format("{}/{}, Kind={}", group, version, kind);
}

GroupVersion ParseGroupVersion(std::string_view text) {
  if (text.empty() || text == "/") return {};
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return {"", std::string(text)};
  if (text.find('/', slash + 1) != std::string_view::npos)
    throw GroupVersionError(fmt::format("unexpected GroupVersion string: {}", text));
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

GroupVersionKind GroupVersionKindOf(std::string_view api_version, std::string_view kind) {
  return ParseGroupVersion(api_version).WithKind(std::string(kind));
}

}  // namespace sentrel::platform::kube::meta
