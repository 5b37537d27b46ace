/*
 * Sends registry requests for two kinds of connector, with basic credentials or with bearer
 * tokens. A call takes a slot of the connector's semaphore and runs Inner, which builds the
 * headers, picks the authorisation and hands the request to RetryTransport::Send. After a refusal
 * Send reloads the credentials and calls Inner again through a callback; the X-Retry header ends
 * this recursion at one level. The token connector also answers bearer challenges through an
 * Authenticator, whose own requests return through the same transport. Its authenticator and token
 * cache are replaced together under one lock.
 */
#include "images/registryclient/connector.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/text.h"

namespace sentrel::images::registryclient {

namespace http = platform::http;

namespace {

// 64 MiB: 64 << 20 is 67,108,864 bytes.
constexpr size_t kMaxResponseBytes = 64 << 20;

bool SameHeaderName(std::string_view a, std::string_view b) {
  return AsciiLower(TrimSpace(a)) == AsciiLower(TrimSpace(b));
}

// Erases each entry of that name, whatever its case or surrounding blanks, before appending one,
// so a caller's "authorization" cannot travel beside the connector's "Authorization".
void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return SameHeaderName(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return SameHeaderName(h.first, name); });
}

// The first match wins; an absent header and an empty one both give "".
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameHeaderName(k, name)) return v;
  }
  return "";
}

// The canonical form of a header name ("x-hint" → "X-Hint").
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(TrimSpace(name));
  bool upper = true;
  for (char& c : out) {
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // char values.
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Counts the requests in flight. Waiting ends early when the caller's context does, which a plain
// mutex could not offer.
class Semaphore {
 public:
  // A limit of 0 would block every request for good, so it counts as 1.
  explicit Semaphore(uint32_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void Lock(const Context& ctx) {
    std::unique_lock lock(mu_);
    // When the wait ends without a free place, ThrowIfDone leaves by exception before held_ is
    // raised, so an abandoned wait takes nothing that would have to be given back.
    if (!WaitUntil(ctx, cv_, lock, [&] { return held_ < capacity_; })) ctx.ThrowIfDone();
    ++held_;
  }
  void Unlock() {
    std::lock_guard lock(mu_);
    --held_;
    cv_.notify_one();
  }

 private:
  const uint32_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint32_t held_ = 0;  // guarded by mu_
};

// Holds one place of the semaphore for a scope. If Lock throws in the constructor the destructor
// does not run, so Unlock is called only for a place that was taken.
class Slot {
 public:
  Slot(Semaphore& s, const Context& ctx) : s_(s) { s_.Lock(ctx); }
  ~Slot() { s_.Unlock(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Semaphore& s_;
};

struct Counters {
  std::atomic<uint64_t> requests{0}, hits_api{0}, misses_api{0}, fails_api{0}, hits_auth{0},
      misses_auth{0}, fails_auth{0};
  // The values are positional and must follow the field order of Statistics. Each atomic is read
  // on its own, so a snapshot taken while requests run may mix moments.
  Statistics Snapshot() const {
    return Statistics{requests,  hits_api,    misses_api, fails_api,
                      hits_auth, misses_auth, fails_auth};
  }
};

using RequestFunc = std::function<http::ClientResponse(
    const Context&, const std::string& method, const std::string& url, const Headers& headers,
    const std::string& hint)>;

// Sets the user agent and repeats a refused request once, after reloading
// the credentials.
class RetryTransport {
 public:
  RetryTransport(const ConnectorConfig& config, RequestFunc request, std::function<void()> refresh)
      : user_agent_(config.UserAgent()),
        client_(ConnectorClientOptions(config)),
        request_(std::move(request)),
        refresh_(std::move(refresh)) {}

  // Gives back the first answer unless it is 401 or 403. Otherwise it reloads and goes through
  // request_, the connector's Inner, rather than resending the same request, because the
  // authorisation must be chosen anew from the reloaded credentials.
  http::ClientResponse Send(const Context& ctx, http::ClientRequest request) {
    SetHeader(request.headers, "User-Agent", user_agent_);
    http::ClientResponse response = client_.Do(ctx, request);
    if (response.status != 401 && response.status != 403) return response;
    Headers headers;
    // The refused Authorization is left behind; the others, such as Accept, go along to the
    // repetition.
    for (const auto& h : request.headers) {
      if (!SameHeaderName(h.first, "Authorization")) headers.push_back(h);
    }
    // This request is already the repetition, so its refusal is the final answer. Without this
    // check a registry that keeps refusing would cause endless reloads.
    if (HasHeader(headers, "X-Retry")) return response;
    // Send is not given the hint itself, so it reads it back from the header that the token
    // connector set. The basic connector sets none and ignores the hint.
    const std::string hint = HeaderValue(request.headers, "X-Hint");
    headers.emplace_back("X-Retry", "true");
    {
      // Held for the reload alone: keeping it over request_ would make other refused requests wait
      // for a whole network round.
      std::lock_guard lock(refresh_mu_);
      refresh_();
    }
    return request_(ctx, request.method, request.url, headers, hint);
  }

  // The token service's requests: the same client, without repetition.
  FetchResponse Fetch(const Context& ctx, http::ClientRequest request) {
    SetHeader(request.headers, "User-Agent", user_agent_);
    http::ClientResponse r = client_.Do(ctx, request);
    return FetchResponse{r.status, std::move(r.body)};
  }

 private:
  const std::string user_agent_;
  const http::Client client_;
  const RequestFunc request_;
  const std::function<void()> refresh_;
  std::mutex refresh_mu_;  // one credential reload at a time
};

http::ClientRequest BuildRequest(const std::string& method, const std::string& url,
                                 const Headers& extra) {
  http::ClientRequest request;
  request.method = method;
  request.url = url;
  for (const auto& [k, v] : extra) request.headers.emplace_back(CanonicalHeaderName(k), v);
  return request;
}

class BasicAuthConnector : public Connector {
 public:
  // The parameter is moved into config_ first, so the later initialisers read config_; it must
  // stay declared ahead of them. The callbacks capture this and run only from Send, once
  // construction is over.
  explicit BasicAuthConnector(std::shared_ptr<ConnectorConfig> config)
      : config_(std::move(config)),
        semaphore_(config_->MaxConcurrentRequests()),
        transport_(
            *config_,
            [this](const Context& ctx, const std::string& method, const std::string& url,
                   const Headers& headers,
                   const std::string& hint) { return Inner(ctx, method, url, headers, hint); },
            [this] { config_->LoadCredentialsFromDockerConfig(true); }) {}

  http::ClientResponse Request(const Context& ctx, const std::string& method,
                               const std::string& url, const Headers& headers,
                               const std::string& hint) override {
    Slot slot(semaphore_, ctx);
    return Inner(ctx, method, url, headers, hint);
  }

  Statistics GetStatistics() const override { return counters_.Snapshot(); }

 private:
  http::ClientResponse Inner(const Context& ctx, const std::string& method, const std::string& url,
                             const Headers& headers, const std::string& /*hint*/) {
    ++counters_.requests;
    http::ClientRequest request = BuildRequest(method, url, headers);
    // Read for each request, so the repetition after a reload picks up the new user and password.
    // Either of them alone is enough to send the header; with both blank none is added.
    RegistryCredentials creds = config_->Credentials();
    if (!creds.user.empty() || !creds.password.empty()) {
      SetHeader(request.headers, "Authorization",
                "Basic " + BasicAuthorization(creds.user, creds.password));
    }
    return transport_.Send(ctx, std::move(request));
  }

  const std::shared_ptr<ConnectorConfig> config_;
  Semaphore semaphore_;
  Counters counters_;
  RetryTransport transport_;
};

// Lets an Authenticator send its token requests through the connector's transport. It keeps a
// reference, so it must not be used after the connector is gone.
class TransportFetch : public TokenFetch {
 public:
  explicit TransportFetch(RetryTransport& transport) : transport_(transport) {}
  FetchResponse Send(const Context& ctx, const std::string& method, const std::string& url,
                     Headers headers, std::string body) override {
    http::ClientRequest request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return transport_.Fetch(ctx, std::move(request));
  }

 private:
  RetryTransport& transport_;
};

class TokenAuthConnector : public Connector {
 public:
  explicit TokenAuthConnector(std::shared_ptr<ConnectorConfig> config)
      : config_(std::move(config)),
        semaphore_(config_->MaxConcurrentRequests()),
        transport_(
            *config_,
            [this](const Context& ctx, const std::string& method, const std::string& url,
                   const Headers& headers,
                   const std::string& hint) { return Inner(ctx, method, url, headers, hint); },
            [this] { Refresh(); }),
        fetch_(std::make_shared<TransportFetch>(transport_)),
        authenticator_(std::make_shared<Authenticator>(fetch_, config_->Credentials())) {}

  http::ClientResponse Request(const Context& ctx, const std::string& method,
                               const std::string& url, const Headers& headers,
                               const std::string& hint) override {
    Slot slot(semaphore_, ctx);
    return Inner(ctx, method, url, headers, hint);
  }

  Statistics GetStatistics() const override { return counters_.Snapshot(); }

 private:
  // The tokens cached so far were granted to the credentials before the
  // reload: the request repeated after it, and every later one, must get
  // theirs from the credentials now loaded.
  void Refresh() {
    config_->LoadCredentialsFromDockerConfig(true);
    auto fresh = std::make_shared<Authenticator>(fetch_, config_->Credentials());
    // The new authenticator is built before the lock is taken. Swapping it and clearing the cache
    // under one exclusive lock means no reader can meet the new authenticator together with tokens
    // of the old one.
    std::unique_lock lock(mu_);
    authenticator_ = std::move(fresh);
    cache_.clear();
  }

  // Returns an owning copy, so a request can go on using its authenticator without the lock while
  // a reload replaces it.
  std::shared_ptr<Authenticator> CurrentAuthenticator() {
    std::shared_lock lock(mu_);
    return authenticator_;
  }

  std::optional<Token> CachedToken(const std::string& hint) {
    std::shared_lock lock(mu_);
    auto it = cache_.find(hint);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
  }
  // Keeps a token only while the authenticator that issued it is current, so
  // that a request in flight across a reload does not put back a token of
  // the old credentials.
  void StoreToken(const std::string& hint, const Token& token, const Authenticator* issuer) {
    std::unique_lock lock(mu_);
    // Comparing addresses is sound because the caller still owns the issuer, so no later
    // authenticator can have been allocated at the same address.
    if (authenticator_.get() == issuer) cache_[hint] = token;
  }
  void DropToken(const std::string& hint) {
    std::unique_lock lock(mu_);
    cache_.erase(hint);
  }

  // Makes up to three attempts: with the cached token, with one the authenticator may have in
  // store, and with one fetched by force. Each attempt goes through Send and may itself be
  // repeated after a reload, in a nested Inner.
  http::ClientResponse Inner(const Context& ctx, const std::string& method, const std::string& url,
                             const Headers& headers, const std::string& hint) {
    ++counters_.requests;
    http::ClientRequest request = BuildRequest(method, url, headers);
    SetHeader(request.headers, "X-Hint", hint);
    std::optional<Token> cached;
    // An empty hint names no cache entry: it is neither looked up nor counted, and its token is
    // not stored.
    if (!hint.empty()) {
      cached = CachedToken(hint);
      ++(cached ? counters_.hits_api : counters_.misses_api);
    }
    auto attempt = [&](const std::optional<Token>& token) {
      // Works on a copy, as a later attempt needs the request unchanged apart from its
      // Authorization.
      http::ClientRequest r = request;
      SetHeader(r.headers, "Authorization",
                token && !TrimSpace(token->value).empty() ? "Bearer " + token->value : "xxx");
      return transport_.Send(ctx, std::move(r));
    };

    http::ClientResponse first = attempt(cached);
    // A 403 that is left after the transport's repetition is returned as the answer; only 401
    // starts the token exchange.
    if (first.status != 401) return first;
    if (cached) ++counters_.fails_api;

    ParsedChallenge parsed;
    try {
      parsed = ParseChallenge(first.Header("www-authenticate"));
    } catch (const Error& e) {
      throw Error(std::string(e.what()) +
                  " Are you sure that you are using the correct (token) auth scheme?");
    }
    // Must come before Authenticate, which is what sends the credentials to the realm.
    if (URL::Parse(url).scheme == "https" && parsed.challenge.realm.scheme != "https") {
      throw Error(fmt::format(
          "token service {} is not reached over HTTPS while the registry is; refusing to send "
          "credentials in clear",
          parsed.challenge.realm.String()));
    }

    std::shared_ptr<Authenticator> authenticator = CurrentAuthenticator();
    // The registry has called the token invalid, so the authenticator's stored token is skipped
    // too and the forced fetch below follows.
    if (parsed.invalid_token) {
      DropToken(hint);
    } else {
      Token token = authenticator->Authenticate(ctx, parsed.challenge, false);
      ++(token.fresh ? counters_.misses_auth : counters_.hits_auth);
      http::ClientResponse second = attempt(token);
      // A stored token may have gone stale and is worth one forced fetch. A token just issued and
      // still refused is not, so that 401 is returned.
      if (second.status == 401 && !token.fresh) {
        ++counters_.fails_auth;
      } else {
        // Any status but 401 keeps the token, 404 for example. If this attempt caused a reload,
        // the issuer is no longer current and StoreToken ignores the token.
        if (second.status != 401 && !hint.empty()) StoreToken(hint, token, authenticator.get());
        return second;
      }
    }
    // The second attempt may have reloaded the credentials.
    authenticator = CurrentAuthenticator();
    // True asks for a new token even if one is stored. This fetch is left out of the auth-level
    // counters.
    Token token = authenticator->Authenticate(ctx, parsed.challenge, true);
    http::ClientResponse third = attempt(token);
    if (third.status != 401 && !hint.empty()) StoreToken(hint, token, authenticator.get());
    return third;
  }

  const std::shared_ptr<ConnectorConfig> config_;
  Semaphore semaphore_;
  Counters counters_;
  // Declared before fetch_, which refers to it, and fetch_ before authenticator_, which is built
  // from it.
  RetryTransport transport_;
  const std::shared_ptr<TransportFetch> fetch_;
  std::shared_mutex mu_;
  std::shared_ptr<Authenticator> authenticator_;  // guarded by mu_
  // Hint → token of the current authenticator's credentials; guarded by mu_.
  std::unordered_map<std::string, Token> cache_;
};

}  // namespace

http::Client::Options ConnectorClientOptions(const ConnectorConfig& config) {
  http::Client::Options options;
  options.timeout = std::chrono::seconds(30);
  options.proxy_from_environment = true;
  options.max_body_bytes = kMaxResponseBytes;
  options.verify_tls = !config.AllowInsecure();
  // The extra CA matters only while certificates are checked, so it is not read for an insecure
  // configuration.
  if (!config.AllowInsecure()) options.extra_ca_pem = config.CACerts();
  options.keep_connections = true;
  return options;
}

std::unique_ptr<Connector> NewBasicAuthConnector(std::shared_ptr<ConnectorConfig> config) {
  return std::make_unique<BasicAuthConnector>(std::move(config));
}

std::unique_ptr<Connector> NewTokenAuthConnector(std::shared_ptr<ConnectorConfig> config) {
  return std::make_unique<TokenAuthConnector>(std::move(config));
}

}  // namespace sentrel::images::registryclient
