// The embedded collector's pipeline, scrape to OTLP server, against the same
// points sent in one OTLP request by a plain gRPC client, in one run.
//
// A registry of `kSeries` gauges is served over HTTP; the collector, built
// from the generated configuration (memory limiter, batch, filter,
// transform, OTLP/gRPC export to an in-process fake server), scrapes it back
// to back. The baseline sends the points of one scrape, already in OTLP
// form, to the same fake server in a loop. Figures: points per second and
// CPU time per point (whole process, so both include the fake server), and
// the ratios pipeline / baseline.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "metrics/collector/otel_config.h"
#include "metrics/metrics_handler.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/http/server.h"
#include "platform/otelcol/prom_text.h"
#include "platform/prom/gauge.h"
#include "platform/prom/registry.h"
#include "platform/prom/text_format.h"
#include "testing/fake_otlp/fake_otlp.h"

namespace {

using namespace sentrel;
namespace ms = opentelemetry::proto::collector::metrics::v1;

constexpr int kSeries = 2000;
constexpr int64_t kPoints = 400'000;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double points_per_s;
  double cpu_us_per_point;
};

Figures Measure(testing::FakeOtlpServer& fake, const std::function<void()>& drive_until_done,
                int64_t start_items) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = CpuSeconds();
  drive_until_done();
  double c1 = CpuSeconds();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double points = static_cast<double>(fake.items() - start_items);
  return {points / secs, (c1 - c0) / points * 1e6};
}

}  // namespace

int main() {
  // The collector logs warnings only.
  platform::prom::Registry registry;
  auto vec = std::make_shared<platform::prom::GaugeVec>(
      platform::prom::Opts{.name = "pg_stat_bench_value", .help = "A bench series."},
      std::vector<std::string>{"db", "table"});
  registry.Register(vec);
  for (int i = 0; i < kSeries; ++i) {
    vec->WithLabelValues({fmt::format("db{}", i % 10), fmt::format("t{}", i)})->Set(i);
  }
  platform::http::Server push;
  push.Handle("/metrics", metrics::MetricsHandler(registry));
  int push_port = push.Start("127.0.0.1", 0);

  testing::FakeOtlpServer fake;
  fake.KeepRequests(false);

  // Pipeline: the generated configuration, scraping back to back.
  config::AgentConfiguration cfg;
  cfg.agent.access_key = "bench-key";
  cfg.agent.project_id = "bench";
  cfg.provider.onprem.host.resource_id = "bench-host";
  cfg.general.metrics.push.push_endpoint = fake.address();
  cfg.general.metrics.push.plaintext = true;
  auto collector = otelcol::NewOTELCollector(
      {otelcol::WithPrometheusSimpleReceiver({fmt::format("127.0.0.1:{}", push_port),
                                              "/metrics",
                                              std::chrono::milliseconds(1),
                                              {true, false, ""}}),
       [](otelcol::OTELConfig& c) { c.processors.batch->timeout = std::chrono::milliseconds(20); }},
      cfg);
  auto ctx = WithCancel(Context::Background());
  std::jthread run([&] { collector->Run(ctx); });
  fake.WaitForItems(Context::Background(), kSeries);  // warm-up: the first scrape arrived
  int64_t start = fake.items();
  Figures pipeline = Measure(
      fake, [&] { fake.WaitForItems(Context::Background(), start + kPoints); }, start);
  ctx.Cancel();
  run.join();

  // Baseline: the points of one scrape as one OTLP request, sent in a loop.
  ms::ExportMetricsServiceRequest req;
  auto* sm = req.add_resource_metrics()->add_scope_metrics();
  auto text = platform::prom::EncodeText(registry.Gather().families);
  for (auto& m : platform::otelcol::ParsePromText(text, 1)) sm->add_metrics()->Swap(&m);
  auto stub = ms::MetricsService::NewStub(
      grpc::CreateChannel(fake.address(), grpc::InsecureChannelCredentials()));
  int64_t base_start = fake.items();
  Figures baseline = Measure(
      fake,
      [&] {
        while (fake.items() < base_start + kPoints) {
          grpc::ClientContext call;
          ms::ExportMetricsServiceResponse resp;
          stub->Export(&call, req, &resp);
        }
      },
      base_start);
  push.Shutdown();

  fmt::print("otelcol_pipeline: {} series per scrape, {} points measured\n", kSeries, kPoints);
  fmt::print(
      "  pipeline (scrape -> filter/transform/batch -> OTLP): {:>10.0f} points/s  {:.3f} "
      "us CPU/point\n",
      pipeline.points_per_s, pipeline.cpu_us_per_point);
  fmt::print(
      "  baseline (one OTLP request per scrape's points):     {:>10.0f} points/s  {:.3f} "
      "us CPU/point\n",
      baseline.points_per_s, baseline.cpu_us_per_point);
  fmt::print("  ratio pipeline/baseline: throughput {:.2f}, CPU per point {:.2f}\n",
             pipeline.points_per_s / baseline.points_per_s,
             pipeline.cpu_us_per_point / baseline.cpu_us_per_point);
  return 0;
}
