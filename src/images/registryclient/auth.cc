#include "images/registryclient/auth.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "base/json_parse.h"
#include "base/text.h"

namespace sentrel::images::registryclient {

using json::Json;

namespace {

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string CacheKey(const Challenge& c) {
  std::vector<std::string> scopes = c.scope;
  std::sort(scopes.begin(), scopes.end());
  std::string joined;
  for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
  return c.realm.String() + "\n" + c.service + "\n" + joined;
}

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The token of a token service's 200 answer: `access_token`, else `token`.
std::string TokenFromBody(const std::string& body, bool oauth2) {
  Json doc = json::Parse(body);
  if (!doc.is_object()) throw Error("malformed auth server response");
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return "";
    if (!it->is_string()) throw Error("malformed auth server response");
    return it->get<std::string>();
  };
  std::string token = oauth2 ? text("access_token") : "";
  if (token.empty()) token = text("token");
  if (token.empty()) throw Error("malformed auth server response");
  return token;
}

}  // namespace

URL URL::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) -> URL {
    throw Error(fmt::format("invalid URL {:?}: {}", std::string(text.substr(0, 200)), why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return fail("control character or space");
  }
  URL url;
  std::string_view rest = text.substr(0, text.find('#'));
  if (auto colon = rest.find("://");
      colon != std::string_view::npos && rest.find_first_of("/?") > colon) {
    if (!ValidScheme(rest.substr(0, colon))) return fail("bad scheme");
    url.scheme = AsciiLower(rest.substr(0, colon));
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);  // user information is never kept
    }
    if (authority.empty()) return fail("no host");
    url.host = AsciiLower(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  url.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(rest.substr(q + 1));
  return url;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + "://" + host;
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

ParsedChallenge ParseChallenge(std::string_view header) {
  static const RE2 kChallenge(
      R"re(^\s*Bearer\s+realm="([^"]+)",\s*service="([^"]+)"(?:,\s*scope="([^"]*)")?(?:,\s*error="([^"]+)")?\s*$)re");
  const std::string malformed = fmt::format("malformed challenge header: '{}'", header);
  std::string realm, service, scope, error;
  if (!RE2::FullMatch(header, kChallenge, &realm, &service, &scope, &error)) {
    throw Error(malformed);
  }
  ParsedChallenge parsed;
  parsed.challenge.realm = URL::Parse(realm);
  if (!parsed.challenge.realm.Absolute()) throw Error(malformed);
  parsed.challenge.service = service;
  static const RE2 kSpaces(R"(\s+)");
  std::string normalized = scope;
  RE2::GlobalReplace(&normalized, kSpaces, " ");
  parsed.challenge.scope = SplitNonEmpty(normalized, ' ');
  if (error.empty()) return parsed;
  if (error == "invalid_token") {
    parsed.invalid_token = true;
    return parsed;
  }
  throw Error(malformed);
}

Authenticator::Authenticator(std::shared_ptr<TokenFetch> fetch, RegistryCredentials credentials)
    : fetch_(std::move(fetch)), credentials_(std::move(credentials)) {}

Token Authenticator::Authenticate(const Context& ctx, const Challenge& challenge,
                                  bool ignore_cached) {
  const std::string key = CacheKey(challenge);
  if (!ignore_cached) {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return Token{it->second, false};
  }
  std::string token;
  if (!credentials_.identity_token.empty()) {
    token = FetchRefreshToken(ctx, challenge);
  } else if (credentials_.user.empty() || credentials_.password.empty()) {
    token = FetchByGet(ctx, challenge);
  } else {
    token = FetchOAuth2(ctx, challenge);
  }
  {
    std::unique_lock lock(mu_);
    cache_[key] = token;
  }
  return Token{token, true};
}

std::string Authenticator::FetchByGet(const Context& ctx, const Challenge& challenge) {
  URL url = challenge.realm;
  url.query.clear();
  for (const auto& s : challenge.scope) {
    url.query += (url.query.empty() ? "" : "&") + std::string("scope=") + QueryEscape(s);
  }
  url.query +=
      (url.query.empty() ? "" : "&") + std::string("service=") + QueryEscape(challenge.service);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!credentials_.user.empty() || !credentials_.password.empty()) {
    headers.emplace_back("Authorization",
                         "Basic " + BasicAuthorization(credentials_.user, credentials_.password));
  }
  FetchResponse r = fetch_->Send(ctx, "GET", url.String(), std::move(headers), "");
  if (r.status != 200) {
    throw Error(fmt::format("authentication against auth server failed with code {}", r.status));
  }
  return TokenFromBody(r.body, false);
}

std::string Authenticator::FetchOAuth2(const Context& ctx, const Challenge& challenge) {
  URL url = challenge.realm;
  url.query = "scope=" + QueryEscape(JoinScopes(challenge.scope)) +
              "&service=" + QueryEscape(challenge.service);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Basic " + BasicAuthorization(credentials_.user, credentials_.password)},
      {"Content-Type", "application/x-www-form-urlencoded"}};
  FetchResponse r = fetch_->Send(ctx, "GET", url.String(), std::move(headers), "");
  if (r.status != 200) {
    throw Error(
        fmt::format("OAuth2 authentication against auth server failed with code {}", r.status));
  }
  return TokenFromBody(r.body, true);
}

std::string Authenticator::FetchRefreshToken(const Context& ctx, const Challenge& challenge) {
  std::string form =
      "client_id=" + QueryEscape(kOAuthClientID) +
      "&grant_type=refresh_token&refresh_token=" + QueryEscape(credentials_.identity_token) +
      "&scope=" + QueryEscape(JoinScopes(challenge.scope)) +
      "&service=" + QueryEscape(challenge.service);
  FetchResponse r =
      fetch_->Send(ctx, "POST", challenge.realm.String(),
                   {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(form));
  if (r.status != 200) {
    throw Error(
        fmt::format("OAuth2 authentication against auth server failed with code {}", r.status));
  }
  return TokenFromBody(r.body, true);
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  return EncodeBase64(std::string(user) + ":" + std::string(password));
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace sentrel::images::registryclient
