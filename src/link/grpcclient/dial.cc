/*
 * Turns dial settings into gRPC channel credentials and arguments, decides whether a peer's SPIFFE
 * id is acceptable, and waits for a channel's first connection attempt. In SPIFFE mode the
 * credentials carry a verifier that gRPC calls during the handshake; it collects the certificate's
 * URI names and passes them to the same rule check that callers can use directly. That check
 * answers with text, and an empty text means accepted.
 */
#include "link/grpcclient/dial.h"

#include <fmt/format.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>

#include "base/file.h"
#include "link/spiffe/id.h"
#include "log/log.h"

namespace sentrel::link::grpcclient {
namespace {

// A bundle of a few hundred authorities is well under this.
constexpr size_t kMaxCAFileBytes = 1 << 20;

std::string ReadCAFile(const std::string& path) {
  // Read failures are rethrown as DialError with their cause kept in the text, so callers of
  // BuildCredentials can tell them by type.
  try {
    return ReadFileWithin(path, kMaxCAFileBytes);
  } catch (const Error& e) {
    throw DialError(fmt::format("failed to read CA file: {}", e.what()));
  }
}

// Verifies the server's SPIFFE id after the TLS stack has verified its chain
// against the trust bundle.
class SpiffeVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit SpiffeVerifier(SpiffeDialSettings settings) : settings_(std::move(settings)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    std::vector<std::string> uris;
    for (const auto& u : request->uri_names()) uris.emplace_back(u.data(), u.size());
    std::string problem = CheckServerSpiffeID(uris, settings_);
    if (problem.empty()) {
      *sync_status = grpc::Status::OK;
    } else {
      log::Warn().Str("reason", problem).Msg("refusing server certificate");
      *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, problem);
    }
    return true;  // answered synchronously
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  SpiffeDialSettings settings_;
};

}  // namespace

std::string CheckServerSpiffeID(const std::vector<std::string>& uri_sans,
                                const SpiffeDialSettings& s) {
  return CheckPeerSpiffeID(uri_sans, s, "server");
}

std::string CheckPeerSpiffeID(const std::vector<std::string>& uri_sans, const SpiffeDialSettings& s,
                              std::string_view peer) {
  std::vector<std::string> spiffe_uris;
  for (const auto& u : uri_sans) {
    if (u.rfind("spiffe://", 0) == 0) spiffe_uris.push_back(u);
  }
  // Two ids are refused even when both would be allowed, since it would be unclear which one the
  // peer is acting as.
  if (spiffe_uris.size() != 1) {
    return fmt::format("{} certificate must carry exactly one SPIFFE id, found {}", peer,
                       spiffe_uris.size());
  }
  link::spiffe::ID id;
  try {
    id = link::spiffe::ID::Parse(spiffe_uris[0]);
  } catch (const std::exception& e) {
    return fmt::format("invalid {} SPIFFE id: {}", peer, e.what());
  }
  std::vector<std::string> allowed = s.allowed_trust_domains;
  // The own domain is a fallback, not an addition: with only "partner.org" listed, a peer in the
  // own domain "example.org" is refused. With both empty nothing is allowed and every peer is
  // refused.
  if (allowed.empty() && !s.own_trust_domain.empty()) allowed.push_back(s.own_trust_domain);
  bool domain_ok = false;
  for (const auto& td : allowed) {
    // An entry that does not parse matches nothing, and the remaining entries are still tried.
    try {
      if (link::spiffe::TrustDomain::Parse(td) == id.trust_domain()) domain_ok = true;
    } catch (const std::exception&) {
    }
  }
  if (!domain_ok) {
    return fmt::format("{} trust domain {} is not allowed", peer, id.trust_domain().name());
  }
  if (!s.server_identity.empty() && id.String() != s.server_identity) {
    return fmt::format("{} SPIFFE id {} is not the expected {}", peer, id.String(),
                       s.server_identity);
  }
  return "";
}

// The first mode that is set wins: with both plaintext and tls_insecure the channel is plaintext,
// and with spiffe present neither is looked at.
std::shared_ptr<grpc::ChannelCredentials> BuildCredentials(const DialSettings& settings) {
  if (settings.spiffe) {
    const SpiffeDialSettings& s = *settings.spiffe;
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_certificate_provider(
        std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
            s.files.private_key_path, s.files.cert_chain_path, s.files.bundle_path,
            kSvidRefreshSeconds));
    // The provider only supplies the files; these two calls make the channel use its bundle for
    // checking the server and its key and chain for presenting the agent.
    options.watch_root_certs();
    options.watch_identity_key_cert_pairs();
    options.set_verify_server_certs(true);
    options.set_check_call_host(false);
    options.set_certificate_verifier(
        grpc::experimental::ExternalCertificateVerifier::Create<SpiffeVerifier>(s));
    return grpc::experimental::TlsCredentials(options);
  }
  if (settings.plaintext) {
    log::Warn()
        .Str("address", settings.address)
        .Msg("connecting to the server without TLS: the access key travels in clear");
    return grpc::InsecureChannelCredentials();
  }
  if (settings.tls_insecure) {
    log::Warn()
        .Str("address", settings.address)
        .Msg("connecting to the server without verifying its certificate");
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(
        std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    return grpc::experimental::TlsCredentials(options);
  }
  grpc::SslCredentialsOptions ssl;
  // With no path the PEM text stays empty, and gRPC then falls back to its default roots.
  if (!settings.root_ca_path.empty()) ssl.pem_root_certs = ReadCAFile(settings.root_ca_path);
  return grpc::SslCredentials(ssl);
}

bool WaitForFirstConnection(grpc::Channel& channel,
                            std::chrono::system_clock::time_point deadline) {
  // Passing true makes an idle channel start connecting; without it the loop could sit on the idle
  // state until the deadline. Stopping at transient failure reports the first failed attempt at
  // once instead of waiting through gRPC's retries.
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    if (!channel.WaitForStateChange(state, deadline)) return false;
    state = channel.GetState(true);
  }
  return state == GRPC_CHANNEL_READY;
}

grpc::ChannelArguments BuildChannelArguments() {
  grpc::ChannelArguments args;
  // A ping goes out after 30 s without traffic and the connection is dropped when no answer comes
  // within 10 s, so a dead peer is noticed after about 40 s. The next two settings keep this going
  // with no call open and lift the limit on pings sent without data.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxServerMessageBytes));
  // No send limit on the channel: a unary call (the largest full schema)
  // goes whole, and the server's own limit answers it. The runner road's
  // streams bound what they write themselves (link/stream/recent_writes.h).
  return args;
}

}  // namespace sentrel::link::grpcclient
