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
//
// Then the batch processor alone, as the agent configures it, given one
// host scrape of `kProcesses` processes (six points each, charged as the
// memory limiter charges them): the time its Consume takes and the time
// until the scrape has reached the next stage, with the upper limit of 1,000
// points (cut into batches) against no upper limit (handed on whole).
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "metrics/collector/otel_config.h"
#include "metrics/metrics_handler.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/http/server.h"
#include "platform/otelcol/component.h"
#include "platform/otelcol/prom_text.h"
#include "platform/prom/gauge.h"
#include "platform/prom/registry.h"
#include "platform/prom/text_format.h"
#include "testing/fake_otlp/fake_otlp.h"

namespace {

using namespace sentrel;
namespace ms = opentelemetry::proto::collector::metrics::v1;
namespace oc = platform::otelcol;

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

constexpr int kProcesses = 4200;
constexpr int kRounds = 40;

// One scrape of the process scraper: a resource per process with its CPU
// time, memory and disk figures.
::opentelemetry::proto::metrics::v1::MetricsData ProcessScrape() {
  namespace om = ::opentelemetry::proto::metrics::v1;
  om::MetricsData d;
  for (int pid = 1; pid <= kProcesses; ++pid) {
    auto* rm = d.add_resource_metrics();
    auto attr = [&](const char* k, const std::string& v) {
      auto* a = rm->mutable_resource()->add_attributes();
      a->set_key(k);
      a->mutable_value()->set_string_value(v);
    };
    auto* p = rm->mutable_resource()->add_attributes();
    p->set_key("process.pid");
    p->mutable_value()->set_int_value(pid);
    attr("process.executable.name", "postgres");
    attr("process.executable.path", "/usr/lib/postgresql/15/bin/postgres");
    attr("process.command_line", fmt::format("postgres: app db{} 10.0.0.1(5{}) idle", pid, pid));
    attr("process.owner", "postgres");
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name("hostmetricsreceiver/process");
    auto sum = [&](const char* name, const char* unit, bool monotonic,
                   std::vector<std::pair<const char*, const char*>> points) {
      auto* m = sm->add_metrics();
      m->set_name(name);
      m->set_unit(unit);
      m->mutable_sum()->set_is_monotonic(monotonic);
      m->mutable_sum()->set_aggregation_temporality(om::AGGREGATION_TEMPORALITY_CUMULATIVE);
      for (auto [k, v] : points) {
        auto* dp = m->mutable_sum()->add_data_points();
        dp->set_time_unix_nano(1'700'000'000'000'000'000);
        dp->set_as_double(pid);
        if (k) {
          auto* a = dp->add_attributes();
          a->set_key(k);
          a->mutable_value()->set_string_value(v);
        }
      }
    };
    sum("process.cpu.time", "s", true, {{"state", "user"}, {"state", "system"}});
    sum("process.memory.usage", "By", false, {{nullptr, nullptr}});
    sum("process.memory.virtual", "By", false, {{nullptr, nullptr}});
    sum("process.disk.io", "By", true, {{"direction", "read"}, {"direction", "write"}});
  }
  return d;
}

// Counts what reaches it once it has dropped it, as an exporter frees what
// it has sent.
class Counter : public oc::Consumer {
 public:
  void Consume(const Context&, oc::Telemetry data) override {
    auto n = static_cast<int64_t>(data.Items());
    { oc::Telemetry gone = std::move(data); }
    batches_ += 1;
    items_ += n;
  }
  std::atomic<int64_t> items_{0}, batches_{0};
};

struct BatchFigures {
  double consume_ms;    // median
  double delivered_ms;  // median, from the start of Consume
  double batches;       // per scrape
};

// A batch processor as the agent configures it, but for its upper limit.
class BatchRig {
 public:
  explicit BatchRig(int64_t max_size)
      : batch_(oc::BatchProcessorFactory()->CreateProcessor(
            oc::ComponentEnv{oc::ComponentID::Parse("batch"), log::Default(), &budget_},
            json::Json{{"send_batch_size", 100},
                       {"send_batch_max_size", max_size},
                       {"timeout", "10s"},
                       {"metadata_keys", json::Json::array({"x-auth-scope"})}},
            oc::Signal::kMetrics, &next_)) {
    batch_->Start(Context::Background());
  }
  ~BatchRig() { batch_->Shutdown(); }

  // Hands over a copy of `scrape` and waits until all of it has gone on and
  // been freed.
  void Round(const ::opentelemetry::proto::metrics::v1::MetricsData& scrape) {
    oc::Telemetry t;
    t.metrics = scrape;
    t.charge = oc::MemoryCharge::Add(&budget_, t.Bytes());
    int64_t want = next_.items_ + static_cast<int64_t>(t.Items());
    auto t0 = std::chrono::steady_clock::now();
    batch_->Consume(Context::Background(), std::move(t));
    auto t1 = std::chrono::steady_clock::now();
    while (next_.items_ < want) std::this_thread::yield();
    auto t2 = std::chrono::steady_clock::now();
    consume_.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    delivered_.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
  }

  BatchFigures Figures() const {
    auto median = [](std::vector<double> v) {
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
    };
    return {median(consume_), median(delivered_),
            static_cast<double>(next_.batches_) / static_cast<double>(consume_.size())};
  }

 private:
  oc::MemoryBudget budget_;
  Counter next_;
  std::unique_ptr<oc::Processor> batch_;
  std::vector<double> consume_, delivered_;
};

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
  auto collector = metrics::collector::NewOTELCollector(
      {metrics::collector::WithPrometheusSimpleReceiver({fmt::format("127.0.0.1:{}", push_port),
                                                         "/metrics",
                                                         std::chrono::milliseconds(1),
                                                         {true, false, ""}}),
       [](metrics::collector::OTELConfig& c) {
         c.processors.batch->timeout = std::chrono::milliseconds(20);
       }},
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

  auto scrape = ProcessScrape();
  BatchFigures whole, cut;
  {
    BatchRig whole_rig(0), cut_rig(1000);
    // Taken in turns, each first in every other round.
    for (int r = 0; r < kRounds; ++r) {
      BatchRig& first = r % 2 ? whole_rig : cut_rig;
      BatchRig& second = r % 2 ? cut_rig : whole_rig;
      first.Round(scrape);
      second.Round(scrape);
    }
    whole = whole_rig.Figures();
    cut = cut_rig.Figures();
  }
  fmt::print(
      "otelcol_pipeline: batch processor, one scrape of {} processes ({} points), {} rounds\n",
      kProcesses, kProcesses * 6, kRounds);
  fmt::print(
      "  upper limit 1000 (cut):   Consume {:8.3f} ms  delivered {:8.3f} ms  {:.0f} batches\n",
      cut.consume_ms, cut.delivered_ms, cut.batches);
  fmt::print(
      "  no upper limit (whole):   Consume {:8.3f} ms  delivered {:8.3f} ms  {:.0f} batches\n",
      whole.consume_ms, whole.delivered_ms, whole.batches);
  fmt::print("  ratio cut/whole: Consume {:.2f}, delivered {:.2f}\n",
             cut.consume_ms / whole.consume_ms, cut.delivered_ms / whole.delivered_ms);
  return 0;
}
