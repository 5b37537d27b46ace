// The agent's connections to the server and the calls start-up makes on them.
#pragma once

#include <grpcpp/channel.h>

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "config/configuration.h"
#include "link/featureflags/feature_flags.h"
#include "link/grpccall/call_context.h"
#include "link/grpcclient/dial.h"
#include "link/grpcclient/headers.h"
#include "link/spiffe/x509_source.h"
#include "settings/export.h"

namespace sentrel::agent {

// The server address that replaces every server client by one that only logs.
inline constexpr const char* kStdoutServer = "stdout";

// The ingest calls of start-up, and those the exporters make.
class IngestClient : public link::featureflags::FeatureFlagFetcher,
                     public settings::SettingsClient {
 public:
  // Throws when the server does not answer.
  virtual void Me(const Context& ctx) = 0;
};

// The real client on a channel to the server; each call ends `call_timeout`
// after it starts at the latest (so each attempt of a retried one does).
std::shared_ptr<IngestClient> NewGrpcIngestClient(
    std::shared_ptr<grpc::Channel> channel,
    Duration call_timeout = link::grpccall::kDefaultCallTimeout);
// The client of the "stdout" mode: answers at once, with no flags; sends
// nothing, only logs.
std::shared_ptr<IngestClient> NewLoggingIngestClient();

// The limit of every unary call to the server: `call_timeout` of
// `general.client`, or the default when it is not positive.
Duration CallTimeout(const config::AgentConfiguration& cfg);

link::grpcclient::HeaderSettings HeaderSettingsFromConfig(const config::AgentConfiguration& cfg);
// With SPIFFE enabled, `svid` is the running Workload API source whose
// files the connection presents and verifies against.
link::grpcclient::DialSettings DialSettingsFromConfig(
    const config::AgentConfiguration& cfg, const std::string& address,
    const link::spiffe::X509Source* svid = nullptr);

// Opens a channel to `address` with the agent's credentials, keep-alive and
// header interceptors. Throws DialError.
std::shared_ptr<grpc::Channel> OpenServerChannel(const config::AgentConfiguration& cfg,
                                                 const std::string& address,
                                                 const link::spiffe::X509Source* svid = nullptr);

}  // namespace sentrel::agent
