// A minimal OTLP destination for bench/otlp_down_soak.sh: the metrics and
// logs services over plain gRPC on 127.0.0.1:PORT, answering every export
// OK and keeping nothing but counts. It prints "ready" once it listens and,
// when it gets SIGTERM or SIGINT, the requests it answered ("requests N"),
// the data points and log records they carried ("points N") and the time
// from "ready" to the first request ("first_request_ms N", -1 for none).
//
// Usage: otlp_sink PORT
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace {

namespace ms = ::opentelemetry::proto::collector::metrics::v1;
namespace ls = ::opentelemetry::proto::collector::logs::v1;

std::atomic<long> g_requests{0};
std::atomic<long> g_points{0};
// Steady-clock nanoseconds of the first request; 0 until it comes.
std::atomic<long long> g_first_ns{0};

void Arrived() {
  long long now = std::chrono::steady_clock::now().time_since_epoch().count();
  long long none = 0;
  g_first_ns.compare_exchange_strong(none, now);
}

long Points(const ms::ExportMetricsServiceRequest& r) {
  long n = 0;
  for (const auto& rm : r.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) {
        n += m.gauge().data_points_size() + m.sum().data_points_size() +
             m.histogram().data_points_size() + m.exponential_histogram().data_points_size() +
             m.summary().data_points_size();
      }
    }
  }
  return n;
}

class Sink : public ms::MetricsService::Service, public ls::LogsService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const ms::ExportMetricsServiceRequest* r,
                      ms::ExportMetricsServiceResponse*) override {
    Arrived();
    ++g_requests;
    g_points += Points(*r);
    return grpc::Status::OK;
  }
  grpc::Status Export(grpc::ServerContext*, const ls::ExportLogsServiceRequest* r,
                      ls::ExportLogsServiceResponse*) override {
    Arrived();
    ++g_requests;
    for (const auto& rl : r->resource_logs()) {
      for (const auto& sl : rl.scope_logs()) g_points += sl.log_records_size();
    }
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: otlp_sink PORT\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // gRPC's threads inherit the mask

  Sink sink;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(static_cast<ms::MetricsService::Service*>(&sink));
  builder.RegisterService(static_cast<ls::LogsService::Service*>(&sink));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "otlp_sink: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  const long long ready_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server->Shutdown();
  const long long first_ns = g_first_ns.load();
  std::printf("requests %ld\npoints %ld\nfirst_request_ms %lld\n", g_requests.load(),
              g_points.load(), first_ns == 0 ? -1 : (first_ns - ready_ns) / 1'000'000);
  return 0;
}
