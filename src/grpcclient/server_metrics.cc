/*
 * Counts the gRPC calls that reach a server. Each call gets an interceptor that fixes its type,
 * service and method labels at construction, since all its batches need the same ones. The started
 * counter rises when the client's initial metadata has been received, the handled counter when the
 * status is about to be sent, so a call in progress shows up in the first only.
 */
#include "grpcclient/server_metrics.h"

#include <grpcpp/support/interceptor.h>
#include <grpcpp/support/status.h>

#include <string>

#include "grpcclient/call_labels.h"
#include "grpcclient/status_text.h"

namespace sentrel::grpcclient {
namespace {

const CallCounters& Counters() {
  static const CallCounters counters = RegisterCallCounters("server");
  return counters;
}

const char* TypeName(grpc::experimental::ServerRpcInfo::Type t) {
  using T = grpc::experimental::ServerRpcInfo::Type;
  switch (t) {
    case T::UNARY:
      return "unary";
    case T::CLIENT_STREAMING:
      return "client_stream";
    case T::SERVER_STREAMING:
      return "server_stream";
    case T::BIDI_STREAMING:
      return "bidi_stream";
  }
  // Reached only for a value outside the enumerators above.
  return "unknown";
}

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(grpc::experimental::ServerRpcInfo* info) {
    MethodLabels labels = SplitMethod(info->method());
    service_ = std::move(labels.service);
    method_ = std::move(labels.method);
    type_ = TypeName(info->type());
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      Counters().started->WithLabelValues({type_, service_, method_})->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      // The values go by position and must keep the order of registration: type, service, method,
      // code.
      Counters()
          .handled->WithLabelValues({type_, service_, method_, StatusCodeName(status.error_code())})
          ->Inc();
    }
    methods->Proceed();
  }

 private:
  std::string service_, method_, type_;
};

class MetricsFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // The raw pointer passes to gRPC, which deletes the interceptor with the call.
    return new MetricsInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerMetricsFactory() {
  // Registers the counters while the server is being set up rather than in the middle of its first
  // call.
  Counters();
  return std::make_unique<MetricsFactory>();
}

}  // namespace sentrel::grpcclient
