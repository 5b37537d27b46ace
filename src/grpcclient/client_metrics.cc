#include "grpcclient/client_metrics.h"

#include <grpcpp/support/interceptor.h>
#include <grpcpp/support/status.h>

#include <string>

#include "grpcclient/status_text.h"
#include "metrics/default_registry.h"
#include "platform/prom/counter.h"

namespace sentrel::grpcclient {
namespace {

namespace prom = platform::prom;

struct ClientCounters {
  std::shared_ptr<prom::CounterVec> started;
  std::shared_ptr<prom::CounterVec> handled;
};

const ClientCounters& Counters() {
  static const ClientCounters counters = [] {
    ClientCounters c;
    c.started = std::make_shared<prom::CounterVec>(
        prom::Opts{"", "", "grpc_client_started_total",
                   "Total number of RPCs started on the client."},
        std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method"});
    c.handled = std::make_shared<prom::CounterVec>(
        prom::Opts{
            "", "", "grpc_client_handled_total",
            "Total number of RPCs completed by the client, regardless of success or failure."},
        std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method", "grpc_code"});
    metrics::DefaultRegistry().MustRegister({c.started, c.handled});
    return c;
  }();
  return counters;
}

const char* TypeName(grpc::experimental::ClientRpcInfo::Type t) {
  using T = grpc::experimental::ClientRpcInfo::Type;
  switch (t) {
    case T::UNARY:
      return "unary";
    case T::CLIENT_STREAMING:
      return "client_stream";
    case T::SERVER_STREAMING:
      return "server_stream";
    case T::BIDI_STREAMING:
      return "bidi_stream";
    case T::UNKNOWN:
      return "unknown";
  }
  return "unknown";
}

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(grpc::experimental::ClientRpcInfo* info) {
    std::string full = info->method() != nullptr ? info->method() : "";
    // "/package.Service/Method"
    size_t slash = full.rfind('/');
    service_ = slash != std::string::npos && slash > 0 ? full.substr(1, slash - 1) : "unknown";
    method_ = slash != std::string::npos ? full.substr(slash + 1) : full;
    type_ = TypeName(info->type());
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      Counters().started->WithLabelValues({type_, service_, method_})->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      grpc::Status* status = methods->GetRecvStatus();
      std::string code = status != nullptr ? StatusCodeName(status->error_code()) : "Unknown";
      Counters().handled->WithLabelValues({type_, service_, method_, code})->Inc();
    }
    methods->Proceed();
  }

 private:
  std::string service_, method_, type_;
};

class MetricsFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new MetricsInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewClientMetricsFactory() {
  Counters();
  return std::make_unique<MetricsFactory>();
}

}  // namespace sentrel::grpcclient
