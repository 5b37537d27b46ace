/*
 * Tests challenge parsing, the Authenticator and both connectors against fake HTTP servers on the
 * local host. Most connector tests script a registry that refuses or accepts given tokens, send
 * requests through a connector, then compare the recorded requests and the statistics with the
 * expected sequence. Configurations derived from StaticConfig count reloads and, where a test
 * needs it, change the credentials. Since a first refusal triggers a reload and a repetition
 * marked X-Retry, the expected counts include these extra requests.
 */
#include "images/registryclient/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/text.h"
#include "images/registryclient/client.h"
#include "testing/fake_registry_api/fake_registry_api.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::images::registryclient {
namespace {

namespace http = platform::http;
using testing::FakeRegistryAPI;

TEST(ParseChallengeTest, Table) {
  struct Case {
    std::string name;
    std::string header;
    std::string service;  // empty: malformed
    std::vector<std::string> scope;
    bool invalid_token = false;
  };
  const std::string realm = "https://auth.example/token";
  // The malformed rows show what the parser insists on: the Bearer scheme, realm ahead of service,
  // and no error other than invalid_token. Among the good rows, two blanks between scopes must not
  // yield an empty scope, and an empty scope equals a missing one.
  const std::vector<Case> cases = {
      {"two scopes, spaces after commas",
       R"(Bearer realm="https://auth.example/token", service="reg", scope="repository:a:pull repository:b:pull")",
       "reg",
       {"repository:a:pull", "repository:b:pull"}},
      {"two scopes, no spaces after commas",
       R"(Bearer realm="https://auth.example/token",service="reg",scope="repository:a:pull  repository:b:pull")",
       "reg",
       {"repository:a:pull", "repository:b:pull"}},
      {"empty scope",
       R"(Bearer realm="https://auth.example/token",service="reg",scope="")",
       "reg",
       {}},
      {"no scope", R"(Bearer realm="https://auth.example/token",service="reg")", "reg", {}},
      {"invalid token",
       R"(Bearer realm="https://auth.example/token",service="reg",scope="x",error="invalid_token")",
       "reg",
       {"x"},
       true},
      {"Basic scheme", R"(Basic realm="registry")", "", {}},
      {"service before realm",
       R"(Bearer service="reg",realm="https://auth.example/token")",
       "",
       {}},
      {"empty header", "", "", {}},
      {"other error",
       R"(Bearer realm="https://auth.example/token",service="reg",error="insufficient_scope")",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.service.empty()) {
      try {
        ParseChallenge(c.header);
        // Reached only if nothing was thrown. It records a failure without throwing an Error, so
        // the catch below cannot swallow it.
        ADD_FAILURE() << "parsed";
      } catch (const Error& e) {
        // The message must quote the header unchanged, also when it is empty.
        EXPECT_EQ(std::string(e.what()), "malformed challenge header: '" + c.header + "'");
      }
      continue;
    }
    ParsedChallenge p = ParseChallenge(c.header);
    EXPECT_EQ(p.challenge.realm.String(), realm);
    EXPECT_EQ(p.challenge.service, c.service);
    EXPECT_EQ(p.challenge.scope, c.scope);
    EXPECT_EQ(p.invalid_token, c.invalid_token);
  }
}

// A registry that wants a bearer token from its own token service.
class TokenRegistry {
 public:
  // The token endpoint hands out issue_ to whoever asks, without looking at credentials, and
  // records each query.
  explicit TokenRegistry(FakeRegistryAPI& fake) : fake_(fake) {
    fake_.Handle("/token", [this](const http::Request& r) {
      ++fetches_;
      std::lock_guard lock(mu_);
      token_queries_.push_back(r.query);
      return FakeRegistryAPI::JSON(200, R"({"token":")" + issue_ + R"("})");
    });
  }

  // Serves `path` to requests that carry the accepted token.
  void Serve(const std::string& path, const std::string& scope, std::string body = "{}",
             std::string error = "") {
    // The lambda copies scope, body and error, since it runs long after Serve has returned; the
    // accepted token is read anew for each request, so Set also affects paths already served.
    fake_.Handle(path, [this, scope, body, error](const http::Request& r) {
      std::string accepted;
      {
        std::lock_guard lock(mu_);
        accepted = accept_;
      }
      if (r.Header("authorization") == "Bearer " + accepted) {
        return FakeRegistryAPI::JSON(200, body);
      }
      // The realm points back at this same fake server, so token requests show up in
      // fake.Requests() among the registry's own.
      std::string challenge =
          "Bearer realm=\"" + fake_.URL() + "/token\",service=\"fake\",scope=\"" + scope + "\"";
      // The error is added only for a request that came with a token. One sent with "xxx" gets a
      // plain challenge, so a connector without a token can still obtain one.
      if (!error.empty() && r.Header("authorization") != "xxx") {
        challenge += ",error=\"" + error + "\"";
      }
      return FakeRegistryAPI::JSON(401, R"({"errors":[]})", {{"WWW-Authenticate", challenge}});
    });
  }

  // Sets apart what the token service issues and what the registry accepts. Equal values rotate
  // the token; different ones, such as "tok3" and "never", make the registry refuse whatever is
  // issued.
  void Set(std::string issue, std::string accept) {
    std::lock_guard lock(mu_);
    issue_ = std::move(issue);
    accept_ = std::move(accept);
  }
  int fetches() const { return fetches_; }
  std::vector<std::string> TokenQueries() const {
    std::lock_guard lock(mu_);
    return token_queries_;
  }

 private:
  FakeRegistryAPI& fake_;
  mutable std::mutex mu_;
  std::string issue_ = "tok";   // guarded by mu_
  std::string accept_ = "tok";  // guarded by mu_
  // Guarded by mu_ as well; the accessor returns a copy for that reason.
  std::vector<std::string> token_queries_;
  std::atomic<int> fetches_{0};
};

// A configuration with fixed answers. A reload only raises the counter and leaves the credentials
// as they were, so a test can count reloads without any change of user.
class StaticConfig : public ConnectorConfig {
 public:
  explicit StaticConfig(uint32_t max = 5, RegistryCredentials creds = {})
      : max_(max), creds_(std::move(creds)) {}
  bool AllowInsecure() const override { return false; }
  std::string CACerts() const override { return ""; }
  RegistryCredentials Credentials() const override { return creds_; }
  void LoadCredentialsFromDockerConfig(bool) override { ++reloads; }
  uint32_t MaxConcurrentRequests() const override { return max_; }
  std::string UserAgent() const override { return "brannic-test"; }
  std::atomic<int> reloads{0};

 private:
  uint32_t max_;
  RegistryCredentials creds_;
};

// Names the seven counters by position, in the field order of Statistics: the request count, then
// hits, misses and fails at the API level, then the same three at the auth level.
Statistics Stats(uint64_t requests, uint64_t hits_api, uint64_t misses_api, uint64_t fails_api,
                 uint64_t hits_auth, uint64_t misses_auth, uint64_t fails_auth) {
  return Statistics{requests, hits_api, misses_api, fails_api, hits_auth, misses_auth, fails_auth};
}

TEST(TokenConnectorTest, FirstRequestGoesThroughChallengeAndToken) {
  for (uint32_t max : {5u, 1u}) {  // one slot still completes the round
    SCOPED_TRACE(max);
    FakeRegistryAPI fake;
    TokenRegistry registry(fake);
    registry.Serve("/v2/r/manifests/t", "repository:r:pull", R"({"ok":1})");
    auto config = std::make_shared<StaticConfig>(max);
    auto connector = NewTokenAuthConnector(config);
    // If the repetition or the token request waited for a slot of its own, the round with max = 1
    // would block; the 20 s limit turns that into a failure instead of a hang.
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));

    auto response = connector->Get(ctx, fake.URL() + "/v2/r/manifests/t", {}, "pull:r");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":1})");

    auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 4u);
    // "xxx", 401; reload; "xxx" with X-Retry, 401; token; the token.
    EXPECT_EQ(requests[0].Header("authorization"), "xxx");
    EXPECT_EQ(requests[0].Header("x-retry"), "");
    EXPECT_EQ(requests[0].Header("x-hint"), "pull:r");
    EXPECT_EQ(requests[0].Header("user-agent"), "brannic-test");
    EXPECT_EQ(requests[1].Header("authorization"), "xxx");
    EXPECT_EQ(requests[1].Header("x-retry"), "true");
    EXPECT_EQ(requests[2].path, "/token");
    // The colons of the scope are percent-encoded, and scope comes before service.
    EXPECT_EQ(requests[2].query, "scope=repository%3Ar%3Apull&service=fake");
    EXPECT_EQ(requests[3].Header("authorization"), "Bearer tok");
    EXPECT_EQ(config->reloads, 1);
    // Both the request and its repetition look up the hint in vain, which makes 2 requests and 2
    // API-level misses. Only the repetition reaches the authenticator, hence a single auth-level
    // miss.
    EXPECT_EQ(connector->GetStatistics(), Stats(2, 0, 2, 0, 0, 1, 0));

    // The next request of the hint goes straight out with the cached token.
    EXPECT_EQ(connector->Get(ctx, fake.URL() + "/v2/r/manifests/t", {}, "pull:r").status, 200);
    // Four requests from the first round and one more: no challenge, no reload, no token request.
    EXPECT_EQ(fake.Requests().size(), 5u);
    EXPECT_EQ(connector->GetStatistics(), Stats(3, 1, 2, 0, 0, 1, 0));
  }
}

TEST(TokenConnectorTest, RefusedCachedTokenCountsFailsAndFetchesAnew) {
  FakeRegistryAPI fake;
  TokenRegistry registry(fake);
  registry.Serve("/v2/a/tags/list", "repository:a:pull");
  auto connector = NewTokenAuthConnector(std::make_shared<StaticConfig>());
  auto ctx = Context::Background();
  // The counters add up over the connector's life, so each step is judged by the difference
  // between the snapshots before and after it.
  auto delta = [&](auto&& request) {
    Statistics before = connector->GetStatistics();
    request();
    Statistics after = connector->GetStatistics();
    return Stats(after.requests - before.requests,
                 after.token_cache_hits_at_api_level - before.token_cache_hits_at_api_level,
                 after.token_cache_misses_at_api_level - before.token_cache_misses_at_api_level,
                 after.token_cache_fails_at_api_level - before.token_cache_fails_at_api_level,
                 after.token_cache_hits_at_auth_level - before.token_cache_hits_at_auth_level,
                 after.token_cache_misses_at_auth_level - before.token_cache_misses_at_auth_level,
                 after.token_cache_fails_at_auth_level - before.token_cache_fails_at_auth_level);
  };
  // Fills the cache: from here "h" maps to "tok".
  ASSERT_EQ(connector->Get(ctx, fake.URL() + "/v2/a/tags/list", {}, "h").status, 200);

  // Revoked: the cached token is refused, the reload that follows drops it,
  // and the repetition (a miss) fetches a new one and caches it. The
  // refusal is answered by the repetition, so no fail is counted.
  registry.Set("tok2", "tok2");
  // The first pass finds "tok" (one hit) and is refused. The repetition finds the cache emptied
  // (one miss), sends "xxx", and fetches "tok2" from the new authenticator (one auth-level miss).
  EXPECT_EQ(delta([&] {
              EXPECT_EQ(connector->Get(ctx, fake.URL() + "/v2/a/tags/list", {}, "h").status, 200);
            }),
            Stats(2, 1, 1, 0, 0, 1, 0));
  EXPECT_EQ(fake.Requests().back().Header("authorization"), "Bearer tok2");
  EXPECT_EQ(registry.fetches(), 2);

  // Every token refused: the authenticator's cached token fails too, and
  // the registry's 401 comes back as an answer. Each of the three refusals
  // reloads, so each repetition starts without a cached token.
  registry.Set("tok3", "never");
  // Pass 1 hits with "tok2"; its repetition, pass 2, misses, fetches "tok3" and ends in 401, which
  // makes the API-level fail. Pass 1 then takes the stored "tok3" (auth-level hit), is refused,
  // and pass 3 misses and fetches again; that 401 is the auth-level fail. The forced token leads
  // to pass 4 in the same way. This gives 4 requests, 3 API-level misses and 3 auth-level misses.
  EXPECT_EQ(delta([&] {
              EXPECT_EQ(connector->Get(ctx, fake.URL() + "/v2/a/tags/list", {}, "h").status, 401);
            }),
            Stats(4, 1, 3, 1, 1, 3, 1));
}

// Credentials that a reload takes from `file`, as from the container
// client's configuration file.
class ReloadingConfig : public StaticConfig {
 public:
  // In use and on file are the same at first, so the reload caused by the very first 401 changes
  // nothing.
  explicit ReloadingConfig(RegistryCredentials creds) : current_(creds), file_(creds) {}
  RegistryCredentials Credentials() const override {
    std::lock_guard lock(mu_);
    return current_;
  }
  void LoadCredentialsFromDockerConfig(bool force) override {
    // The base class does the counting that the test reads through reloads.
    StaticConfig::LoadCredentialsFromDockerConfig(force);
    std::lock_guard lock(mu_);
    current_ = file_;
  }
  // Changes the file alone. Credentials() goes on returning the old values until a reload copies
  // them over.
  void WriteFile(RegistryCredentials creds) {
    std::lock_guard lock(mu_);
    file_ = std::move(creds);
  }

 private:
  mutable std::mutex mu_;
  RegistryCredentials current_;  // guarded by mu_
  RegistryCredentials file_;     // guarded by mu_
};

// Once a reload brought new credentials, no request carries a token of the
// old ones again, whether the registry refused the old token with 401 or,
// as some registries do for a user who lost access, with 403.
TEST(TokenConnectorTest, ReloadedCredentialsGetTokensOfTheirOwn) {
  for (int refusal : {401, 403}) {
    SCOPED_TRACE(refusal);
    FakeRegistryAPI fake;
    // The token names the user whose credentials asked for it, so the bearer header seen by the
    // registry shows which credentials were behind it.
    fake.Handle("/token", [](const http::Request& r) {
      for (std::string user : {"old", "new"}) {
        if (r.Header("authorization") == "Basic " + BasicAuthorization(user, "pw")) {
          return FakeRegistryAPI::JSON(200, R"({"token":"token-of-)" + user + R"("})");
        }
      }
      return FakeRegistryAPI::JSON(401, "{}");
    });
    std::mutex mu;
    std::string honoured = "token-of-old";  // guarded by mu
    fake.Handle("/v2/r/tags/list", [&](const http::Request& r) {
      std::string authorization = r.Header("authorization");
      {
        std::lock_guard lock(mu);
        if (authorization == "Bearer " + honoured) return FakeRegistryAPI::JSON(200, "{}");
      }
      // Only requests with a token get the 403. "xxx" still gets 401 with a challenge, without
      // which the repetition could not learn where to fetch a token.
      if (refusal == 403 && authorization.starts_with("Bearer ")) {
        return FakeRegistryAPI::JSON(403, R"({"errors":[{"code":"DENIED"}]})");
      }
      return FakeRegistryAPI::JSON(
          401, R"({"errors":[]})",
          {{"WWW-Authenticate", "Bearer realm=\"" + fake.URL() +
                                    "/token\",service=\"fake\",scope=\"repository:r:pull\""}});
    });
    auto config = std::make_shared<ReloadingConfig>(RegistryCredentials{"old", "pw", ""});
    auto connector = NewTokenAuthConnector(config);
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
    const std::string url = fake.URL() + "/v2/r/tags/list";
    ASSERT_EQ(connector->Get(ctx, url, {}, "h").status, 200);
    ASSERT_EQ(fake.Requests().back().Header("authorization"), "Bearer token-of-old");

    // The credentials rotate and the registry stops honouring the old ones.
    config->WriteFile({"new", "pw", ""});
    {
      std::lock_guard lock(mu);
      honoured = "token-of-new";
    }
    // Both baselines are taken after the first round, which had its own reload and requests.
    const size_t before = fake.Requests().size();
    const int reloads = config->reloads;
    EXPECT_EQ(connector->Get(ctx, url, {}, "h").status, 200);
    // Exactly one: the requests that follow the reload carry X-Retry, so a 401 to "xxx" does not
    // cause a second one.
    EXPECT_EQ(config->reloads, reloads + 1);
    std::vector<std::string> sent;
    const auto requests = fake.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      sent.push_back(requests[i].path + " " + requests[i].Header("authorization"));
    }
    // The third line is the one that matters most: the token is asked for with the new user, which
    // shows that the authenticator was replaced along with the cache.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "/v2/r/tags/list Bearer token-of-old",  // refused
                        "/v2/r/tags/list xxx",                  // repeated after the reload
                        "/token Basic " + BasicAuthorization("new", "pw"),
                        "/v2/r/tags/list Bearer token-of-new",
                    }));

    // The new token is the one kept.
    EXPECT_EQ(connector->Get(ctx, url, {}, "h").status, 200);
    // One request more than the sequence above, so the token came from the cache without a new
    // challenge.
    EXPECT_EQ(fake.Requests().size(), before + sent.size() + 1);
    EXPECT_EQ(fake.Requests().back().Header("authorization"), "Bearer token-of-new");
  }
}

// The authenticator's cache must not depend on the order in which a registry lists its scopes, or
// equal requests would each fetch a token.
TEST(AuthenticatorTest, ScopesInAnotherOrderShareOneCacheEntry) {
  struct CountingFetch : TokenFetch {
    int calls = 0;
    FetchResponse Send(const Context&, const std::string&, const std::string&, Headers,
                       std::string) override {
      ++calls;
      // Numbers the tokens t1, t2 and so on, so a token's value tells which call produced it.
      return FetchResponse{200, R"({"token":"t)" + std::to_string(calls) + R"("})"};
    }
  };
  auto fetch = std::make_shared<CountingFetch>();
  Authenticator authenticator(fetch, RegistryCredentials{});
  auto challenge = [](std::string scope) {
    return ParseChallenge("Bearer realm=\"https://auth.example/t\",service=\"s\",scope=\"" + scope +
                          "\"")
        .challenge;
  };
  auto ctx = Context::Background();
  Token first = authenticator.Authenticate(ctx, challenge("a:pull b:pull"), false);
  Token second = authenticator.Authenticate(ctx, challenge("b:pull a:pull"), false);
  EXPECT_TRUE(first.fresh);
  // Not fresh and still "t1": the second order found the entry of the first.
  EXPECT_FALSE(second.fresh);
  EXPECT_EQ(second.value, "t1");
  // A token for both scopes is not reused for one of them alone; "b:pull" gets an entry and a
  // fetch of its own.
  EXPECT_EQ(authenticator.Authenticate(ctx, challenge("b:pull"), false).value, "t2");
  // Force fetches although an entry for these scopes exists, which brings the total to 3 calls out
  // of 4 requests.
  Token forced = authenticator.Authenticate(ctx, challenge("a:pull b:pull"), true);
  EXPECT_TRUE(forced.fresh);
  EXPECT_EQ(fetch->calls, 3);
}

// Checks the exact error for each kind of failure. The wording follows the credentials: with none
// the message speaks of plain authentication, with a user and password or an identity token it
// speaks of OAuth2.
TEST(AuthenticatorTest, TokenServiceFailures) {
  struct Fixed : TokenFetch {
    FetchResponse answer;
    FetchResponse Send(const Context&, const std::string&, const std::string&, Headers,
                       std::string) override {
      return answer;
    }
  };
  struct Case {
    RegistryCredentials creds;
    FetchResponse answer;
    std::string error;
  };
  // The last two rows answer 200 with blank tokens, which must count as a malformed response and
  // not be taken for a token.
  const std::vector<Case> cases = {
      {{}, {403, ""}, "authentication against auth server failed with code 403"},
      {{"u", "p", ""}, {500, ""}, "OAuth2 authentication against auth server failed with code 500"},
      {{"", "", "id"}, {401, ""}, "OAuth2 authentication against auth server failed with code 401"},
      {{}, {200, R"({"token":""})"}, "malformed auth server response"},
      {{"u", "p", ""},
       {200, R"({"access_token":"","token":""})"},
       "malformed auth server response"},
  };
  // Has no scope at all, which is valid and lets every row reach the token service.
  auto challenge = ParseChallenge(R"(Bearer realm="https://a/t",service="s")").challenge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto fetch = std::make_shared<Fixed>();
    fetch->answer = c.answer;
    Authenticator authenticator(fetch, c.creds);
    try {
      authenticator.Authenticate(Context::Background(), challenge, false);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(TokenConnectorTest, InvalidTokenDropsTheCachedEntry) {
  FakeRegistryAPI fake;
  TokenRegistry registry(fake);
  // Requests refused with a token are told error="invalid_token", those sent with "xxx" are not.
  registry.Serve("/v2/r/tags/list", "repository:r:pull", "{}", "invalid_token");
  auto connector = NewTokenAuthConnector(std::make_shared<StaticConfig>());
  auto ctx = Context::Background();
  ASSERT_EQ(connector->Get(ctx, fake.URL() + "/v2/r/tags/list", {}, "h").status, 200);
  // "tok", cached under "h", is now refused. The transport's reload empties the cache, the
  // repetition goes out with "xxx", gets a challenge without the error and fetches "fresh".
  registry.Set("fresh", "fresh");
  ASSERT_EQ(connector->Get(ctx, fake.URL() + "/v2/r/tags/list", {}, "h").status, 200);
  // One fetch for each Get: the refused token costs a single new one.
  EXPECT_EQ(registry.fetches(), 2);
  // The new token replaced the dropped entry: the next request uses it.
  size_t n = fake.Requests().size();
  ASSERT_EQ(connector->Get(ctx, fake.URL() + "/v2/r/tags/list", {}, "h").status, 200);
  EXPECT_EQ(fake.Requests().size(), n + 1);
  EXPECT_EQ(fake.Requests().back().Header("authorization"), "Bearer fresh");
}

TEST(TokenConnectorTest, IdentityTokenUsesTheOAuth2Form) {
  FakeRegistryAPI fake;
  TokenRegistry registry(fake);
  registry.Serve("/v2/r/tags/list", "repository:r:pull");
  RegistryCredentials creds;
  // Only the identity token is set; user and password stay blank, so it alone must select the POST
  // form.
  creds.identity_token = "refresh-me";
  auto connector = NewTokenAuthConnector(std::make_shared<StaticConfig>(5, creds));
  ASSERT_EQ(connector->Get(Context::Background(), fake.URL() + "/v2/r/tags/list", {}, "h").status,
            200);
  auto token_requests = fake.RequestsTo("/token");
  // The registry is asked twice before a token is fetched, but the token service only once.
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].method, "POST");
  EXPECT_EQ(token_requests[0].Header("content-type"), "application/x-www-form-urlencoded");
  // The form fields are ordered by name, and the scope is percent-encoded as it is in a query.
  EXPECT_EQ(token_requests[0].body,
            "client_id=brannic&grant_type=refresh_token&refresh_token=refresh-me&scope=repository%"
            "3Ar%3Apull&service=fake");
}

// Supplies a server certificate issued by a test CA for localhost and 127.0.0.1. Whether a
// connector accepts it depends on the CA text and the insecure flag given to TlsConfig.
class TlsRegistryTest : public ::testing::Test {
 protected:
  TlsRegistryTest() {
    testing::TestCert cert = ca_.Issue("registry", {"localhost"}, {"127.0.0.1"}, {});
    dir_.Write("tls.crt", cert.cert_pem);
    dir_.Write("tls.key", cert.key_pem);
  }
  http::TlsFiles Files() const { return {dir_.str() + "/tls.crt", dir_.str() + "/tls.key"}; }

  class TlsConfig : public StaticConfig {
   public:
    TlsConfig(std::string ca, bool insecure)
        : StaticConfig(5, RegistryCredentials{"user", "secret", ""}),
          ca_(std::move(ca)),
          insecure_(insecure) {}
    bool AllowInsecure() const override { return insecure_; }
    std::string CACerts() const override { return ca_; }

   private:
    std::string ca_;
    bool insecure_;
  };

  // Declared before dir_, and both are ready when the constructor body issues the certificate and
  // writes its files.
  testing::TestCA ca_;
  testing::TempDir dir_;
};

TEST_F(TlsRegistryTest, PlainHTTPRealmIsRefusedForAnHTTPSRegistry) {
  // Two servers: the registry speaks TLS, while the token service named in its challenge has no
  // certificate and is reached over plain HTTP.
  FakeRegistryAPI registry(Files());
  FakeRegistryAPI plain_token_service;
  registry.Handle("/v2/", [&](const http::Request&) {
    return FakeRegistryAPI::JSON(
        401, "{}",
        {{"WWW-Authenticate",
          "Bearer realm=\"" + plain_token_service.URL() + "/token\",service=\"s\""}});
  });
  auto connector = NewTokenAuthConnector(std::make_shared<TlsConfig>(ca_.ca().cert_pem, false));
  try {
    // The configuration holds a user and password, so there is something to send. The error arises
    // in the repetition and passes through the outer request unchanged.
    connector->Get(Context::Background(), registry.URL() + "/v2/", {}, "");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("is not reached over HTTPS"), std::string::npos)
        << e.what();
  }
  // The check on the message alone would not show this: the refusal must come before any request
  // reaches the token service.
  EXPECT_TRUE(plain_token_service.Requests().empty());
}

TEST_F(TlsRegistryTest, CACertsAndInsecure) {
  FakeRegistryAPI registry(Files());
  registry.Handle("/v2/", [](const http::Request&) { return FakeRegistryAPI::JSON(200, "{}"); });
  auto ctx = Context::Background();
  // The test CA given as PEM bytes is trusted besides the system's.
  EXPECT_EQ(NewBasicAuthConnector(std::make_shared<TlsConfig>(ca_.ca().cert_pem, false))
                ->Get(ctx, registry.URL() + "/v2/", {}, "")
                .status,
            200);
  // Without it the certificate is refused, unless checks are off.
  EXPECT_THROW(NewBasicAuthConnector(std::make_shared<TlsConfig>("", false))
                   ->Get(ctx, registry.URL() + "/v2/", {}, ""),
               Error);
  // No CA is given here, so success can only come from the checks being switched off.
  EXPECT_EQ(NewBasicAuthConnector(std::make_shared<TlsConfig>("", true))
                ->Get(ctx, registry.URL() + "/v2/", {}, "")
                .status,
            200);
}

// A registry that offers only Basic leaves the token connector without a usable challenge, and the
// error must point to the likely mistake in the configuration.
TEST(TokenConnectorTest, MalformedChallengeNamesTheAuthScheme) {
  FakeRegistryAPI fake;
  fake.Handle("/v2/", [](const http::Request&) {
    return FakeRegistryAPI::JSON(401, "{}", {{"WWW-Authenticate", "Basic realm=\"r\""}});
  });
  auto connector = NewTokenAuthConnector(std::make_shared<StaticConfig>());
  try {
    connector->Get(Context::Background(), fake.URL() + "/v2/", {}, "");
    FAIL();
  } catch (const Error& e) {
    // The question is appended once, although the error crosses two passes: the repetition throws
    // it from its own handler, and the outer pass is still in its first attempt, outside its try
    // block.
    EXPECT_EQ(std::string(e.what()),
              "malformed challenge header: 'Basic realm=\"r\"' Are you sure that you are using the "
              "correct (token) auth scheme?");
  }
}

TEST(BasicConnectorTest, RefusedRequestIsRepeatedOnceAfterReload) {
  FakeRegistryAPI fake;
  fake.Handle("/v2/", [](const http::Request&) { return FakeRegistryAPI::JSON(401, "denied"); });
  // The limit of 1 also shows that the repetition runs in the slot already held. The reload leaves
  // the password as it is, so the second answer is a 401 too.
  auto config = std::make_shared<StaticConfig>(1, RegistryCredentials{"user", "wrong", ""});
  auto connector = NewBasicAuthConnector(config);
  auto response = connector->Get(Context::Background(), fake.URL() + "/v2/", {}, "pull:x");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(config->reloads, 1);
  auto requests = fake.Requests();
  // The X-Retry header on the second request stops a third.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("authorization"), "Basic " + EncodeBase64("user:wrong"));
  // The hint "pull:x" was passed in, but the basic connector has no tokens to look up and does not
  // send it.
  EXPECT_EQ(requests[0].Header("x-hint"), "");
  EXPECT_EQ(requests[1].Header("x-retry"), "true");
  // The counter rises for each pass through Inner, so one Get with its repetition counts as 2.
  EXPECT_EQ(connector->GetStatistics().requests, 2u);
}

}  // namespace
}  // namespace sentrel::images::registryclient
