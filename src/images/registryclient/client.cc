/*
 * Builds registry addresses, sends requests through a connector shared by the client and its
 * listings, and turns the JSON answers into names, layer digests or errors. NewRegistryApi
 * validates the configuration and fills in blank credentials before it constructs RegistryApiImpl.
 * A listing method returns a Listing whose producer thread runs a lambda with its own copies of
 * what it needs: it fetches a page, checks the status, sends the names and only then looks for the
 * next page. Registry pages follow link headers, while GitLab pages follow x-next-page numbers
 * over a separate HTTP client. PageGuard bounds both kinds of loop.
 */
#include "images/registryclient/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <set>

#include "base/file.h"
#include "base/json_parse.h"
#include "base/text.h"
#include "platform/http/client.h"

namespace sentrel::images::registryclient {

namespace http = platform::http;
using json::Json;

namespace {

// 4 << 20 is 4,194,304 bytes (4 MiB), the limit handed to ReadFileWithin for the configuration
// file.
constexpr size_t kMaxDockerConfigBytes = 4 << 20;

// Percent-encodes a path part, keeping unreserved characters and `keep`.
std::string PathEscape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values and a
  // negative char would spoil the kHex index. The UTF-8 bytes C3 A9 come out as "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // "%" itself is escaped too, so callers must pass unescaped text: "a%2Fb" would become
      // "a%252Fb".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RepositoryPath(std::string_view repository) { return PathEscape(repository, "/"); }
// The colon stays for digests such as "sha256:ab". A slash becomes "%2F", so EndpointURL, which
// splits on "/", sees the reference as one part.
std::string ReferencePath(std::string_view reference) { return PathEscape(reference, ":"); }

// The host a container client's configuration key names: "https://h/v1/",
// "h" and "http://h" all name "h".
std::string KeyHost(std::string_view key) {
  if (auto s = key.find("://"); s != std::string_view::npos) key.remove_prefix(s + 3);
  key = key.substr(0, key.find('/'));
  return AsciiLower(key);
}

// The RegistryHTTPError of an answer with a status from 400 to 599.
void CheckAnswer(const http::ClientResponse& response, const std::string& url) {
  // Any other status returns normally and the caller goes on with the answer, so a body that is
  // not JSON then fails in ParseBody.
  if (response.status < 400 || response.status > 599) return;
  throw RegistryHTTPError(response.status, http::RedactURL(url), response.body);
}

// Puts `what` in front of a parse failure, so that an error read from a listing's LastError tells
// which document was bad.
Json ParseBody(const std::string& body, std::string_view what) {
  try {
    return json::Parse(body);
  } catch (const Error& e) {
    throw Error(fmt::format("decoding {}: {}", what, e.what()));
  }
}

std::vector<std::string> StringList(const Json& doc, const char* key, std::string_view what) {
  if (!doc.is_object()) throw Error(fmt::format("decoding {}: not a JSON object", what));
  std::vector<std::string> out;
  auto it = doc.find(key);
  // A missing key and a JSON null both count as an empty list; registries may answer "tags": null
  // for a repository without tags.
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) throw Error(fmt::format("decoding {}: {} is not a list", what, key));
  for (const auto& v : *it) {
    // One bad element fails the whole page: callers send names only once this list is complete, so
    // none of that page's names go out.
    if (!v.is_string()) throw Error(fmt::format("decoding {}: {} holds a non-text", what, key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The next page of a listing from its "link" header, or nullopt.
std::optional<std::string> NextPage(const http::ClientResponse& response, const URL& current) {
  std::string link = response.Header("link");
  if (link.empty()) return std::nullopt;
  // The match must cover the whole header, so a second link after the "next" one is an error, not
  // a silent end of the listing. The pattern is compiled once, on first use; C++ guards that
  // initialization when several listings start together.
  static const RE2 kLink(R"re(^<([^>]*)>;\s+rel="next"\s*$)re");
  std::string target;
  if (!RE2::FullMatch(link, kLink, &target)) {
    throw Error(fmt::format("malformed link header: {}", link));
  }
  URL next = URL::Parse(target);
  if (next.scheme.empty() && next.host.empty()) {
    next.scheme = current.scheme;
    next.host = current.host;
    if (!next.path.starts_with("/")) next.path = "/" + next.path;
  } else if (next.scheme != current.scheme || next.host != current.host) {
    throw Error(fmt::format("next page link leaves the registry: {}", http::RedactURL(target)));
  }
  return next.String();
}

// Bounds a listing's pages: no address read twice, no more than the limit.
class PageGuard {
 public:
  // Call this before requesting `page`. The size is checked after the insertion, so 10,000
  // addresses pass and the next one throws without being fetched. Addresses are compared as text;
  // two spellings of one address count as two pages.
  void Visit(const std::string& page) {
    if (!seen_.insert(page).second) {
      throw Error(
          fmt::format("listing loops: next page {} was already read", http::RedactURL(page)));
    }
    if (seen_.size() > kMaxListingPages) {
      throw Error(fmt::format("listing has more than {} pages", kMaxListingPages));
    }
  }

 private:
  std::set<std::string> seen_;
};

// Zero means that no page follows: a header that is missing, blank, not a number, followed by
// other text or too large for an int gives 0. "2" gives 2, "2x" gives 0. A negative number is
// returned as it is, and the loops that call this stop on it as well.
int NextPageNumber(const http::ClientResponse& response) {
  std::string text(TrimSpace(response.Header("x-next-page")));
  int page = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return page;
}

// The media type a manifest version asks for; empty for 1, which lets the
// registry choose. Throws Error "invalid manifest version" for others.
std::string_view ManifestMediaType(int version) {
  switch (version) {
    case 1:
      return "";
    case 2:
      return "application/vnd.docker.distribution.manifest.v2+json";
    case 3:
      return "application/vnd.oci.image.index.v1+json";
    case 4:
      return "application/vnd.oci.image.manifest.v1+json";
    default:
      throw Error("invalid manifest version");
  }
}

// Reads schemaVersion first because it decides which list and which key hold the digests. An image
// index also has version 2 but no "layers", so it gives an empty list. The version must be a JSON
// integer; the text "2" is refused.
std::vector<std::string> ManifestLayers(const Json& doc) {
  if (!doc.is_object()) throw Error("decoding manifest: not a JSON object");
  auto version = doc.find("schemaVersion");
  if (version == doc.end() || !version->is_number_integer()) {
    throw Error("unknown manifest schema version");
  }
  const char* list_key;
  const char* digest_key;
  switch (version->get<int64_t>()) {
    case 1:
      list_key = "fsLayers";
      digest_key = "blobSum";
      break;
    case 2:
      list_key = "layers";
      digest_key = "digest";
      break;
    default:
      throw Error("unknown manifest schema version");
  }
  std::vector<std::string> layers;
  auto list = doc.find(list_key);
  if (list == doc.end() || list->is_null()) return layers;
  if (!list->is_array()) throw Error(fmt::format("decoding manifest: {} is not a list", list_key));
  for (const auto& layer : *list) {
    // The is_object test guards find here and short-circuits the condition below. A single layer
    // without a text digest fails the manifest, so callers never get a shortened list.
    auto d = layer.is_object() ? layer.find(digest_key) : layer.end();
    if (!layer.is_object() || d == layer.end() || !d->is_string()) {
      throw Error(fmt::format("decoding manifest: a layer without {}", digest_key));
    }
    layers.push_back(d->get<std::string>());
  }
  return layers;
}

// The configuration as the connectors see it; credentials change on reload.
class SharedConfig : public ConnectorConfig {
 public:
  explicit SharedConfig(Config config) : config_(std::move(config)) {}
  bool AllowInsecure() const override { return config_.allow_insecure; }
  std::string CACerts() const override { return config_.ca_certs; }
  // Returns a copy made under the lock, so the caller's credentials stay whole while another
  // thread reloads them.
  RegistryCredentials Credentials() const override {
    std::lock_guard lock(mu_);
    return config_.credentials;
  }
  // The lock is held while the file is read. Credentials() waits that long, but cannot see a new
  // user beside an old password.
  void LoadCredentialsFromDockerConfig(bool force) override {
    std::lock_guard lock(mu_);
    config_.LoadCredentialsFromDockerConfig(force);
  }
  uint32_t MaxConcurrentRequests() const override { return config_.max_concurrent_requests; }
  std::string UserAgent() const override { return config_.user_agent; }

 private:
  mutable std::mutex mu_;
  Config config_;  // credentials guarded by mu_; the rest fixed
};

// Two configurations live side by side. config_ is fixed and supplies addresses, page size and the
// GitLab token; the connector's SharedConfig is the one whose credentials a reload changes. A
// reload therefore does not reach config_.credentials.
class RegistryApiImpl : public RegistryApi {
 public:
  // config_ copies the argument before the body moves it into SharedConfig, so the body reads
  // basic_auth from config_ and not from the moved-from argument.
  RegistryApiImpl(Config config, ApiOptions options)
      : config_(config), options_(std::move(options)) {
    auto shared = std::make_shared<SharedConfig>(std::move(config));
    connector_ = config_.basic_auth ? NewBasicAuthConnector(shared) : NewTokenAuthConnector(shared);
  }

  // Returns normally for any status outside 400 to 599, without reading the answer's body.
  void DeleteTag(const Context& ctx, const Refspec& ref) override {
    std::string url = EndpointURL(config_.registry_url,
                                  fmt::format("v2/{}/manifests/{}", RepositoryPath(ref.repository),
                                              ReferencePath(ref.reference)));
    CheckAnswer(connector_->Delete(ctx, url, {}, ""), url);
  }

  // Covers what went through the connector; the GitLab lister's own client bypasses it.
  Statistics GetStatistics() const override { return connector_->GetStatistics(); }

  using RegistryApi::GetTagDetails;

  TagDetails GetTagDetails(const Context& ctx, const Refspec& ref,
                           const std::vector<int>& versions) override {
    std::string accept;
    // Versions are resolved before the request, so an invalid one throws with nothing sent. {3, 4}
    // joins the two OCI types with ", "; {1, 3} gives only the index type, since 1 adds nothing.
    // {1} and {} leave `accept` empty, and then no Accept header is set.
    for (int version : versions) {
      std::string_view type = ManifestMediaType(version);
      if (type.empty()) continue;
      if (!accept.empty()) accept += ", ";
      accept += type;
    }
    Headers headers;
    if (!accept.empty()) headers.emplace_back("Accept", std::move(accept));
    std::string url = EndpointURL(config_.registry_url,
                                  fmt::format("v2/{}/manifests/{}", RepositoryPath(ref.repository),
                                              ReferencePath(ref.reference)));
    http::ClientResponse response = connector_->Get(ctx, url, headers, "pull:" + ref.repository);
    CheckAnswer(response, url);
    Json doc = ParseBody(response.body, "manifest");
    TagDetails details;
    details.repository_name = ref.repository;
    details.tag_name = ref.reference;
    details.content_digest = response.Header("docker-content-digest");
    details.layers = ManifestLayers(doc);
    // Moved last, once the body has been parsed and its layers read. Keeping the registry's own
    // bytes matters because a content digest is computed over them; JSON written out again from
    // `doc` could differ.
    details.raw_manifest = std::move(response.body);
    return details;
  }

  std::unique_ptr<RepositoryListResponse> ListRepositories(const Context& ctx) override {
    if (config_.provider == "gitlab") return ListGitLab(ctx);
    return std::make_unique<RepositoryListResponse>(
        ctx, config_.page_size,
        [config = config_, connector = connector_](const Context& c, Channel<Repository>& out) {
          Paginate(config, *connector, c, "v2/_catalog", "catalog:", true, [&](const Json& page) {
            for (auto& name : StringList(page, "repositories", "repository catalog")) {
              // When Send fails, ThrowIfDone turns a cancelled context into an exception that
              // unwinds Paginate. This is how destroying a Listing gets its producer to end.
              if (!out.Send(c, Repository{std::move(name)})) c.ThrowIfDone();
            }
          });
        });
  }

  std::unique_ptr<TagListResponse> ListTags(const Context& ctx,
                                            const std::string& repository) override {
    return std::make_unique<TagListResponse>(
        ctx, config_.page_size,
        [config = config_, connector = connector_, repository](const Context& c,
                                                               Channel<Tag>& out) {
          // The repository name is escaped in the address only; the hint and the Tag values carry
          // it as the caller gave it.
          Paginate(config, *connector, c,
                   fmt::format("v2/{}/tags/list", RepositoryPath(repository)),
                   "metadata_read:" + repository, false, [&](const Json& page) {
                     for (auto& name : StringList(page, "tags", "tag list")) {
                       if (!out.Send(c, Tag{std::move(name), repository})) c.ThrowIfDone();
                     }
                   });
        });
  }

 private:
  // Runs on a listing's producer thread, which may outlive the client: it
  // holds its own copy of the configuration and a share of the connector.
  template <typename OnPage>
  static void Paginate(const Config& config, Connector& connector, const Context& ctx,
                       const std::string& endpoint, const std::string& hint, bool catalog,
                       OnPage on_page) {
    URL first = URL::Parse(EndpointURL(config.registry_url, endpoint));
    // Keeps a query that the registry URL brought along: "x=1" becomes "x=1&n=100". Only the first
    // page gets n this way; later pages use the link's query as it stands.
    first.query += (first.query.empty() ? "" : "&") + fmt::format("n={}", config.page_size);
    std::string url = first.String();
    PageGuard guard;
    for (bool first_page = true;; first_page = false) {
      guard.Visit(url);
      http::ClientResponse response = connector.Get(ctx, url, {}, hint);
      // On the first catalog page a 404 is taken to mean that the registry has no catalog, and it
      // becomes a 501 so that callers can tell the case by status. A later page or a tag list
      // keeps its 404 through CheckAnswer.
      if (catalog && first_page && response.status == 404) {
        throw RegistryHTTPError(501, http::RedactURL(url),
                                "registry does not implement repository listings");
      }
      CheckAnswer(response, url);
      // Names go out before the link header is judged, so a page with a bad link still delivers
      // its names and the error follows them.
      on_page(ParseBody(response.body, catalog ? "repository catalog" : "tag list"));
      auto next = NextPage(response, URL::Parse(url));
      if (!next) return;
      url = *next;
    }
  }

  // Works in two passes: first the ids of all projects the token is a member of, then the registry
  // repositories of one project after another. No name is sent until the project list is complete,
  // so a failure in the first pass gives an error and no names.
  std::unique_ptr<RepositoryListResponse> ListGitLab(const Context& ctx) {
    const uint32_t page_size = config_.page_size == 0 ? 100 : config_.page_size;
    // This client is separate from the connector, so ca_certs, allow_insecure and
    // max_concurrent_requests of config_ do not apply to it. A body may hold 64 << 20 bytes, which
    // is 64 MiB.
    http::Client::Options client_options;
    client_options.timeout = std::chrono::seconds(30);
    client_options.ca_file = options_.gitlab_ca_file;
    client_options.keep_connections = true;
    client_options.max_body_bytes = 64 << 20;
    auto client = std::make_shared<http::Client>(client_options);
    std::string base = options_.gitlab_api_url;
    while (base.ends_with("/")) base.pop_back();
    // The password of the registry credentials doubles as the GitLab API token. It is taken from
    // config_, so it is the one the client was constructed with.
    const std::string token = config_.credentials.password;
    return std::make_unique<RepositoryListResponse>(
        ctx, page_size,
        [client, base, token, page_size](const Context& c, Channel<Repository>& out) {
          auto get = [&](const std::string& url) {
            http::ClientRequest request;
            request.url = url;
            request.headers.emplace_back("Private-Token", token);
            return client->Do(c, request);
          };
          std::vector<int64_t> projects;
          PageGuard project_pages;
          for (int page = 1; page >= 1;) {
            c.ThrowIfDone();
            std::string url = fmt::format("{}/api/v4/projects?membership=true&page={}&per_page={}",
                                          base, page, page_size);
            project_pages.Visit(url);
            http::ClientResponse response = get(url);
            CheckAnswer(response, url);
            Json doc = ParseBody(response.body, "GitLab projects");
            if (!doc.is_array()) throw Error("decoding GitLab projects: not a JSON list");
            for (const auto& p : doc) {
              auto id = p.is_object() ? p.find("id") : p.end();
              if (!p.is_object() || id == p.end() || !id->is_number_integer()) {
                throw Error("decoding GitLab projects: a project without an integer id");
              }
              projects.push_back(id->get<int64_t>());
            }
            // An empty page ends the project list whatever x-next-page says.
            if (doc.empty()) break;
            page = NextPageNumber(response);
          }
          for (int64_t project : projects) {
            // A new guard for each project makes the page limit count per project and not over the
            // whole listing.
            PageGuard repository_pages;
            for (int page = 1; page > 0;) {
              c.ThrowIfDone();
              std::string url =
                  fmt::format("{}/api/v4/projects/{}/registry/repositories?page={}&per_page={}",
                              base, project, page, page_size);
              repository_pages.Visit(url);
              http::ClientResponse response = get(url);
              // Must come before CheckAnswer, which would throw on the 404 and end the whole
              // listing. The break leaves only this project's page loop.
              if (response.status == 404) break;  // a project without a registry
              CheckAnswer(response, url);
              Json doc = ParseBody(response.body, "GitLab registry repositories");
              if (!doc.is_array()) {
                throw Error("decoding GitLab registry repositories: not a JSON list");
              }
              for (const auto& r : doc) {
                auto path = r.is_object() ? r.find("path") : r.end();
                if (!r.is_object() || path == r.end() || !path->is_string()) {
                  throw Error("decoding GitLab registry repositories: a repository without a path");
                }
                if (!out.Send(c, Repository{path->get<std::string>()})) c.ThrowIfDone();
              }
              page = NextPageNumber(response);
            }
          }
        });
  }

  const Config config_;
  const ApiOptions options_;
  std::shared_ptr<Connector> connector_;
};

}  // namespace

std::vector<std::string> ParseManifestLayers(std::string_view manifest) {
  return ManifestLayers(ParseBody(std::string(manifest), "manifest"));
}

// Wraps the text in a response with one header, so it passes the same checks as a listing's
// answer. Empty text adds no header, which NextPage reads as the last page.
std::optional<std::string> NextPageLink(std::string_view link, const URL& current) {
  http::ClientResponse response;
  if (!link.empty()) response.headers.emplace("link", std::string(link));
  return NextPage(response, current);
}

// The match is exact, so "GitLab" is refused. `provider` keeps its old value when this throws.
void Config::SetProvider(std::string_view name) {
  if (name != "oci" && name != "gitlab") {
    throw Error(fmt::format("invalid registry provider: {}", name));
  }
  provider = std::string(name);
}

// page_size is both the n= of registry requests and the capacity of a listing's channel, so zero
// would make neither usable.
void Config::Validate() const {
  if (page_size == 0) throw Error("pagesize must be nonzero");
  if (max_concurrent_requests == 0) throw Error("max requests must be nonzero");
}

void Config::LoadCredentialsFromDockerConfig(bool force) {
  // Without force, credentials that were set explicitly win over the file.
  if (!force && !credentials.IsBlank()) return;
  auto loaded = DockerConfigCredentials(DockerConfigPath(), registry_url.host);
  if (!loaded) return;
  if (!loaded->identity_token.empty()) {
    credentials.identity_token = loaded->identity_token;
  } else {
    credentials.user = loaded->user;
    credentials.password = loaded->password;
  }
}

Config NewConfig() { return Config{}; }

std::string DockerConfigPath() {
  // An empty DOCKER_CONFIG counts as unset. Without HOME the path becomes "/.docker/config.json".
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir && *dir) {
    return std::string(dir) + "/config.json";
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.docker/config.json";
}

std::optional<RegistryCredentials> DockerConfigCredentials(const std::string& path,
                                                           std::string_view host) {
  Json doc;
  try {
    doc = json::Parse(ReadFileWithin(path, kMaxDockerConfigBytes));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto auths = doc.find("auths");
  if (auths == doc.end() || !auths->is_object()) return std::nullopt;
  std::string want = AsciiLower(host);
  // Docker Hub's entry is kept under its index address.
  auto matches = [&](const std::string& key) {
    std::string h = KeyHost(key);
    return h == want || (want == "registry-1.docker.io" && h == "index.docker.io");
  };
  for (const auto& [key, entry] : auths->items()) {
    // The first matching entry that is an object decides the result; later matches are not tried,
    // even when its "auth" cannot be decoded. An entry with none of the known fields gives blank
    // credentials, not nullopt.
    if (!matches(key) || !entry.is_object()) continue;
    auto text = [&entry = entry](const char* k) {
      auto it = entry.find(k);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    RegistryCredentials creds;
    creds.identity_token = text("identitytoken");
    if (!creds.identity_token.empty()) return creds;
    creds.user = text("username");
    creds.password = text("password");
    // A nonempty "auth" overrides "username" and "password". It is base64 of "user:password",
    // split at the first colon because a password may hold more: "alice:pw:with:colons" gives
    // "alice" and "pw:with:colons".
    if (std::string auth = text("auth"); !auth.empty()) {
      auto decoded = DecodeBase64(auth);
      if (!decoded) return std::nullopt;
      auto colon = decoded->find(':');
      if (colon == std::string::npos) return std::nullopt;
      creds.user = decoded->substr(0, colon);
      creds.password = decoded->substr(colon + 1);
    }
    return creds;
  }
  return std::nullopt;
}

// The base class is initialized before the members, so the message is formatted while request_url
// and wrapped are still intact; the moves come after. A blank URL selects the short form, such as
// "Code 404: nope".
RegistryHTTPError::RegistryHTTPError(int status_code, std::string request_url, std::string wrapped)
    : Error(TrimSpace(request_url).empty() ? fmt::format("Code {}: {}", status_code, wrapped)
                                           : fmt::format("URL: {}, Code: {}, WrappedErr: {}",
                                                         request_url, status_code, wrapped)),
      status_code_(status_code),
      request_url_(std::move(request_url)),
      wrapped_(std::move(wrapped)) {}

// 501 is left out because asking again does not make a server support the request; Paginate
// reports a missing catalog with that status.
bool RegistryHTTPError::IsRetryable() const {
  return status_code_ == 408 || status_code_ == 429 || status_code_ == 500 ||
         (status_code_ >= 502 && status_code_ <= 599);
}

// Splitting at the first colon keeps digests whole: "app:sha256:ab" gives "app" and "sha256:ab".
// The repository must therefore hold no colon; "host:5000/app:1" would give the repository "host".
// Either side may come out empty without an error.
Refspec Refspec::Parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) throw Error("invalid refspec");
  return Refspec{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The registry URL's query is kept, and its path, stripped of outer slashes, is the namespace.
// With "/team/sub/" the endpoint "v2/_catalog" splits into "v2" and "_catalog" and becomes
// "/v2/team/sub/_catalog".
std::string EndpointURL(const URL& registry, std::string_view endpoint) {
  URL url = registry;
  std::string ns(Trim(registry.path, "/"));
  std::vector<std::string> parts = SplitNonEmpty(endpoint, '/');
  if (!ns.empty() && parts.size() >= 2) {
    std::string path = "/" + parts[0] + "/" + ns;
    for (size_t i = 1; i < parts.size(); ++i) path += "/" + parts[i];
    url.path = path;
  } else {
    // Also taken by a one-part endpoint such as "v2/", which gets no namespace. The endpoint is
    // used as written here, while the branch above drops empty parts.
    url.path = "/" + std::string(endpoint);
  }
  return url.String();
}

// The order matters: bad settings and a foreign GitLab host are refused before the credentials
// file is read or a connector exists. The host check is needed because the GitLab lister sends the
// registry password to the GitLab API.
std::unique_ptr<RegistryApi> NewRegistryApi(Config config, ApiOptions options) {
  config.Validate();
  if (config.provider == "gitlab" && config.registry_url.host != kGitLabRegistryHost) {
    throw Error(fmt::format(
        "the gitlab provider lists only {}, not {}: the GitLab token would go to another host",
        kGitLabRegistryHost, config.registry_url.host));
  }
  config.LoadCredentialsFromDockerConfig(false);
  return std::make_unique<RegistryApiImpl>(std::move(config), std::move(options));
}

}  // namespace sentrel::images::registryclient
