// The view of a container registry that image discovery works with: the
// repositories and tags its filters select, and the OCI image index of a tag
// or its single OCI image manifest (with the content digest completed from
// ECR when the registry is reached with the pod's identity and left it out;
// Docker manifest types are not asked for). Listings and tag reads are
// retried on transient answers (408, 429, 500, 502 to 599): at most five
// attempts with a random wait under 100 ms between them.
//
// One facade belongs to one discovery pass and its task.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "images/imageset/filters.h"
#include "images/imageset/image_set.h"
#include "images/imageset/registry.h"
#include "images/registryclient/auth.h"
#include "log/log.h"

namespace sentrel::platform::aws {
class EcrClient;
}
namespace sentrel::images::registryclient {
class RegistryApi;
struct ApiOptions;
}  // namespace sentrel::images::registryclient

namespace sentrel::images::discovery {

struct RegistryOptions {
  // Set for the pod-identity authentication: digests the registry leaves
  // out are read from ECR.
  std::shared_ptr<const platform::aws::EcrClient> ecr_client;
  // Listings and manifests are read from here instead of the registry URL.
  std::optional<images::registryclient::URL> discovery_url;
  std::string provider = "oci";
  std::string ca_certs;  // PEM; empty for the system's authorities
  log::Logger logger;
  Clock* clock = nullptr;  // null: the real clock
  RandomSource random;     // empty: the default source
  // The GitLab lister's address (tests).
  std::string gitlab_api_url;
};

class DiscoveryRegistry : public images::imageset::Registry {
 public:
  virtual ~DiscoveryRegistry() = default;
  // Repository name to the tags the filters select. Throws Error
  // "failed to list repositories: ..." or "failed to list tags: ...".
  virtual images::imageset::RepositoryTags DiscoverRepositoriesWithTags(
      const Context& ctx,
      const std::vector<std::shared_ptr<const images::imageset::ImageRepositoryFilter>>&
          filters) = 0;
  virtual std::vector<std::string> ListRepositories(const Context& ctx) = 0;
  virtual std::vector<std::string> ListTags(const Context& ctx, const std::string& repository) = 0;
};

// Throws Error "failed to apply option: invalid registry provider: <name>"
// or "failed to create registry api object: ...". Makes no request.
std::unique_ptr<DiscoveryRegistry> NewRegistry(bool basic_auth, const std::string& username,
                                               const std::string& password, bool allow_insecure,
                                               RegistryOptions options,
                                               const images::registryclient::URL& registry_url);

// Whether the retry policy retries `e`: a registry answer of 408, 429, 500
// or 502 to 599, itself or wrapped.
bool IsRetryableError(const std::exception_ptr& e);

// The ECR repository name of `repository` under the registry address
// `url_text`: an address with exactly one path segment puts it in front.
std::string AppendNamespaceIfExist(std::string_view url_text, const std::string& repository);

// The OCI image index (or a single manifest's media type and annotations)
// of a manifest document. Throws Error "error deserializing image index: ...".
images::imageset::ImageIndex DecodeImageIndex(std::string_view manifest);

}  // namespace sentrel::images::discovery
