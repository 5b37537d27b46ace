/*
 * Checks the request signer, the XML parser, the RDS, S3, STS and ECR clients and the credential
 * chain, with FakeAws standing in for the services. The signing tests compare against published
 * values; the client tests point a Session at the fake through AWS_ENDPOINT_URL, then read both
 * the parsed answers and the calls the fake recorded. The credential tests build an environment
 * from a map and files in a temporary directory, and judge the result by its key and `source`.
 * State is set on the fake before the call it should affect, and counters are read after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>

#include "base/error.h"
#include "platform/aws/ecr.h"
#include "platform/aws/rds.h"
#include "platform/aws/s3.h"
#include "platform/aws/sigv4.h"
#include "platform/aws/sts.h"
#include "platform/aws/xml.h"
#include "testing/fake_aws/fake_aws.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::platform::aws {
namespace {

using testing::FakeAws;

// The published example credentials of the signature documentation.
constexpr char kExampleKey[] = "AKIDEXAMPLE";
constexpr char kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Gives 2015-08-30 12:36:00 UTC. sys_days has no time zone, so the result does not depend on the
// machine's local time; the date comes back as 20150830 in the credential scope the vector test
// expects.
std::chrono::system_clock::time_point ExampleTime() {
  return std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + std::chrono::hours(12) +
         std::chrono::minutes(36);
}

// Builds an environment that sees just the given variables: a name missing from the map reads as
// unset, so AWS settings of the machine running the tests cannot leak in. The map is moved into
// the lambda, which lets the environment outlive the caller's copy. The clock and the refresh
// margin keep their defaults.
AwsEnvironment EnvOf(std::map<std::string, std::string> vars) {
  AwsEnvironment env;
  env.env = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return env;
}

// Tests the key derivation apart from the request signing, so a failure here points at the
// derivation and not at how a request is put into canonical form.
TEST(SigV4Test, PublishedSigningKeyDerivation) {
  EXPECT_EQ(HexEncode(DeriveSigningKey(kExampleSecret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// Compares the whole Authorization value. SignedHeaders lists just host and x-amz-date, so signing
// one more header would change both the list and the signature.
TEST(SigV4Test, PublishedGetVanillaVector) {
  http::ClientRequest request;
  request.url = "https://example.amazonaws.com/";
  SigningParams params{"us-east-1", "service", ExampleTime(), false};
  Sign(request, Credentials{kExampleKey, kExampleSecret, "", std::nullopt, ""}, params);
  std::string auth;
  // If no Authorization header was added, `auth` stays empty and the comparison below fails.
  for (const auto& [k, v] : request.headers) {
    if (k == "Authorization") auth = v;
  }
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  // The fake's own verifier accepts the published request, and refuses it
  // for another secret.
  http::Request seen;
  seen.method = "GET";
  seen.path = "/";
  for (const auto& [k, v] : request.headers) {
    // HTTP header names ignore case, so they are brought to lower case to give the verifier one
    // spelling, whatever case the signer wrote.
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    seen.headers.emplace(lower, v);
  }
  EXPECT_TRUE(testing::VerifySigV4(seen, {{kExampleKey, {kExampleSecret, ""}}}).ok);
  // The key id is still known and just the secret differs, so the refusal comes from comparing
  // signatures and not from a failed key lookup.
  auto wrong = testing::VerifySigV4(seen, {{kExampleKey, {"other", ""}}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.code, "SignatureDoesNotMatch");
}

TEST(XmlTest, ParsesAndRefusesDangerousDocuments) {
  // The second child is written `c:b`, yet Children("b") must find it: names are matched without
  // their namespace prefix. An empty element has the text "", while a missing one is a null
  // pointer.
  XmlNode root = ParseXml("<a xmlns=\"x\"><b>one</b><c:b xmlns:c=\"y\">two</c:b><d/></a>");
  ASSERT_EQ(root.Children("b").size(), 2u);
  EXPECT_EQ(root.Children("b")[1]->text, "two");
  EXPECT_EQ(root.ChildText("d"), "");
  EXPECT_EQ(root.Child("e"), nullptr);

  // A document type with entity definitions is refused outright, since nested entities can expand
  // a small document into a huge one.
  EXPECT_THROW(ParseXml("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"), Error);
  std::string deep;
  // Forty nested elements pass the limit of 32. The document is otherwise well formed, and the
  // message is checked so that a plain syntax error cannot make the test pass.
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  try {
    ParseXml(deep);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("deeper than 32"), std::string::npos);
  }
  // A wrong closing tag and an empty text are both errors; neither gives a partial or empty tree.
  EXPECT_THROW(ParseXml("<a><b></a>"), Error);
  EXPECT_THROW(ParseXml(""), Error);
}

// GoogleTest builds a new fixture for each test, so the fake starts with fresh counters and no
// resources, knowing one key pair.
class AwsClientTest : public ::testing::Test {
 protected:
  AwsClientTest() { fake_.AddKey("AKIDAGENT", "agent-secret"); }

  // The secret is a parameter so that a test can sign with a wrong one. Static credentials keep
  // the default chain out of these tests, and AWS_ENDPOINT_URL sends the clients to the fake.
  Session SessionWith(const std::string& secret, const std::string& region = "r1") {
    return Session(EnvOf({{"AWS_ENDPOINT_URL", fake_.URL()}}),
                   NewStaticCredentials({"AKIDAGENT", secret, "", std::nullopt, ""}), region);
  }

  FakeAws fake_;
};

// The 250 instances arrive in three calls, so the client has to join pages and keep their order:
// db0 stays first and db249 last. The instance in r2 must not show up, as the session is for r1.
TEST_F(AwsClientTest, RdsListingsFollowEveryMarker) {
  for (int i = 0; i < 250; ++i) fake_.AddInstance("r1", {.identifier = "db" + std::to_string(i)});
  fake_.AddInstance("r2", {.identifier = "other-region"});
  fake_.AddCluster("r1", {.identifier = "c1", .zones = {"r1a", "r1b"}});
  RdsClient rds(SessionWith("agent-secret"));
  auto instances = rds.DescribeDBInstances(Context::Background());
  ASSERT_EQ(instances.size(), 250u);
  EXPECT_EQ(instances[0].identifier, "db0");
  EXPECT_EQ(instances[249].identifier, "db249");
  EXPECT_EQ(fake_.CountCalls("rds", "DescribeDBInstances"), 3u);
  auto clusters = rds.DescribeDBClusters(Context::Background());
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].availability_zones, (std::vector<std::string>{"r1a", "r1b"}));
}

// A client that followed a repeating marker blindly would never return. The repeat can be seen by
// the second answer at the latest, hence the bound of two calls.
TEST_F(AwsClientTest, LoopingMarkerEndsWithAnError) {
  fake_.AddInstance("r1", {.identifier = "db"});
  fake_.SetLoopingMarker(true);
  RdsClient rds(SessionWith("agent-secret"));
  EXPECT_THROW(rds.DescribeDBInstances(Context::Background()), Error);
  EXPECT_LE(fake_.CountCalls("rds"), 2u);
}

// Checks that the service's code and status reach the caller while the secret stays out of the
// message, which may end up in logs. One refusal in total also shows that the call is not repeated
// with the same bad signature.
TEST_F(AwsClientTest, WrongSecretIsRefusedWithoutLeakingIt) {
  RdsClient rds(SessionWith("not-the-secret"));
  try {
    rds.DescribeDBInstances(Context::Background());
    // Reached when nothing was thrown; FAIL() records the failure and returns from the test.
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), "SignatureDoesNotMatch");
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
  }
  EXPECT_EQ(fake_.Refused(), 1u);
}

TEST_F(AwsClientTest, ThrottlingIsAnApiError) {
  // The last argument limits the failure to one call. If the client retried by itself, the retry
  // would succeed and the first call below would reach FAIL(); the second call then shows that no
  // error state is kept.
  fake_.FailCalls("rds", "r1", 400, "Throttling", 1);
  RdsClient rds(SessionWith("agent-secret"));
  try {
    rds.DescribeDBInstances(Context::Background());
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), "Throttling");
  }
  EXPECT_NO_THROW(rds.DescribeDBInstances(Context::Background()));
}

// Three buckets at two per page make pages of 2 and 1, hence two ListBuckets calls. The bucket
// added with `false` comes back without a region, so its region has to be asked for with
// GetBucketLocation.
TEST_F(AwsClientTest, S3ListingPagesAndLocations) {
  fake_.SetBucketOwner("owner-1");
  fake_.AddBucket({"listed", "r2", true});
  fake_.AddBucket({"unlisted", "us-east-1", false});
  fake_.AddBucket({"third", "r1", true});
  fake_.SetBucketPageSize(2);
  S3Client s3(SessionWith("agent-secret"));
  auto listing = s3.ListBuckets(Context::Background());
  EXPECT_EQ(listing.owner_id, "owner-1");
  ASSERT_EQ(listing.buckets.size(), 3u);
  EXPECT_EQ(listing.buckets[0].region, "r2");
  EXPECT_FALSE(listing.buckets[1].region.has_value());
  // S3 itself reports us-east-1 as an empty location constraint, so callers need the client to
  // give the region by name.
  EXPECT_EQ(s3.GetBucketLocation(Context::Background(), "unlisted"), "us-east-1");
  EXPECT_EQ(s3.GetBucketLocation(Context::Background(), "listed"), "r2");
  EXPECT_EQ(fake_.CountCalls("s3", "ListBuckets"), 2u);
}

// Follows a role from the STS call to its use: the request values are checked first, then which
// key signs the next RDS call.
TEST_F(AwsClientTest, AssumeRoleSignsWithTheTemporaryCredentials) {
  Session base = SessionWith("agent-secret");
  Session role = AssumeRoleSession(Context::Background(), base, "arn:aws:iam::1:role/r", "ext-1");
  auto calls = fake_.AssumeRoleCalls();
  // The count is taken before `role` is used, so the STS call must already have been made when
  // AssumeRoleSession returns.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].role_arn, "arn:aws:iam::1:role/r");
  EXPECT_EQ(calls[0].external_id, "ext-1");
  EXPECT_EQ(calls[0].session_name, "sentrel");
  // No duration is sent, which leaves the lifetime to the default of STS.
  EXPECT_FALSE(calls[0].duration.has_value());
  RdsClient(role).DescribeDBInstances(Context::Background());
  auto rds = fake_.Calls().back();
  EXPECT_EQ(rds.service, "rds");
  EXPECT_NE(rds.access_key_id, "AKIDAGENT");
  // rfind with position 0 is a prefix test. AWS gives temporary access keys the prefix ASIA, so
  // this tells them from the long-term key of the base session.
  EXPECT_EQ(rds.access_key_id.rfind("ASIA", 0), 0u);
}

// Shows the two ways an ECR call can go wrong: a missing image is listed in `failures` beside the
// images that were found, while a failure of the whole request throws ApiError.
TEST_F(AwsClientTest, EcrTokenAndImages) {
  fake_.SetEcrAuthorization("AWS", "pass-word", 1900000000);
  fake_.AddEcrImage("repo", "v1", "sha256:abc", "{\"schemaVersion\":2}",
                    "application/vnd.oci.image.manifest.v1+json");
  EcrClient ecr(SessionWith("agent-secret"));
  auto tokens = ecr.GetAuthorizationToken(Context::Background());
  ASSERT_EQ(tokens.size(), 1u);
  // The token is handed on still encoded; splitting it into user and password is left to the
  // caller.
  EXPECT_EQ(tokens[0].authorization_token, "QVdTOnBhc3Mtd29yZA==");
  EXPECT_EQ(tokens[0].expires_at, 1900000000);
  auto got = ecr.BatchGetImage(Context::Background(), {.repository_name = "repo",
                                                       .image_ids = {{"", "v1"}, {"", "missing"}}});
  ASSERT_EQ(got.images.size(), 1u);
  EXPECT_EQ(got.images[0].image_id.image_digest, "sha256:abc");
  EXPECT_EQ(got.images[0].image_manifest, "{\"schemaVersion\":2}");
  ASSERT_EQ(got.failures.size(), 1u);
  EXPECT_EQ(got.failures[0].failure_code, "ImageNotFound");
  fake_.FailCalls("ecr", "", 400, "RepositoryNotFoundException", 1);
  try {
    ecr.BatchGetImage(Context::Background(), {.repository_name = "repo"});
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), "RepositoryNotFoundException");
  }
}

// Goes through NewSession and the default chain, so the keys and the CA bundle both come from the
// environment map. EnvOf copies the map, so a change to `vars` takes effect just for sessions made
// after it.
TEST(AwsTlsTest, SessionTrustsTheCaBundle) {
  testing::TestCA ca;
  testing::TempDir dir;
  auto leaf = ca.Issue("fake-aws", {"localhost"}, {"127.0.0.1"}, {});
  // A TLS server's certificate file must begin with its own certificate, followed by the issuer's.
  std::string cert = dir.Write("tls.crt", leaf.cert_pem + ca.ca().cert_pem).string();
  std::string key = dir.Write("tls.key", leaf.key_pem).string();
  std::string bundle = dir.Write("ca.pem", ca.ca().cert_pem).string();
  FakeAws fake(http::TlsFiles{cert, key});
  fake.AddKey("AKIDAGENT", "agent-secret");
  fake.AddInstance("r1", {.identifier = "over-tls"});
  auto vars = std::map<std::string, std::string>{{"AWS_ENDPOINT_URL", fake.URL()},
                                                 {"AWS_ACCESS_KEY_ID", "AKIDAGENT"},
                                                 {"AWS_SECRET_ACCESS_KEY", "agent-secret"}};
  // Without the bundle the fake's certificate is not trusted.
  EXPECT_THROW(RdsClient(NewSession(EnvOf(vars)).WithRegion("r1"))
                   .DescribeDBInstances(Context::Background()),
               Error);
  vars["AWS_CA_BUNDLE"] = bundle;
  auto instances = RdsClient(NewSession(EnvOf(vars)).WithRegion("r1"))
                       .DescribeDBInstances(Context::Background());
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].identifier, "over-tls");
  // A bundle that is not a regular file fails the call instead of holding it.
  std::string fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // missing check would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  vars["AWS_CA_BUNDLE"] = fifo;
  // Session creation and the call sit in one lambda, so the test does not fix which of the two
  // reads the bundle.
  EXPECT_THAT(
      [&] {
        RdsClient(NewSession(EnvOf(vars)).WithRegion("r1"))
            .DescribeDBInstances(Context::Background());
      },
      ::testing::ThrowsMessage<Error>(
          ::testing::HasSubstr("read " + fifo + ": is a FIFO, not a regular file")));
}

// Gives credential tests a fake for the network sources and a directory for the files. Pointing
// HOME at that directory, which has no .aws folder, makes the shared files count as missing.
class CredentialChainTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // chain reads it. Opening truncates, so a second Write to the same name replaces the content,
    // as a token rotation would.
    std::ofstream(dir_.str() + "/" + name) << text;
  }
  std::string Path(const std::string& name) { return dir_.str() + "/" + name; }

  FakeAws fake_;
  testing::TempDir dir_;
};

// The first case sets both keys and a credentials file, and the keys must win. Cases without HOME
// and AWS_CONFIG_FILE have no configuration path at all, so that file is skipped.
TEST_F(CredentialChainTest, SourcesInOrder) {
  Write("credentials",
        "[default]\naws_access_key_id = DEF\naws_secret_access_key = d\n"
        "[ops]\naws_access_key_id = OPS\naws_secret_access_key = o\n"
        "aws_session_token = ot\n");
  // The configuration file names the section "profile ops" where the credentials file has plain
  // "ops"; both must be found for the one profile.
  Write("config", "[profile ops]\nregion = r9\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string key;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "ENV"},
        {"AWS_SECRET_ACCESS_KEY", "e"},
        {"AWS_SHARED_CREDENTIALS_FILE", Path("credentials")}},
       "ENV",
       "environment"},
      {"named profile",
       {{"AWS_PROFILE", "ops"},
        {"AWS_SHARED_CREDENTIALS_FILE", Path("credentials")},
        {"AWS_CONFIG_FILE", Path("config")}},
       "OPS",
       "shared files"},
      {"default profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", Path("credentials")}},
       "DEF",
       "shared files"},
  };
  // A new chain per case is needed, because a chain would keep the first keys it found: they have
  // no expiry.
  for (const auto& c : cases) {
    auto creds = NewDefaultCredentialChain(EnvOf(c.env))->Retrieve(Context::Background());
    EXPECT_EQ(creds.access_key_id, c.key) << c.name;
    EXPECT_EQ(creds.source, c.source) << c.name;
  }
  auto env = EnvOf({{"AWS_PROFILE", "ops"},
                    {"AWS_CONFIG_FILE", Path("config")},
                    {"AWS_SHARED_CREDENTIALS_FILE", Path("credentials")}});
  // The region comes from one file and the session token from the other, which shows that the two
  // are merged into one profile.
  EXPECT_EQ(DefaultRegion(env), "r9");
  EXPECT_EQ(NewDefaultCredentialChain(env)->Retrieve(Context::Background()).session_token, "ot");
}

TEST_F(CredentialChainTest, WebIdentity) {
  // The file ends in a newline and the fake expects the bare token, so the exchange works just
  // when the token is trimmed.
  Write("token", "jwt-1\n");
  fake_.SetWebIdentityToken("jwt-1");
  auto chain = NewDefaultCredentialChain(EnvOf({{"AWS_ENDPOINT_URL", fake_.URL()},
                                                {"AWS_WEB_IDENTITY_TOKEN_FILE", Path("token")},
                                                {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"},
                                                {"HOME", dir_.str()}}));
  auto creds = chain->Retrieve(Context::Background());
  EXPECT_EQ(creds.source, "web identity");
  ASSERT_TRUE(creds.expires.has_value());
  EXPECT_EQ(fake_.AssumeRoleCalls().at(0).role_arn, "arn:aws:iam::1:role/web");
  // The credentials work against a signed service.
  Session s(EnvOf({{"AWS_ENDPOINT_URL", fake_.URL()}}), NewStaticCredentials(creds), "r1");
  EXPECT_NO_THROW(RdsClient(s).DescribeDBInstances(Context::Background()));
}

// A FIFO or a device named for a file is refused, instead of holding the
// fetch in the open or reading without end.
TEST_F(CredentialChainTest, FilesThatAreNotRegularAreRefused) {
  std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each row leaves the sources before its own unconfigured, so the search reaches the file under
  // test.
  const std::vector<std::pair<const char*, std::map<std::string, std::string>>> cases = {
      {"shared credentials", {{"AWS_SHARED_CREDENTIALS_FILE", fifo}}},
      {"shared config", {{"AWS_CONFIG_FILE", "/dev/zero"}}},
      {"web identity token",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", fifo}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"}}},
      {"container token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_.URL() + "/container-credentials"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", fifo}}},
  };
  for (const auto& [name, vars] : cases) {
    SCOPED_TRACE(name);
    std::map<std::string, std::string> env = vars;
    // Disabling instance metadata keeps a chain that passed over the file from going to the
    // network: it would end with another message and fail the match.
    env.emplace("HOME", dir_.str());
    env.emplace("AWS_EC2_METADATA_DISABLED", "true");
    EXPECT_THAT([&] { NewDefaultCredentialChain(EnvOf(env))->Retrieve(Context::Background()); },
                ::testing::ThrowsMessage<Error>(::testing::HasSubstr("not a regular file")));
  }
}

// A lifetime of 60 seconds is shorter than the five-minute refresh margin, so the cached
// credentials are stale at once and the second Retrieve must fetch again, reading the file anew.
TEST_F(CredentialChainTest, ContainerReadsTheRotatedTokenFileOnEveryFetch) {
  Write("ctoken", "token-a");
  fake_.SetContainerToken("token-a");
  fake_.SetIssuedLifetime(std::chrono::seconds(60));  // inside the refresh window
  auto chain = NewDefaultCredentialChain(
      EnvOf({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_.URL() + "/container-credentials"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", Path("ctoken")},
             {"HOME", dir_.str()}}));
  auto first = chain->Retrieve(Context::Background());
  EXPECT_EQ(first.source, "container");
  Write("ctoken", "token-b");
  fake_.SetContainerToken("token-b");
  auto second = chain->Retrieve(Context::Background());
  EXPECT_NE(first.access_key_id, second.access_key_id);
  EXPECT_EQ(fake_.ContainerTokens(), (std::vector<std::string>{"token-a", "token-b"}));
}

// The URL is checked before a request is made, so the test does not contact the named host.
TEST_F(CredentialChainTest, ContainerUrlMustBeLocalOverPlainHttp) {
  auto chain = NewDefaultCredentialChain(EnvOf(
      {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds"}, {"HOME", dir_.str()}}));
  EXPECT_THROW(chain->Retrieve(Context::Background()), Error);
}

TEST_F(CredentialChainTest, InstanceMetadataCachedUntilShortlyBeforeExpiry) {
  fake_.SetIssuedLifetime(std::chrono::hours(1));
  auto now = std::chrono::system_clock::now();
  auto env = EnvOf({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake_.URL()}, {"HOME", dir_.str()}});
  // The lambda holds `now` by reference, so moving the local variable moves the chain's clock
  // without waiting.
  env.now = [&now] { return now; };
  auto chain = NewDefaultCredentialChain(env);
  auto first = chain->Retrieve(Context::Background());
  EXPECT_EQ(first.source, "instance metadata");
  EXPECT_EQ(chain->Retrieve(Context::Background()).access_key_id, first.access_key_id);
  EXPECT_EQ(fake_.CountCalls("imds", "credentials"), 1u);
  // 56 minutes plus the margin of 5 is 61, past the 60-minute lifetime, so the cache is passed
  // over; at 54 minutes the sum would be 59 and the old key would still be served.
  now += std::chrono::minutes(56);  // within five minutes of the expiry
  EXPECT_NE(chain->Retrieve(Context::Background()).access_key_id, first.access_key_id);
  EXPECT_EQ(fake_.CountCalls("imds", "credentials"), 2u);
  // Both fetches ask for a session token of their own; it is not kept between them.
  EXPECT_EQ(fake_.CountCalls("imds", "token"), 2u);
}

// With no variables, no files and the last resort switched off, the chain must throw and not
// return empty credentials.
TEST_F(CredentialChainTest, NoSourceFailsClearly) {
  auto chain = NewDefaultCredentialChain(
      EnvOf({{"AWS_EC2_METADATA_DISABLED", "true"}, {"HOME", dir_.str()}}));
  EXPECT_THROW(chain->Retrieve(Context::Background()), Error);
}

}  // namespace
}  // namespace sentrel::platform::aws
