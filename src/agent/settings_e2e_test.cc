// Settings export through the real executable: on-premises workers and the
// sidecar provider against a PostgreSQL cluster of the test's own, sending to
// the fake platform server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/agent_process.h"
#include "testing/fake_server/fake_server.h"
#include "testing/postgres.h"
#include "testing/process.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::HeaderValue;
using testing::PostgresCluster;
using testing::Process;
using SettingsCall = testing::ReceivedCall<sentrel_ingest::v1::SettingsIngestionPayload>;

// A predicate for Process::WaitForStderr that holds at the n-th entry with
// message `msg` among the lines it is shown after the first `skip` lines.
std::function<bool(const std::string&)> NthEntry(const std::string& msg, int n, size_t skip = 0) {
  auto seen = std::make_shared<size_t>(0);
  auto count = std::make_shared<int>(0);
  return [=](const std::string& line) {
    if ((*seen)++ < skip) return false;
    return testing::IsLogEntry(line, msg) && ++*count >= n;
  };
}

// The password of a URL DSN.
std::string Password(const std::string& dsn) {
  size_t colon = dsn.find(':', dsn.find("://") + 3);
  return dsn.substr(colon + 1, dsn.find('@') - colon - 1);
}

struct Node {
  std::string id;
  std::string dsn;
  Duration poll = 200ms;
  Duration force = 1h;
};
struct Cluster {
  std::string id;
  std::vector<Node> nodes;
};

class SettingsExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new PostgresCluster();
    for (int i = 1; i <= 4; ++i) Superuser("CREATE DATABASE db" + std::to_string(i));
  }
  static void TearDownTestSuite() { delete pg_; }

  // Runs one statement as the bootstrap superuser over the owner's socket.
  static void Superuser(const std::string& sql) {
    Process p({.args = {"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                        "-h", pg_->socket_dir(), "-p", std::to_string(pg_->port()), "-U",
                        "postgres", "-d", "postgres", "-c", sql}});
    ASSERT_EQ(p.Wait(60s), 0) << sql;
  }

  // The tests' role, into database `db` of the cluster.
  static std::string DSN(const std::string& db) {
    std::string dsn = pg_->dsn();
    size_t slash = dsn.rfind('/');
    size_t q = dsn.find('?', slash);
    return dsn.substr(0, slash + 1) + db + dsn.substr(q);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-settings-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The agent reporting to the fake server with `providers` selected and
  // the clusters given.
  testing::AgentProcess::Options Agent(const std::vector<std::string>& providers,
                                       const std::vector<Cluster>& clusters,
                                       const std::string& server = "") {
    testing::AgentProcess::Options o;
    o.env = {{"HOME", dir_}};
    auto& c = o.config;
    c.general.logging.level = "debug";
    c.agent.sentrel_server = server.empty() ? server_.address() : server;
    c.agent.plaintext = true;
    c.agent.project_id = "p1";
    c.agent.settings_providers = providers;
    for (const auto& cluster : clusters) {
      config::ClusterConfig& to = c.provider.onprem.clusters.emplace_back();
      to.resource_id = cluster.id;
      for (const auto& n : cluster.nodes) {
        config::DBConfig& node = to.nodes.emplace_back();
        node.resource_id = n.id;
        node.dsn = n.dsn;
        node.settings = {
            .enabled = true, .poll_interval = n.poll, .force_update_interval = n.force};
      }
    }
    return o;
  }

  std::vector<SettingsCall> CallsOf(const std::string& node) {
    std::vector<SettingsCall> out;
    for (auto& c : server_.send_settings().Calls()) {
      if (c.request.pg_instance().node_id() == node) out.push_back(std::move(c));
    }
    return out;
  }

  static std::string Setting(const SettingsCall& call, const std::string& name) {
    for (const auto& g : call.request.gucs()) {
      if (g.name() == name) return g.current_value();
    }
    return "<missing>";
  }

  static PostgresCluster* pg_;
  std::string dir_;
  FakeServer server_;
};
PostgresCluster* SettingsExportTest::pg_ = nullptr;

TEST_F(SettingsExportTest, FourWorkersSendOnceThenOnlyOnChange) {
  testing::AgentProcess agent(
      Agent({"onprem-settings"}, {{"c1", {{"n1", DSN("db1")}, {"n2", DSN("db2")}}},
                                  {"c2", {{"n3", DSN("db3")}, {"n4", DSN("db4")}}}}));
  Context bg;
  ASSERT_TRUE(server_.send_settings().WaitForCalls(WithTimeout(bg, 60s), 4));
  // Every worker polls again and finds nothing changed.
  ASSERT_TRUE(
      agent.process().WaitForStderr(NthEntry("no changes in settings; skipping export", 8), 60s));
  auto calls = server_.send_settings().Calls();
  ASSERT_EQ(calls.size(), 4u);
  std::set<std::string> nodes;
  for (const auto& c : calls) {
    const auto& instance = c.request.pg_instance();
    nodes.insert(instance.cluster_id() + "/" + instance.node_id());
    // Set by the exporter, and not added again by the channel's interceptor.
    EXPECT_EQ(HeaderValue(c.headers, "x-auth-scope"), "p1");
    EXPECT_EQ(c.headers.count("x-auth-scope"), 1u);
    EXPECT_EQ(instance.project_id(), "p1");
    EXPECT_EQ(instance.type(), sentr::model::SELF_HOSTED_ON_PREM);
    EXPECT_EQ(c.request.version(), "0.0.1");
    EXPECT_GT(c.request.gucs_size(), 100);
    // The tests' role may not read the rules.
    EXPECT_EQ(c.request.hba_entries_size(), 0);
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"c1/n1", "c1/n2", "c2/n3", "c2/n4"}));

  Superuser("ALTER SYSTEM SET work_mem = '7MB'");
  Superuser("SELECT pg_reload_conf()");
  ASSERT_TRUE(server_.send_settings().WaitForCalls(WithTimeout(bg, 60s), 8));
  calls = server_.send_settings().Calls();
  nodes.clear();
  for (size_t i = 4; i < calls.size(); ++i) {
    nodes.insert(calls[i].request.pg_instance().node_id());
    EXPECT_EQ(Setting(calls[i], "work_mem"), "7168");
  }
  EXPECT_EQ(nodes.size(), 4u);
  Superuser("ALTER SYSTEM RESET work_mem");
  Superuser("SELECT pg_reload_conf()");

  EXPECT_EQ(agent.Stop(30s), 0);
  std::string password = Password(pg_->dsn());
  ASSERT_GE(password.size(), 8u);
  for (const auto& l : agent.Log()) EXPECT_EQ(l.find(password), std::string::npos) << l;
}

TEST_F(SettingsExportTest, FailedCallsAndErrorTextsAreSentAgainAtTheNextPoll) {
  std::atomic<int> n{0};
  server_.send_settings().Handle([&n](const SettingsCall&, auto* response) {
    switch (++n) {
      case 1:
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server busy");
      case 2:
        response->set_error("refused");
        return grpc::Status::OK;
      default:
        response->set_error("");  // present and empty: success
        return grpc::Status::OK;
    }
  });
  testing::AgentProcess agent(Agent({"onprem-settings"}, {{"c1", {{"n1", DSN("db1")}}}}));
  Context bg;
  ASSERT_TRUE(server_.send_settings().WaitForCalls(WithTimeout(bg, 60s), 3));
  size_t lines = agent.Log().size();
  ASSERT_TRUE(agent.process().WaitForStderr(
      NthEntry("no changes in settings; skipping export", 2, lines), 60s));
  auto calls = server_.send_settings().Calls();
  EXPECT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(HeaderValue(c.headers, "x-auth-scope"), "p1");
  EXPECT_EQ(agent.Stop(30s), 0);
  int passthrough = 0, response_errors = 0, resets = 0;
  for (const auto& l : agent.Log()) {
    passthrough += testing::IsLogEntry(l, "error passthrough exporting settings");
    if (testing::IsLogEntry(l, "error in response")) {
      ++response_errors;
      EXPECT_EQ(nlohmann::json::parse(l).value("error", ""), "refused");
    }
    resets +=
        testing::IsLogEntry(l, "processing error handler for settings provider, resetting cache");
  }
  EXPECT_EQ(passthrough, 1);
  EXPECT_EQ(response_errors, 1);
  EXPECT_EQ(resets, 2);
}

TEST_F(SettingsExportTest, ZeroForceIntervalNeverResendsAShortOneDoes) {
  testing::AgentProcess agent(
      Agent({"onprem-settings"},
            {{"c1", {{"never", DSN("db1"), 200ms, 0s}, {"often", DSN("db2"), 200ms, 300ms}}}}));
  Context bg;
  auto t = WithTimeout(bg, 60s);
  // Wait for the third forced export of "often".
  while (CallsOf("often").size() < 3) {
    ASSERT_TRUE(
        server_.send_settings().WaitForCalls(t, server_.send_settings().Calls().size() + 1));
  }
  ASSERT_TRUE(agent.process().WaitForStderr(
      NthEntry("forcing export at interval with unchanged hash", 2), 60s));
  EXPECT_EQ(CallsOf("never").size(), 1u);
  EXPECT_EQ(agent.Stop(30s), 0);
}

TEST_F(SettingsExportTest, SidecarNamesTheServerAfterItsPod) {
  std::string podmeta = dir_ + "/podmeta";
  std::filesystem::create_directory(podmeta);
  std::ofstream(podmeta + "/labels") << "managed.cloud.kvo.io/managed-resource=\"true\"\n"
                                     << "sentrel.kvo.io/clusterwrapper-name=\"cw-7\"\n";
  std::ofstream(podmeta + "/name") << "pod-7\n";
  auto options = Agent({"sidecar-settings"}, {});
  auto& container = options.config.provider.sidecar.container;
  container.local_dsn = DSN("db1");
  container.resource_id = "r-7";
  container.settings_poll_interval = 200ms;
  container.pod_metadata_projected_volume_path = podmeta;
  testing::AgentProcess agent(options);
  Context bg;
  ASSERT_TRUE(server_.send_settings().WaitForCalls(WithTimeout(bg, 60s), 1));
  auto call = server_.send_settings().Calls().at(0);
  EXPECT_EQ(HeaderValue(call.headers, "x-auth-scope"), "p1");
  EXPECT_EQ(call.request.pg_instance().type(), sentr::model::WYL_PSR);
  EXPECT_EQ(call.request.pg_instance().cluster_id(), "cw-7");
  EXPECT_EQ(call.request.pg_instance().node_id(), "pod-7");
  EXPECT_TRUE(call.request.pg_instance().has_group_id());
  EXPECT_EQ(agent.Stop(30s), 0);
}

TEST_F(SettingsExportTest, NoProviderSelectedDisablesCollection) {
  testing::AgentProcess agent(Agent({}, {{"c1", {{"n1", DSN("db1")}}}}));
  ASSERT_TRUE(agent.WaitForLog("settings collection disabled", 30s));
  ASSERT_TRUE(agent.WaitReady(30s));
  EXPECT_EQ(agent.Stop(30s), 0);
  EXPECT_TRUE(server_.send_settings().Calls().empty());
}

TEST_F(SettingsExportTest, NonPositivePollIntervalEndsStartUp) {
  for (auto [poll, said] : {std::pair{Duration(0s), "0s"}, {Duration(-1s), "-1s"}}) {
    testing::AgentProcess agent(
        Agent({"onprem-settings"}, {{"c1", {{"n1", DSN("db1"), poll, 1h}}}}));
    EXPECT_EQ(agent.WaitExit(60s), 1);
    auto lines = agent.Log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              std::string("Error: error starting provider: settings poll interval of node n1 must "
                          "be positive, got ") +
                  said);
  }
}

// In "stdout" mode nothing is sent: the client only logs.
TEST_F(SettingsExportTest, StdoutServerOnlyLogsTheSettings) {
  testing::AgentProcess agent(Agent({"onprem-settings"}, {{"c1", {{"n1", DSN("db1")}}}}, "stdout"));
  ASSERT_TRUE(agent.WaitForLog("sending settings via log client (not actually sending)", 60s));
  EXPECT_EQ(agent.Stop(30s), 0);
  EXPECT_TRUE(server_.send_settings().Calls().empty());
}

TEST_F(SettingsExportTest, BadNodesEndStartUpWhateverIsSelected) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"oracle://scott:s3cretora@db.example:1521/ORCL",
       "unsupported scheme: oracle, only postgresql is supported"},
      {"host=db.example password=s3cretpg dbname='unterminated",
       "failed to parse scheme from DSN: host=db.example password=xxxxx"},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& providers :
         {std::vector<std::string>{}, std::vector<std::string>{"onprem-settings"}}) {
      SCOPED_TRACE(c.dsn + (providers.empty() ? " (none selected)" : " (selected)"));
      testing::AgentProcess agent(Agent(providers, {{"c1", {{"n1", DSN("db1")}, {"n2", c.dsn}}}}));
      EXPECT_EQ(agent.WaitExit(30s), 1);
      auto lines = agent.Log();
      for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
      for (const auto& l : agent.process().StdoutLines())
        EXPECT_EQ(l.find("s3cret"), std::string::npos);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with("Error: resource_id \"n2\": " + c.want)) << lines.back();
      EXPECT_TRUE(server_.send_settings().Calls().empty());
    }
  }
}

}  // namespace
}  // namespace sentrel::agent
