#include "dispatcher/runner_server.h"

#include <fmt/format.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "dispatcher/dispatcher.h"
#include "grpcclient/server_metrics.h"
#include "log/log.h"

namespace sentrel::dispatcher {
namespace {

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
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  std::string listen = fmt::format("[::]:{}", listen_port);
  builder.AddListeningPort(listen, Credentials(svid), &port_);
  builder.RegisterService(&dispatcher);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(grpcclient::NewServerMetricsFactory());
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
