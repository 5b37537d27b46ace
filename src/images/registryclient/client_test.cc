/*
 * Runs the registry client against FakeRegistryAPI, an HTTP server inside the test, and checks
 * both what the client returns and which requests reached the fake. Tests register a handler per
 * path, build a client from BasicConfig or the GitLab fixture, and drain listings with Drain,
 * which gives the names together with the error text. A path without a handler answers 404, and
 * several tests rely on that. Address building, error texts, configuration checks and Docker
 * configuration entries are tested without a server.
 */
#include "images/registryclient/client.h"

#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "testing/fake_registry_api/fake_registry_api.h"
#include "testing/temp_dir.h"

namespace sentrel::images::registryclient {
namespace {

namespace http = platform::http;
using testing::FakeRegistryAPI;

// The credentials are not blank, so NewRegistryApi does not look into the Docker configuration of
// the machine that runs the tests. The default page size of 2 is why handlers recognize a first
// page by the query "n=2".
Config BasicConfig(const std::string& url, uint32_t page_size = 2) {
  Config config = NewConfig();
  config.registry_url = URL::Parse(url);
  config.basic_auth = true;
  config.credentials = {"user", "secret", ""};
  config.page_size = page_size;
  return config;
}

// Drains a listing: its names and its error text ("" when complete).
template <typename T>
std::pair<std::vector<std::string>, std::string> Drain(Listing<T>& listing) {
  std::vector<std::string> names;
  // The deadline bounds the wait for names should a producer get stuck.
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
  while (auto item = listing.Items().Receive(ctx)) names.push_back(item->name);
  std::string error;
  // Read only after the loop above has drained the channel, because the producer stores its
  // failure before it closes the channel. Names received before a failure are returned with it.
  if (auto e = listing.LastError()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
  }
  return {names, error};
}

// The cases cover a registry URL without a path, with a bare slash, with one and two namespace
// parts, and with a port and a query. The last shows that the query stays behind the new path:
// "/team?x=1" with "v2/a/tags/list" gives "/v2/team/a/tags/list?x=1".
TEST(EndpointURLTest, NamespaceFollowsV2) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://r.example", "v2/_catalog", "https://r.example/v2/_catalog"},
      {"https://r.example/", "v2/a/tags/list", "https://r.example/v2/a/tags/list"},
      {"https://r.example/team", "v2/a/manifests/t", "https://r.example/v2/team/a/manifests/t"},
      {"https://r.example/team/sub/", "v2/_catalog", "https://r.example/v2/team/sub/_catalog"},
      {"https://r.example:5000/team?x=1", "v2/a/tags/list",
       "https://r.example:5000/v2/team/a/tags/list?x=1"},
  };
  for (const auto& [registry, endpoint, want] : cases) {
    EXPECT_EQ(EndpointURL(URL::Parse(registry), endpoint), want) << registry;
  }
}

// Each case changes only the link header of the first page. In the failing cases "a" and "b" still
// arrive, because a page's names are sent before its link is judged. The "repeated" link equals
// the first address, so the guard stops it before a second request and the names do not appear
// twice.
TEST(ListingTest, LinkHeaders) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& base)> second_link;  // link of page 1
    std::vector<std::string> names;
    std::string error;  // substring; empty: complete
  };
  const std::vector<Case> cases = {
      {"path only",
       [](auto&) { return "</v2/_catalog?last=b&n=2>; rel=\"next\""; },
       {"a", "b", "c"},
       ""},
      {"absolute on the same host",
       [](auto& base) { return "<" + base + "/v2/_catalog?last=b&n=2>; rel=\"next\""; },
       {"a", "b", "c"},
       ""},
      {"two links",
       [](auto&) {
         return "</v2/_catalog?last=b&n=2>; rel=\"next\", </v2/_catalog?last=z>; rel=\"last\"";
       },
       {"a", "b"},
       "malformed link header: </v2/_catalog?last=b&n=2>; rel=\"next\""},
      {"another host",
       [](auto&) { return "<http://elsewhere.example/v2/_catalog?last=b>; rel=\"next\""; },
       {"a", "b"},
       "next page link leaves the registry: http://elsewhere.example/v2/_catalog"},
      {"repeated",
       [](auto&) { return "</v2/_catalog?n=2>; rel=\"next\""; },
       {"a", "b"},
       "was already read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistryAPI fake;
    fake.Handle("/v2/_catalog", [&](const http::Request& r) {
      // Only the first page carries a link. Any other query gets "c" without one, which ends the
      // listing.
      if (r.query == "n=2") {
        return FakeRegistryAPI::JSON(200, R"({"repositories":["a","b"]})",
                                     {{"Link", c.second_link(fake.URL())}});
      }
      return FakeRegistryAPI::JSON(200, R"({"repositories":["c"]})");
    });
    auto api = NewRegistryApi(BasicConfig(fake.URL()));
    auto listing = api->ListRepositories(Context::Background());
    auto [names, error] = Drain(*listing);
    EXPECT_EQ(names, c.names);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      // Two requests show that the listing ended by itself. The second query must equal the link's
      // own, which proves that no further n= is appended to later pages.
      auto requests = fake.RequestsTo("/v2/_catalog");
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].query, "last=b&n=2");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// Every answer links to a new address, so the check for repeated pages does not trigger and only
// the page limit can end the listing. The tag lists are empty, so no names come out.
TEST(ListingTest, PagesWithoutEndStopAtTheLimit) {
  FakeRegistryAPI fake;
  fake.Handle("/v2/r/tags/list", [](const http::Request& r) {
    static std::atomic<int> page{0};
    return FakeRegistryAPI::JSON(
        200, R"({"name":"r","tags":[]})",
        {{"Link", "</v2/r/tags/list?p=" + std::to_string(++page) + ">; rel=\"next\""}});
    (void)r;
  });
  Config config = BasicConfig(fake.URL());
  config.max_concurrent_requests = 8;
  auto api = NewRegistryApi(config);
  auto listing = api->ListTags(Context::Background(), "r");
  auto [names, error] = Drain(*listing);
  EXPECT_EQ(error, "listing has more than 10000 pages");
  // The addresses read are "n=2" and then p=1 to p=9999, which makes 10,000. The link to p=10000
  // is refused before it is requested.
  EXPECT_EQ(fake.RequestsTo("/v2/r/tags/list").size(), kMaxListingPages);
}

// Compares a 404 on the first catalog page with one on a later page. The first part has no handler
// yet, so the fake's 404 must surface as 501. In the second part page one succeeds, and the later
// 404 keeps its status and body.
TEST(ListingTest, MissingCatalogAndLaterPage) {
  FakeRegistryAPI fake;
  auto api = NewRegistryApi(BasicConfig(fake.URL()));
  {
    // The listing is a temporary that lives until the end of this statement. Drain has finished by
    // then and returns its own strings.
    auto [names, error] = Drain(*api->ListRepositories(Context::Background()));
    EXPECT_EQ(error, "URL: " + fake.URL() +
                         "/v2/_catalog?n=2, Code: 501, WrappedErr: registry does not implement "
                         "repository listings");
  }
  fake.Handle("/v2/_catalog", [](const http::Request& r) {
    if (r.query == "n=2") {
      return FakeRegistryAPI::JSON(200, R"({"repositories":["a"]})",
                                   {{"Link", "</v2/_catalog?last=a>; rel=\"next\""}});
    }
    return FakeRegistryAPI::JSON(404, "gone");
  });
  auto listing = api->ListRepositories(Context::Background());
  auto [names, error] = Drain(*listing);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  EXPECT_EQ(error, "URL: " + fake.URL() + "/v2/_catalog?last=a, Code: 404, WrappedErr: gone");
}

TEST(ListingTest, StreamHoldsAPageAndStopsWhenDropped) {
  FakeRegistryAPI fake;
  fake.Handle("/v2/r/tags/list", [](const http::Request& r) {
    // The first query is "n=2", which counts as last = 0 and gives tags 1 and 2 with a link to
    // last=2; that page gives 3 and 4, and so on without end.
    int last = r.query.starts_with("last=") ? std::stoi(r.query.substr(5)) : 0;
    std::string tags;
    for (int i = last + 1; i <= last + 2; ++i) {
      tags += (tags.empty() ? "\"" : ",\"") + std::to_string(i) + "\"";
    }
    return FakeRegistryAPI::JSON(
        200, R"({"name":"r","tags":[)" + tags + "]}",
        {{"Link", "</v2/r/tags/list?last=" + std::to_string(last + 2) + ">; rel=\"next\""}});
  });
  auto api = NewRegistryApi(BasicConfig(fake.URL()));
  auto listing = api->ListTags(Context::Background(), "r");
  // Dropping the client before the first read shows that the producer works from its own copy of
  // the configuration and its share of the connector.
  api.reset();  // the listing keeps what it needs
  auto first = listing->Items().Receive(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "1");
  EXPECT_EQ(first->repository_name, "r");
  // The destructor cancels the context and joins the thread, so this test would hang here if
  // cancelling did not reach a producer that is waiting on the full channel of two names.
  listing.reset();  // the producer ends although the listing never would
}

// The fake chooses its document by the Accept header, so each result shows which header was sent.
// The registry URL ends in "/team/", which puts the namespace into the request path, while
// repository_name stays "app" as the caller gave it.
TEST(ManifestTest, VersionsDigestsAndLayers) {
  FakeRegistryAPI fake;
  const std::string index =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})";
  const std::string manifest =
      R"({"schemaVersion":2,"layers":[{"digest":"sha256:l1"},{"digest":"sha256:l2"}]})";
  const std::string v1 = R"({"schemaVersion":1,"fsLayers":[{"blobSum":"sha256:b1"}]})";
  fake.Handle("/v2/team/app/manifests/1.0", [&](const http::Request& r) {
    std::string accept = r.Header("accept");
    if (accept == "application/vnd.oci.image.index.v1+json") {
      return FakeRegistryAPI::JSON(200, index, {{"Docker-Content-Digest", "sha256:idx"}});
    }
    if (accept.empty() || accept == "*/*") return FakeRegistryAPI::JSON(200, v1);
    return FakeRegistryAPI::JSON(200, manifest, {{"Docker-Content-Digest", "sha256:m"}});
  });
  auto api = NewRegistryApi(BasicConfig(fake.URL() + "/team/"));
  auto ctx = Context::Background();
  Refspec ref = Refspec::Parse("app:1.0");

  TagDetails idx = api->GetTagDetails(ctx, ref, 3);
  EXPECT_EQ(idx.content_digest, "sha256:idx");
  // The index has schemaVersion 2 but no "layers", which must give an empty list and not an error.
  EXPECT_TRUE(idx.layers.empty());
  EXPECT_EQ(idx.raw_manifest, index);
  EXPECT_EQ(idx.repository_name, "app");
  EXPECT_EQ(idx.tag_name, "1.0");

  TagDetails m = api->GetTagDetails(ctx, ref, 4);
  EXPECT_EQ(m.layers, (std::vector<std::string>{"sha256:l1", "sha256:l2"}));
  TagDetails plain = api->GetTagDetails(ctx, ref, 1);
  EXPECT_EQ(plain.content_digest, "");
  EXPECT_EQ(plain.layers, std::vector<std::string>{"sha256:b1"});
  api->GetTagDetails(ctx, ref, 2);

  auto requests = fake.RequestsTo("/v2/team/app/manifests/1.0");
  // The calls above asked for versions 3, 4, 1 and 2 in that order, so index 1 belongs to version
  // 4 and index 3 to version 2.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].Header("accept"), "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(requests[3].Header("accept"), "application/vnd.docker.distribution.manifest.v2+json");

  try {
    api->GetTagDetails(ctx, ref, 5);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid manifest version");
  }
  // A valid version ahead of the invalid one makes no difference: the count below is still 4, so
  // nothing was sent for either call.
  EXPECT_THROW(api->GetTagDetails(ctx, ref, {3, 5}), Error);
  EXPECT_EQ(fake.Requests().size(), 4u);

  // Several versions are offered in one Accept header, in the order given.
  api->GetTagDetails(ctx, ref, {3, 4});
  EXPECT_EQ(fake.Requests().back().Header("accept"),
            "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json");

  try {
    // This tag has no handler, so the fake's 404 must arrive as a RegistryHTTPError that is not
    // worth retrying.
    api->GetTagDetails(ctx, Refspec::Parse("app:missing"), 3);
    FAIL();
  } catch (const RegistryHTTPError& e) {
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_FALSE(e.IsRetryable());
  }
}

// The fake has no handler here, so the call is expected to fail; what counts is the request it
// received. Without escaping, "?" would start a query and "#" would cut off the rest. The fake
// sees the whole reference in the path and an empty query.
TEST(ManifestTest, ReferencesCannotReshapeTheRequest) {
  FakeRegistryAPI fake;
  auto api = NewRegistryApi(BasicConfig(fake.URL()));
  EXPECT_THROW(api->GetTagDetails(Context::Background(), Refspec{"app", "x?n=1#y"}, 3),
               RegistryHTTPError);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v2/app/manifests/x?n=1#y");
  EXPECT_EQ(requests[0].query, "");
}

TEST(RegistryHTTPErrorTest, TextsAndRetryable) {
  EXPECT_EQ(std::string(RegistryHTTPError(503, "https://r/v2/", "busy").what()),
            "URL: https://r/v2/, Code: 503, WrappedErr: busy");
  EXPECT_EQ(std::string(RegistryHTTPError(404, " ", "nope").what()), "Code 404: nope");
  // The values sit at the edges of the rule: 500 and 502 are retryable while 501 between them is
  // not, and 599 is the last status that is.
  std::map<int, bool> retryable = {{400, false}, {404, false}, {408, true}, {429, true},
                                   {500, true},  {501, false}, {502, true}, {599, true}};
  for (auto [status, want] : retryable) {
    EXPECT_EQ(RegistryHTTPError(status, "", "").IsRetryable(), want) << status;
  }
}

TEST(ConfigTest, ValidationAndProvider) {
  Config config = NewConfig();
  EXPECT_EQ(config.registry_url.String(), "https://index.docker.io");
  EXPECT_EQ(config.user_agent, "brannic");
  EXPECT_THROW(config.SetProvider("ecr"), Error);
  config.page_size = 0;
  try {
    // Validation runs before credentials are loaded, so this call fails without touching the
    // Docker configuration file.
    NewRegistryApi(config);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "pagesize must be nonzero");
  }
  // page_size must be valid again here, because it is checked first and its error would hide the
  // one for max_concurrent_requests.
  config.page_size = 1;
  config.max_concurrent_requests = 0;
  EXPECT_THROW(NewRegistryApi(config), Error);
  EXPECT_THROW(Refspec::Parse("no-colon"), Error);
}

// The entries cover a key with scheme, port and path, whose password contains colons, a plain host
// with separate fields, and one with an identity token. For the last, user comes back empty
// although the entry has one, because the token is returned alone.
TEST(DockerConfigTest, Entries) {
  testing::TempDir dir;
  dir.Write("config.json", R"({"auths":{
    "https://r.example:5000/v1/": {"auth": ")" +
                               EncodeBase64("alice:pw:with:colons") + R"("},
    "other.example": {"username": "bob", "password": "pw2"},
    "idp.example": {"username": "x", "password": "y", "identitytoken": "refresh"}}})");
  std::string path = dir.str() + "/config.json";
  auto a = DockerConfigCredentials(path, "r.example:5000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->user, "alice");
  EXPECT_EQ(a->password, "pw:with:colons");
  auto b = DockerConfigCredentials(path, "other.example");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->user, "bob");
  auto c = DockerConfigCredentials(path, "idp.example");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity_token, "refresh");
  EXPECT_EQ(c->user, "");
  // A host without an entry and a file that does not exist both give nullopt and do not throw.
  EXPECT_FALSE(DockerConfigCredentials(path, "none.example"));
  EXPECT_FALSE(DockerConfigCredentials(dir.str() + "/missing.json", "r.example:5000"));
}

class GitLabTest : public ::testing::Test {
 protected:
  // registry_url must name the public GitLab registry to pass the check in NewRegistryApi. The
  // listing does not contact it, because Options points the API address at the fake. The password
  // "glpat-secret" is what the lister sends as its token.
  Config GitLabConfig() {
    Config config = NewConfig();
    config.registry_url = URL::Parse("https://registry.gitlab.com");
    config.SetProvider("gitlab");
    config.credentials = {"user", "glpat-secret", ""};
    config.page_size = 2;
    return config;
  }
  ApiOptions Options() { return ApiOptions{fake_.URL(), ""}; }

  FakeRegistryAPI fake_;
};

// Follows project pages and then repository pages. An empty X-Next-Page, a missing one and the
// text "x" each end their list without an error. The names come grouped by project, in the order
// in which the projects were listed.
TEST_F(GitLabTest, ProjectsAndRegistriesByNextPage) {
  fake_.Handle("/api/v4/projects", [](const http::Request& r) {
    if (r.query == "membership=true&page=1&per_page=2") {
      return FakeRegistryAPI::JSON(200, R"([{"id":1},{"id":2}])", {{"X-Next-Page", "2"}});
    }
    return FakeRegistryAPI::JSON(200, R"([{"id":3}])", {{"X-Next-Page", ""}});
  });
  fake_.Handle("/api/v4/projects/1/registry/repositories", [](const http::Request& r) {
    if (r.query == "page=1&per_page=2") {
      return FakeRegistryAPI::JSON(200, R"([{"path":"g/one"},{"path":"g/two"}])",
                                   {{"X-Next-Page", "2"}});
    }
    return FakeRegistryAPI::JSON(200, R"([{"path":"g/three"}])");
  });
  // Project 2 has no registry (the fallback answers 404).
  fake_.Handle("/api/v4/projects/3/registry/repositories", [](const http::Request&) {
    return FakeRegistryAPI::JSON(200, R"([{"path":"h/four"}])", {{"X-Next-Page", "x"}});
  });
  auto api = NewRegistryApi(GitLabConfig(), Options());
  auto [names, error] = Drain(*api->ListRepositories(Context::Background()));
  EXPECT_EQ(error, "");
  EXPECT_EQ(names, (std::vector<std::string>{"g/one", "g/two", "g/three", "h/four"}));
  auto requests = fake_.Requests();
  // Two project pages, two repository pages for project 1, the 404 for project 2 and one page for
  // project 3 make 6 requests.
  EXPECT_EQ(requests.size(), 6u);
  for (const auto& r : requests) EXPECT_EQ(r.Header("private-token"), "glpat-secret");
}

TEST_F(GitLabTest, FailuresEndTheListing) {
  fake_.Handle("/api/v4/projects", [](const http::Request&) {
    // Page 1 names itself as the next page, so the guard stops the listing while it still collects
    // projects, before any repositories are asked for.
    return FakeRegistryAPI::JSON(200, R"([{"id":1}])", {{"X-Next-Page", "1"}});
  });
  auto api = NewRegistryApi(GitLabConfig(), Options());
  auto [names, error] = Drain(*api->ListRepositories(Context::Background()));
  EXPECT_NE(error.find("was already read"), std::string::npos) << error;

  fake_.Handle("/api/v4/projects",
               [](const http::Request&) { return FakeRegistryAPI::JSON(401, "unauthorized"); });
  auto [names2, error2] = Drain(*api->ListRepositories(Context::Background()));
  EXPECT_NE(error2.find("Code: 401"), std::string::npos) << error2;
}

// The refusal must come from NewRegistryApi itself. The empty request list at the end shows that
// the token did not leave the client.
TEST_F(GitLabTest, SelfHostedRegistryIsRefused) {
  Config config = GitLabConfig();
  config.registry_url = URL::Parse("https://registry.gitlab.example.org");
  try {
    NewRegistryApi(config, Options());
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("lists only registry.gitlab.com"), std::string::npos);
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace sentrel::images::registryclient
