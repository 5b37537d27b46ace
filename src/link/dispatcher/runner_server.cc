#include "link/dispatcher/runner_server.h"

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <utility>

#include "link/dispatcher/dispatcher.h"
#include "link/grpcclient/server_metrics.h"
#include "log/log.h"
#include "platform/grpcserver/http2_front.h"
#include "platform/grpcserver/limits.h"
#include "platform/grpcserver/reflection.h"

namespace sentrel::link::dispatcher {
namespace {

std::shared_ptr<grpc::ServerCredentials> Credentials(
    const std::optional<link::grpcclient::SvidFiles>& svid) {
  if (!svid) return grpc::InsecureServerCredentials();
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      svid->private_key_path, svid->cert_chain_path, svid->bundle_path,
      link::grpcclient::kSvidRefreshSeconds);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  return grpc::experimental::TlsServerCredentials(options);
}

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string PeerTextForLog(std::string_view text) {
  std::string_view kept = text;
  if (kept.size() > kPeerTextLogLimit) {
    size_t cut = kPeerTextLogLimit;
    while (cut > 0 && IsUtf8Continuation(text[cut])) --cut;
    kept = text.substr(0, cut);
  }
  std::string out;
  out.reserve(kept.size() + 32);
  for (char c : kept) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  if (kept.size() < text.size()) out += fmt::format("…[truncated, {} bytes]", text.size());
  return out;
}

RunnerRefusalLog::RunnerRefusalLog(Options options)
    : options_(options), tokens_(std::max(options.burst, 1)) {}

void RunnerRefusalLog::Refused(TimePoint now, std::string_view resource_id,
                               std::string_view runner_id, std::string_view peer,
                               std::string_view reason) {
  const double burst = std::max(options_.burst, 1);
  uint64_t summary = 0;
  bool log_entry = false;
  {
    std::lock_guard lock(mu_);
    if (!refilled_at_) {
      refilled_at_ = now;
      summarised_at_ = now;
    }
    const double per_second =
        burst / std::max(std::chrono::duration<double>(options_.interval).count(), 1e-9);
    if (now > *refilled_at_) {
      tokens_ = std::min(
          burst, tokens_ + std::chrono::duration<double>(now - *refilled_at_).count() * per_second);
      refilled_at_ = now;
    }
    if (suppressed_ > 0 && now - summarised_at_ >= options_.interval) {
      summary = std::exchange(suppressed_, 0);
      summarised_at_ = now;
    }
    if (tokens_ >= 1) {
      tokens_ -= 1;
      log_entry = true;
    } else {
      if (suppressed_ == 0 && summary == 0) summarised_at_ = now;
      ++suppressed_;
    }
  }
  if (summary > 0) {
    log::Warn()
        .Uint("suppressed", summary)
        .Dur("interval", options_.interval)
        .Msg("refused runner connections not logged");
  }
  if (log_entry) {
    log::Warn()
        .Str("resource_id", PeerTextForLog(resource_id))
        .Str("runner_id", PeerTextForLog(runner_id))
        .Str("peer", PeerTextForLog(peer))
        .Str("reason", PeerTextForLog(reason))
        .Msg("refusing runner connection");
  }
}

RunnerServer::RunnerServer(Dispatcher& dispatcher, int listen_port,
                           const std::optional<link::grpcclient::SvidFiles>& svid, Options options)
    : reflection_(std::make_unique<platform::grpcserver::ReflectionService>(
          platform::grpcserver::ReflectionService::Options{
              .services = {sentrel_stream::v1::Runner::service_full_name()},
              .max_streams = options.max_reflection_streams,
              .idle_deadline = options.reflection_idle_deadline})) {
  grpc::ServerBuilder builder;
  std::string listen = fmt::format("[::]:{}", listen_port);
  if (svid) {
    builder.AddListeningPort(listen, Credentials(svid), &port_);
    // gRPC would share the port with any other server of this user that
    // holds it (another agent), each taking part of the runners: a port in
    // use is an error.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  } else {
    try {
      // One connection a runner process: hundreds to a few thousand, from
      // as many addresses, or from a few behind a proxy. A process opens a
      // stream for each of its runners (up to a thousand or so) when it
      // connects, and each runner asks again every couple of seconds while
      // the dispatcher refuses it, and resets its stream when it ends: an
      // address's budgets are twice that. gRPC holds some 20 KiB for each
      // stream opened at once, so the bursts cost some 40 MiB each.
      const platform::grpcserver::Http2Front::Options options{
          .max_connections = 4096,
          .max_connections_per_peer = 1024,
          .max_streams_before_ack = kMaxStreamsPerConnection,
          .stream_burst_per_peer = 2048,
          .streams_per_second_per_peer = 1024,
          .reset_burst_per_peer = 2048,
          .resets_per_second_per_peer = 512};
      try {
        front_ = std::make_unique<platform::grpcserver::Http2Front>("::", listen_port, options);
      } catch (const Error&) {
        // No IPv6 on this host.
        front_ =
            std::make_unique<platform::grpcserver::Http2Front>("0.0.0.0", listen_port, options);
      }
      port_ = front_->port();
    } catch (const Error& e) {
      log::Fatal()
          .Str("listen", listen)
          .Err(e)
          .Msg("dispatcher runner grpc server could not start");
      return;
    }
    dispatcher.SetPeerAddress(
        [front = front_.get()](const std::string& peer) { return front->ClientOf(peer); });
  }
  // The runners of one process share one connection: a thousand runner
  // streams on it must fit. A runner's message goes on to the server, so
  // the port admits the largest the link to the server carries; gRPC holds
  // each message whole until it is read, and a runner's large results come
  // one after the other (a process's runners send one at a time), so the
  // memory holds one being read and one arriving besides the rest: less,
  // and back-to-back large results would have their streams reset.
  platform::grpcserver::ApplyServerLimits(
      builder, "runner-server",
      {.max_receive_message_bytes = link::grpcclient::kMaxServerMessageBytes,
       .memory_bytes = (int64_t{128} << 20) + 2 * int64_t{link::grpcclient::kMaxServerMessageBytes},
       .max_concurrent_streams = kMaxStreamsPerConnection});
  builder.RegisterService(&dispatcher);
  builder.RegisterService(reflection_.get());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(link::grpcclient::NewServerMetricsFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    log::Fatal().Str("listen", listen).Msg("dispatcher runner grpc server could not start");
    return;
  }
  if (front_) front_->Start(server_.get());
  log::Info()
      .Str("listen", fmt::format(":{}", port_))
      .Msg("starting dispatcher runner grpc server");
}

RunnerServer::~RunnerServer() { Shutdown(); }

void RunnerServer::Shutdown() {
  if (front_) front_->StopAccepting();
  if (server_) {
    // Run calls end with the dispatcher's context; give them a moment.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
  if (front_) front_->Shutdown();
}

}  // namespace sentrel::link::dispatcher
