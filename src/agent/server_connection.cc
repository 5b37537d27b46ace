#include "agent/server_connection.h"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "base/error.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.grpc.pb.h"
#include "link/grpccall/call_context.h"
#include "link/grpcclient/client_metrics.h"
#include "link/grpcclient/status_text.h"
#include "log/log.h"
#include "proto/utf8_strings.h"

namespace sentrel::agent {
namespace {

class GrpcIngestClient : public IngestClient {
 public:
  GrpcIngestClient(std::shared_ptr<grpc::Channel> channel, Duration call_timeout)
      : stub_(sentrel_ingest::v1::SentrelIngest::NewStub(std::move(channel))),
        call_timeout_(call_timeout) {}

  void Me(const Context& ctx) override {
    link::grpccall::CallContext call(ctx, call_timeout_);
    sentrel_ingest::v1::MeRequest req;
    sentrel_ingest::v1::MeResponse resp;
    grpc::Status st = stub_->Me(call.get(), req, &resp);
    if (!st.ok()) throw Error("failed to call Me: " + st.error_message());
  }

  std::map<std::string, std::string> FetchFeatureFlags(const Context& ctx) override {
    link::grpccall::CallContext call(ctx, call_timeout_);
    sentrel_ingest::v1::FeatureFlagsRequest req;
    sentrel_ingest::v1::FeatureFlagsResponse resp;
    grpc::Status st = stub_->FeatureFlags(call.get(), req, &resp);
    if (!st.ok()) throw Error("failed to fetch feature flags: " + st.error_message());
    return {resp.flags().begin(), resp.flags().end()};
  }

  settings::Response SendSettings(const Context& ctx, const settings::Payload& payload,
                                  const settings::CallHeaders& headers) override {
    link::grpccall::CallContext call(ctx, call_timeout_);
    for (const auto& [name, value] : headers) call.AddHeader(name, value);
    std::optional<settings::Payload> valid;
    settings::Response resp;
    grpc::Status st = stub_->SendSettings(call.get(), proto::WithValidUTF8(payload, valid), &resp);
    if (!st.ok()) {
      throw Error(fmt::format("failed to send settings: {}: {}",
                              link::grpcclient::StatusCodeName(st.error_code()),
                              st.error_message()));
    }
    return resp;
  }

 private:
  std::unique_ptr<sentrel_ingest::v1::SentrelIngest::Stub> stub_;
  const Duration call_timeout_;
};

class LoggingIngestClient : public IngestClient {
 public:
  void Me(const Context&) override {
    log::Info().Msg("calling Me via log client (not actually sending)");
  }
  std::map<std::string, std::string> FetchFeatureFlags(const Context&) override { return {}; }
  settings::Response SendSettings(const Context&, const settings::Payload& payload,
                                  const settings::CallHeaders&) override {
    log::Info()
        .Int("gucs_count", payload.gucs_size())
        .Int("hba_entries_count", payload.hba_entries_size())
        .Msg("sending settings via log client (not actually sending)");
    return {};
  }
};

}  // namespace

std::shared_ptr<IngestClient> NewGrpcIngestClient(std::shared_ptr<grpc::Channel> channel,
                                                  Duration call_timeout) {
  return std::make_shared<GrpcIngestClient>(std::move(channel), call_timeout);
}

Duration CallTimeout(const config::AgentConfiguration& cfg) {
  Duration configured = cfg.general.client.call_timeout;
  return configured > Duration::zero() ? configured : link::grpccall::kDefaultCallTimeout;
}

std::shared_ptr<IngestClient> NewLoggingIngestClient() {
  return std::make_shared<LoggingIngestClient>();
}

link::grpcclient::HeaderSettings HeaderSettingsFromConfig(const config::AgentConfiguration& cfg) {
  link::grpcclient::HeaderSettings h;
  h.scope_header = cfg.general.client.scope_grpc_header;
  h.project_id = cfg.agent.project_id;
  h.default_scope = cfg.general.client.default_scope;
  h.access_key_header = cfg.general.client.access_key_grpc_header;
  h.access_key = cfg.agent.access_key;
  h.location_id = cfg.dispatcher.enabled ? cfg.dispatcher.location_id : "";
  h.spiffe_enabled = cfg.general.spiffe.enabled;
  return h;
}

link::grpcclient::DialSettings DialSettingsFromConfig(const config::AgentConfiguration& cfg,
                                                      const std::string& address,
                                                      const link::spiffe::X509Source* svid) {
  link::grpcclient::DialSettings d;
  d.address = address;
  d.plaintext = cfg.agent.plaintext;
  d.tls_insecure = cfg.agent.tls_insecure;
  d.root_ca_path = cfg.agent.root_ca_path;
  if (cfg.general.spiffe.enabled) {
    // Never fall back to a weaker transport when SPIFFE is asked for.
    if (svid == nullptr)
      throw link::grpcclient::DialError("SPIFFE is enabled but no X.509 SVID source runs");
    link::grpcclient::SpiffeDialSettings s;
    s.files = {svid->cert_chain_path(), svid->private_key_path(), svid->bundle_path()};
    s.own_trust_domain = !cfg.general.spiffe.trust_domain.empty() ? cfg.general.spiffe.trust_domain
                                                                  : svid->trust_domain();
    s.server_identity = cfg.general.spiffe.server_identity;
    s.allowed_trust_domains = cfg.general.spiffe.allowed_trust_domains;
    d.spiffe = s;
  }
  return d;
}

std::shared_ptr<grpc::Channel> OpenServerChannel(const config::AgentConfiguration& cfg,
                                                 const std::string& address,
                                                 const link::spiffe::X509Source* svid) {
  link::grpcclient::DialSettings dial = DialSettingsFromConfig(cfg, address, svid);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(
      link::grpcclient::NewHeaderInterceptorFactory(HeaderSettingsFromConfig(cfg)));
  interceptors.push_back(link::grpcclient::NewClientMetricsFactory());
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      address, link::grpcclient::BuildCredentials(dial), link::grpcclient::BuildChannelArguments(),
      std::move(interceptors));
}

}  // namespace sentrel::agent
