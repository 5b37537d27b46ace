#include <gtest/gtest.h>

#include <condition_variable>

#include "inventory/cloud/attestors.h"
#include "platform/http/server.h"
#include "testing/silent_listener.h"

namespace sentrel::inventory::cloud {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

std::string Base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Local stand-ins for the three metadata services; each answers only
// requests that carry its required headers, like the real ones.
class FakeAWS {
 public:
  FakeAWS() {
    server_.Handle("/latest/api/token", [](const http::Request& r) {
      if (r.method != "PUT" || r.Header("x-aws-ec2-metadata-token-ttl-seconds").empty()) {
        return http::Response{.status = 400};
      }
      return http::Response{.body = "tok-123"};
    });
    server_.Handle("/latest/dynamic/instance-identity/document", [this](const http::Request& r) {
      Hold();
      if (r.Header("x-aws-ec2-metadata-token") != "tok-123") return http::Response{.status = 401};
      return http::Response{
          .content_type = "application/json",
          .body = R"({"accountId":"1","instanceId":"i-0abc","instanceType":"m5.large",)"
                  R"("region":"eu-west-1","availabilityZone":"eu-west-1b"})"};
    });
    port_ = server_.Start("127.0.0.1", 0);
  }
  ~FakeAWS() {
    Release();
    server_.Shutdown();
  }
  // Makes the identity document wait until Release.
  void HoldAnswers() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  std::string base() const { return Base(port_); }

 private:
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }
  http::Server server_;
  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class FakeGCP {
 public:
  explicit FakeGCP(bool google = true) {
    server_.Handle("/computeMetadata/v1/instance/", [google](const http::Request& r) {
      if (r.Header("metadata-flavor") != "Google") return http::Response{.status = 403};
      http::Response resp{.content_type = "application/json",
                          .body = R"({"id":4520031799277581759,)"
                                  R"("machineType":"projects/77/machineTypes/e2-small",)"
                                  R"("zone":"projects/77/zones/us-central1-a"})"};
      if (google) resp.headers.push_back({"Metadata-Flavor", "Google"});
      return resp;
    });
    port_ = server_.Start("127.0.0.1", 0);
  }
  std::string base() const { return Base(port_); }

 private:
  http::Server server_;
  int port_;
};

class FakeAzure {
 public:
  FakeAzure() {
    server_.Handle("/metadata/instance/compute", [](const http::Request& r) {
      if (r.Header("metadata") != "true") return http::Response{.status = 400};
      return http::Response{
          .content_type = "application/json",
          .body = R"({"vmId":"02aab8a4-74ef-476e-8182-f6d2ba4166a6",)"
                  R"("vmSize":"Standard_D2s_v3","location":"westeurope","zone":"2"})"};
    });
    port_ = server_.Start("127.0.0.1", 0);
  }
  std::string base() const { return Base(port_); }

 private:
  http::Server server_;
  int port_;
};

// A base URL that accepts connections in the kernel and never answers, as
// long as `silent` lives.
std::string Base(const testing::SilentListener& silent) { return Base(silent.port()); }

// A base URL on which nothing listens.
std::string Refusing() { return Base(testing::ClosedLoopbackPort()); }

TEST(AttestorsTest, EachReadsItsCloudsMetadata) {
  FakeAWS aws;
  FakeGCP gcp;
  FakeAzure azure;
  Context ctx;
  EXPECT_EQ(AWSAttestor(aws.base()).Attest(ctx),
            (InstanceMetadata{"aws", "i-0abc", "m5.large", "eu-west-1", "eu-west-1b"}));
  EXPECT_EQ(
      GCPAttestor(gcp.base()).Attest(ctx),
      (InstanceMetadata{"gcp", "4520031799277581759", "e2-small", "us-central1", "us-central1-a"}));
  EXPECT_EQ(AzureAttestor(azure.base()).Attest(ctx),
            (InstanceMetadata{"azure", "02aab8a4-74ef-476e-8182-f6d2ba4166a6", "Standard_D2s_v3",
                              "westeurope", "2"}));

  // Another cloud's endpoint, or a server that merely looks like one, is no
  // attestation.
  EXPECT_THROW(AWSAttestor(azure.base()).Attest(ctx), Error);
  EXPECT_THROW(AzureAttestor(gcp.base()).Attest(ctx), Error);
  FakeGCP impostor(/*google=*/false);
  EXPECT_THROW(GCPAttestor(impostor.base()).Attest(ctx), Error);
}

TEST(PerformAttestationTest, FirstSuccessWinsWithoutWaitingForTheRest) {
  FakeAWS aws;
  aws.HoldAnswers();  // AWS answers only after Azure has
  FakeAzure azure;
  testing::SilentListener silent_gcp;
  InstanceMetadata md =
      PerformAttestation(Context(), {std::make_shared<AWSAttestor>(aws.base()),
                                     std::make_shared<GCPAttestor>(Base(silent_gcp)),
                                     std::make_shared<AzureAttestor>(azure.base())});
  EXPECT_EQ(md.provider, "azure");
}

TEST(PerformAttestationTest, NoProviderWhenAllFailOrStaySilent) {
  struct Case {
    const char* name;
    std::vector<std::string> bases;  // aws, gcp, azure
    Duration timeout;
  };
  testing::SilentListener silent;
  FakeAzure azure;  // answers, but not to the AWS and GCP protocols
  Case cases[] = {
      {"all refuse", {Refusing(), Refusing(), Refusing()}, kAttestationTimeout},
      {"wrong protocols", {azure.base(), azure.base(), Refusing()}, kAttestationTimeout},
      {"silent", {Base(silent), Base(silent), Base(silent)}, 200ms},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<Attestor>> attestors = {
        std::make_shared<AWSAttestor>(c.bases[0]), std::make_shared<GCPAttestor>(c.bases[1]),
        std::make_shared<AzureAttestor>(c.bases[2])};
    EXPECT_THROW(PerformAttestation(Context(), attestors, c.timeout), ErrNoProviderDetected)
        << c.name;
  }

  auto cancelled = WithCancel(Context());
  cancelled.Cancel();
  EXPECT_THROW(PerformAttestation(cancelled, {std::make_shared<AWSAttestor>(Base(silent))}),
               ErrNoProviderDetected);
  try {
    PerformAttestation(Context(), {});
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "not able to detect underlying hosting provider");
  }
}

}  // namespace
}  // namespace sentrel::inventory::cloud
