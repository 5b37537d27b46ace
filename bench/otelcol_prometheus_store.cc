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
// Then the same with label values of 4 KB (20 requests of 10,000 series:
// 200,000 series of 800 MB of OTLP), scraped once and then by 203 clients
// that send one GET and never read, against the nop exporter sent the
// same: the peak (VmHWM) after each step, beside the exporter's budget
// (the store's byte limit for its text, and two renderings in flight).
//
// Usage: otelcol_prometheus_store [requests=30] [series=100000]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/otelcol/collector.h"
#include "platform/otelcol/prometheus_names.h"
#include "testing/free_port.h"

namespace {

using namespace sentrel;
namespace ms = opentelemetry::proto::collector::metrics::v1;
namespace po = platform::otelcol;

constexpr double kCeilingMiB = 4096;

struct Memory {
  double rss_mib = 0;
  double anon_mib = 0;
  double hwm_mib = 0;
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
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_mib = kib("VmHWM:") / 1024;
  }
  return m;
}

struct Result {
  Memory idle, pushed, scraped, stalled;
  double seconds = 0;
  int failed = 0;
  double scrape_mib = 0;  // the text one scrape answered
  int stalled_answered = 0;
};

// What a run does after pushing.
struct Scenario {
  size_t label_bytes = 0;  // of an extra label of every series
  bool scrape = false;
  int stalled_clients = 0;
};

// One gauge point per series; request `r`'s series follow those of r - 1.
ms::ExportMetricsServiceRequest Request(int r, int series, size_t label_bytes) {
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
    if (label_bytes > 0) {
      auto* q = dp->add_attributes();
      q->set_key("query");
      q->mutable_value()->set_string_value(std::string(label_bytes, 'q'));
    }
  }
  return req;
}

// Connects to 127.0.0.1:`port` from `from` (a loopback address: several
// play several peers), with a receive buffer of `receive_buffer` bytes when
// not 0; -1 on failure.
int ConnectTo(int port, const char* from = "127.0.0.1", int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One scrape, read to its end; the bytes of the answer.
size_t ScrapeOnce(int port) {
  int fd = ConnectTo(port);
  if (fd < 0) return 0;
  std::string_view get = "GET /metrics HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  size_t total = 0;
  char buf[1 << 16];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

Result RunOne(const std::string& exporter_template, int requests, int series,
              const Scenario& scenario) {
  int port = testing::FreePort();
  int prom_port = testing::FreePort();
  std::string exporter_yaml = exporter_template;
  if (size_t at = exporter_yaml.find("{port}"); at != std::string::npos) {
    exporter_yaml.replace(at, 6, std::to_string(prom_port));
  }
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
    ms::ExportMetricsServiceRequest req = Request(r, series, scenario.label_bytes);
    grpc::ClientContext call;
    call.set_wait_for_ready(true);
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ms::ExportMetricsServiceResponse resp;
    if (!stub->Export(&call, req, &resp).ok()) ++out.failed;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.pushed = ReadMemory();
  out.scraped = out.stalled = out.pushed;
  if (scenario.scrape) {
    out.scrape_mib = static_cast<double>(ScrapeOnce(prom_port)) / (1 << 20);
    out.scraped = ReadMemory();
  }
  std::vector<int> stalled;
  for (int i = 0; i < scenario.stalled_clients; ++i) {
    // From eight addresses, so that no peer's connection cap turns them away.
    std::string from = fmt::format("127.0.1.{}", i % 8 + 1);
    int fd = ConnectTo(prom_port, from.c_str(), 4096);
    if (fd < 0) continue;
    std::string_view get = "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n";
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  // Each answer has begun once its first bytes came; the rest waits in the
  // server for a reader that never comes, until the write time-out.
  for (int fd : stalled) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (poll(&p, 1, 30000) == 1 && recv(fd, &byte, 1, MSG_PEEK) == 1) ++out.stalled_answered;
  }
  if (scenario.stalled_clients > 0) out.stalled = ReadMemory();
  for (int fd : stalled) close(fd);
  ctx.Cancel();
  return out;
}

// Runs `exporter_yaml` in a child and hands back its result.
Result InChild(const std::string& exporter_yaml, int requests, int series,
               const Scenario& scenario = {}) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // An exporter without bounds takes the machine's memory in this run (an
    // earlier one passed 20 GiB): the child ends itself first.
    std::jthread ceiling([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (ReadMemory().anon_mib > kCeilingMiB) {
          fmt::print(stderr, "the child passed {} MiB of anonymous memory\n", kCeilingMiB);
          _exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    Result r = RunOne(exporter_yaml, requests, series, scenario);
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
  const Scenario long_labels{.label_bytes = 4096, .scrape = true, .stalled_clients = 203};
  Result long_nop = InChild("nop: {}", 20, 10'000, {.label_bytes = 4096});
  Result long_prom =
      InChild("prometheus: {endpoint: \"127.0.0.1:{port}\"}", 20, 10'000, long_labels);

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

  fmt::print(
      "otelcol_prometheus_store: 20 requests of 10000 distinct series with 4 KB label values, one "
      "scrape, then 203 clients that never read\n");
  auto peaks = [](const char* name, const Result& r) {
    fmt::print(
        "  {:<34} VmHWM pushed {:>7.1f}  scraped {:>7.1f}  stalled {:>7.1f} MiB  RSS after "
        "{:>7.1f} "
        "MiB{}\n",
        name, r.pushed.hwm_mib, r.scraped.hwm_mib, r.stalled.hwm_mib, r.stalled.rss_mib,
        r.failed ? fmt::format("  ({} requests failed)", r.failed) : "");
  };
  peaks("nop exporter (baseline)", long_nop);
  peaks("prometheus, default limits", long_prom);
  double budget = static_cast<double>(po::SeriesStore::kDefaultMaxBytes) / (1 << 20);
  fmt::print(
      "  one scrape answered {:.1f} MiB; {} of 203 stalled scrapes answered; peak over baseline "
      "{:.1f} MiB against a budget of {:.0f} MiB of text in the store and {:.0f} MiB of "
      "renderings in flight\n",
      long_prom.scrape_mib, long_prom.stalled_answered,
      long_prom.stalled.hwm_mib - long_nop.stalled.hwm_mib, budget, 2 * budget);
  std::fflush(stdout);
  return 0;
}
