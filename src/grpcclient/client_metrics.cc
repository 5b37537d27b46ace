/*
 * Counts the gRPC calls a client makes. The factory gives each call its own interceptor, which
 * derives the labels from the call's method name and type when it is built. It adds to the started
 * counter before the initial metadata goes out and to the handled counter, with the status code,
 * once the status has arrived. The interceptors share one pair of counters, registered when the
 * factory is made.
 */
#include "grpcclient/client_metrics.h"

#include <grpcpp/support/interceptor.h>
#include <grpcpp/support/status.h>

#include <string>

#include "grpcclient/call_labels.h"
#include "grpcclient/status_text.h"

namespace sentrel::grpcclient {
namespace {

const CallCounters& Counters() {
  // A function-local static is initialised once, even with several threads, so the counters are
  // registered a single time.
  static const CallCounters counters = RegisterCallCounters("client");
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
    MethodLabels labels = SplitMethod(info->method());
    service_ = std::move(labels.service);
    method_ = std::move(labels.method);
    type_ = TypeName(info->type());
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    // One batch can report several hook points, so each is tested on its own.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      Counters().started->WithLabelValues({type_, service_, method_})->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      grpc::Status* status = methods->GetRecvStatus();
      std::string code = status != nullptr ? StatusCodeName(status->error_code()) : "Unknown";
      Counters().handled->WithLabelValues({type_, service_, method_, code})->Inc();
    }
    // Without Proceed the batch would not go on, so it runs whether or not a counter was touched.
    methods->Proceed();
  }

 private:
  std::string service_, method_, type_;
};

class MetricsFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor.
    return new MetricsInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewClientMetricsFactory() {
  Counters();
  return std::make_unique<MetricsFactory>();
}

}  // namespace sentrel::grpcclient
