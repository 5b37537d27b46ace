/*
 * Checks the registry credential providers and their helpers. The file provider runs against a
 * temporary directory and a made-up environment. The ECR provider runs against a fake AWS endpoint
 * with a clock the test can move, so the renewal threshold is reached without waiting. Errors are
 * compared by their text, which pins the order in which the wrapping layers add their context. The
 * ECR fixture issues passwords that carry their own expiry, because the provider decides from that
 * when to fetch again.
 */
#include "images/discovery/credentials.h"

#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "testing/fake_aws/fake_aws.h"
#include "testing/temp_dir.h"

namespace sentrel::images::discovery {
namespace {

// A name not in the map gives nullopt, while one mapped to "" counts as set; the path test depends
// on that difference.
platform::aws::EnvLookup CredsEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Gives "" when nothing is thrown, so a comparison with an expected message fails in that case as
// well.
std::string CredsThrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(DockerConfigCredTest, FilePathFollowsTheEnvironment) {
  EXPECT_EQ(DockerConfigFilePath(CredsEnv({{"DOCKER_CONFIG", ""}, {"HOME", "/home/a"}})),
            "/config.json");
  EXPECT_EQ(DockerConfigFilePath(CredsEnv({{"DOCKER_CONFIG", "/etc/d"}})), "/etc/d/config.json");
  EXPECT_EQ(DockerConfigFilePath(CredsEnv({{"HOME", "/home/a"}})), "/home/a/.docker/config.json");
}

TEST(DockerConfigCredTest, KeysTried) {
  const std::vector<std::tuple<std::string, std::vector<std::string>>> cases = {
      {"r.example/team", {"r.example", "r.example/team"}},
      {"https://r.example/team/sub", {"r.example", "r.example/team/sub"}},
      {"r.example", {"r.example"}},
      {"http://r.example/team", {"http:", "http://r.example/team"}},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RegistryKeysForDockerConfig(url), want) << url;
}

// The host entry wins although the namespace entry stands first in the file: the order comes from
// the keys tried, not from the document.
TEST(DockerConfigCredTest, HostEntryBeforeNamespaceEntryAndMissingKey) {
  testing::TempDir dir;
  dir.Write("config.json", R"({"auths": {
      "r.example/team": {"username": "ns-user", "password": "ns-pass"},
      "r.example": {"username": "host-user", "password": "host-pass", "auth": "x"},
      "http://plain.example/team": {"username": "p", "password": "q"}}})");
  auto env = CredsEnv({{"DOCKER_CONFIG", dir.str()}});
  log::Logger quiet;
  DockerConfigCred host("r.example/team", env);
  RegistryLogin login = host.GetCredentials(Context::Background(), quiet);
  EXPECT_EQ(login.username, "host-user");
  EXPECT_EQ(login.password, "host-pass");
  // Found by the second key, the whole URL, as the first key "http:" has no entry.
  EXPECT_EQ(DockerConfigCred("http://plain.example/team", env)
                .GetCredentials(Context::Background(), quiet)
                .username,
            "p");
  EXPECT_EQ(CredsThrown([&] {
              DockerConfigCred("other.example", env).GetCredentials(Context::Background(), quiet);
            }),
            "failed to retrieve credentials for registry other.example: no credentials found for "
            "registry other.example");
  // The directory does not exist, so the message shows each layer from the provider down to the
  // read.
  std::string unreadable = CredsThrown([&] {
    DockerConfigCred("r.example", CredsEnv({{"DOCKER_CONFIG", dir.str() + "/none"}}))
        .GetCredentials(Context::Background(), quiet);
  });
  EXPECT_TRUE(
      unreadable.starts_with("failed to retrieve credentials for registry r.example: "
                             "failed to unmarshal docker config: failed to read docker "
                             "config file: "))
      << unreadable;
  // The provider object that succeeded above now fails, which shows that it reads the file again
  // at each call.
  dir.Write("config.json", "{not json");
  EXPECT_NE(CredsThrown([&] {
              host.GetCredentials(Context::Background(), quiet);
            }).find("failed to unmarshal docker config file: "),
            std::string::npos);
}

TEST(EcrTokenTest, TokenFormat) {
  RegistryLogin login = ParseEcrToken(EncodeBase64("AWS:pass"));
  EXPECT_EQ(login.username, "AWS");
  EXPECT_EQ(login.password, "pass");
  EXPECT_EQ(CredsThrown([] { ParseEcrToken(EncodeBase64("AWS:pa:ss")); }),
            "invalid authorization token format");
  EXPECT_EQ(CredsThrown([] { ParseEcrToken(EncodeBase64("nocolon")); }),
            "invalid authorization token format");
  EXPECT_TRUE(CredsThrown([] {
                ParseEcrToken("@@@");
              }).starts_with("failed to decode authorization token: "));
}

TEST(EcrClientTest, RegionComesFromTheRegistryAddress) {
  EXPECT_EQ(CredsThrown([] { NewEcrClient("1.dkr.ecr"); }),
            "failed to extract region from registry URL: 1.dkr.ecr");
  // Building the client contacts nothing, so the address need not exist.
  EXPECT_NO_THROW(NewEcrClient("1.dkr.ecr.eu-west-3.example.com/team"));
}

// The ECR password: base64 of a JSON document with the expiry.
std::string EcrPassword(std::chrono::system_clock::time_point expires) {
  // The expiry is cut to whole seconds. The same time point gives the same text, so tests can
  // compare passwords for equality.
  int64_t at = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  return EncodeBase64(R"({"version":"2","expiration":)" + std::to_string(at) + "}");
}

class EksCredTest : public ::testing::Test {
 protected:
  // The token file and the fake hold the same token. The static access keys are decoys: the client
  // has to sign with the container credentials instead.
  EksCredTest() {
    dir_.Write("token", "pod-token");
    aws_.SetContainerToken("pod-token");
    platform::aws::AwsEnvironment env;
    env.env =
        CredsEnv({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", aws_.URL() + "/container-credentials"},
                  {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir_.str() + "/token"},
                  {"AWS_ENDPOINT_URL", aws_.URL()},
                  {"AWS_ACCESS_KEY_ID", "AKIDIGNORED"},
                  {"AWS_SECRET_ACCESS_KEY", "ignored"}});
    ecr_ = NewEcrClient("1.dkr.ecr.r1.example.com", env);
  }
  void Issue(std::chrono::system_clock::time_point expires) {
    // The last argument stays the same while the expiry inside the password varies; the provider
    // looks only at the latter.
    aws_.SetEcrAuthorization("AWS", EcrPassword(expires), 1900000000);
  }

  testing::TempDir dir_;
  testing::FakeAws aws_;
  std::shared_ptr<const platform::aws::EcrClient> ecr_;
  // Tests hand the provider a lambda that reads this member, so adding to it moves the provider's
  // clock.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  log::Logger quiet_;
};

TEST_F(EksCredTest, TokensAreReusedWhileMoreThanAnHourIsLeft) {
  EksManagedIdentityCred cred(ecr_, "1.dkr.ecr.r1.example.com", [this] { return now_; });
  Issue(now_ + std::chrono::minutes(61));
  RegistryLogin first = cred.GetCredentials(Context::Background(), quiet_);
  EXPECT_EQ(first.username, "AWS");
  EXPECT_EQ(first.password, EcrPassword(now_ + std::chrono::minutes(61)));
  // 61 minutes is above the one-hour limit, so this call is served from the stored login and the
  // request count stays at 1.
  EXPECT_EQ(cred.GetCredentials(Context::Background(), quiet_).password, first.password);
  EXPECT_EQ(aws_.CountCalls("ecr", "GetAuthorizationToken"), 1u);
  EXPECT_EQ(aws_.ContainerTokens().front(), "pod-token") << "signed with the pod identity";
  for (const auto& call : aws_.Calls()) {
    if (call.service == "ecr") {
      EXPECT_EQ(call.region, "r1");
    }
  }

  now_ += std::chrono::minutes(2);  // 59 minutes left
  Issue(now_ + std::chrono::hours(12));
  // With 59 minutes left the stored token is replaced, and the newly issued one comes back.
  EXPECT_EQ(cred.GetCredentials(Context::Background(), quiet_).password,
            EcrPassword(now_ + std::chrono::hours(12)));
  EXPECT_EQ(aws_.CountCalls("ecr", "GetAuthorizationToken"), 2u);
  EXPECT_EQ(aws_.Refused(), 0u);
}

// Neither stored password yields an expiry: the first fails as base64, the second as JSON. The
// second and third calls therefore find nothing to keep and fetch again, which makes three
// requests in total.
TEST_F(EksCredTest, UndecodablePasswordsAreRenewed) {
  EksManagedIdentityCred cred(ecr_, "1.dkr.ecr.r1.example.com", [this] { return now_; });
  aws_.SetEcrAuthorization("AWS", "not-base64!", 1900000000);
  cred.GetCredentials(Context::Background(), quiet_);
  aws_.SetEcrAuthorization("AWS", EncodeBase64("not json"), 1900000000);
  cred.GetCredentials(Context::Background(), quiet_);
  cred.GetCredentials(Context::Background(), quiet_);
  EXPECT_EQ(aws_.CountCalls("ecr", "GetAuthorizationToken"), 3u);
}

TEST_F(EksCredTest, ServiceFailuresAreWrapped) {
  EksManagedIdentityCred cred(ecr_, "1.dkr.ecr.r1.example.com", [this] { return now_; });
  // Nothing is stored yet, so the first call has to reach the service and meets the failure.
  aws_.FailCalls("ecr", "", 400, "AccessDeniedException", 1);
  EXPECT_TRUE(CredsThrown([&] {
                cred.GetCredentials(Context::Background(), quiet_);
              }).starts_with("failed to get ECR authorization token: "));
}

}  // namespace
}  // namespace sentrel::images::discovery
