// An in-process OTLP server for tests and benchmarks: the metrics and logs
// services over real gRPC on a loopback port. It records every request with
// its metadata and answers as scripted: OK, or a given status for the next
// N requests (to make exporters retry and drop), with or without a RetryInfo
// that asks the sender to wait.
//
// Thread-safety: every method may be called from any thread; handlers run on
// gRPC's threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace sentrel::testing {

struct OtlpRequest {
  // Lower-case metadata names; values as sent.
  std::multimap<std::string, std::string> metadata;
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest metrics;
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest logs;
  bool is_logs = false;

  std::string Header(const std::string& name) const;
};

class FakeOtlpServer {
 public:
  // Listens on 127.0.0.1 on a free port, plain or with TLS (PEM texts).
  FakeOtlpServer();
  FakeOtlpServer(const std::string& cert_pem, const std::string& key_pem);
  // Listens on 127.0.0.1:`port`, plain: a destination that comes back where
  // a sender was refused.
  explicit FakeOtlpServer(int port);
  ~FakeOtlpServer();

  std::string address() const;  // "127.0.0.1:PORT"
  int port() const { return port_; }

  // The next `n` requests are answered with `code` (and not recorded); with
  // `retry_delay`, the status's details carry a RetryInfo of that delay.
  void FailNext(int n, grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE,
                std::optional<Duration> retry_delay = std::nullopt);
  // Requests answered with a failure so far.
  int failed() const;

  std::vector<OtlpRequest> Requests() const;
  // When each request (successful or failed) arrived, on the steady clock.
  std::vector<TimePoint> CallTimes() const;
  // Data points and log records received so far (recorded or not).
  int64_t items() const;
  // Whether requests are kept for Requests() (the default); benchmarks that
  // send many turn it off and count items only.
  void KeepRequests(bool keep);
  // Waits until at least `n` items arrived.
  bool WaitForItems(const Context& ctx, int64_t n) const;
  // Waits until `pred(requests)` holds or `ctx` ends; returns the final value.
  bool WaitFor(const Context& ctx,
               const std::function<bool(const std::vector<OtlpRequest>&)>& pred) const;
  // Waits until at least `n` requests (successful or failed) arrived.
  bool WaitForCalls(const Context& ctx, int n) const;

 private:
  class Service;
  void Start(std::shared_ptr<grpc::ServerCredentials> creds, int port = 0);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace sentrel::testing
