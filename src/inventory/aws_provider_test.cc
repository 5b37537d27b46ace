/*
 * Runs the AWS provider against a fake AWS endpoint, a fake credentials service and a fake clock,
 * and checks what it sends, logs and calls. The fixture fills both fakes with an inventory the
 * provider tests share, and a provider is built on top in discover or constant mode. A polling
 * test calls Start, waits until the poll task sleeps on the fake clock, advances it one minute and
 * drains the channel for the expected items. The resource mapping test at the end needs neither
 * fakes nor a provider.
 */
#include "inventory/aws_provider.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <any>

#include "testing/fake_aws/fake_aws.h"
#include "testing/fake_clock.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"

namespace sentrel::inventory {
namespace {

namespace credpb = ::credentials::v1;
using platform::aws::AwsEnvironment;
using platform::aws::Session;

// Answers every query with the same fixed list, even FindByProjectID, whose ids are ignored. The
// provider reaches it through SentrelDBEnabledProjectFetcher, which calls FindAWSEnabled.
class StaticProjectsRepo : public db::servicedb::ProjectsRepository {
 public:
  explicit StaticProjectsRepo(std::vector<db::servicedb::Project> p) : projects_(std::move(p)) {}
  std::vector<db::servicedb::Project> Find(const Context&) override { return projects_; }
  std::vector<db::servicedb::Project> FindAWSEnabled(const Context&) override { return projects_; }
  std::vector<db::servicedb::Project> FindByProjectID(const Context&,
                                                      const std::vector<std::string>&) override {
    return projects_;
  }
  void UpdateAWSSettings(const Context&, const std::string&,
                         const db::servicedb::AWSSettings&) override {}

 private:
  std::vector<db::servicedb::Project> projects_;
};

// Builds the base session from a made-up environment: names other than the four listed come back
// unset, so lookups through it do not depend on the machine running the test. The key pair must
// match the one the fixture registers with AddKey.
Session AgentSession(const testing::FakeAws& fake) {
  AwsEnvironment env;
  std::string url = fake.URL();
  // The URL is captured by value because the lookup function is stored in env and must not refer
  // to a local string.
  env.env = [url](std::string_view name) -> std::optional<std::string> {
    if (name == "AWS_ENDPOINT_URL") return url;
    if (name == "AWS_ACCESS_KEY_ID") return "AKIDAGENT";
    if (name == "AWS_SECRET_ACCESS_KEY") return "agent-secret";
    if (name == "AWS_EC2_METADATA_DISABLED") return "true";
    return std::nullopt;
  };
  return platform::aws::NewSession(env);
}

// Collects up to n items. One 20 second context covers all receives together, and a receive that
// yields nothing ends the loop early, so callers assert the size before they index the result.
std::vector<ProjectScopedIngestion> Drain(workpool::ItemChannel& channel, size_t n) {
  std::vector<ProjectScopedIngestion> out;
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
  while (out.size() < n) {
    auto item = channel.Receive(ctx);
    if (!item) break;
    out.push_back(std::any_cast<ProjectScopedIngestion>(*item));
  }
  return out;
}

class AWSProviderTest : public ::testing::Test {
 protected:
  AWSProviderTest() {
    aws_.AddKey("AKIDAGENT", "agent-secret");
    aws_.SetRdsPageSize(100);
    // With a page size of 100 the 250 instances need three pages (100, 100 and 50), so a listing
    // that stopped after the first page would lose items.
    for (int i = 0; i < 250; ++i) aws_.AddInstance("r1", {.identifier = "db" + std::to_string(i)});
    aws_.AddCluster("r1", {.identifier = "c1", .endpoint = "c1.example", .zones = {"r1a"}});
    aws_.AddInstance("r2", {.identifier = "r2db"});
    aws_.SetBucketOwner("owner-1");
    aws_.AddBucket({"b1", "r1", true});
    // The false flag makes this the bucket whose region the listing leaves out, which forces a
    // location lookup.
    aws_.AddBucket({"b2", "r2", false});
    // P1 does not cover r3, so this bucket must not turn up in its results.
    aws_.AddBucket({"b3", "r3", true});

    credpb::ListAccountsResponse listed;
    auto add = [&](const char* project, const char* id) {
      auto* a = listed.add_accounts();
      a->set_organization_id("org");
      a->set_project_id(project);
      a->set_id(id);
    };
    // p1 has two accounts to show that the later one wins; p2 has only a GCP account and therefore
    // ends up with no AWS identity.
    add("p1", "first");
    add("p1", "second");
    add("p2", "gcp");
    server_.list_accounts().Respond(listed);
    // The role and external id are derived from the account id, for example "second" gives the
    // role ending in role/second and "ext-second", so a test can tell from an AssumeRole call
    // which account was used.
    server_.get_account().Handle([](const auto& call, credpb::GetAccountResponse* out) {
      const std::string& id = call.request.id();
      if (id == "gcp") {
        out->mutable_gcp();
      } else {
        out->mutable_aws()->set_role_arn("arn:aws:iam::1:role/" + id);
        out->mutable_aws()->set_external_id("ext-" + id);
      }
      return grpc::Status::OK;
    });
  }

  // The fetcher keeps only a reference to the repository, so the fixture owns it in repo_. Calling
  // this again replaces repo_, and a provider from an earlier call must be gone by then.
  std::unique_ptr<AWSProvider> Discover(std::vector<db::servicedb::Project> projects) {
    repo_ = std::make_unique<StaticProjectsRepo>(std::move(projects));
    auto channel = grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials());
    return std::make_unique<AWSProvider>(std::make_unique<SentrelDBEnabledProjectFetcher>(*repo_),
                                         std::make_unique<CredentialsServiceAWSAccounter>(channel),
                                         AgentSession(aws_), std::chrono::minutes(1), clock_);
  }

  // Two services in two regions make four clients, in the order rds r1, rds r2, s3 r1, s3 r2.
  db::servicedb::Project P1() { return {"p1", {{"r1", "r2"}, {"rds", "s3"}}}; }

  // Providers hold references to the clock and the repository. They are locals of the test bodies,
  // so they are destroyed, and their poll task joined, before these members.
  testing::FakeAws aws_;
  testing::FakeServer server_;
  testing::FakeClock clock_;
  std::unique_ptr<StaticProjectsRepo> repo_;
};

TEST_F(AWSProviderTest, DiscoverModePollsEveryClientInOrder) {
  testing::LogCapture logs;
  auto provider = Discover({P1(), {"p2", {{"r1"}, {"rds"}}}});
  auto channel = provider->Start(Context::Background());
  // Two projects are enabled, but p2 has no AWS account and is not counted.
  EXPECT_NE(logs.Text().find("\"active_projects\":1"), std::string::npos);
  // Nothing before the first interval.
  clock_.WaitForSleepers(1);
  EXPECT_FALSE(channel->TryReceive().has_value());
  size_t assumed_at_start = aws_.AssumeRoleCalls().size();
  // The check inside Start already builds p1's session, which costs one AssumeRole call before any
  // poll.
  EXPECT_EQ(assumed_at_start, 1u);

  // The poll task has to be asleep on the fake clock by now; if time moved before it worked out
  // its wake-up, it would wait for a later minute.
  clock_.Advance(std::chrono::minutes(1));
  // 250 instances and one cluster in r1, one instance in r2, and buckets b1 and b2 make 254.
  auto items = Drain(*channel, 254);
  ASSERT_EQ(items.size(), 254u);
  for (const auto& item : items) EXPECT_EQ(item.project_id, "p1");
  EXPECT_EQ(items[0].ingestion->type(), "aws/rds");
  EXPECT_EQ(items[0].ingestion->version(), "v0.1.0");
  EXPECT_EQ(items[0].ingestion->id(), "arn:aws:rds:r1:123456789012:db:db0");
  // Item 249 is the last instance of the third page. The cluster follows because a client lists
  // instances before clusters, then comes r2, and S3 starts only after both RDS regions.
  EXPECT_EQ(items[249].ingestion->metadata().rds_metadata().name(), "db249");
  EXPECT_EQ(items[250].ingestion->metadata().rds_metadata().name(), "c1");
  EXPECT_EQ(items[251].ingestion->metadata().rds_metadata().region(), "r2");
  EXPECT_EQ(items[252].ingestion->type(), "aws/s3");
  EXPECT_EQ(items[252].ingestion->id(), "arn::s3:r1:owner-1:b1");
  EXPECT_EQ(items[253].ingestion->id(), "arn::s3:r2:owner-1:b2");
  EXPECT_EQ(items[253].ingestion->metadata().s3_metadata().region(), "r2");
  EXPECT_FALSE(items[253].callbacks);

  // The later account of p1 wins; the role is assumed with its external id.
  auto calls = aws_.AssumeRoleCalls();
  // One call from the check in Start and one from the poll, since sessions are not kept between
  // them; index 1 is the poll's.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].role_arn, "arn:aws:iam::1:role/second");
  EXPECT_EQ(calls[1].external_id, "ext-second");
  EXPECT_EQ(calls[1].session_name, "sentrel");
  // The unlisted bucket's location is asked once in the poll.
  EXPECT_EQ(aws_.CountCalls("s3", "GetBucketLocation"), 1u);
  // The credentials service was asked with the collection usage and AWS type.
  auto list_calls = server_.list_accounts().Calls();
  ASSERT_FALSE(list_calls.empty());
  EXPECT_EQ(list_calls[0].request.usage(), credpb::SENTREL_COLLECTION);
  EXPECT_EQ(list_calls[0].request.type(), credpb::AWS);
  // The external id must not reach the logs.
  EXPECT_TRUE(logs.Text().find("ext-second") == std::string::npos);
  provider->Shutdown();
}

TEST_F(AWSProviderTest, FailingClientIsLoggedAndOthersGoOn) {
  testing::LogCapture logs;
  // This takes away the 251 RDS resources of r1 and leaves three: r2db, b1 and b2.
  aws_.FailCalls("rds", "r1", 400, "Throttling");
  auto provider = Discover({P1()});
  auto channel = provider->Start(Context::Background());
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::minutes(1));
  auto items = Drain(*channel, 3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].ingestion->metadata().rds_metadata().name(), "r2db");
  EXPECT_TRUE(logs.WaitForEntry("failed to get resources for client", "client", "rds"));
  EXPECT_NE(logs.Text().find("Throttling"), std::string::npos);
  provider->Shutdown();
}

TEST_F(AWSProviderTest, CredentialsServiceFailureFailsOnlyThatPoll) {
  testing::LogCapture logs;
  auto provider = Discover({{"p1", {{"r2"}, {"rds"}}}});
  auto channel = provider->Start(Context::Background());
  // Set only after Start, whose own check would otherwise throw on this failure.
  server_.list_accounts().Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::minutes(1));
  // Waiting for the log entry proves the poll has run; an empty channel before that would prove
  // nothing.
  EXPECT_TRUE(logs.WaitFor("failed to set active projects", 1));
  EXPECT_FALSE(channel->TryReceive().has_value());
  credpb::ListAccountsResponse listed;
  auto* a = listed.add_accounts();
  a->set_project_id("p1");
  a->set_id("first");
  server_.list_accounts().Respond(listed);
  // The task sleeps again after the failed poll, so the next advance triggers a fresh one that
  // works the projects out anew.
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::minutes(1));
  auto items = Drain(*channel, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ingestion->metadata().rds_metadata().name(), "r2db");
  provider->Shutdown();
}

// Shows that the call limit applies to each of the two RPCs, with the context itself carrying no
// deadline. The limit is cut to 300 ms because these calls wait in real time, not on the fake
// clock.
TEST_F(AWSProviderTest, ACredentialsServiceThatNeverAnswersFailsEachCallAtItsLimit) {
  auto channel = grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials());
  CredentialsServiceAWSAccounter accounter(channel, std::chrono::milliseconds(300));
  auto expect_deadline = [&] {
    try {
      accounter.AWSAccountsByProject(Context::Background());
      ADD_FAILURE() << "the call did not fail";
    } catch (const Error& e) {
      // Code 4 is gRPC's DEADLINE_EXCEEDED.
      EXPECT_NE(std::string(e.what()).find("code = 4 "), std::string::npos) << e.what();
    }
  };
  server_.list_accounts().Stall();
  expect_deadline();
  // ListAccounts answers; GetAccount of the listed account does not.
  credpb::ListAccountsResponse listed;
  listed.add_accounts()->set_id("first");
  server_.list_accounts().Respond(listed);
  server_.get_account().Stall();
  expect_deadline();
  // Exactly one request arrived, so the expired call was not tried again.
  EXPECT_EQ(server_.get_account().Calls().size(), 1u);
}

TEST_F(AWSProviderTest, StartFailures) {
  AWSProvider none(nullptr, nullptr, AgentSession(aws_), std::chrono::minutes(1), clock_);
  try {
    none.Start(Context::Background());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "aws provider requires a configured accounter");
  }
  server_.list_accounts().Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto provider = Discover({P1()});
  try {
    provider->Start(Context::Background());
    FAIL();
  } catch (const Error& e) {
    // Comparing rfind from position 0 with 0 is a prefix test; the rest of the text depends on the
    // transport error.
    EXPECT_EQ(std::string(e.what()).rfind("error discovering active projects: ", 0), 0u);
  }
}

// Service names are matched by exact case, so "RDS" is unknown while "rds" works, and "mock" fails
// because no client was set for it. Neither stops the remaining service of the project.
TEST_F(AWSProviderTest, ConstantModeUsesTheAgentIdentity) {
  testing::LogCapture logs;
  AWSProvider provider(
      std::make_unique<ConstantEnabledProjectFetcher>(std::vector<db::servicedb::Project>{
          {"const", {{"r2"}, {"rds", "RDS", "mock"}}}, {"empty", {{}, {"rds"}}}}),
      std::make_unique<ConstantAWSAccounter>("const"), AgentSession(aws_), std::chrono::minutes(1),
      clock_);
  auto channel = provider.Start(Context::Background());
  EXPECT_TRUE(logs.Has("no AWS regions configured for project", "project_id", "empty"));
  EXPECT_TRUE(logs.Has("the AWS service is not supported", "client service", "RDS"));
  EXPECT_TRUE(logs.Has("failed to create client", "client service", "mock"));
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::minutes(1));
  auto items = Drain(*channel, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].project_id, "const");
  // Constant mode hands out the base session itself, so no role is assumed and requests carry the
  // agent's own key.
  EXPECT_TRUE(aws_.AssumeRoleCalls().empty());
  EXPECT_EQ(aws_.Calls().back().access_key_id, "AKIDAGENT");
  provider.Shutdown();
}

TEST(AWSResourceTest, InstanceMapping) {
  using platform::aws::DBInstance;
  using platform::aws::RdsEndpoint;
  DBInstance i;
  i.identifier = "db";
  i.arn = "arn:x";
  i.endpoint = RdsEndpoint{"db.example", "Z1", 5432};
  i.availability_zone = "r1a";
  // A tag needs both key and value to be reported: an empty value is kept as "empty=", while a
  // missing key or a missing value drops the tag.
  i.tags = {{"env", "prod"}, {"empty", ""}, {std::nullopt, "v"}, {"k", std::nullopt}};
  AWSResource r = RDSInstanceResource(i, "r1");
  const auto& m = r.data.rds_metadata();
  EXPECT_EQ(r.id, "arn:x");
  EXPECT_EQ(m.endpoint(),
            "{\n  Address: \"db.example\",\n  HostedZoneId: \"Z1\",\n  Port: 5432\n}");
  EXPECT_EQ(std::vector<std::string>(m.availability_zones().begin(), m.availability_zones().end()),
            std::vector<std::string>{"r1a"});
  EXPECT_EQ(std::vector<std::string>(m.tags().begin(), m.tags().end()),
            (std::vector<std::string>{"env=prod", "empty="}));
  EXPECT_EQ(m.region(), "r1");

  struct Case {
    std::optional<RdsEndpoint> endpoint;
    std::string want;
  };
  // Covers the rendering of incomplete endpoints: no endpoint gives an empty text, unset fields
  // are left out, the last field has no comma, and quotes inside a value are escaped.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, ""},
           {RdsEndpoint{std::nullopt, std::nullopt, 3306}, "{\n  Port: 3306\n}"},
           {RdsEndpoint{"a\"b", std::nullopt, std::nullopt}, "{\n  Address: \"a\\\"b\"\n}"},
       }) {
    EXPECT_EQ(RenderRDSEndpoint(c.endpoint), c.want);
  }
}

}  // namespace
}  // namespace sentrel::inventory
