#include "agent/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/controllers_setup.h"
#include "agent/dispatcher_setup.h"
#include "agent/ingestion_setup.h"
#include "agent/kubernetes_access.h"
#include "agent/platform_pool.h"
#include "agent/schema_setup.h"
#include "agent/server_connection.h"
#include "agent/settings_setup.h"
#include "agent/startup_checks.h"
#include "agent/validate.h"
#include "base/error.h"
#include "config/agent_configuration_io.h"
#include "config/generate.h"
#include "link/featureflags/feature_flags.h"
#include "link/grpcclient/dial.h"
#include "link/grpcclient/retry.h"
#include "log/log.h"
#include "metrics/default_registry.h"
#include "metrics/metrics_handler.h"
#include "metrics/metrics_server.h"
#include "metrics/onprem/provider.h"
#include "metrics/swappable_handler.h"
#include "platform/probes/probe_server.h"
#include "platform/probes/readiness.h"
#include "proto/set/protoset.h"
#include "usage/telemetry.h"
#include "kube/webhook/inject_webhook.h"
#include "link/workpool/provider_workpool.h"

namespace sentrel::agent {

const char* const kAgentVersion = SENTREL_AGENT_VERSION;

namespace {

// Unknown keys of the file are collected for `unknown_keys`, to be logged
// once the logger has its configured level and format.
config::AgentConfiguration LoadConfiguration(const AgentFlags& flags,
                                             std::vector<std::string>& unknown_keys) {
  config::LoadOptions options;
  options.explicit_path = flags.config_path;
  options.on_unknown_key = [&](const std::string& key) { unknown_keys.push_back(key); };
  try {
    return config::LoadAgentConfiguration(options);
  } catch (const std::exception&) {
    throw Wrap("error loading configuration");
  }
}

void ConfigureLogging(const config::AgentConfiguration& cfg) {
  try {
    log::Configure(cfg.general.logging.level, cfg.general.dev);
  } catch (const std::exception& e) {
    log::Fatal().Err(e).Msg("could not parse log level");
  }
}

// The HTTP endpoints of start-up step 3 and the readiness flag they report.
// Each server is a background server: one that cannot bind its port ends the
// process through a fatal log entry.
class RuntimeServers {
 public:
  explicit RuntimeServers(const config::AgentConfiguration& cfg)
      : push_handler_(cfg.general.metrics.push.path) {
    const auto& general = cfg.general;
    probes::ProbePaths probe_paths{general.probes.liveness_path, general.probes.readiness_path};
    if (general.metrics.port > 0) {
      metrics_server_.emplace(
          metrics::MetricsServer::Options{general.metrics.port, general.metrics.path, probe_paths},
          metrics::DefaultRegistry(), readiness_);
    }
    if (general.metrics.push.enabled) {
      push_server_.emplace(general.metrics.push.port, push_handler_);
    }
    probe_server_.emplace(
        probes::ProbeServer::Options{general.http.listen_port, probe_paths, general.metrics.path},
        readiness_, metrics::MetricsHandler(metrics::DefaultRegistry()));
  }

  void Start() {
    if (metrics_server_) metrics_server_->Start();
    if (push_server_) push_server_->Start();
    probe_server_->Start();
  }

  // Stops accepting and waits for the requests in flight, in the reverse
  // order of Start.
  void Shutdown() {
    probe_server_->Shutdown();
    if (push_server_) push_server_->Shutdown();
    if (metrics_server_) metrics_server_->Shutdown();
  }

  probes::Readiness& readiness() { return readiness_; }
  metrics::SwappableHandler& push_handler() { return push_handler_; }

 private:
  probes::Readiness readiness_;
  metrics::SwappableHandler push_handler_;
  std::optional<metrics::MetricsServer> metrics_server_;
  std::optional<metrics::PushServer> push_server_;
  std::optional<probes::ProbeServer> probe_server_;
};

// Start-up step 4: the configured client-tools directories must be usable;
// with check_databases_DSN every database is test-connected and the results
// printed (start-up goes on whatever they are).
void CheckConfiguredDatabases(const Context& ctx, const config::AgentConfiguration& cfg) {
  ValidateDatabases(cfg.provider.onprem, ClientToolsValidator());
  if (cfg.provider.onprem.check_databases_DSN)
    CheckDatabasesDSN(ctx, cfg.provider.onprem, std::cout);
}

// Usage telemetry, started after the metrics servers are set up and before
// the probe server starts; it runs on a task of its own until `root` ends or
// the returned object goes away. Its failures never end the agent.
std::unique_ptr<usage::UsageTelemetry> StartUsageTelemetry(const Context& root,
                                                           const config::AgentConfiguration& cfg) {
  try {
    return usage::InitializeAgentUsageTelemetry(root, cfg, kAgentVersion);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to start usage telemetry");
    return nullptr;
  }
}

bool ProviderListed(const config::AgentConfiguration& cfg, std::string_view id) {
  const auto& p = cfg.agent.providers;
  return std::find(p.begin(), p.end(), id) != p.end();
}

// The runners of the on-premises databases authenticate to the dispatcher
// as the injected ones do: by SPIFFE mutual TLS when the agent has an SVID,
// else by its access key.
OnPremServices OnPremProviderServices(const config::AgentConfiguration& cfg,
                                      const std::shared_ptr<grpc::Channel>& server_channel,
                                      const spiffe::X509Source* svid,
                                      metrics::SwappableHandler& push) {
  OnPremServices out;
  out.server_channel = server_channel;
  out.push_registry = push.InternalRegistry();
  out.push_handler = &push;
  out.runner_auth.access_key_header = cfg.general.client.access_key_grpc_header;
  out.runner_auth.access_key = cfg.agent.access_key;
  if (cfg.general.spiffe.enabled && svid != nullptr) {
    grpcclient::DialSettings dial;
    dial.spiffe = grpcclient::SpiffeDialSettings{
        {svid->cert_chain_path(), svid->private_key_path(), svid->bundle_path()},
        !cfg.general.spiffe.trust_domain.empty() ? cfg.general.spiffe.trust_domain
                                                 : svid->trust_domain(),
        "",
        cfg.general.spiffe.allowed_trust_domains};
    out.runner_auth.credentials = grpcclient::BuildCredentials(dial);
  }
  return out;
}

// Start-up with a server, as far as its components exist: the connections,
// the wait for Me, the feature flags and the kill switch. Returns when `root`
// ends.
void RunWithServer(const CancelableContext& root, const config::AgentConfiguration& cfg,
                   RuntimeServers& servers) {
  CancelableContext startup = WithCancel(root);
  std::optional<spiffe::X509Source> svid;
  if (cfg.general.spiffe.enabled) {
    svid.emplace(spiffe::X509SourceOptions{cfg.general.spiffe.endpoint,
                                           cfg.general.spiffe.allowed_trust_domains, ""});
    svid->Start(startup);
    log::Info().Str("endpoint", cfg.general.spiffe.endpoint).Msg("waiting for the X.509 SVID");
    if (!svid->WaitUntilReady(startup)) return;
  }
  const spiffe::X509Source* source = svid ? &*svid : nullptr;
  // Lives until the end of this function: the dispatcher reads through it.
  std::unique_ptr<KubernetesAccess> kube = InitKubernetes(startup, cfg);
  std::shared_ptr<IngestClient> ingest;
  std::shared_ptr<grpc::Channel> server_channel, internal_channel;
  if (cfg.agent.sentrel_server == kStdoutServer) {
    ingest = NewLoggingIngestClient();
  } else {
    server_channel = OpenServerChannel(cfg, cfg.agent.sentrel_server, source);
    ingest = NewGrpcIngestClient(server_channel, CallTimeout(cfg));
  }
  if (!cfg.agent.sentrel_internal_server.empty()) {
    internal_channel = OpenServerChannel(cfg, cfg.agent.sentrel_internal_server, source);
  }

  log::Info().Str("server", cfg.agent.sentrel_server).Msg("waiting for the sentrel server");
  if (!grpcclient::RetryUntilSuccess(startup, "calling Me", [&] { ingest->Me(startup); })) return;

  featureflags::CachingFeatureFlagGetter flags(
      ingest, featureflags::EffectiveInterval(cfg.agent.feature_flag_interval));
  flags.Start(startup);
  if (!flags.WaitForFirstFetch(startup)) return;
  featureflags::CheckKillSwitch(startup, flags, cfg.agent.project_id);

  // Closed at the end of this function in the documented order: the
  // credentials connection, then the application-database pool, then the
  // service-database pool (members of a scope end in reverse).
  std::unique_ptr<db::Pgx> service_db, app_db;
  std::shared_ptr<grpc::Channel> credentials_channel;
  bool appdb = ProviderListed(cfg, "appdb"), aws = ProviderListed(cfg, "aws");
  if (appdb || aws) {
    service_db = OpenPlatformPool(startup, cfg.general.db.dsn, "service database");
    if (!service_db) return;
  }
  if (appdb) {
    app_db = OpenPlatformPool(startup, cfg.provider.appdb.dsn, "application database");
    if (!app_db) return;
  }
  if (!cfg.provider.aws.credentials_server.empty()) {
    log::Warn()
        .Str("address", cfg.provider.aws.credentials_server)
        .Msg("connecting to the credentials service without TLS");
    credentials_channel = grpc::CreateChannel(cfg.provider.aws.credentials_server,
                                              grpc::InsecureChannelCredentials());
  }

  // The pod-injection webhook, with a controller manager of its own; a
  // failure to set it up ends start-up. It serves until the end of this
  // function.
  std::unique_ptr<webhook::WebhookService> injection = webhook::Initialize(startup, cfg);

  // Estate ingestion, schema export and settings export: the providers and
  // the exporters, joined by one work pool, which runs until `root` ends.
  // The pool goes first at the end, then the ingestion exporter (whose last
  // flush may still call into the providers), then the schema and ingestion
  // providers. The settings providers, declared after the pool, end before
  // it; their tasks end with `startup`.
  IngestionParts ingestion;
  std::unique_ptr<migration::SentrelMigrationPublicClient> migrations;
  if (server_channel)
    migrations =
        std::make_unique<migration::SentrelMigrationPublicClient>(server_channel, CallTimeout(cfg));
  std::vector<std::unique_ptr<schemaexport::Provider>> schema_providers;
  workpool::ProviderWorkpool pool;
  InitializeRepositories(ingestion, app_db.get(), service_db.get());
  ingestion.credentials = credentials_channel;
  ingestion.providers = SetupProviders(cfg, kube.get(), ingestion, flags,
                                       OnPremProviderServices(cfg, server_channel, source,
                                                              servers.push_handler()));
  InitializeIngestionExporter(startup, cfg, ingestion, server_channel, internal_channel, pool);
  try {
    InitControllers(startup, cfg, kube.get());
  } catch (const std::exception& e) {
    // A stop while the controllers are set up ends start-up in order, as
    // it does at every other step; nothing that needs a shut-down runs yet.
    if (startup.Done()) return;
    log::Error().Err(e).Msg("error initializing controllers");
    throw;
  }
  schema_providers = InitializeSchemaProviders(
      startup, cfg, pool,
      server_channel ? schemaexport::NewGrpcSchemaClient(server_channel, CallTimeout(cfg))
                     : schemaexport::NewLoggingSchemaClient(),
      migrations.get());
  auto settings_providers = StartSettingsExport(startup, cfg, ingest, pool);
  pool.Start(root);

  DispatcherParts dispatcher;
  if (cfg.dispatcher.enabled) {
    dispatcher = InitDispatcher(root, cfg, server_channel, internal_channel, source, kube.get());
    log::Info().Msg("starting dispatcher");
    try {
      dispatcher.dispatcher->Start(startup);
    } catch (const std::exception& e) {
      // A stop while the dispatcher starts still takes the shut-down below:
      // what it did install (the shut-down finalizer) must be released.
      if (!startup.Done()) {
        log::Error().Err(e).Msg("failed to start dispatcher");
        throw;
      }
    }
  }

  if (!startup.Done()) {
    servers.readiness().SetReady();
    log::Info().Msg("agent fully initialized, waiting for signal");
  }
  root.Wait();
  pool.Wait();

  if (dispatcher.dispatcher) {
    try {
      dispatcher.dispatcher->Shutdown(Context::Background());
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("error releasing stream finalizers during shutdown");
    }
    dispatcher.runner_server->Shutdown();
  }
}

}  // namespace

void RunAgent(const CancelableContext& root, const AgentFlags& flags) {
  std::vector<std::string> unknown_keys;
  config::AgentConfiguration cfg = LoadConfiguration(flags, unknown_keys);
  ConfigureLogging(cfg);
  for (const auto& key : unknown_keys) {
    log::Warn().Str("key", key).Msg("unknown configuration key");
  }
  log::Info().Str("version", kAgentVersion).Msg("starting sentrel agent");
  // A wrong link would drop schema files silently: fail at start instead.
  protoset::CheckRegistered();

  RuntimeServers servers(cfg);
  auto usage_telemetry = StartUsageTelemetry(root, cfg);
  servers.Start();
  CheckConfiguredDatabases(root, cfg);

  if (cfg.agent.sentrel_server.empty()) {
    // The on-premises metrics, until `root` ends; a provider that cannot be
    // built or started ends start-up.
    std::unique_ptr<metrics::onprem::Provider> onprem_metrics;
    if (cfg.general.metrics.push.enabled) {
      log::Info().Msg("sentrels server is not defined, running in standalone mode");
      auto internal = servers.push_handler().InternalRegistry();
      onprem_metrics = metrics::onprem::New(root, cfg, *internal);
      onprem_metrics->Start(root);
    }
    servers.readiness().SetReady();
    log::Info().Msg("agent fully initialized, waiting for signal");
    root.Wait();
    servers.Shutdown();
    log::Info().Msg("agent stopped");
    return;
  }

  RunWithServer(root, cfg, servers);
  servers.Shutdown();
  log::Info().Msg("agent stopped");
}

int RunSetup(const SetupFlags& flags, std::ostream& out) {
  config::AgentConfiguration cfg;
  cfg.agent.sentrel_server = flags.server;
  cfg.agent.plaintext = flags.plaintext;
  std::ostringstream yaml;
  config::GenerateConfigForAny(cfg, yaml);
  if (flags.output == "-") {
    out << yaml.str();
  } else {
    try {
      config::WritePrivateFile(flags.output, yaml.str(), flags.force);
    } catch (const std::exception& e) {
      struct stat st;
      if (!flags.force && ::lstat(flags.output.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        throw Error(
            fmt::format("failed to write configuration: {}; use --force to overwrite", e.what()));
      }
      throw Wrap("failed to write configuration");
    }
    out << "configuration written to " << flags.output << "\n";
  }
  if (flags.server.empty()) return 0;
  std::string problem = CheckServerAnswers(cfg, flags.server, std::chrono::seconds(10));
  if (!problem.empty()) {
    std::cerr << "server check failed: " << problem << "\n";
    return 1;
  }
  std::cerr << "server " << flags.server << " answers\n";
  return 0;
}

}  // namespace sentrel::agent
