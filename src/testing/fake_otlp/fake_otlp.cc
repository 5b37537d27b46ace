/*
 * Runs the metrics and logs collector services in one gRPC server on loopback and lets a test
 * script failures and wait for traffic. Both Export handlers wrap their message in an OtlpRequest
 * and pass it to Record, which counts the call, then either fails it as scripted or counts its
 * items and, if wanted, keeps it. The server's methods share that state under the mutex in
 * Service, and Record notifies on each path so that waiters test their condition again.
 */
#include "testing/fake_otlp/fake_otlp.h"

#include <stdexcept>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace sentrel::testing {

namespace ms = ::opentelemetry::proto::collector::metrics::v1;
namespace ls = ::opentelemetry::proto::collector::logs::v1;

// An absent name gives the same empty text as an empty value. The lookup is case-sensitive, so
// "Authorization" finds nothing.
std::string OtlpRequest::Header(const std::string& name) const {
  auto it = metadata.find(name);
  return it == metadata.end() ? "" : it->second;
}

class FakeOtlpServer::Service : public ms::MetricsService::Service,
                                public ls::LogsService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* ctx, const ms::ExportMetricsServiceRequest* req,
                      ms::ExportMetricsServiceResponse*) override {
    OtlpRequest r;
    r.metrics = *req;
    return Record(ctx, std::move(r));
  }
  grpc::Status Export(grpc::ServerContext* ctx, const ls::ExportLogsServiceRequest* req,
                      ls::ExportLogsServiceResponse*) override {
    OtlpRequest r;
    r.logs = *req;
    r.is_logs = true;
    return Record(ctx, std::move(r));
  }

  grpc::Status Record(grpc::ServerContext* ctx, OtlpRequest r) {
    std::lock_guard lock(mu);
    ++calls;
    call_times.push_back(SteadyClock::now());
    // A scripted failure uses up one count and returns before items and requests are touched:
    // after FailNext(2) the third request is the first to succeed. It still notifies, because
    // WaitForCalls counts failed calls too.
    if (fail_next > 0) {
      --fail_next;
      ++failed;
      cv.notify_all();
      if (!retry_delay) return grpc::Status(fail_code, "scripted failure");
      google::rpc::Status details;
      details.set_code(static_cast<int>(fail_code));
      details.set_message("scripted failure");
      google::rpc::RetryInfo info;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*retry_delay).count();
      // The delay is split into whole seconds and the rest: 1.5 s is 1,500,000,000 ns, giving
      // seconds = 1 and nanos = 500,000,000.
      info.mutable_retry_delay()->set_seconds(ns / 1'000'000'000);
      info.mutable_retry_delay()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
      details.add_details()->PackFrom(info);
      // Clients expect a serialized google.rpc.Status as the binary details, hence the code and
      // message repeated inside it.
      return grpc::Status(fail_code, "scripted failure", details.SerializeAsString());
    }
    for (const auto& rm : r.metrics.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          // An unset kind reads as an empty default message, so only the kind the metric carries
          // adds to the sum.
          items += m.gauge().data_points_size() + m.sum().data_points_size() +
                   m.histogram().data_points_size() + m.summary().data_points_size();
        }
      }
    }
    for (const auto& rl : r.logs.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) items += sl.log_records_size();
    }
    if (!keep) {
      cv.notify_all();
      return grpc::Status::OK;
    }
    for (const auto& [k, v] : ctx->client_metadata()) {
      // gRPC's strings are views into the call's memory, so they are copied by length to outlive
      // the handler.
      r.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    requests.push_back(std::move(r));
    cv.notify_all();
    return grpc::Status::OK;
  }

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable_any cv;
  std::vector<OtlpRequest> requests;
  int calls = 0;
  std::vector<TimePoint> call_times;
  int fail_next = 0;
  int failed = 0;
  int64_t items = 0;
  bool keep = true;
  grpc::StatusCode fail_code = grpc::StatusCode::UNAVAILABLE;
  std::optional<Duration> retry_delay;
};

FakeOtlpServer::FakeOtlpServer() { Start(grpc::InsecureServerCredentials()); }

FakeOtlpServer::FakeOtlpServer(const std::string& cert_pem, const std::string& key_pem) {
  grpc::SslServerCredentialsOptions opts;
  // The pair takes the private key first, the reverse of this constructor's parameters.
  opts.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  Start(grpc::SslServerCredentials(opts));
}

FakeOtlpServer::FakeOtlpServer(int port) { Start(grpc::InsecureServerCredentials(), port); }

void FakeOtlpServer::Start(std::shared_ptr<grpc::ServerCredentials> creds, int port) {
  service_ = std::make_unique<Service>();
  grpc::ServerBuilder b;
  // Port 0 lets the system choose. BuildAndStart writes the bound port to port_, where 0 means
  // that binding failed.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
  // Service has two grpc::Service bases, so a cast must name each one; a plain pointer would be
  // ambiguous.
  b.RegisterService(static_cast<ms::MetricsService::Service*>(service_.get()));
  b.RegisterService(static_cast<ls::LogsService::Service*>(service_.get()));
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0) {
    throw std::runtime_error("the fake OTLP server cannot listen on port " + std::to_string(port));
  }
}

FakeOtlpServer::~FakeOtlpServer() {
  // A deadline of now cancels calls still running. Wait then returns once the handlers are done,
  // before the service_ they use is destroyed.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

std::string FakeOtlpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeOtlpServer::FailNext(int n, grpc::StatusCode code, std::optional<Duration> retry_delay) {
  std::lock_guard lock(service_->mu);
  // Replaces what is left of an earlier script, so n = 0 cancels it.
  service_->fail_next = n;
  service_->fail_code = code;
  service_->retry_delay = retry_delay;
}

std::vector<TimePoint> FakeOtlpServer::CallTimes() const {
  std::lock_guard lock(service_->mu);
  return service_->call_times;
}

int FakeOtlpServer::failed() const {
  std::lock_guard lock(service_->mu);
  return service_->failed;
}

std::vector<OtlpRequest> FakeOtlpServer::Requests() const {
  std::lock_guard lock(service_->mu);
  return service_->requests;
}

bool FakeOtlpServer::WaitFor(
    const Context& ctx, const std::function<bool(const std::vector<OtlpRequest>&)>& pred) const {
  std::unique_lock lock(service_->mu);
  // pred runs with mu held, so it must not call methods that lock it, such as Requests().
  return WaitUntil(ctx, service_->cv, lock, [&] { return pred(service_->requests); });
}

int64_t FakeOtlpServer::items() const {
  std::lock_guard lock(service_->mu);
  return service_->items;
}

void FakeOtlpServer::KeepRequests(bool keep) {
  std::lock_guard lock(service_->mu);
  // Requests kept earlier stay; turning this off affects only those that arrive later.
  service_->keep = keep;
}

bool FakeOtlpServer::WaitForItems(const Context& ctx, int64_t n) const {
  std::unique_lock lock(service_->mu);
  return WaitUntil(ctx, service_->cv, lock, [&] { return service_->items >= n; });
}

bool FakeOtlpServer::WaitForCalls(const Context& ctx, int n) const {
  std::unique_lock lock(service_->mu);
  return WaitUntil(ctx, service_->cv, lock, [&] { return service_->calls >= n; });
}

}  // namespace sentrel::testing
