/*
 * Lists a registry's repositories and tags, narrows them by filters and reads the image index
 * behind a tag. NewRegistry settles the client configuration, builds the client and hands both to
 * FacadeRegistry, which sends its listings and tag reads through one Retry loop. That loop asks
 * IsRetryableError whether a failure may pass, and makes no attempt on a context that is already
 * done. A tag read decodes the manifest with DecodeImageIndex and, when the digest is blank and an
 * ECR client is set, asks ECR under the name AppendNamespaceIfExist gives.
 */
#include "images/discovery/registry.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/json_parse.h"
#include "base/text.h"
#include "images/registryclient/client.h"
#include "platform/aws/ecr.h"

namespace sentrel::images::discovery {
namespace {

// Counts the first try, so a call that keeps failing is made five times with four waits between.
constexpr int kRegistryAttempts = 5;
constexpr auto kMaxRegistryRetryWait = std::chrono::milliseconds(100);
// Manifest versions of the registry client: an image is published as an
// OCI image index or as a single OCI image manifest, and both carry the
// annotations an image is built from. Registries answer 404 for a tag whose
// manifest type the request does not accept, so both are offered, the index
// first. Docker's manifest types carry no annotations and stay out.
constexpr int kOciImageIndexVersion = 3;
constexpr int kOciImageManifestVersion = 4;

// 500 stands apart from the 502 to 599 range to leave out 501: a server that does not implement a
// request will not do so on the next try.
bool RetryableStatus(int status) {
  return status == 408 || status == 429 || status == 500 || (status >= 502 && status <= 599);
}

// An absent or null key gives an empty map, so optional annotations need no check by the caller. A
// value of another kind throws, and DecodeImageIndex adds its own prefix to that text.
std::map<std::string, std::string> StringMap(const json::Json& doc, const char* key) {
  std::map<std::string, std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_object()) throw Error(fmt::format("{} is not an object", key));
  for (auto& [k, v] : it->items()) out[k] = v.get<std::string>();
  return out;
}

std::string StringOf(const json::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// Keeps two addresses that may differ: registry_url_ is what callers are told, while
// cfg_.registry_url is what the client was built with, and NewRegistry may have set it to the
// discovery URL.
class FacadeRegistry : public DiscoveryRegistry {
 public:
  FacadeRegistry(images::registryclient::URL registry_url, images::registryclient::Config cfg,
                 RegistryOptions options, std::unique_ptr<images::registryclient::RegistryApi> api)
      : registry_url_(std::move(registry_url)),
        cfg_(std::move(cfg)),
        options_(std::move(options)),
        api_(std::move(api)) {
    // Reads the member options_, since the parameter of the constructor has been moved from by
    // now. The clock is not owned and must outlive the facade.
    clock_ = options_.clock != nullptr ? options_.clock : &RealClock();
    random_ = options_.random ? options_.random : DefaultRandomSource();
  }

  // Works in two passes. The first collects the names that the filters select into a set, so a
  // repository named by several filters has its tags listed once; the second cuts those lists
  // down. A failed listing ends the whole call without a partial result.
  images::imageset::RepositoryTags DiscoverRepositoriesWithTags(
      const Context& ctx,
      const std::vector<std::shared_ptr<const images::imageset::ImageRepositoryFilter>>& filters)
      override {
    std::vector<std::string> repositories;
    try {
      repositories = ListRepositories(ctx);
    } catch (...) {
      throw Wrap("failed to list repositories");
    }
    std::set<std::string> selected;
    for (const auto& filter : filters) {
      auto name_filter = filter->RepositoryNameFilter();
      if (!name_filter) continue;
      for (std::string& name : name_filter->Filter(repositories)) selected.insert(std::move(name));
    }
    images::imageset::RepositoryTags result;
    for (const std::string& repository : selected) {
      try {
        result[repository] = ListTags(ctx, repository);
      } catch (...) {
        throw Wrap("failed to list tags");
      }
    }
    // Filters on the same repository apply in turn, each to what the one before left, so they
    // intersect. Tag filters inside one filter join instead. A filter without tag filters leaves
    // its repositories with an empty list, but their keys stay.
    for (const auto& filter : filters) {
      auto name_filter = filter->RepositoryNameFilter();
      if (!name_filter) continue;
      for (auto& [repository, tags] : result) {
        if (name_filter->Filter({repository}).empty()) continue;
        std::vector<std::string> narrowed;
        std::set<std::string> seen;
        for (const auto& tag_filter : filter->TagsFilters()) {
          for (std::string& tag : tag_filter->Filter(tags)) {
            // Patterns may overlap, so a tag is kept at its first match and the order of the
            // result follows the tag filters.
            if (seen.insert(tag).second) narrowed.push_back(std::move(tag));
          }
        }
        tags = std::move(narrowed);
      }
    }
    return result;
  }

  std::vector<std::string> ListRepositories(const Context& ctx) override {
    return Retry(ctx, [&] {
      // Made anew in each attempt, so names received before a failure are not repeated by the next
      // one.
      std::vector<std::string> names;
      auto listing = api_->ListRepositories(ctx);
      while (auto item = listing->Items().Receive(ctx)) names.push_back(std::move(item->name));
      // Receive can also end because the context did. Without this check a cut-off listing could
      // pass for a complete one.
      ctx.ThrowIfDone();
      if (auto error = listing->LastError()) std::rethrow_exception(error);
      return names;
    });
  }

  std::vector<std::string> ListTags(const Context& ctx, const std::string& repository) override {
    return Retry(ctx, [&] {
      std::vector<std::string> names;
      auto listing = api_->ListTags(ctx, repository);
      while (auto item = listing->Items().Receive(ctx)) names.push_back(std::move(item->name));
      ctx.ThrowIfDone();
      if (auto error = listing->LastError()) std::rethrow_exception(error);
      return names;
    });
  }

  images::imageset::Tag GetTag(const Context& ctx, std::string_view repository,
                               std::string_view tag) override {
    // The translation sits outside Retry, so it happens once, after the last attempt, and the loop
    // judges the client's own error type.
    try {
      return Retry(ctx, [&] { return ReadTag(ctx, repository, tag); });
    } catch (const images::registryclient::RegistryHTTPError& e) {
      // The image set judges registry answers by status.
      throw images::imageset::RegistryHTTPError(e.status_code(), e.request_url(), e.what());
    }
  }

  std::string RegistryURL() const override { return registry_url_.host + registry_url_.path; }

 private:
  images::imageset::Tag ReadTag(const Context& ctx, std::string_view repository,
                                std::string_view tag) {
    images::registryclient::TagDetails details = api_->GetTagDetails(
        ctx, images::registryclient::Refspec{std::string(repository), std::string(tag)},
        {kOciImageIndexVersion, kOciImageManifestVersion});
    images::imageset::Tag out;
    out.details.tag_name = details.tag_name;
    out.details.repository_name = details.repository_name;
    out.details.content_digest = details.content_digest;
    // Decoded before ECR is asked, so a manifest that cannot be read costs no ECR call.
    out.index = DecodeImageIndex(details.raw_manifest);
    if (TrimSpace(out.details.content_digest).empty() && options_.ecr_client) {
      std::string name =
          AppendNamespaceIfExist(cfg_.registry_url.String(), details.repository_name);
      try {
        out.details.content_digest = DigestFromEcr(ctx, name, details.tag_name);
      } catch (...) {
        throw Wrap("failed to get image digest");
      }
    }
    return out;
  }

  // Asks by tag with the digest left empty. An answer without images becomes an error rather than
  // an empty digest.
  std::string DigestFromEcr(const Context& ctx, const std::string& repository,
                            const std::string& tag) {
    platform::aws::BatchGetImageInput input;
    input.repository_name = repository;
    input.image_ids.push_back({.image_digest = "", .image_tag = tag});
    platform::aws::BatchGetImageOutput output = options_.ecr_client->BatchGetImage(ctx, input);
    if (output.images.empty()) throw Error("image not found");
    return output.images.front().image_id.image_digest;
  }

  // Runs `attempt` until it returns, fails for good or has failed five times. The bare throw keeps
  // the type of the error, which GetTag's handler matches on. The fifth failure is logged too,
  // then thrown without a wait.
  template <typename F>
  auto Retry(const Context& ctx, F attempt) -> decltype(attempt()) {
    ctx.ThrowIfDone();
    for (int n = 1;; ++n) {
      try {
        return attempt();
      } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (!IsRetryableError(error)) throw;
        options_.logger.Error().Err(error).Msg(
            fmt::format("failed to call registry, attempt {}", n));
        if (n == kRegistryAttempts) throw;
      }
      // Scales the upper bound by a random draw: 0.25 gives a wait of 25 ms. The randomness keeps
      // clients that failed together from returning together.
      auto wait = std::chrono::duration_cast<Duration>(kMaxRegistryRetryWait * random_());
      // A wait cut short by the context ends the loop with the context's error, not the
      // registry's.
      if (!clock_->SleepFor(ctx, wait)) ctx.ThrowIfDone();
    }
  }

  images::registryclient::URL registry_url_;
  images::registryclient::Config cfg_;
  RegistryOptions options_;
  std::unique_ptr<images::registryclient::RegistryApi> api_;
  Clock* clock_;
  RandomSource random_;
};

}  // namespace

// Looks for both HTTP error types, because GetTag replaces the client's with the image set's and
// its callers may ask about either. A null pointer or an exception outside std::exception is not
// retryable.
bool IsRetryableError(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    if (auto* http = FindError<images::registryclient::RegistryHTTPError>(ex)) {
      return RetryableStatus(http->status_code());
    }
    if (auto* http = FindError<images::imageset::RegistryHTTPError>(ex)) {
      return RetryableStatus(http->status_code());
    }
  } catch (...) {
  }
  return false;
}

std::string AppendNamespaceIfExist(std::string_view url_text, const std::string& repository) {
  if (url_text.starts_with("https://")) url_text.remove_prefix(8);
  size_t slash = url_text.find('/');
  if (slash == std::string_view::npos || url_text.find('/', slash + 1) != std::string_view::npos) {
    return repository;
  }
  return fmt::format("{}/{}", url_text.substr(slash + 1), repository);
}

images::imageset::ImageIndex DecodeImageIndex(std::string_view manifest) {
  try {
    json::Json doc = json::Parse(manifest);
    if (!doc.is_object()) throw Error("not a JSON object");
    images::imageset::ImageIndex index;
    if (auto it = doc.find("schemaVersion"); it != doc.end()) index.schema_version = it->get<int>();
    index.media_type = StringOf(doc, "mediaType");
    index.annotations = StringMap(doc, "annotations");
    if (auto it = doc.find("manifests"); it != doc.end() && !it->is_null()) {
      for (const json::Json& m : *it) {
        images::imageset::Descriptor d;
        d.media_type = StringOf(m, "mediaType");
        d.digest = StringOf(m, "digest");
        if (auto size = m.find("size"); size != m.end()) d.size = size->get<int64_t>();
        // A platform that is missing or not an object leaves d.platform unset, which differs from
        // a platform with empty fields.
        if (auto p = m.find("platform"); p != m.end() && p->is_object()) {
          d.platform = images::imageset::Platform{StringOf(*p, "architecture"), StringOf(*p, "os"),
                                                  StringOf(*p, "variant")};
        }
        d.annotations = StringMap(m, "annotations");
        index.manifests.push_back(std::move(d));
      }
    }
    return index;
  } catch (const std::exception& e) {
    throw Error(fmt::format("error deserializing image index: {}", e.what()));
  }
}

std::unique_ptr<DiscoveryRegistry> NewRegistry(bool basic_auth, const std::string& username,
                                               const std::string& password, bool allow_insecure,
                                               RegistryOptions options,
                                               const images::registryclient::URL& registry_url) {
  images::registryclient::Config cfg = images::registryclient::NewConfig();
  cfg.registry_url = registry_url;
  cfg.basic_auth = basic_auth;
  cfg.credentials = {username, password, ""};
  cfg.allow_insecure = allow_insecure;
  cfg.provider = "oci";
  // Has to come before the client is created, which reads its address from cfg. The facade still
  // gets the original registry_url for RegistryURL.
  if (options.discovery_url) cfg.registry_url = *options.discovery_url;
  try {
    cfg.SetProvider(options.provider);
  } catch (...) {
    throw Wrap("failed to apply option");
  }
  if (!options.ca_certs.empty()) cfg.ca_certs = options.ca_certs;
  images::registryclient::ApiOptions api_options;
  if (!options.gitlab_api_url.empty()) api_options.gitlab_api_url = options.gitlab_api_url;
  std::unique_ptr<images::registryclient::RegistryApi> api;
  try {
    api = images::registryclient::NewRegistryApi(cfg, api_options);
  } catch (...) {
    throw Wrap("failed to create registry api object");
  }
  return std::make_unique<FacadeRegistry>(registry_url, std::move(cfg), std::move(options),
                                          std::move(api));
}

}  // namespace sentrel::images::discovery
