// Registry authentication: the credentials a registry client holds, the
// bearer challenge a registry answers with, and the authenticator that turns
// a challenge into a token from the token service the challenge names.
//
// Tokens never expire by time here: a token is used until a registry refuses
// it, and the connector (connector.h) then asks for a new one.
//
// Thread-safety: an Authenticator may be used from several threads at once;
// its cache has its own lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sentrel::images::registryclient {

struct RegistryCredentials {
  std::string user;
  std::string password;
  // An OAuth2 refresh token ("identitytoken" of the container client's
  // configuration); used in place of user and password when set.
  std::string identity_token;

  // True when user name and password are both empty.
  bool IsBlank() const { return user.empty() && password.empty(); }
};

// A parsed URL: enough of one for registry and token-service addresses.
struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string host;    // host[:port], without user information
  std::string path;    // as written, escapes kept
  std::string query;   // without "?"

  // Throws Error "invalid URL: ..." (the text without user information).
  static URL Parse(std::string_view text);
  std::string String() const;
  bool Absolute() const { return !scheme.empty() && !host.empty(); }
};

struct Challenge {
  URL realm;
  std::string service;
  std::vector<std::string> scope;
};

struct ParsedChallenge {
  Challenge challenge;
  // The registry said the token it got is invalid (error="invalid_token").
  bool invalid_token = false;
};

// Parses a "www-authenticate" bearer challenge. Throws Error
// "malformed challenge header: '<header>'" for anything but a bearer
// challenge with realm, service, optional scope and optional error, in that
// order, and for an error value other than "invalid_token".
ParsedChallenge ParseChallenge(std::string_view header);

struct Token {
  std::string value;
  // Fetched by the call that returned it, not taken from the cache.
  bool fresh = false;
};

// Sends the token service's requests (the connector's HTTP client, with its
// user agent and TLS settings). Throws on transport failures.
struct FetchResponse {
  int status = 0;
  std::string body;
};
class TokenFetch {
 public:
  virtual ~TokenFetch() = default;
  virtual FetchResponse Send(const Context& ctx, const std::string& method, const std::string& url,
                             std::vector<std::pair<std::string, std::string>> headers,
                             std::string body) = 0;
};

class Authenticator {
 public:
  Authenticator(std::shared_ptr<TokenFetch> fetch, RegistryCredentials credentials);

  // A token for `challenge`: the cached one unless `ignore_cached`, else one
  // fetched from the realm. Throws Error with the token service's failure:
  // "authentication against auth server failed with code N", "OAuth2
  // authentication against auth server failed with code N", "malformed auth
  // server response", or a transport error.
  Token Authenticate(const Context& ctx, const Challenge& challenge, bool ignore_cached);

 private:
  std::string FetchByGet(const Context& ctx, const Challenge& challenge);
  std::string FetchOAuth2(const Context& ctx, const Challenge& challenge);
  std::string FetchRefreshToken(const Context& ctx, const Challenge& challenge);

  const std::shared_ptr<TokenFetch> fetch_;
  const RegistryCredentials credentials_;
  std::shared_mutex mu_;
  // Realm, service and sorted scopes → token.
  std::unordered_map<std::string, std::string> cache_;  // guarded by mu_
};

// The OAuth2 client id sent with refresh-token grants.
inline constexpr std::string_view kOAuthClientID = "brannic";

// "user:password" in base64, for an "Authorization: Basic" header.
std::string BasicAuthorization(std::string_view user, std::string_view password);

// Percent-encodes `text` for a query value (RFC 3986 unreserved kept).
std::string QueryEscape(std::string_view text);

}  // namespace sentrel::images::registryclient
