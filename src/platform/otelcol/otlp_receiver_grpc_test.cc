// The OTLP receiver's gRPC port under calls whose requests never arrive
// whole, sent by a raw HTTP/2 peer (src/testing/h2abuse/h2abuse.py).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/otelcol/collector.h"
#include "testing/free_port.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::platform::otelcol {
namespace {

using namespace std::chrono_literals;

TEST(OtlpReceiverGrpcTest, ARequestThatNeverArrivesWholeIsAnsweredUnavailableAtItsDeadline) {
  testing::TempDir dir("otlp-receiver-grpc-test");
  const int port = testing::FreePort();
  CollectorSettings s;
  s.factories =
      MakeFactorySet({OtlpReceiverFactory({.grpc_request_deadline = 200ms}), NopExporterFactory()});
  s.config.uris = {"file:" + dir.Write("config.yaml", fmt::format(R"(
receivers:
  otlp:
    protocols:
      grpc: {{endpoint: "127.0.0.1:{}"}}
exporters:
  nop: {{}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [nop]}}
)",
                                                                  port))
                                 .string()};
  Collector collector(std::move(s));
  auto ctx = WithCancel(Context::Background());
  std::promise<void> started;
  std::jthread run([&] { collector.Run(ctx, [&] { started.set_value(); }); });
  started.get_future().wait();

  // Eight calls, each with half of a 4 MiB message and no more.
  testing::Process peer(
      {.args = {"/usr/bin/python3", SENTREL_H2ABUSE, "partial", "127.0.0.1", std::to_string(port),
                "8", "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export"}});
  ASSERT_EQ(peer.Wait(60s), 0);
  EXPECT_EQ(peer.StdoutLines(), std::vector<std::string>(8, "status 14"));
  ctx.Cancel();
}

}  // namespace
}  // namespace sentrel::platform::otelcol
