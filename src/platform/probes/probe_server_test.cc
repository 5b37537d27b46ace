/*
 * Runs real probe servers on free ports and checks them from outside, through HTTP requests and
 * captured log entries. The fixture swaps the process-wide logger and fatal handler for ones it
 * can inspect, and puts working defaults back after each test.
 */
#include "platform/probes/probe_server.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/http/client.h"

namespace sentrel::platform::probes {
namespace {

namespace http = platform::http;

class ProbeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    log::SetDefault(log::Logger(sink_, log::Format::kJson, log::Level::kInfo));
    // Counting instead of exiting lets a test go on after a fatal entry. The handler captures the
    // fixture, so TearDown has to replace it before the fixture is destroyed.
    log::SetFatalHandler([this] { ++fatal_; });
  }
  void TearDown() override {
    log::SetFatalHandler([] { ::_exit(1); });
    log::SetDefault(log::Logger(log::FdSink(2), log::Format::kJson, log::Level::kInfo));
  }

  http::ClientResponse Get(int port, const std::string& path) {
    return http::Client().Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + path});
  }

  std::shared_ptr<log::MemorySink> sink_;
  int fatal_ = 0;
};

TEST_F(ProbeServerTest, ServesLivenessReadinessAndMetrics) {
  Readiness ready;
  ProbeServer server({.port = 0, .paths = {"/live", "/ready"}, .metrics_path = "/m"}, ready,
                     [](const http::Request&) { return http::Response{.body = "metrics"}; });
  server.Start();
  int port = server.port();
  ASSERT_GT(port, 0);

  EXPECT_EQ(Get(port, "/live").status, 200);
  EXPECT_EQ(Get(port, "/ready").status, 503);
  EXPECT_EQ(Get(port, "/m").body, "metrics");
  ready.SetReady();
  EXPECT_EQ(Get(port, "/ready").status, 200);
  EXPECT_EQ(Get(port, "/healthz").status, 404);  // only the configured paths

  auto entries = sink_->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0]["msg"], "starting probe server");
  // The entry is written before the bind, so it shows the requested port 0, while port() gives the
  // one in use.
  EXPECT_EQ(entries[0]["listen"], EndpointListenHost() + ":0");
}

TEST_F(ProbeServerTest, PortInUseEndsTheProcessThroughFatal) {
  Readiness ready;
  auto none = [](const http::Request&) { return http::Response{}; };
  ProbeServer first({.port = 0}, ready, none);
  first.Start();
  // The first server still holds its port here, so this bind has to fail. Start catches the
  // exception and returns, as the fatal handler only counts.
  ProbeServer second({.port = first.port()}, ready, none);
  second.Start();
  EXPECT_EQ(fatal_, 1);
  auto last = sink_->Entries().back();
  EXPECT_EQ(last["level"], "fatal");
  EXPECT_EQ(last["msg"], "probe server could not start");
  EXPECT_NE(last["error"].get<std::string>().find("Address already in use"), std::string::npos);
}

}  // namespace
}  // namespace sentrel::platform::probes
