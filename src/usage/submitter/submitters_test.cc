#include "usage/submitter/submitters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/http/server.h"
#include "testing/log_capture.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "usage/submitter/agent_usage.h"

namespace sentrel::usage::submitter {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::Server;

AgentUsage SampleUsage(const std::string& platform = "debian") {
  AgentUsage u;
  u.timestamp = "2026-12-19T16:00:00.5Z";
  Instance i;
  i.machine_id = "m1";
  i.platform = platform;
  i.platform_version = "12";
  i.cpu = 4000;
  i.memory = 1 << 30;
  i.pg_flavor = "postgres";
  i.pg_version = "15.4";
  u.instances.push_back(i);
  return u;
}

// An HTTPS endpoint with a certificate of a test CA; answers every POST with
// the status set and keeps the last request.
class UsageEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestCert cert = ca_.Issue("usage", {"localhost"}, {"127.0.0.1"}, {});
    dir_.Write("tls.crt", cert.cert_pem);
    dir_.Write("tls.key", cert.key_pem);
    ca_file_ = dir_.Write("ca.crt", ca_.ca().cert_pem).string();
    server_ = std::make_unique<Server>(Server::Options{
        .tls = platform::http::TlsFiles{dir_.str() + "/tls.crt", dir_.str() + "/tls.key"}});
    server_->Handle("/v1/usage", [this](const Request& r) {
      std::lock_guard lock(mu_);
      last_ = r;
      ++requests_;
      return Response{.status = status_};
    });
    port_ = server_->Start("127.0.0.1", 0);
  }
  std::string Url() const { return "https://localhost:" + std::to_string(port_) + "/v1/usage"; }
  HTTPClient Client(const std::string& url) const {
    return HTTPClient(url, "ACME-SECRET-CODE", "1.2.3",
                      {[this](platform::http::Client::Options& o) { o.ca_file = ca_file_; }});
  }
  // The failure of one submission (nullopt for success).
  static std::optional<std::pair<std::string, bool>> Outcome(Submitter& s, const Usager& u) {
    try {
      s.Submit(Context(), u);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::make_pair(std::string(e.what()), IsRetryable(e));
    }
  }

  testing::TestCA ca_;
  testing::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 204;
  int requests_ = 0;
  Request last_;
};

TEST_F(UsageEndpointTest, PostsTheEscapedBodyWithItsDigestAndTheFourHeaders) {
  testing::LogCapture logs;
  HTTPClient client = Client(Url());
  AgentUsage usage = SampleUsage("a<b&c>");
  EXPECT_EQ(Outcome(client, usage), std::nullopt);

  std::lock_guard lock(mu_);
  ASSERT_EQ(requests_, 1);
  EXPECT_EQ(last_.method, "POST");
  EXPECT_NE(last_.body.find(R"("platform":"a\u003cb\u0026c\u003e")"), std::string::npos)
      << last_.body;
  EXPECT_EQ(last_.body.back(), '\n');
  EXPECT_EQ(last_.Header("X-Amz-Content-Sha256"), EncodeBody(usage).sha256);
  EXPECT_EQ(last_.Header("content-type"), "application/json");
  EXPECT_EQ(last_.Header("x-vtl-company-code"), "ACME-SECRET-CODE");
  EXPECT_EQ(last_.Header("user-agent"), "sentrel/1.2.3");
  EXPECT_EQ(nlohmann::json::parse(last_.body),
            nlohmann::json::parse(R"({"timestamp":"2026-12-19T16:00:00.5Z","instances":[{
              "machine_id":"m1","platform":"a<b&c>","platform_version":"12","cpu":4000,
              "memory":1073741824,"volumes":[],"pg_flavor":"postgres","pg_version":"15.4"}]})"));
  EXPECT_TRUE(logs.Has("successfully submitted usage to endpoint", "endpoint", Url()));
  EXPECT_EQ(logs.Text().find("ACME-SECRET-CODE"), std::string::npos);
}

TEST_F(UsageEndpointTest, EveryStatusButNoContentIsFinal) {
  struct Case {
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{200, "unexpected status code: 200"},
                                         {400, "Bad Request"},
                                         {401, "Unauthorized"},
                                         {404, "Not Found"},
                                         {429, "unexpected status code: 429"},
                                         {500, "Internal Server Error"},
                                         {503, "unexpected status code: 503"}}) {
    {
      std::lock_guard lock(mu_);
      status_ = c.status;
    }
    HTTPClient client = Client(Url());
    EXPECT_EQ(Outcome(client, SampleUsage()), std::make_optional(std::make_pair(c.text, false)))
        << c.status;
  }
}

TEST_F(UsageEndpointTest, TransportFailuresAreRetryableRefusedURLsFinalBeforeSending) {
  // A peer that never answers: the 10 s request time-out.
  testing::SilentListener silent;
  HTTPClient slow = Client("https://127.0.0.1:" + std::to_string(silent.port()) + "/v1/usage");
  auto timed_out = Outcome(slow, SampleUsage());
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->second) << timed_out->first;

  for (const std::string& url :
       {"https://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/v1/usage",
        // The server's certificate is not trusted without the test CA.
        Url()}) {
    HTTPClient client(url, "ACME-SECRET-CODE", "1.2.3");
    auto failed = Outcome(client, SampleUsage());
    ASSERT_TRUE(failed) << url;
    EXPECT_TRUE(failed->second) << failed->first;
    EXPECT_EQ(failed->first.find("ACME-SECRET-CODE"), std::string::npos);
  }

  for (const std::string& url :
       {std::string("http://usage.example.com/v1/usage"), std::string("ftp://localhost/x"),
        std::string("not a url"), std::string("https:///v1/usage"),
        std::string("http://127.0.0.1.evil.example/v1/usage"),
        "http://localhost:" + std::to_string(port_) + "@evil.example/v1/usage"}) {
    HTTPClient client = Client(url);
    auto refused = Outcome(client, SampleUsage());
    ASSERT_TRUE(refused) << url;
    EXPECT_FALSE(refused->second) << refused->first;
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(requests_, 0);
}

TEST(FileClientTest, AppendsPrivateLinesWithTheHTTPDigestAndWarnsOnceOnAnOpenFile) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const std::string path = dir.str() + "/usage.json";
  FileClient file(path, "ACME-SECRET-CODE", "1.2.3");
  AgentUsage usage = SampleUsage("x&y");
  file.Submit(Context(), usage);
  file.Submit(Context(), usage);

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0].find(R"("platform":"x\u0026y")"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].starts_with(
      R"({"headers":{"Content-Type":"application/json","User-Agent":"sentrel/1.2.3","X-Amz-Content-Sha256":")" +
      EncodeBody(usage).sha256 + R"(","X-VTL-Company-Code":"ACME-SECRET-CODE"},"usages":{)"))
      << lines[0];
  EXPECT_EQ(logs.Count("successfully wrote usage to file"), 2);
  EXPECT_EQ(logs.Count("usage file is open to other users; it holds the company code"), 0);

  // A file others may read keeps its mode and is warned about once.
  ::chmod(path.c_str(), 0644);
  FileClient open_file(path, "ACME-SECRET-CODE", "1.2.3");
  open_file.Submit(Context(), usage);
  open_file.Submit(Context(), usage);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(logs.Count("usage file is open to other users; it holds the company code"), 1);
  EXPECT_EQ(logs.Text().find("ACME-SECRET-CODE"), std::string::npos);

  FileClient missing_dir(dir.str() + "/no/such/usage.json", "c", "1.2.3");
  try {
    missing_dir.Submit(Context(), usage);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_FALSE(IsRetryable(e));
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
}

// A submitter that fails as told.
class Scripted : public Submitter {
 public:
  Scripted(std::string text, int kind) : text_(std::move(text)), kind_(kind) {}
  void Submit(const Context&, const Usager&) override {
    ++calls;
    if (kind_ == 1) throw Error(text_, true);
    if (kind_ == 2) throw Error(text_, false);
    if (kind_ == 3) throw sentrel::Error(text_);  // not Retryable at all
  }
  int calls = 0;

 private:
  std::string text_;
  int kind_;  // 0 succeeds
};

TEST(TeeSubmitterTest, CallsEveryoneAndIsRetryableOnlyWhenEveryFailureIs) {
  struct Case {
    std::vector<int> kinds;
    std::optional<std::pair<std::string, bool>> want;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0}, std::nullopt},
           {{1, 0}, std::make_pair("s0", true)},
           {{1, 1}, std::make_pair("s0\ns1", true)},
           {{1, 2}, std::make_pair("s0\ns1", false)},
           {{0, 3}, std::make_pair("s1", false)},
           {{3, 1}, std::make_pair("s0\ns1", false)},
       }) {
    std::vector<std::unique_ptr<Submitter>> list;
    std::vector<Scripted*> raw;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      auto s = std::make_unique<Scripted>("s" + std::to_string(i), c.kinds[i]);
      raw.push_back(s.get());
      list.push_back(std::move(s));
    }
    TeeSubmitter tee(std::move(list));
    std::optional<std::pair<std::string, bool>> got;
    try {
      tee.Submit(Context(), SampleUsage());
    } catch (const std::exception& e) {
      got = std::make_pair(std::string(e.what()), IsRetryable(e));
    }
    EXPECT_EQ(got, c.want) << c.kinds[0] << c.kinds[1];
    for (auto* s : raw) EXPECT_EQ(s->calls, 1);
  }
}

TEST(MaskCompanyCodeTest, ShowsAtMostTwoCharacters) {
  EXPECT_EQ(MaskCompanyCode("ACME-SECRET-CODE"), "AC****");
  EXPECT_EQ(MaskCompanyCode("ABCDE"), "****");
  EXPECT_EQ(MaskCompanyCode(""), "****");
}

}  // namespace
}  // namespace sentrel::usage::submitter
