/*
 * Keeps tags and scripted failures in maps that one mutex guards. PutTag, DeleteTag and
 * InjectFault fill them, and GetTag records each call that gets past the cancellation check, then
 * lets a fault win over the stored tag.
 */
#include "testing/fake_image_registry/fake_image_registry.h"

#include <fmt/format.h>

namespace sentrel::testing {

void FakeImageRegistry::PutTag(const std::string& repository, const std::string& tag,
                               const std::string& digest, images::imageset::ImageIndex index) {
  std::lock_guard lock(mu_);
  repositories_[repository][tag] = Stored{digest, std::move(index)};
}

void FakeImageRegistry::DeleteTag(const std::string& repository, const std::string& tag) {
  std::lock_guard lock(mu_);
  // find() keeps an unknown repository from being created, so deleting from it does nothing.
  auto it = repositories_.find(repository);
  if (it != repositories_.end()) it->second.erase(tag);
}

void FakeImageRegistry::InjectFault(const std::string& repository, const std::string& tag,
                                    FakeTagFault fault) {
  std::lock_guard lock(mu_);
  // Replaces an earlier fault along with its remaining count; the tag need not be stored.
  faults_[{repository, tag}] = fault;
}

std::vector<std::pair<std::string, std::string>> FakeImageRegistry::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

images::imageset::Tag FakeImageRegistry::GetTag(const Context& ctx, std::string_view repository,
                                                std::string_view tag) {
  // Comes before the recording, so a cancelled call neither shows in Calls() nor uses up a fault.
  ctx.ThrowIfDone();
  std::lock_guard lock(mu_);
  std::string repo(repository), name(tag);
  calls_.emplace_back(repo, name);
  std::string request_url = fmt::format("https://{}/v2/{}/manifests/{}", url_, repo, name);
  if (auto f = faults_.find({repo, name}); f != faults_.end()) {
    // Copied because the erase invalidates f. With times = 2, the first call leaves 1, the second
    // reaches 0 and removes the fault, and the third is answered from repositories_.
    FakeTagFault fault = f->second;
    if (fault.times > 0 && --f->second.times == 0) faults_.erase(f);
    if (fault.status == 0) {
      throw Error(fmt::format("Get \"{}\": dial tcp: connection refused", request_url));
    }
    throw images::imageset::RegistryHTTPError(
        fault.status, request_url,
        fmt::format("GET {}: unexpected status code {}", request_url, fault.status));
  }
  auto r = repositories_.find(repo);
  if (r == repositories_.end() || r->second.count(name) == 0) {
    throw images::imageset::RegistryHTTPError(
        404, request_url, fmt::format("GET {}: MANIFEST_UNKNOWN: manifest unknown", request_url));
  }
  const Stored& stored = r->second.at(name);
  return images::imageset::Tag{images::imageset::TagDetails{name, stored.digest, repo},
                               stored.index};
}

}  // namespace sentrel::testing
