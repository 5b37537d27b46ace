// Peak memory of the embedded collector under large OTLP requests: 1, 4 and
// 16 exports at once of 2,000,000 empty gauge points each (4 MB on the wire,
// some 250 MB decoded), over gRPC and over HTTP.
//
// Each scenario runs in a fresh child process that runs only the collector:
// the otlp receiver, a memory limiter, the batch processor as the agent
// configures it, and the nop exporter. The limiter runs once with the
// agent's own limit (256 MiB, spike 50 MiB) and once with a roomier one
// (1024 MiB, no spike). Figures: the child's peak resident memory above its
// idle memory, the requests accepted and refused, and the peak against the
// baseline of the same run, the bytes of the requests in flight as they
// arrive.
//
// Then slow bodies over HTTP, with the agent's limit: 512 connections from 8
// loopback addresses (64 each, the server's cap per peer) each trickle a
// 4 MiB export of one large attribute, 16 KiB every 20 ms, for 5 s; a
// refused sender comes back 100 ms later. Figures: the exports answered 200
// and 503, the peak above idle, and the collector's budget (the memory
// limiter's soft limit) that bodies and decoded data are to stay within.
//
// Usage: otelcol_receiver_memory [slow]   (slow: the slow bodies alone)
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http/client.h"
#include "platform/otelcol/collector.h"
#include "testing/free_port.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace sentrel;
namespace oc = platform::otelcol;

constexpr int kPoints = 2'000'000;
constexpr char kMethod[] = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  }
  return 0;
}

std::string Field(int number, const std::string& body) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  for (size_t n = body.size();; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>((n & 0x7f) | 0x80);
  }
  return out + body;
}

// An export request of `kPoints` empty gauge points, encoded by hand so that
// the sender never holds it decoded.
std::string Request() {
  std::string points;
  points.reserve(2 * kPoints);
  for (int i = 0; i < kPoints; ++i) points += std::string("\x0a\x00", 2);
  std::string metric = Field(1, "m") + Field(5, points);
  return Field(1, Field(2, Field(2, metric)));
}

// The child: runs the collector until SIGUSR1, then prints its idle and
// peak resident memory.
int Serve(int grpc_port, int http_port, int limit_mib, int spike_mib) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // before any thread starts
  testing::TempDir dir("otelcol-receiver-memory");
  oc::CollectorSettings s;
  s.factories = oc::MakeFactorySet({oc::OtlpReceiverFactory(), oc::MemoryLimiterProcessorFactory(),
                                    oc::BatchProcessorFactory(), oc::NopExporterFactory()});
  s.config.uris = {"file:" +
                   dir.Write("config.yaml", fmt::format(R"(
receivers:
  otlp:
    protocols:
      grpc: {{endpoint: "127.0.0.1:{}"}}
      http: {{endpoint: "127.0.0.1:{}"}}
processors:
  memory_limiter: {{check_interval: 10s, limit_mib: {}, spike_limit_mib: {}}}
  batch: {{send_batch_size: 100, send_batch_max_size: 1000, timeout: 10s}}
exporters:
  nop: {{}}
service:
  pipelines:
    metrics: {{receivers: [otlp], processors: [memory_limiter, batch], exporters: [nop]}}
)",
                                                        grpc_port, http_port, limit_mib, spike_mib))
                       .string()};
  oc::Collector collector(std::move(s));
  auto ctx = WithCancel(Context::Background());
  std::promise<void> started;
  std::jthread run([&] { collector.Run(ctx, [&] { started.set_value(); }); });
  started.get_future().wait();
  int64_t idle = StatusKiB("VmRSS:");
  fmt::print("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&usr1, &sig);
  fmt::print("memory {} {}\n", idle, StatusKiB("VmHWM:"));
  std::fflush(stdout);
  ctx.Cancel();
  run.join();
  return 0;
}

struct Outcome {
  int accepted = 0, refused = 0, other = 0;
  int64_t idle_kib = 0, peak_kib = 0;
  std::string other_what;  // one of the other failures
};

Outcome Scenario(const std::string& self, const std::string& request, bool grpc, int parallel,
                 int limit_mib, int spike_mib) {
  int grpc_port = testing::FreePort(), http_port = testing::FreePort();
  testing::Process child({{self, "--serve", std::to_string(grpc_port), std::to_string(http_port),
                           std::to_string(limit_mib), std::to_string(spike_mib)}});
  if (!child.WaitForStdout([](const std::string& l) { return l == "ready"; },
                           std::chrono::seconds(30))) {
    throw Error("the collector did not start");
  }
  std::atomic<int> accepted{0}, refused{0}, other{0};
  std::mutex mu;
  std::string other_what;
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_port),
                                     grpc::InsecureChannelCredentials());
  grpc::Slice slice(request.data(), request.size());
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < parallel; ++i) {
      senders.emplace_back([&] {
        if (grpc) {
          grpc::GenericStub stub(channel);
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
          grpc::ByteBuffer req(&slice, 1), resp;
          std::promise<grpc::Status> done;
          stub.UnaryCall(&ctx, kMethod, grpc::StubOptions(), &req, &resp,
                         [&](grpc::Status st) { done.set_value(st); });
          grpc::Status st = done.get_future().get();
          (st.ok()                                            ? accepted
           : st.error_code() == grpc::StatusCode::UNAVAILABLE ? refused
                                                              : other)++;
          if (!st.ok() && st.error_code() != grpc::StatusCode::UNAVAILABLE) {
            std::lock_guard lock(mu);
            other_what =
                fmt::format("gRPC {}: {}", static_cast<int>(st.error_code()), st.error_message());
          }
        } else {
          platform::http::Client::Options opts;
          opts.proxy_from_environment = false;
          opts.timeout = std::chrono::minutes(2);
          platform::http::Client client(opts);
          auto resp = client.Do(Context::Background(),
                                {"POST",
                                 fmt::format("http://127.0.0.1:{}/v1/metrics", http_port),
                                 {{"Content-Type", "application/x-protobuf"}},
                                 request});
          (resp.status == 200 ? accepted : resp.status == 503 ? refused : other)++;
          if (resp.status != 200 && resp.status != 503) {
            std::lock_guard lock(mu);
            other_what = fmt::format("HTTP {}", resp.status);
          }
        }
      });
    }
  }
  child.Signal(SIGUSR1);
  auto line = child.WaitForStdout([](const std::string& l) { return l.rfind("memory ", 0) == 0; },
                                  std::chrono::seconds(30));
  child.Wait(std::chrono::seconds(30));
  Outcome o{accepted, refused, other, 0, 0, other_what};
  if (line) std::istringstream(line->substr(7)) >> o.idle_kib >> o.peak_kib;
  return o;
}

// One metric with one point whose attribute value makes the export
// `bytes` long; as large decoded as on the wire.
std::string LargeAttributeRequest(size_t bytes) {
  std::string value(bytes - 64, 'x');
  std::string kv = Field(1, "k") + Field(2, Field(1, value));
  std::string point = Field(7, kv);
  std::string metric = Field(1, "m") + Field(5, Field(1, point));
  return Field(1, Field(2, Field(2, metric)));
}

struct SlowOutcome {
  int ok = 0, refused = 0, other = 0;
  int64_t idle_kib = 0, peak_kib = 0;
};

// The slow senders' connections, driven from one thread without blocking.
SlowOutcome SlowBodies(const std::string& self, int limit_mib, int spike_mib) {
  constexpr int kAddresses = 8, kPerAddress = 64;
  constexpr size_t kPiece = 16 << 10;
  constexpr auto kRound = std::chrono::milliseconds(20);
  constexpr auto kRun = std::chrono::seconds(5);
  constexpr auto kComeBack = std::chrono::milliseconds(100);
  int grpc_port = testing::FreePort(), http_port = testing::FreePort();
  testing::Process child({{self, "--serve", std::to_string(grpc_port), std::to_string(http_port),
                           std::to_string(limit_mib), std::to_string(spike_mib)}});
  if (!child.WaitForStdout([](const std::string& l) { return l == "ready"; },
                           std::chrono::seconds(30))) {
    throw Error("the collector did not start");
  }
  std::string body = LargeAttributeRequest(4 << 20);
  std::string request =
      fmt::format(
          "POST /v1/metrics HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-protobuf\r\n"
          "Content-Length: {}\r\n\r\n",
          body.size()) +
      body;
  struct Sender {
    std::string from;
    int fd = -1;
    size_t sent = 0;
    std::string answer;
    std::chrono::steady_clock::time_point again;
  };
  std::vector<Sender> senders(kAddresses * kPerAddress);
  for (size_t i = 0; i < senders.size(); ++i) {
    senders[i].from = fmt::format("127.0.0.{}", 1 + i % kAddresses);
  }
  auto open = [&](Sender& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, s.from.c_str(), &source.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(http_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s.fd);
      s.fd = -1;
      return;
    }
    ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
    s.sent = 0;
    s.answer.clear();
  };
  SlowOutcome o;
  auto finish = [&](Sender& s) {
    int status = s.answer.size() >= 12 ? std::atoi(s.answer.c_str() + 9) : 0;
    (status == 200 ? o.ok : status == 503 ? o.refused : o.other)++;
    ::close(s.fd);
    s.fd = -1;
    s.again = std::chrono::steady_clock::now() + (status == 200 ? kRound : kComeBack);
  };
  auto end = std::chrono::steady_clock::now() + kRun;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    for (auto& s : senders) {
      if (s.fd < 0 && now >= s.again) open(s);
      if (s.fd < 0) continue;
      if (s.sent < request.size()) {
        ssize_t n = ::send(s.fd, request.data() + s.sent, std::min(kPiece, request.size() - s.sent),
                           MSG_NOSIGNAL);
        if (n > 0) s.sent += static_cast<size_t>(n);
      }
      char buf[256];
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) s.answer.append(buf, static_cast<size_t>(n));
      if ((n > 0 && s.answer.find("\r\n\r\n") != std::string::npos) || n == 0 ||
          (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        finish(s);
      }
    }
    std::this_thread::sleep_for(kRound);
  }
  for (auto& s : senders) {
    if (s.fd >= 0) ::close(s.fd);
  }
  child.Signal(SIGUSR1);
  auto line = child.WaitForStdout([](const std::string& l) { return l.rfind("memory ", 0) == 0; },
                                  std::chrono::seconds(30));
  child.Wait(std::chrono::seconds(30));
  if (line) std::istringstream(line->substr(7)) >> o.idle_kib >> o.peak_kib;
  return o;
}

void PrintSlowBodies(const std::string& self) {
  constexpr int kLimit = 256, kSpike = 50;
  SlowOutcome o = SlowBodies(self, kLimit, kSpike);
  fmt::print("\nslow bodies over HTTP: 512 senders from 8 addresses, 4 MiB each, for 5 s\n");
  fmt::print("{:<22} {:>6} {:>8} {:>6} {:>10} {:>10} {:>11}\n", "memory limiter", "200", "503",
             "other", "idle MiB", "peak +MiB", "budget MiB");
  fmt::print("{:<22} {:>6} {:>8} {:>6} {:>10.1f} {:>10.1f} {:>11}\n",
             fmt::format("{} MiB, spike {}", kLimit, kSpike), o.ok, o.refused, o.other,
             o.idle_kib / 1024.0, (o.peak_kib - o.idle_kib) / 1024.0, kLimit - kSpike);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--serve") {
    return Serve(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]));
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  if (argc == 2 && std::string(argv[1]) == "slow") {
    PrintSlowBodies(self);
    return 0;
  }
  std::string request = Request();
  fmt::print("otelcol_receiver_memory: {} empty gauge points a request, {:.1f} MB on the wire\n",
             kPoints, request.size() / 1e6);
  fmt::print("{:<6} {:<22} {:>8} {:>9} {:>8} {:>10} {:>10} {:>14}\n", "proto", "memory limiter",
             "parallel", "accepted", "refused", "idle MiB", "peak +MiB", "peak / wire");
  struct Limit {
    int mib, spike;
  };
  for (Limit l : {Limit{256, 50}, Limit{1024, 0}}) {
    for (bool grpc : {true, false}) {
      for (int parallel : {1, 4, 16}) {
        Outcome o = Scenario(self, request, grpc, parallel, l.mib, l.spike);
        double growth = (o.peak_kib - o.idle_kib) / 1024.0;
        double wire = parallel * request.size() / 1048576.0;
        fmt::print(
            "{:<6} {:<22} {:>8} {:>9} {:>8} {:>10.1f} {:>10.1f} {:>14.1f}{}\n",
            grpc ? "grpc" : "http", fmt::format("{} MiB, spike {}", l.mib, l.spike), parallel,
            o.accepted, o.refused, o.idle_kib / 1024.0, growth, growth / wire,
            o.other > 0 ? fmt::format("  ({} failed otherwise: {})", o.other, o.other_what) : "");
        std::fflush(stdout);
      }
    }
  }
  PrintSlowBodies(self);
  return 0;
}
