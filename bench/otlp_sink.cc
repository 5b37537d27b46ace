// A minimal OTLP destination for bench/otlp_down_soak.sh: the metrics and
// logs services over plain gRPC on 127.0.0.1:PORT, answering every export
// OK and keeping nothing but a count of requests. It prints "ready" once it
// listens and, when it gets SIGTERM or SIGINT, the requests it answered.
//
// Usage: otlp_sink PORT
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace {

namespace ms = ::opentelemetry::proto::collector::metrics::v1;
namespace ls = ::opentelemetry::proto::collector::logs::v1;

std::atomic<long> g_requests{0};

class Sink : public ms::MetricsService::Service, public ls::LogsService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const ms::ExportMetricsServiceRequest*,
                      ms::ExportMetricsServiceResponse*) override {
    ++g_requests;
    return grpc::Status::OK;
  }
  grpc::Status Export(grpc::ServerContext*, const ls::ExportLogsServiceRequest*,
                      ls::ExportLogsServiceResponse*) override {
    ++g_requests;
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
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server->Shutdown();
  std::printf("requests %ld\n", g_requests.load());
  return 0;
}
