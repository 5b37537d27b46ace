#include "link/grpcclient/headers.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "base/error.h"

namespace sentrel::link::grpcclient {
namespace {

// Records the metadata of every call and refuses it.
class RecordingService : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu_);
      std::map<std::string, std::string> md;
      for (const auto& [k, v] : ctx->client_metadata()) {
        std::string key(k.data(), k.size());
        if (key.rfind("x-", 0) == 0) md[key] = std::string(v.data(), v.size());
      }
      calls_.push_back(md);
    }
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
  std::map<std::string, std::string> Last() {
    std::lock_guard lock(mu_);
    return calls_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> calls_;
};

class HeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
  }
  void TearDown() override { server_->Shutdown(); }

  std::map<std::string, std::string> Call(const HeaderSettings& s, const std::string& method,
                                          const std::string& own_scope = "") {
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> f;
    f.push_back(NewHeaderInterceptorFactory(s));
    auto ch = grpc::experimental::CreateCustomChannelWithInterceptors(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(),
        grpc::ChannelArguments(), std::move(f));
    grpc::GenericStub stub(ch);
    grpc::ClientContext ctx;
    if (!own_scope.empty()) ctx.AddMetadata("x-auth-scope", own_scope);
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1), resp;
    std::promise<void> done;
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status) { done.set_value(); });
    done.get_future().wait();
    return service_.Last();
  }

  int port_ = 0;
  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(HeadersTest, ScopeAccessKeyAndLocationRules) {
  const std::string ingest = "/sentrel_ingest.v1.SentrelIngest/Send";
  HeaderSettings base;
  base.default_scope = "sentrel-agent";
  base.location_id = "loc-1";

  HeaderSettings with_project = base;
  with_project.project_id = "p1";
  with_project.access_key = "secret-key";

  HeaderSettings spiffe = with_project;
  spiffe.spiffe_enabled = true;

  HeaderSettings renamed = with_project;
  renamed.scope_header = "X-Tenant";
  renamed.access_key_header = "x-key";

  using M = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    HeaderSettings s;
    std::string method;
    std::string own_scope;
    M want;
  } cases[] = {
      {"default scope", base, ingest, "", M{{"x-auth-scope", "sentrel-agent"}}},
      {"project scope and key", with_project, ingest, "",
       M{{"x-auth-scope", "p1"}, {"x-access-key", "secret-key"}}},
      {"record scope wins", with_project, ingest, "p9",
       M{{"x-auth-scope", "p9"}, {"x-access-key", "secret-key"}}},
      {"dispatch adds location", with_project, kDispatchMethod, "",
       M{{"x-auth-scope", "p1"}, {"x-access-key", "secret-key"}, {"x-location-id", "loc-1"}}},
      {"no default scope on dispatch with SPIFFE", spiffe, kDispatchMethod, "",
       M{{"x-access-key", "secret-key"}, {"x-location-id", "loc-1"}}},
      {"SPIFFE keeps the scope of other calls", spiffe, ingest, "",
       M{{"x-auth-scope", "p1"}, {"x-access-key", "secret-key"}}},
      {"configured header names", renamed, ingest, "",
       M{{"x-tenant", "p1"}, {"x-key", "secret-key"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.s, c.method, c.own_scope), c.want) << c.name;
}

TEST_F(HeadersTest, ANameGRPCCannotCarryFailsWhenTheChannelIsBuiltNotInACall) {
  for (std::string bad : {"x auth", "x-auth:scope", "x-ümlaut"}) {
    HeaderSettings s;
    s.scope_header = bad;
    EXPECT_THROW(NewHeaderInterceptorFactory(s), Error) << bad;
    EXPECT_THROW(NewFixedHeaderInterceptorFactory(bad, "v"), Error) << bad;
  }
}

}  // namespace
}  // namespace sentrel::link::grpcclient

#include "link/grpcclient/client_metrics.h"
#include "metrics/default_registry.h"
#include "platform/prom/text_format.h"

namespace sentrel::link::grpcclient {
namespace {

TEST_F(HeadersTest, ClientMetricsCountStartedAndHandledCalls) {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> f;
  f.push_back(NewClientMetricsFactory());
  auto ch = grpc::experimental::CreateCustomChannelWithInterceptors(
      "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(),
      grpc::ChannelArguments(), std::move(f));
  grpc::GenericStub stub(ch);
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1), resp;
    std::promise<void> done;
    stub.UnaryCall(&ctx, "/sentrel_ingest.v1.SentrelIngest/Me", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status) { done.set_value(); });
    done.get_future().wait();
  }
  std::string text = platform::prom::Scrape(metrics::DefaultRegistry()).body;
  EXPECT_NE(
      text.find(
          R"(grpc_client_started_total{grpc_method="Me",grpc_service="sentrel_ingest.v1.SentrelIngest",grpc_type="unary"} 2)"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"(grpc_client_handled_total{grpc_code="Unimplemented",grpc_method="Me",grpc_service="sentrel_ingest.v1.SentrelIngest",grpc_type="unary"} 2)"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace sentrel::link::grpcclient
