// The AWS provider through the real executable: projects from the service
// database, accounts from the credentials service of the fake platform
// server, and the AWS endpoints of the fake AWS, reached through the
// endpoint override.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "config/agent_configuration_io.h"
#include "db/connect.h"
#include "testing/agent_process.h"
#include "testing/db/service_tables.h"
#include "testing/fake_aws/fake_aws.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
namespace credpb = ::credentials::v1;

// Runs the agent executable as a child process against in-process fakes and checks what reaches
// them. The fixture loads the fake AWS with a key, instances and buckets, and Agent() builds
// process options that point at both fakes. Each test adjusts those options, starts a process, and
// judges it by its exit code, its log, its output file or the calls the fakes recorded. Agents
// that keep running are polled through Received(), since ingestions arrive on the agent's own
// schedule. The fakes are fixture members, so they outlive the process objects local to a test.
class AwsAgentTest : public ::testing::Test {
 protected:
  AwsAgentTest() {
    aws_.AddKey("AKIDAGENT", "agent-secret");
    // With the two buckets below this makes 250 + 2 = 252 resources, the total the discover test
    // waits for; changing either number means changing that test.
    for (int i = 0; i < 250; ++i) aws_.AddInstance("r1", {.identifier = "db" + std::to_string(i)});
    aws_.AddBucket({"b1", "r1", true});
    aws_.AddBucket({"b2", "r2", false});
    // Echoes each ingestion back as successful, so the agent sees every batch accepted in full.
    server_.send().Handle([](const auto& call, sentrel_ingest::v1::IngestionResponse* out) {
      for (const auto& ing : call.request.ingestions())
        *out->add_successful_ingestions()->mutable_ingestion() = ing;
      return grpc::Status::OK;
    });
  }

  // The agent running the aws provider against the fake AWS, with the
  // agent's own AWS identity.
  testing::AgentProcess::Options Agent(std::vector<std::string> args = {"agent"}) {
    testing::AgentProcess::Options o;
    o.args = std::move(args);
    auto& c = o.config;
    c.agent.sentrel_server = server_.address();
    c.agent.plaintext = true;
    // Differs from the projects the tests expect (p1, c1), so a resource sent under the agent's
    // own project would fail the scope checks.
    c.agent.project_id = "agent-project";
    c.agent.providers = {"aws"};
    c.agent.batch.size = 50;
    c.provider.aws.poll_interval = 1s;
    // The key pair must match the one given to AddKey, and a temporary HOME keeps the user's own
    // AWS files out of the credential lookup.
    o.env = {{"HOME", home_.str()},
             {"AWS_ENDPOINT_URL", aws_.URL()},
             {"AWS_ACCESS_KEY_ID", "AKIDAGENT"},
             {"AWS_SECRET_ACCESS_KEY", "agent-secret"},
             {"AWS_EC2_METADATA_DISABLED", "true"}};
    // Inherited values could otherwise select another identity, or add a session token that does
    // not belong to the static keys.
    o.unset_env = {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_WEB_IDENTITY_TOKEN_FILE",
                   "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"};
    return o;
  }

  // type and id of every ingestion the server received → its scope.
  std::map<std::string, std::string> Received() {
    // Keyed by resource, so repeated polls overwrite an entry instead of adding one: db0 sent
    // three times still counts once, with the scope of the last call.
    std::map<std::string, std::string> seen;
    for (const auto& call : server_.send().Calls()) {
      // The scope is a header of the call, so all ingestions in one request share it; a call
      // without the header is recorded with an empty scope.
      auto scope = testing::HeaderValue(call.headers, "x-auth-scope");
      for (const auto& ing : call.request.ingestions())
        seen[ing.type() + " " + ing.id()] = scope.value_or("");
    }
    return seen;
  }

  testing::TempDir home_{"aws-e2e"};
  testing::FakeAws aws_;
  testing::FakeServer server_;
};

// Project p1 covers both regions and both services and should yield all 252 resources. Project p2
// could see the same r1 instances, but its only account is a GCP one, so nothing may arrive under
// p2.
TEST_F(AwsAgentTest, DiscoverModeReportsTheProjectsAccounts) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  // The process ID keeps concurrent runs on one database server apart; the drop below clears what
  // an earlier run with the same ID left.
  const std::string name = "aws_e2e_" + std::to_string(getpid());
  auto admin = db::Connect(WithTimeout(Context::Background(), 20s), dsn, "sentrel-test");
  admin->Exec(WithTimeout(Context::Background(), 20s),
              "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  admin->Exec(WithTimeout(Context::Background(), 20s), "CREATE DATABASE " + name);
  const size_t path = dsn.find('/', dsn.find('@'));
  const std::string service_dsn =
      dsn.substr(0, path) + "/" + name +
      (dsn.find('?') == std::string::npos ? "" : dsn.substr(dsn.find('?')));
  {
    // Tables and rows are in place, and this pool is gone, before the agent starts.
    auto pool = db::Connect(WithTimeout(Context::Background(), 20s), service_dsn, "sentrel-test");
    pool->Exec(WithTimeout(Context::Background(), 20s), db::servicedb::kTestTables);
    pool->Exec(WithTimeout(Context::Background(), 20s), R"sql(
      INSERT INTO sentrel.projects VALUES ('p1', '{r1,r2}', '{rds,s3}'),
                                          ('p2', '{r1}', '{rds}'))sql");
  }
  credpb::ListAccountsResponse listed;
  for (auto [project, id] : std::vector<std::pair<const char*, const char*>>{
           {"p1", "old"}, {"p1", "new"}, {"p2", "gcp"}}) {
    auto* a = listed.add_accounts();
    a->set_organization_id("org");
    a->set_project_id(project);
    a->set_id(id);
  }
  server_.list_accounts().Respond(listed);
  server_.get_account().Handle([](const auto& call, credpb::GetAccountResponse* out) {
    // Touching the mutable accessor marks the GCP message as present even though no field is set.
    if (call.request.id() == "gcp") {
      out->mutable_gcp();
    } else {
      // The account ID is carried into both values, so the AssumeRole check below can tell which
      // of p1's two accounts was used.
      out->mutable_aws()->set_role_arn("arn:aws:iam::1:role/" + call.request.id());
      out->mutable_aws()->set_external_id("external-" + call.request.id());
    }
    return grpc::Status::OK;
  });

  // The mode is left at its default here, unlike in the other tests.
  auto options = Agent();
  options.config.general.db.dsn = service_dsn;
  options.config.provider.aws.credentials_server = server_.address();
  testing::AgentProcess p(options);
  std::map<std::string, std::string> seen;
  // Waits at most 300 × 100 ms = 30 s and keeps the last snapshot for the checks.
  for (int i = 0; i < 300 && (seen = Received()).size() < 252; ++i)
    std::this_thread::sleep_for(100ms);
  // Comes before the lookups because operator[] inserts an empty entry for a missing key and would
  // change the size.
  ASSERT_EQ(seen.size(), 252u);
  EXPECT_EQ(seen["aws/rds arn:aws:rds:r1:123456789012:db:db0"], "p1");
  EXPECT_EQ(seen["aws/rds arn:aws:rds:r1:123456789012:db:db249"], "p1");
  EXPECT_EQ(seen["aws/s3 arn::s3:r1:owner-id:b1"], "p1");
  EXPECT_EQ(seen["aws/s3 arn::s3:r2:owner-id:b2"], "p1");
  auto calls = aws_.AssumeRoleCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().role_arn, "arn:aws:iam::1:role/new");
  EXPECT_EQ(calls.back().external_id, "external-new");
  EXPECT_EQ(calls.back().session_name, "sentrel");
  // The log is read after the exit, so entries written during shut-down are searched too.
  EXPECT_EQ(p.Stop(20s), 0);
  for (const auto& l : p.Log()) {
    EXPECT_EQ(l.find("agent-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("issued-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("external-new"), std::string::npos) << l;
  }
  admin->Exec(WithTimeout(Context::Background(), 20s),
              "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

TEST_F(AwsAgentTest, ConstantModeUsesTheAgentIdentityAndAWrongSecretIsLogged) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  auto options = Agent();
  options.config.general.db.dsn = dsn;
  auto& aws = options.config.provider.aws;
  aws.mode = "constant";
  aws.constant.project_id = "c1";
  aws.constant.regions = {"r1"};
  aws.constant.services = {"s3"};
  {
    // The block ends the first agent before the second one starts with the changed secret.
    testing::AgentProcess p(options);
    std::map<std::string, std::string> seen;
    for (int i = 0; i < 200 && (seen = Received()).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen["aws/s3 arn::s3:r1:owner-id:b1"], "c1");
    // No role is assumed: requests are signed directly with the agent's own key.
    EXPECT_TRUE(aws_.AssumeRoleCalls().empty());
    EXPECT_EQ(p.Stop(20s), 0);
  }
  // The key ID stays a known one, so the request fails on its signature and not on an unknown key.
  options.env["AWS_SECRET_ACCESS_KEY"] = "wrong-secret-value";
  testing::AgentProcess p(options);
  ASSERT_TRUE(p.process().WaitForStderr(
      [](const std::string& l) {
        return testing::IsLogEntry(l, "failed to get resources for client") &&
               l.find("SignatureDoesNotMatch") != std::string::npos;
      },
      20s))
      << [&] {
           // Runs only when the assertion fails, to show the whole log.
           std::string all;
           for (const auto& l : p.Log()) all += l + "\n";
           return all;
         }();
  // A failed poll is logged but does not end the agent, so it still stops with 0.
  EXPECT_EQ(p.Stop(20s), 0);
  for (const auto& l : p.Log()) EXPECT_EQ(l.find("wrong-secret-value"), std::string::npos) << l;
}

// Settings that cannot work are refused before anything is contacted.
TEST_F(AwsAgentTest, StartUpRefusesIncompleteSettings) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  struct Case {
    std::string mode;
    std::string error;
  };
  // Agent() sets neither a credentials server nor a constant project, so choosing the mode is
  // enough to trigger each of the first two errors.
  for (const auto& c : std::vector<Case>{
           {"discover", "no credentials client configured for aws provider in discover mode"},
           {"constant", "no project ID configured for aws provider in constant mode"},
           {"other", "unknown aws provider mode \"other\": discover or constant"},
       }) {
    auto options = Agent();
    options.config.general.db.dsn = dsn;
    options.config.provider.aws.mode = c.mode;
    testing::AgentProcess p(options);
    EXPECT_EQ(p.WaitExit(20s), 1) << c.error;
    auto lines = p.Log();
    // Guards back(), which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: " + c.error);
    // Me is the call start-up waits on before it goes on with the server, so no recorded call
    // shows the refusal came first.
    EXPECT_TRUE(server_.me().Calls().empty());
  }
}

TEST_F(AwsAgentTest, ConfigureOnpremDBsImportsRDSInstances) {
  // Region r9 holds only this test's four instances. Two should pass the filters: scratch fails on
  // its tag and legacy on its engine. The note tag and the $HOME identifier look like variable
  // references on purpose.
  aws_.AddInstance("r9", {.identifier = "orders",
                          .address = "orders.example",
                          .port = 5432,
                          .db_name = "orders",
                          .master_username = "admin",
                          .tags = {{"env", "prod"}, {"note", "${AWS_SECRET_ACCESS_KEY}"}}});
  aws_.AddInstance(
      "r9",
      {.identifier = "$HOME", .address = "home.example", .port = 5432, .tags = {{"env", "prod"}}});
  aws_.AddInstance("r9", {.identifier = "scratch",
                          .address = "scratch.example",
                          .port = 5432,
                          .tags = {{"env", "dev"}}});
  aws_.AddInstance("r9", {.identifier = "legacy",
                          .engine = "mysql",
                          .address = "l.example",
                          .tags = {{"env", "prod"}}});
  const std::string output = home_.str() + "/sentrel_agent.yaml";
  auto options =
      Agent({"configure-onprem-dbs", "--source-type", "rds", "--region", "r9", "--rds-engine",
             "postgres", "--tag-filter", "env=prod", "--output-yaml", output});
  options.with_config = false;
  testing::AgentProcess p(options);
  ASSERT_EQ(p.WaitExit(20s), 0);
  // The mode must be exactly 0600; a file readable by its group (0640) would fail.
  EXPECT_EQ(std::filesystem::status(output).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(output);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("resource_id: \"orders\""), std::string::npos) << text;
  EXPECT_NE(text.find("orders.example:5432/orders"), std::string::npos) << text;
  EXPECT_EQ(text.find("scratch"), std::string::npos) << text;
  EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
  EXPECT_EQ(aws_.CountCalls("rds", "DescribeDBInstances"), 1u);

  // What AWS answered loads as it was answered, whatever the environment
  // of the agent that reads the file.
  config::LoadOptions load;
  load.explicit_path = output;
  // Both names resolve to real values, so any expansion on loading would show up as
  // note=agent-secret or as the home path in place of $HOME.
  load.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_SECRET_ACCESS_KEY") return "agent-secret";
    if (name == "HOME") return home_.str();
    return std::nullopt;
  };
  auto dbs = config::LoadAgentConfiguration(load).provider.onprem.databases;
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(dbs[0].resource_id, "orders");
  EXPECT_EQ(dbs[0].tags, (std::vector<std::string>{"env=prod", "note=${AWS_SECRET_ACCESS_KEY}"}));
  EXPECT_EQ(dbs[1].resource_id, "$HOME");
  // This instance has no database name or master user, so the DSN falls back to the postgres
  // database and names no user.
  EXPECT_EQ(dbs[1].dsn, "postgresql://home.example:5432/postgres?sslmode=require");
}

}  // namespace
}  // namespace sentrel::agent
