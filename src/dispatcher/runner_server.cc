#include "dispatcher/runner_server.h"

#include <fmt/format.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/server_interceptor.h>

#include "dispatcher/dispatcher.h"
#include "grpcclient/status_text.h"
#include "log/log.h"
#include "metrics/default_registry.h"
#include "platform/prom/counter.h"

namespace sentrel::dispatcher {
namespace {

namespace prom = platform::prom;

struct ServerCounters {
  std::shared_ptr<prom::CounterVec> started;
  std::shared_ptr<prom::CounterVec> handled;
};

const ServerCounters& Counters() {
  static const ServerCounters counters = [] {
    ServerCounters c;
    c.started = std::make_shared<prom::CounterVec>(
        prom::Opts{"", "", "grpc_server_started_total",
                   "Total number of RPCs started on the server."},
        std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method"});
    c.handled = std::make_shared<prom::CounterVec>(
        prom::Opts{
            "", "", "grpc_server_handled_total",
            "Total number of RPCs completed on the server, regardless of success or failure."},
        std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method", "grpc_code"});
    metrics::DefaultRegistry().MustRegister({c.started, c.handled});
    return c;
  }();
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
  return "unknown";
}

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(grpc::experimental::ServerRpcInfo* info) {
    std::string full = info->method() != nullptr ? info->method() : "";
    size_t slash = full.rfind('/');
    service_ = slash != std::string::npos && slash > 0 ? full.substr(1, slash - 1) : "unknown";
    method_ = slash != std::string::npos ? full.substr(slash + 1) : full;
    type_ = TypeName(info->type());
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      Counters().started->WithLabelValues({type_, service_, method_})->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      Counters()
          .handled
          ->WithLabelValues(
              {type_, service_, method_, grpcclient::StatusCodeName(status.error_code())})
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
    return new MetricsInterceptor(info);
  }
};

std::shared_ptr<grpc::ServerCredentials> Credentials(
    const std::optional<grpcclient::SvidFiles>& svid) {
  if (!svid) return grpc::InsecureServerCredentials();
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      svid->private_key_path, svid->cert_chain_path, svid->bundle_path,
      grpcclient::kSvidRefreshSeconds);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  return grpc::experimental::TlsServerCredentials(options);
}

}  // namespace

RunnerServer::RunnerServer(Dispatcher& dispatcher, int listen_port,
                           const std::optional<grpcclient::SvidFiles>& svid) {
  Counters();
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  std::string listen = fmt::format("[::]:{}", listen_port);
  builder.AddListeningPort(listen, Credentials(svid), &port_);
  builder.RegisterService(&dispatcher);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<MetricsFactory>());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    log::Fatal().Str("listen", listen).Msg("dispatcher runner grpc server could not start");
    return;
  }
  log::Info()
      .Str("listen", fmt::format(":{}", port_))
      .Msg("starting dispatcher runner grpc server");
}

RunnerServer::~RunnerServer() { Shutdown(); }

void RunnerServer::Shutdown() {
  if (server_) {
    // Run calls end with the dispatcher's context; give them a moment.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
}

}  // namespace sentrel::dispatcher
