// The registry client: reads a container registry through the registry
// HTTP API v2 — the repository catalog and the tag lists, page by page along
// the answers' "link" headers, and the manifests of tags — and, for the
// public GitLab registry, lists repositories through the GitLab API v4.
//
// Every registry request goes through a connector (connector.h). The client
// writes no log lines and retries nothing itself; registry answers from 400
// to 599 surface as RegistryHTTPError so that callers can judge them by
// status.
//
// Listings run on a producer thread of their own that fills a bounded
// channel of `page_size` names and closes it when the listing is complete or
// fails; the failure is set before the channel closes. A next-page link that
// leaves the registry (another scheme, host or port), names an address
// already read, or passes 10,000 pages ends the listing with an error.
//
// Thread-safety: a RegistryApi may be used from several threads at once; one
// listing has one consumer.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "images/registryclient/auth.h"
#include "images/registryclient/connector.h"

namespace sentrel::images::registryclient {

inline constexpr std::string_view kDefaultRegistryURL = "https://index.docker.io";
inline constexpr std::string_view kDefaultUserAgent = "brannic";
// The public GitLab registry, the only one whose repositories the GitLab
// lister reads, and the API it reads them from.
inline constexpr std::string_view kGitLabRegistryHost = "registry.gitlab.com";
inline constexpr std::string_view kGitLabAPIURL = "https://gitlab.com";
inline constexpr size_t kMaxListingPages = 10000;

struct Config {
  URL registry_url = URL::Parse(kDefaultRegistryURL);
  RegistryCredentials credentials;
  uint32_t page_size = 100;
  uint32_t max_concurrent_requests = 5;
  bool basic_auth = false;
  bool allow_insecure = false;
  std::string ca_certs;  // PEM
  std::string user_agent = std::string(kDefaultUserAgent);
  std::string provider = "oci";  // "oci" or "gitlab"

  // Throws Error "invalid registry provider: <name>".
  void SetProvider(std::string_view name);
  // Throws Error "pagesize must be nonzero" or "max requests must be nonzero".
  void Validate() const;
  // Takes the credentials of the registry's host from the container
  // client's configuration file when forced or when user and password are
  // blank; leaves them as they are when the file or the entry cannot be read.
  void LoadCredentialsFromDockerConfig(bool force);
};

Config NewConfig();

// Where the container client's configuration file is: $DOCKER_CONFIG/
// config.json, else $HOME/.docker/config.json.
std::string DockerConfigPath();
// The credentials of `host` in that file's `auths`; nullopt when the file or
// the entry cannot be read. An identity token, when the entry has one,
// replaces user and password.
std::optional<RegistryCredentials> DockerConfigCredentials(const std::string& path,
                                                           std::string_view host);

// A registry answer with a status from 400 to 599.
class RegistryHTTPError : public Error {
 public:
  RegistryHTTPError(int status_code, std::string request_url, std::string wrapped);
  int status_code() const { return status_code_; }
  const std::string& request_url() const { return request_url_; }
  const std::string& wrapped() const { return wrapped_; }
  // 408, 429, 500 and 502 to 599.
  bool IsRetryable() const;

 private:
  int status_code_;
  std::string request_url_;
  std::string wrapped_;
};

// A manifest reference: repository and tag (or digest).
struct Refspec {
  std::string repository;
  std::string reference;

  std::string String() const { return repository + ":" + reference; }
  // Splits at the first ":"; throws Error "invalid refspec" without one.
  static Refspec Parse(std::string_view text);
};

struct TagDetails {
  std::string repository_name;
  std::string tag_name;
  // The manifest document as the registry sent it (valid JSON).
  std::string raw_manifest;
  // From "docker-content-digest"; empty when the registry sent none.
  std::string content_digest;
  // Layer digests in document order; empty for an image index.
  std::vector<std::string> layers;
};

struct Repository {
  std::string name;
};

struct Tag {
  std::string name;
  std::string repository_name;
};

// A listing in progress. Drain `Items()` to its end, then read LastError.
// Destroying a listing stops its producer; a listing may outlive the client
// that started it.
template <typename T>
class Listing {
 public:
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    ctx_.Cancel();
    if (producer_.joinable()) producer_.join();
  }

  Channel<T>& Items() { return *items_; }
  // The failure that ended the listing; null after a complete one. Read it
  // once the channel has closed.
  std::exception_ptr LastError() const {
    std::lock_guard lock(*mu_);
    return *error_;
  }

  // For the client: starts `produce(ctx, send)` on the producer thread.
  template <typename F>
  Listing(const Context& parent, size_t capacity, F produce)
      : ctx_(WithCancel(parent)),
        items_(std::make_shared<Channel<T>>(capacity)),
        mu_(std::make_shared<std::mutex>()),
        error_(std::make_shared<std::exception_ptr>()) {
    producer_ = std::thread([ctx = Context(ctx_), items = items_, mu = mu_, error = error_,
                             produce = std::move(produce)]() mutable {
      try {
        produce(ctx, *items);
      } catch (...) {
        std::lock_guard lock(*mu);
        *error = std::current_exception();
      }
      items->Close();
    });
  }

 private:
  CancelableContext ctx_;
  std::shared_ptr<Channel<T>> items_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::exception_ptr> error_;  // guarded by *mu_
  std::thread producer_;
};

using RepositoryListResponse = Listing<Repository>;
using TagListResponse = Listing<Tag>;

class RegistryApi {
 public:
  virtual ~RegistryApi() = default;
  virtual void DeleteTag(const Context& ctx, const Refspec& ref) = 0;
  virtual Statistics GetStatistics() const = 0;
  // `manifest_versions` name the media types the Accept header offers, in
  // order of preference: 1 none (the registry's choice; so is an empty
  // list), 2 Docker manifest v2, 3 OCI image index, 4 OCI image manifest;
  // others throw Error "invalid manifest version" before any request.
  virtual TagDetails GetTagDetails(const Context& ctx, const Refspec& ref,
                                   const std::vector<int>& manifest_versions) = 0;
  TagDetails GetTagDetails(const Context& ctx, const Refspec& ref, int manifest_version) {
    return GetTagDetails(ctx, ref, std::vector<int>{manifest_version});
  }
  virtual std::unique_ptr<RepositoryListResponse> ListRepositories(const Context& ctx) = 0;
  virtual std::unique_ptr<TagListResponse> ListTags(const Context& ctx,
                                                    const std::string& repository) = 0;
};

struct ApiOptions {
  // The GitLab API's address; tests point it at a fake.
  std::string gitlab_api_url = std::string(kGitLabAPIURL);
  // Trusted authorities of the GitLab lister's client (tests).
  std::string gitlab_ca_file;
};

// Throws Error: "pagesize must be nonzero", "max requests must be nonzero",
// or, for the "gitlab" provider with a registry other than the public GitLab
// registry, "the gitlab provider lists only registry.gitlab.com, not <host>".
std::unique_ptr<RegistryApi> NewRegistryApi(Config config, ApiOptions options = {});

// The layer digests of a manifest document (schema 1 "fsLayers", schema 2
// "layers"; none for an image index). Throws Error "unknown manifest schema
// version" or a decoding error.
std::vector<std::string> ParseManifestLayers(std::string_view manifest);

// The next page named by a listing answer's "link" header (nullopt when it
// is empty), completed with the scheme and host of `current`. Throws Error
// "malformed link header: ..." or "next page link leaves the registry: ...".
std::optional<std::string> NextPageLink(std::string_view link, const URL& current);

// The address of an API endpoint ("v2/_catalog") under the registry URL; a
// path of the registry URL is a namespace that follows "v2".
std::string EndpointURL(const URL& registry, std::string_view endpoint);

}  // namespace sentrel::images::registryclient
