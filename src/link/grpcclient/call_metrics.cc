// The call counters of clients and servers: one interceptor, told which side
// it counts on. A client counts a call when it sends its headers and when it
// receives the status; a server when it receives the headers and when it
// sends the status.
#include <fmt/format.h>
#include <grpcpp/support/interceptor.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <vector>

#include "link/grpcclient/client_metrics.h"
#include "link/grpcclient/server_metrics.h"
#include "link/grpcclient/status_text.h"
#include "metrics/default_registry.h"
#include "platform/prom/counter.h"

namespace sentrel::link::grpcclient {
namespace {

namespace prom = platform::prom;
using grpc::experimental::InterceptionHookPoints;

// The label order matters: WithLabelValues matches values to names by position, so the calls below
// must pass them in the order given here.
struct CallCounters {
  std::shared_ptr<prom::CounterVec> started;  // grpc_type, grpc_service, grpc_method
  std::shared_ptr<prom::CounterVec> handled;  // ... and grpc_code
};

// grpc_<side>_started_total and grpc_<side>_handled_total, registered in the
// default registry once per side.
CallCounters RegisterCallCounters(std::string_view side) {
  CallCounters c;
  c.started = std::make_shared<prom::CounterVec>(
      prom::Opts{"", "", fmt::format("grpc_{}_started_total", side),
                 fmt::format("Total number of RPCs started on the {}.", side)},
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method"});
  c.handled = std::make_shared<prom::CounterVec>(
      prom::Opts{"", "", fmt::format("grpc_{}_handled_total", side),
                 fmt::format("Total number of RPCs completed by the {}, regardless of success or "
                             "failure.",
                             side)},
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method", "grpc_code"});
  metrics::DefaultRegistry().MustRegister({c.started, c.handled});
  return c;
}

// The static is set up on the first call, once even when threads race, so the metrics are
// registered a single time. The reference stays valid for the interceptors that keep it.
const CallCounters& ClientCounters() {
  static const CallCounters counters = RegisterCallCounters("client");
  return counters;
}

const CallCounters& ServerCounters() {
  static const CallCounters counters = RegisterCallCounters("server");
  return counters;
}

// The client's and the server's call-type enumerations name the same kinds.
template <typename Type>
const char* TypeName(Type t) {
  if (t == Type::UNARY) return "unary";
  if (t == Type::CLIENT_STREAMING) return "client_stream";
  if (t == Type::SERVER_STREAMING) return "server_stream";
  if (t == Type::BIDI_STREAMING) return "bidi_stream";
  return "unknown";
}

// One is made for each call. It works out the labels once, in the constructor, and then adds to
// the counters as gRPC reports the call's stages to Intercept.
class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  // `full_method` is "/package.Service/Method".
  MetricsInterceptor(const CallCounters& counters, bool server, const char* full_method,
                     const char* type)
      : counters_(counters), server_(server), type_(type) {
    std::string full = full_method != nullptr ? full_method : "";
    // The last slash parts service from method: in "/pkg.Svc/Get" it is at 8, so the service is
    // the 7 characters from index 1, "pkg.Svc", and the method is "Get". "/Get" has its only slash
    // at 0 and gets the service "unknown"; a null name gives "unknown" and an empty method.
    size_t slash = full.rfind('/');
    service_ = slash != std::string::npos && slash > 0 ? full.substr(1, slash - 1) : "unknown";
    method_ = slash != std::string::npos ? full.substr(slash + 1) : full;
  }

  // One batch can carry several hook points, so each is asked for by itself rather than in an else
  // chain. Batches with none of these points pass through uncounted.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            server_ ? InterceptionHookPoints::POST_RECV_INITIAL_METADATA
                    : InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      counters_.started->WithLabelValues({type_, service_, method_})->Inc();
    }
    if (server_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      Handled(StatusCodeName(methods->GetSendStatus().error_code()));
    }
    if (!server_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      // A missing status is still counted, as "Unknown", so a finished call does not drop out of
      // the handled total.
      grpc::Status* status = methods->GetRecvStatus();
      Handled(status != nullptr ? StatusCodeName(status->error_code()) : "Unknown");
    }
    // Has to run for every batch, counted or not: gRPC does not carry on with the batch until the
    // interceptor proceeds.
    methods->Proceed();
  }

 private:
  void Handled(const std::string& code) {
    counters_.handled->WithLabelValues({type_, service_, method_, code})->Inc();
  }

  const CallCounters& counters_;
  const bool server_;
  std::string service_, method_;
  const std::string type_;
};

class ClientFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // gRPC takes ownership of the returned interceptor and deletes it with the call.
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new MetricsInterceptor(ClientCounters(), false, info->method(), TypeName(info->type()));
  }
};

class ServerFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new MetricsInterceptor(ServerCounters(), true, info->method(), TypeName(info->type()));
  }
};

}  // namespace

// Touching the counters here registers them when the factory is made, not at the first call, so
// the registry knows both metrics even while the client is idle.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewClientMetricsFactory() {
  ClientCounters();
  return std::make_unique<ClientFactory>();
}

// Registers the server's pair early in the same way; a process that makes both factories has four
// metrics from here.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerMetricsFactory() {
  ServerCounters();
  return std::make_unique<ServerFactory>();
}

}  // namespace sentrel::link::grpcclient
