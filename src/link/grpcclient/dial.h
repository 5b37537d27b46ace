// Transport security and channel settings of the agent's gRPC connections.
//
// Modes, in order of preference:
//   * SPIFFE mutual TLS: the agent presents its X.509 SVID and verifies the
//     server's SVID against the trust bundle; the server's SPIFFE id must
//     equal `server_identity` when set, and its trust domain must be one of
//     `allowed_trust_domains` (or the agent's own trust domain when the list
//     is empty). Host names are not checked: SVIDs carry no DNS names.
//   * TLS with the system roots or the CA file `root_ca_path`. gRPC's TLS
//     stack negotiates TLS 1.2 or higher.
//   * TLS without verification (`tls_insecure`) and plaintext (`plaintext`):
//     only when set, each with a warning.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sentrel::link::grpcclient {

// Where the agent's SVID material lives: PEM files that a Workload API client
// keeps current (written atomically), so that rotated certificates are picked
// up without a restart.
struct SvidFiles {
  std::string cert_chain_path;
  std::string private_key_path;
  std::string bundle_path;
};

struct SpiffeDialSettings {
  SvidFiles files;
  std::string own_trust_domain;
  std::string server_identity;  // empty: any id of an allowed domain
  std::vector<std::string> allowed_trust_domains;
};

struct DialSettings {
  std::string address;
  bool plaintext = false;
  bool tls_insecure = false;
  std::string root_ca_path;
  std::optional<SpiffeDialSettings> spiffe;
};

class DialError : public Error {
 public:
  using Error::Error;
};

// Credentials for `settings`; logs the warnings of the unsafe modes. Throws
// DialError (for example when the CA file cannot be read).
std::shared_ptr<grpc::ChannelCredentials> BuildCredentials(const DialSettings& settings);

// The largest message the agent's link to the platform server receives, and
// the largest that the runner road's streams (Dispatch, Run) send; unary
// calls to the server have no send limit of the agent's own. What reaches
// the server through the agent (a runner's SQL result on its way through the
// dispatcher) is bounded by it, so the runner port admits as much.
inline constexpr size_t kMaxServerMessageBytes = 64 << 20;

// Keep-alive and receive-size arguments shared by every connection.
grpc::ChannelArguments BuildChannelArguments();

// Checks a server's SPIFFE id (from its certificate's URI SANs) against the
// rules above; returns an empty text when allowed, else the reason.
std::string CheckServerSpiffeID(const std::vector<std::string>& uri_sans,
                                const SpiffeDialSettings& s);
// The same rules for any peer; `peer` names it in the reason ("runner").
std::string CheckPeerSpiffeID(const std::vector<std::string>& uri_sans, const SpiffeDialSettings& s,
                              std::string_view peer);

// Connects `channel` and waits for the outcome of the first attempt: true
// when it is ready, false when that attempt failed (refused connection or TLS
// handshake) or `deadline` passed.
bool WaitForFirstConnection(grpc::Channel& channel, std::chrono::system_clock::time_point deadline);

// How often the SVID files are re-read.
inline constexpr unsigned kSvidRefreshSeconds = 1;

}  // namespace sentrel::link::grpcclient
