// The memory the embedded collector's prometheus exporter holds when it is
// sent many distinct series and never scraped, against the same requests
// sent to a nop exporter (what receiving them costs alone), in one run.
//
// Each configuration runs in a child process of its own, so that one's heap
// does not flatter the next: a collector with the OTLP/gRPC receiver and one
// exporter; `requests` requests of `series` gauge points each, every point a
// series of its own, are sent to it back to back; the process's resident
// (VmRSS) and anonymous (RssAnon) memory are read before the first request
// and after the last. The configurations: the nop exporter (baseline), the
// prometheus exporter with its default expiration (5 minutes: nothing
// expires within the run, so only its series limit bounds it), and with a
// 2 s expiration (its sweeper forgets series between requests).
//
// Usage: otelcol_prometheus_store [requests=30] [series=100000]
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/otelcol/collector.h"
#include "testing/free_port.h"

namespace {

using namespace sentrel;
namespace ms = opentelemetry::proto::collector::metrics::v1;
namespace po = platform::otelcol;

struct Memory {
  double rss_mib = 0;
  double anon_mib = 0;
};

Memory ReadMemory() {
  std::ifstream in("/proc/self/status");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    auto kib = [&](const char* key) {
      return std::strtod(line.c_str() + std::strlen(key), nullptr);
    };
    if (line.rfind("VmRSS:", 0) == 0) m.rss_mib = kib("VmRSS:") / 1024;
    if (line.rfind("RssAnon:", 0) == 0) m.anon_mib = kib("RssAnon:") / 1024;
  }
  return m;
}

struct Result {
  Memory idle, pushed;
  double seconds = 0;
  int failed = 0;
};

// One gauge point per series; request `r`'s series follow those of r - 1.
ms::ExportMetricsServiceRequest Request(int r, int series) {
  ms::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  auto* kv = rm->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("bench");
  auto* m = rm->add_scope_metrics()->add_metrics();
  m->set_name("bench.session.bytes");
  m->set_description("A bench series.");
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (int i = 0; i < series; ++i) {
    auto* dp = m->mutable_gauge()->add_data_points();
    dp->set_as_double(i);
    dp->set_time_unix_nano(now);
    auto* a = dp->add_attributes();
    a->set_key("session.id");
    a->mutable_value()->set_string_value(fmt::format("session-{:09}", int64_t{r} * series + i));
    auto* b = dp->add_attributes();
    b->set_key("db");
    b->mutable_value()->set_string_value(fmt::format("db{}", i % 20));
  }
  return req;
}

Result RunOne(const std::string& exporter_yaml, int requests, int series) {
  int port = testing::FreePort();
  char path[] = "/tmp/otelcol-store-bench-XXXXXX";
  int fd = mkstemp(path);
  std::string yaml =
      fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "127.0.0.1:{}", max_recv_msg_size_mib: 256}}}}}}
exporters:
  {}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [{}]}}
)",
                  port, exporter_yaml, exporter_yaml.substr(0, exporter_yaml.find(':')));
  if (write(fd, yaml.data(), yaml.size()) != static_cast<ssize_t>(yaml.size())) std::abort();
  close(fd);

  po::CollectorSettings s;
  s.factories = po::MakeFactorySet(
      {po::OtlpReceiverFactory(), po::PrometheusExporterFactory(), po::NopExporterFactory()});
  s.config.uris = {std::string("file:") + path};
  po::Collector collector(std::move(s));
  auto ctx = WithCancel(Context::Background());
  std::promise<void> started;
  std::jthread run([&] { collector.Run(ctx, [&] { started.set_value(); }); });
  started.get_future().wait();
  unlink(path);

  auto stub = ms::MetricsService::NewStub(
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials()));
  Result out;
  out.idle = ReadMemory();
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < requests; ++r) {
    ms::ExportMetricsServiceRequest req = Request(r, series);
    grpc::ClientContext call;
    call.set_wait_for_ready(true);
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ms::ExportMetricsServiceResponse resp;
    if (!stub->Export(&call, req, &resp).ok()) ++out.failed;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.pushed = ReadMemory();
  ctx.Cancel();
  return out;
}

// Runs `exporter_yaml` in a child and hands back its result.
Result InChild(const std::string& exporter_yaml, int requests, int series) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r = RunOne(exporter_yaml, requests, series);
    if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Result r;
  if (read(fds[0], &r, sizeof r) != sizeof r) {
    fmt::print(stderr, "the child for {:?} failed\n", exporter_yaml);
    std::exit(1);
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 30;
  int series = argc > 2 ? std::atoi(argv[2]) : 100'000;
  if (requests <= 0 || series <= 0) {
    fmt::print(stderr, "usage: otelcol_prometheus_store [requests] [series per request]\n");
    return 2;
  }
  // Children first: no gRPC state in this process before a fork.
  Result nop = InChild("nop: {}", requests, series);
  Result prom = InChild("prometheus: {endpoint: \"127.0.0.1:0\"}", requests, series);
  Result expiring =
      InChild("prometheus: {endpoint: \"127.0.0.1:0\", metric_expiration: 2s}", requests, series);

  fmt::print("otelcol_prometheus_store: {} requests of {} distinct series, no scrape\n", requests,
             series);
  auto row = [&](const char* name, const Result& r) {
    fmt::print(
        "  {:<34} RSS {:>8.1f} -> {:>8.1f} MiB  anon {:>8.1f} -> {:>8.1f} MiB  {:>5.1f} s{}\n",
        name, r.idle.rss_mib, r.pushed.rss_mib, r.idle.anon_mib, r.pushed.anon_mib, r.seconds,
        r.failed ? fmt::format("  ({} requests failed)", r.failed) : "");
  };
  row("nop exporter (baseline)", nop);
  row("prometheus, default expiration", prom);
  row("prometheus, metric_expiration 2s", expiring);
  double base = nop.pushed.anon_mib - nop.idle.anon_mib;
  auto growth = [&](const Result& r) { return r.pushed.anon_mib - r.idle.anon_mib; };
  fmt::print(
      "  anonymous growth over baseline: default {:.1f} MiB ({:.2f}x), 2s {:.1f} MiB ({:.2f}x)\n",
      growth(prom) - base, growth(prom) / base, growth(expiring) - base, growth(expiring) / base);
  std::fflush(stdout);
  return 0;
}
