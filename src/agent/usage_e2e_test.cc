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
#include "testing/free_port.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::Process;

constexpr const char* kCode = "ACME-E2E-SECRET";

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

class UsageAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_.Handle("/v1/usage", [this](const platform::http::Request& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      cv_.notify_all();
      return platform::http::Response{.status = 204};
    });
    endpoint_port_ = endpoint_.Start("127.0.0.1", 0);
  }
  void TearDown() override { endpoint_.Shutdown(); }

  // A configuration with the test PostgreSQL as the sidecar's database.
  std::string WriteConfig(const std::string& code, bool http, bool file, const std::string& dsn) {
    std::string path = dir_.str() + "/sentrel_agent.yaml";
    std::ofstream(path) << "general:\n"
                        << "  metrics:\n"
                        << "    port: 0\n"
                        << "    usage:\n"
                        << "      company_code: \"" << code << "\"\n"
                        << "      output:\n"
                        << "        http:\n"
                        << "          enabled: " << (http ? "true" : "false") << "\n"
                        << "          url: http://127.0.0.1:" << endpoint_port_ << "/v1/usage\n"
                        << "        file:\n"
                        << "          enabled: " << (file ? "true" : "false") << "\n"
                        << "          path: " << dir_.str() << "/usage.json\n"
                        << "  http:\n"
                        << "    listen_port: " << testing::FreePort() << "\n"
                        << "provider:\n"
                        << "  sidecar:\n"
                        << "    container:\n"
                        << "      resource_id: r1\n"
                        << "      local_dsn: \"" << dsn << "\"\n";
    return path;
  }
  Process::Options Opts(const std::string& config) {
    Process::Options o;
    o.args = {SENTREL_AGENT_BINARY, "agent", "-c", config};
    o.env = {{"HOME", dir_.str()}};
    o.cwd = dir_.str();
    return o;
  }
  static bool WaitReady(Process& p) {
    return p
        .WaitForStderr(
            [](auto& l) {
              return testing::IsLogEntry(l, "agent fully initialized, waiting for signal");
            },
            20s)
        .has_value();
  }
  static std::vector<std::string> UsageLines(Process& p) {
    std::vector<std::string> out;
    for (const auto& l : p.StderrLines()) {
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
  Process p(Opts(WriteConfig(kCode, true, true, dsn)));
  ASSERT_TRUE(p.WaitForStderr(
      [](auto& l) { return testing::IsLogEntry(l, "successfully submitted usage telemetry"); },
      30s))
      << ::testing::PrintToString(p.StderrLines());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);

  std::unique_lock lock(mu_);
  ASSERT_EQ(requests_.size(), 1u);
  const auto& r = requests_[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-vtl-company-code"), kCode);
  EXPECT_TRUE(r.Header("user-agent").starts_with("sentrel/")) << r.Header("user-agent");
  const std::string digest = Sha256Hex(r.body);
  EXPECT_EQ(r.Header("x-amz-content-sha256"), digest);
  auto body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body["instances"].size(), 1u) << r.body;
  EXPECT_EQ(body["instances"][0]["pg_flavor"], "postgres");
  EXPECT_TRUE(body["instances"][0]["pg_version"].get<std::string>().starts_with("15."));
  EXPECT_GE(body["instances"][0]["cpu"].get<uint64_t>(), 1000u);

  const std::string file = dir_.str() + "/usage.json";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["headers"]["X-Amz-Content-Sha256"], digest);
  EXPECT_EQ(line["usages"], body);

  for (const auto& l : p.StderrLines()) EXPECT_EQ(l.find(kCode), std::string::npos) << l;
  bool masked = false;
  for (const auto& l : p.StderrLines()) {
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
    Process p(Opts(WriteConfig(c.code, false, false, "host=/nonexistent")));
    ASSERT_TRUE(WaitReady(p)) << ::testing::PrintToString(p.StderrLines());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0);
    EXPECT_EQ(UsageLines(p), c.want) << c.code;
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(requests_.empty());
}

}  // namespace
}  // namespace sentrel::agent
