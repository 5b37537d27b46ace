// Usage telemetry of the real executable: the submission at start to a
// loopback endpoint and to the usage file, and when it does not run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/http/server.h"
#include "testing/agent_process.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;

// Sent whole in the request header, while the log may show only its masked form, AC****.
constexpr const char* kCode = "ACME-E2E-SECRET";

// Hashes on the test's side, to compare with the digest the agent sends. Each byte becomes two
// lower-case digits, so 5 gives "05" and a SHA-256 digest is 64 characters long.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Runs a loopback HTTP server that records each usage request, and builds agent options that point
// at it. The handler and the test bodies share requests_, so both take mu_ before touching it.
class UsageAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_.Handle("/v1/usage", [this](const platform::http::Request& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      cv_.notify_all();
      return platform::http::Response{.status = 204};
    });
    // Port 0 lets the system choose a free port. Agent() puts the returned number into the URL, so
    // the server must be started first.
    endpoint_port_ = endpoint_.Start("127.0.0.1", 0);
  }
  // The handler uses mu_, cv_ and requests_, which are declared after endpoint_ and so destroyed
  // before it. Stopping the server here keeps a late request from reaching them.
  void TearDown() override { endpoint_.Shutdown(); }

  // The agent with the test PostgreSQL as the sidecar's database.
  testing::AgentProcess::Options Agent(const std::string& code, bool http, bool file,
                                       const std::string& dsn) {
    testing::AgentProcess::Options o;
    o.config.general.metrics.port = 0;
    auto& usage = o.config.general.metrics.usage;
    usage.company_code = code;
    usage.output.http.enabled = http;
    usage.output.http.url = fmt::format("http://127.0.0.1:{}/v1/usage", endpoint_port_);
    usage.output.file.enabled = file;
    usage.output.file.path = dir_.str() + "/usage.json";
    o.config.provider.sidecar.container.resource_id = "r1";
    o.config.provider.sidecar.container.local_dsn = dsn;
    return o;
  }
  static std::vector<std::string> UsageLines(testing::AgentProcess& p) {
    std::vector<std::string> out;
    for (const auto& l : p.Log()) {
      // With exceptions turned off, a line that is not JSON parses to a discarded value, which is
      // no object, and is skipped.
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("msg", "").find("usage") != std::string::npos) {
        out.push_back(j.value("msg", ""));
      }
    }
    return out;
  }

  testing::TempDir dir_;
  platform::http::Server endpoint_;
  int endpoint_port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::http::Request> requests_;
};

TEST_F(UsageAgentTest, SubmitsAtStartToTheEndpointAndThePrivateFile) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  testing::AgentProcess p(Agent(kCode, true, true, dsn));
  ASSERT_TRUE(p.WaitForLog("successfully submitted usage telemetry", 30s))
      << ::testing::PrintToString(p.Log());
  // The agent is stopped before anything is counted, so no further submission can arrive during
  // the checks below.
  EXPECT_EQ(p.Stop(20s), 0);

  std::unique_lock lock(mu_);
  ASSERT_EQ(requests_.size(), 1u);
  const auto& r = requests_[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-vtl-company-code"), kCode);
  EXPECT_TRUE(r.Header("user-agent").starts_with("sentrel/")) << r.Header("user-agent");
  // The digest covers the body's bytes as received; parsing and writing the JSON again could
  // change spacing or key order and so the hash.
  const std::string digest = Sha256Hex(r.body);
  EXPECT_EQ(r.Header("x-amz-content-sha256"), digest);
  auto body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body["instances"].size(), 1u) << r.body;
  EXPECT_EQ(body["instances"][0]["pg_flavor"], "postgres");
  // Ties the test to a PostgreSQL 15 server; another major version fails here.
  EXPECT_TRUE(body["instances"][0]["pg_version"].get<std::string>().starts_with("15."));
  EXPECT_GE(body["instances"][0]["cpu"].get<uint64_t>(), 1000u);

  const std::string file = dir_.str() + "/usage.json";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["headers"]["X-Amz-Content-Sha256"], digest);
  // The file's line carries the same digest and usages as the request. JSON objects compare by
  // content, so key order does not matter.
  EXPECT_EQ(line["usages"], body);

  for (const auto& l : p.Log()) EXPECT_EQ(l.find(kCode), std::string::npos) << l;
  // Stays false when the line is never logged, so a missing line fails the test just as an
  // unmasked code does.
  bool masked = false;
  for (const auto& l : p.Log()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "initializing usage telemetry collector") {
      masked = j.value("company_code", "") == "AC****";
    }
  }
  EXPECT_TRUE(masked);
}

TEST_F(UsageAgentTest, WithoutOutputsOnlyTheFirstLineAndWithoutACodeNothing) {
  struct Case {
    std::string code;
    std::vector<std::string> want;
  };
  for (const Case& c :
       std::vector<Case>{{kCode, {"initializing usage telemetry collector"}}, {"", {}}}) {
    // libpq takes a host that starts with a slash as a socket directory. This one holds no server,
    // yet the agent must still become ready and exit with 0.
    testing::AgentProcess p(Agent(c.code, false, false, "host=/nonexistent"));
    ASSERT_TRUE(p.WaitReady()) << ::testing::PrintToString(p.Log());
    EXPECT_EQ(p.Stop(20s), 0);
    // Compares the whole list, so an extra usage message fails as well as a missing one.
    EXPECT_EQ(UsageLines(p), c.want) << c.code;
  }
  std::lock_guard lock(mu_);
  // Agent() sets the endpoint's URL even with HTTP output off, so a stray submission from either
  // run would have been recorded here.
  EXPECT_TRUE(requests_.empty());
}

}  // namespace
}  // namespace sentrel::agent
