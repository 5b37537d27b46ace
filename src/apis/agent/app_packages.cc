/*
 * Lookups through the optional kapp parts of application wrappers and package metadata: each tests
 * every optional before dereferencing it and returns an empty string when one is absent, so
 * callers cannot tell absent from empty.
 */
#include "apis/agent/app_packages.h"

namespace sentrel::apis::agent {

std::string SentrelAppWrapper::GetPackageRefName() const {
  if (!spec.app.backend.kapp || !spec.app.backend.kapp->spec.package_ref) return {};
  return spec.app.backend.kapp->spec.package_ref->ref_name;
}

std::string SentrelAppWrapper::GetPackageVersion() const {
  if (!status.app.backend_status || !status.app.backend_status->kapp) return {};
  return status.app.backend_status->kapp->status.version;
}

std::string GetDisplayName(const SentrelPackageMetadata* metadata) {
  if (metadata == nullptr || !metadata->spec.backend.kapp) return {};
  return metadata->spec.backend.kapp->display_name;
}

}  // namespace sentrel::apis::agent
