#include "agent/commands.h"

#include <grpc/grpc.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/components.h"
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
#include "base/ticker.h"
#include "config/agent_configuration_io.h"
#include "config/file_writer.h"
#include "config/generate.h"
#include "kube/webhook/inject_webhook.h"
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
#include "unit/retry_queue.h"
#include "usage/telemetry.h"
#include "workpool/provider_workpool.h"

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

// ---- the allocator's memory ----
//
// Start-up and the polls build large short-lived values (parsed definition
// files, schema and settings snapshots); glibc keeps the pages they leave
// free inside its heap and hands back only a free top of it. The main
// thread, idle once start-up is done, returns those pages to the system
// right after start-up and then once a minute: a walk over the free lists,
// cheap next to the polls that fill them.
constexpr auto kHeapGiveBackInterval = std::chrono::minutes(1);

void GiveBackFreedHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// A sidecar serves the one database next to it: its threads spend nearly
// all their time waiting, so they share the main arena rather than keep a
// second one with its own free memory (the executable allows two; see
// main.cc). Set before start-up launches any of the agent's threads, since
// a thread keeps the arena it first allocated from.
void ShareOneMallocArenaInASidecar(const config::AgentConfiguration& cfg) {
#ifdef __GLIBC__
  const auto& providers = cfg.agent.providers;
  bool sidecar_only =
      !providers.empty() &&
      std::all_of(providers.begin(), providers.end(), [](const auto& p) { return p == "sidecar"; });
  if (sidecar_only && !OperatorTunesMalloc(environ)) ::mallopt(M_ARENA_MAX, 1);
#endif
}

// Each connection to a port holds a descriptor, three on a plaintext gRPC
// port (its socket pair to gRPC), and the soft limit a process inherits is
// often 1,024, which a few hundred idle clients would take: the agent takes
// all the hard limit allows. Where that is still too low for a port, its cap
// on connections shrinks to fit and the port says so
// (platform/grpcserver/http2_front.h).

void RaiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  rlim_t target = files.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel's ceiling for any process.
    target = 1 << 20;
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long nr_open = 0;
    if (in >> nr_open && nr_open > 0) target = static_cast<rlim_t>(nr_open);
  }
  const rlim_t before = files.rlim_cur;
  if (before != RLIM_INFINITY && before < target) {
    files.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      log::Warn()
          .Int("limit", static_cast<int64_t>(before))
          .Str("error", std::strerror(errno))
          .Msg("cannot raise the open-file limit");
      return;
    }
  }
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_cur != before) {
    log::Info()
        .Int("from", static_cast<int64_t>(before))
        .Int("to", static_cast<int64_t>(now.rlim_cur))
        .Msg("raised the open-file limit");
  }
}

void ConfigureLogging(const config::AgentConfiguration& cfg) {
  try {
    log::Configure(cfg.general.logging.level, cfg.general.dev);
  } catch (const std::exception& e) {
    log::Fatal().Err(e).Msg("could not parse log level");
  }
}

// Start-up step 4: the configured client-tools directories were checked
// with the other refusals (CheckStartupRefusals); with check_databases_DSN
// every database is test-connected and the results printed (start-up goes
// on whatever they are).
void CheckConfiguredDatabases(const Context& ctx, const config::AgentConfiguration& cfg) {
  if (cfg.provider.onprem.check_databases_DSN)
    CheckDatabasesDSN(ctx, cfg.provider.onprem, std::cout);
}

// Usage telemetry runs on a task of its own until its Context ends or the
// returned object goes away. Its failures never end the agent.
std::unique_ptr<usage::UsageTelemetry> StartUsageTelemetry(const Context& ctx,
                                                           const config::AgentConfiguration& cfg) {
  try {
    return usage::InitializeAgentUsageTelemetry(ctx, cfg, kAgentVersion);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to start usage telemetry");
    return nullptr;
  }
}

// The runners of the on-premises databases authenticate to the dispatcher
// as the injected ones do: by SPIFFE mutual TLS when the agent has an SVID,
// else by its access key.
OnPremServices OnPremProviderServices(const config::AgentConfiguration& cfg,
                                      const std::shared_ptr<grpc::Channel>& server_channel,
                                      const link::spiffe::X509Source* svid,
                                      metrics::SwappableHandler& push) {
  OnPremServices out;
  out.server_channel = server_channel;
  out.push_registry = push.InternalRegistry();
  out.push_handler = &push;
  out.runner_auth.access_key_header = cfg.general.client.access_key_grpc_header;
  out.runner_auth.access_key = cfg.agent.access_key;
  if (cfg.general.spiffe.enabled && svid != nullptr) {
    link::grpcclient::DialSettings dial;
    dial.spiffe = link::grpcclient::SpiffeDialSettings{
        {svid->cert_chain_path(), svid->private_key_path(), svid->bundle_path()},
        !cfg.general.spiffe.trust_domain.empty() ? cfg.general.spiffe.trust_domain
                                                 : svid->trust_domain(),
        "",
        cfg.general.spiffe.allowed_trust_domains};
    out.runner_auth.credentials = link::grpcclient::BuildCredentials(dial);
  }
  return out;
}

// The shut-down budget when nothing asks for more: the dispatcher's shut-down
// for a Deployment without a long grace period (its look at the Deployment,
// the sweep's 80 s and the release's 15 s) and the other stops after it.
constexpr Duration kShutdownBudget = std::chrono::minutes(2);
// What the other stops get beside a dispatcher's shut-down that needs more.
constexpr Duration kShutdownMargin = std::chrono::seconds(15);

// The backoff of a database that did not answer at start, as the
// inventory's: 1 s, doubling up to a minute.
constexpr Duration kDatabaseRetryInitial = std::chrono::seconds(1);
constexpr Duration kDatabaseRetryMax = std::chrono::minutes(1);

bool WithServer(const config::AgentConfiguration& cfg) { return !cfg.agent.sentrel_server.empty(); }

// What one run of the agent holds. The entries of the table fill it as they
// start and empty it as they stop; members are declared in table order, so
// that what a failed start-up leaves goes in the reverse order too.
struct AgentRun {
  explicit AgentRun(const config::AgentConfiguration& c)
      : cfg(c), push_handler(c.general.metrics.push.path) {}

  platform::probes::ProbePaths probe_paths() const {
    return {cfg.general.probes.liveness_path, cfg.general.probes.readiness_path};
  }
  const link::spiffe::X509Source* svid_source() const { return svid ? &*svid : nullptr; }

  const config::AgentConfiguration& cfg;
  platform::probes::Readiness readiness;
  metrics::SwappableHandler push_handler;
  std::optional<metrics::MetricsServer> metrics_server;
  std::optional<metrics::PushServer> push_server;
  std::unique_ptr<usage::UsageTelemetry> usage_telemetry;
  std::optional<platform::probes::ProbeServer> probe_server;
  std::unique_ptr<metrics::onprem::Provider> onprem_metrics;
  std::optional<link::spiffe::X509Source> svid;
  std::unique_ptr<KubernetesAccess> kube;
  std::shared_ptr<IngestClient> ingest;
  std::shared_ptr<grpc::Channel> server_channel, internal_channel;
  DispatcherParts dispatcher;
  std::optional<link::featureflags::CachingFeatureFlagGetter> flags;
  std::unique_ptr<db::Pgx> service_db, app_db;
  std::shared_ptr<grpc::Channel> credentials_channel;
  // The repositories, then the providers and the exporter.
  IngestionParts ingestion;
  std::unique_ptr<kube::webhook::WebhookService> injection;
  std::unique_ptr<schema::ddl::SentrelMigrationPublicClient> migrations;
  // The schema and settings workers whose database did not answer at start,
  // retried on one thread; made with the first of them.
  std::unique_ptr<unit::RetryQueue> database_retries;
  std::vector<std::unique_ptr<schema::exporter::Provider>> schema_providers;
  std::vector<std::unique_ptr<settings::Provider>> settings_providers;
  // Holds the exporters and the providers' channels: it goes before them.
  std::unique_ptr<workpool::ProviderWorkpool> pool = std::make_unique<workpool::ProviderWorkpool>();
  std::unique_ptr<CancelCallback> not_ready_on_stop;
};

// The background retries of the schema and settings workers whose database
// does not answer at start: one queue (one thread, made with the first such
// database) under the start Context, shared by both providers. The providers
// outlive none of their entries: what runs for one that is gone does nothing.
db::BackgroundRetry DatabaseRetries(AgentRun& run, const Context& ctx) {
  return [&run, ctx](std::string resource_id, std::string_view dsn,
                     std::string_view application_name, unit::RetryQueue::StartFunc start) {
    if (!run.database_retries) {
      run.database_retries =
          std::make_unique<unit::RetryQueue>(ctx, kDatabaseRetryInitial, kDatabaseRetryMax);
    }
    run.database_retries->Add(std::move(resource_id), dsn, application_name, std::move(start));
  };
}

// Start-up and shut-down of the agent command, in order: the HTTP endpoints,
// the database checks and the standalone mode's metrics, then, with a
// server, everything that works with it. Shut-down stops the started
// entries in reverse, readiness first, so that the work pool returns, then
// the finalizer sweep runs, then the credentials-service connection, the
// application-database pool and the service-database pool close.
std::vector<Component> AgentComponents(AgentRun& run) {
  const config::AgentConfiguration& cfg = run.cfg;
  auto server_and = [](bool (*also)(const config::AgentConfiguration&)) {
    return [also](const config::AgentConfiguration& c) { return WithServer(c) && also(c); };
  };
  // Each server is a background server: one that cannot bind its port ends
  // the process through a fatal log entry.
  return {
      {.name = "metrics server",
       .gate = [](const auto& c) { return c.general.metrics.port > 0; },
       .start =
           [&](const Context&) {
             const auto& m = cfg.general.metrics;
             run.metrics_server.emplace(
                 metrics::MetricsServer::Options{m.port, m.path, run.probe_paths()},
                 metrics::DefaultRegistry(), run.readiness);
             run.metrics_server->Start();
           },
       .stop = [&](const Context&) { run.metrics_server->Shutdown(); }},
      {.name = "push metrics server",
       .gate = [](const auto& c) { return c.general.metrics.push.enabled; },
       .start =
           [&](const Context&) {
             run.push_server.emplace(cfg.general.metrics.push.port, run.push_handler);
             run.push_server->Start();
           },
       .stop = [&](const Context&) { run.push_server->Shutdown(); }},
      {.name = "usage telemetry",
       .gate = [](const auto& c) { return !c.general.metrics.usage.company_code.empty(); },
       .start = [&](const Context& ctx) { run.usage_telemetry = StartUsageTelemetry(ctx, cfg); },
       .stop = [&](const Context&) { run.usage_telemetry.reset(); }},
      // Ready only once start-up is done; /readyz says not ready from the
      // first stop signal until this server stops, last.
      {.name = "probe server",
       .start =
           [&](const Context&) {
             run.probe_server.emplace(
                 platform::probes::ProbeServer::Options{
                     cfg.general.http.listen_port, run.probe_paths(), cfg.general.metrics.path},
                 run.readiness, metrics::MetricsHandler(metrics::DefaultRegistry()));
             run.probe_server->Start();
           },
       .stop = [&](const Context&) { run.probe_server->Shutdown(); }},
      {.name = "database checks",
       .start = [&](const Context& ctx) { CheckConfiguredDatabases(ctx, cfg); }},
      // A provider that cannot be built or started ends start-up.
      {.name = "on-premises metrics",
       .gate = [](const auto& c) { return !WithServer(c) && c.general.metrics.push.enabled; },
       .needs = {"push metrics server"},
       .start =
           [&](const Context& ctx) {
             log::Info().Msg("sentrels server is not defined, running in standalone mode");
             auto internal = run.push_handler.InternalRegistry();
             run.onprem_metrics = metrics::onprem::New(ctx, cfg, *internal);
             run.onprem_metrics->Start(ctx);
           },
       .stop = [&](const Context&) { run.onprem_metrics.reset(); }},

      // With a server: the connections and the runner server, the wait for
      // Me, the feature flags and the kill switch.
      {.name = "X.509 SVID",
       .gate = server_and([](const auto& c) { return c.general.spiffe.enabled; }),
       .start =
           [&](const Context& ctx) {
             run.svid.emplace(link::spiffe::X509SourceOptions{
                 cfg.general.spiffe.endpoint, cfg.general.spiffe.allowed_trust_domains, ""});
             run.svid->Start(ctx);
             log::Info()
                 .Str("endpoint", cfg.general.spiffe.endpoint)
                 .Msg("waiting for the X.509 SVID");
             (void)run.svid->WaitUntilReady(ctx);  // false only when `ctx` ended
           },
       .stop = [&](const Context&) { run.svid.reset(); }},
      {.name = "kubernetes access",
       .gate = WithServer,
       .start = [&](const Context& ctx) { run.kube = InitKubernetes(ctx, cfg); },
       .stop = [&](const Context&) { run.kube.reset(); }},
      {.name = "server connections",
       .gate = WithServer,
       .start =
           [&](const Context&) {
             if (cfg.agent.sentrel_server == kStdoutServer) {
               run.ingest = NewLoggingIngestClient();
             } else {
               run.server_channel =
                   OpenServerChannel(cfg, cfg.agent.sentrel_server, run.svid_source());
               run.ingest = NewGrpcIngestClient(run.server_channel, CallTimeout(cfg));
             }
             if (!cfg.agent.sentrel_internal_server.empty()) {
               run.internal_channel =
                   OpenServerChannel(cfg, cfg.agent.sentrel_internal_server, run.svid_source());
             }
           },
       .stop =
           [&](const Context&) {
             run.ingest.reset();
             run.server_channel.reset();
             run.internal_channel.reset();
           }},
      // The dispatcher is built and its runner server listens before the
      // wait for Me, so that runners are served from their first try.
      {.name = "dispatcher runner server",
       .gate = server_and([](const auto& c) { return c.dispatcher.enabled; }),
       .needs = {"kubernetes access", "server connections"},
       .start =
           [&](const Context& ctx) {
             run.dispatcher = InitDispatcher(ctx, cfg, run.server_channel, run.internal_channel,
                                             run.svid_source(), run.kube.get());
           },
       .stop =
           [&](const Context&) {
             run.dispatcher.runner_server->Shutdown();
             run.dispatcher.image_discovery.reset();
             run.dispatcher.runner_server.reset();
             run.dispatcher.dispatcher.reset();
           }},
      {.name = "server",
       .gate = WithServer,
       .needs = {"server connections"},
       .start =
           [&](const Context& ctx) {
             log::Info()
                 .Str("server", cfg.agent.sentrel_server)
                 .Msg("waiting for the sentrel server");
             link::grpcclient::RetryUntilSuccess(ctx, "calling Me", [&] { run.ingest->Me(ctx); });
           }},
      {.name = "feature flags",
       .gate = WithServer,
       .needs = {"server"},
       .start =
           [&](const Context& ctx) {
             run.flags.emplace(run.ingest, link::featureflags::EffectiveInterval(
                                               cfg.agent.feature_flag_interval));
             run.flags->Start(ctx);
             if (!run.flags->WaitForFirstFetch(ctx)) return;
             link::featureflags::CheckKillSwitch(ctx, *run.flags, cfg.agent.project_id);
           },
       .stop = [&](const Context&) { run.flags.reset(); }},

      // The platform's own databases and the credentials service, closed
      // at shut-down in the reverse order.
      {.name = "service-database pool",
       .gate = server_and([](const auto& c) {
         return c.agent.RunsProvider("appdb") || c.agent.RunsProvider("aws");
       }),
       .start =
           [&](const Context& ctx) {
             run.service_db = OpenPlatformPool(ctx, cfg.general.db.dsn, "service database");
           },
       .stop = [&](const Context&) { run.service_db.reset(); }},
      {.name = "application-database pool",
       .gate = server_and([](const auto& c) { return c.agent.RunsProvider("appdb"); }),
       .needs = {"service-database pool"},
       .start =
           [&](const Context& ctx) {
             run.app_db = OpenPlatformPool(ctx, cfg.provider.appdb.dsn, "application database");
           },
       .stop = [&](const Context&) { run.app_db.reset(); }},
      {.name = "credentials-service connection",
       .gate = server_and([](const auto& c) { return !c.provider.aws.credentials_server.empty(); }),
       .start =
           [&](const Context&) {
             log::Warn()
                 .Str("address", cfg.provider.aws.credentials_server)
                 .Msg("connecting to the credentials service without TLS");
             run.credentials_channel = grpc::CreateChannel(cfg.provider.aws.credentials_server,
                                                           grpc::InsecureChannelCredentials());
           },
       .stop = [&](const Context&) { run.credentials_channel.reset(); }},
      {.name = "repositories",
       .gate = WithServer,
       .start =
           [&](const Context&) {
             InitializeRepositories(run.ingestion, run.app_db.get(), run.service_db.get());
           },
       .stop =
           [&](const Context&) {
             run.ingestion.clusters.reset();
             run.ingestion.storage_locations.reset();
             run.ingestion.projects.reset();
           }},
      // The pod-injection webhook, with a controller manager of its own on
      // the agent's Kubernetes client stack; it says so itself when it is
      // disabled, and a failure to set it up ends start-up.
      {.name = "webhook",
       .gate = WithServer,
       .needs = {"kubernetes access"},
       .start =
           [&](const Context& ctx) {
             kube::webhook::KubernetesStack stack;
             if (run.kube) stack = {run.kube->rest, run.kube->mapper, run.kube->scheme.get()};
             run.injection = kube::webhook::Initialize(ctx, cfg, stack);
           },
       .stop =
           [&](const Context&) {
             if (run.injection) run.injection->Shutdown();
             run.injection.reset();
           }},

      // Estate ingestion, schema export and settings export: the providers
      // and the exporters, joined by one work pool. The exporter goes before
      // the providers (its last flush may still call into them).
      {.name = "ingestion",
       .gate = WithServer,
       .needs = {"server connections", "feature flags", "repositories"},
       .start =
           [&](const Context& ctx) {
             run.ingestion.credentials = run.credentials_channel;
             run.ingestion.providers =
                 SetupProviders(cfg, run.kube.get(), run.ingestion, *run.flags,
                                OnPremProviderServices(cfg, run.server_channel, run.svid_source(),
                                                       run.push_handler));
             InitializeIngestionExporter(ctx, cfg, run.ingestion, run.server_channel,
                                         run.internal_channel, *run.pool);
           },
       .stop =
           [&](const Context&) {
             // A work pool that never started still holds the exporter.
             run.pool.reset();
             run.ingestion.exporter.reset();
             run.ingestion.providers.clear();
             run.ingestion.credentials.reset();
           }},
      // Registered on the running controller manager of the Kubernetes
      // access; they say so themselves when the operator is disabled.
      {.name = "controllers",
       .gate = WithServer,
       .needs = {"kubernetes access"},
       .start =
           [&](const Context& ctx) {
             try {
               InitControllers(ctx, cfg, run.kube.get());
             } catch (const std::exception& e) {
               // A stop while the controllers are set up ends start-up in
               // order, as it does at every other step.
               if (ctx.Done()) return;
               log::Error().Err(e).Msg("error initializing controllers");
               throw;
             }
           }},
      {.name = "schema export",
       .gate = WithServer,
       .needs = {"server connections"},
       .start =
           [&](const Context& ctx) {
             if (run.server_channel)
               run.migrations = std::make_unique<schema::ddl::SentrelMigrationPublicClient>(
                   run.server_channel, CallTimeout(cfg));
             run.schema_providers = InitializeSchemaProviders(
                 ctx, cfg, *run.pool,
                 run.server_channel
                     ? schema::exporter::NewGrpcSchemaClient(run.server_channel, CallTimeout(cfg))
                     : schema::exporter::NewLoggingSchemaClient(),
                 run.migrations.get(), DatabaseRetries(run, ctx));
           },
       .stop =
           [&](const Context&) {
             // The start Context has ended: a start under way there returns.
             if (run.database_retries) run.database_retries->Stop();
             run.schema_providers.clear();
             run.migrations.reset();
           }},
      {.name = "settings export",
       .gate = WithServer,
       .needs = {"server connections"},
       .start =
           [&](const Context& ctx) {
             run.settings_providers =
                 StartSettingsExport(ctx, cfg, run.ingest, *run.pool, DatabaseRetries(run, ctx));
           },
       .stop =
           [&](const Context&) {
             if (run.database_retries) run.database_retries->Stop();
             run.settings_providers.clear();
           }},
      // The dispatcher's shut-down: with informers, the stream-finalizer
      // sweep and the release of the agent-shutdown finalizer, once the work
      // pool has returned and before the pools close. It runs also after a
      // stop while the dispatcher started: what Start installed is released.
      {.name = "finalizer sweep",
       .gate = server_and([](const auto& c) { return c.dispatcher.enabled; }),
       .needs = {"dispatcher runner server"},
       .stop =
           [&](const Context& ctx) {
             try {
               run.dispatcher.dispatcher->Shutdown(ctx);
             } catch (const std::exception& e) {
               log::Error().Err(e).Msg("error releasing stream finalizers during shutdown");
             }
           }},
      // Runs until the stop; the first to stop.
      {.name = "work pool",
       .gate = WithServer,
       .needs = {"ingestion", "schema export", "settings export"},
       .start = [&](const Context& ctx) { run.pool->Start(ctx); },
       .stop =
           [&](const Context&) {
             run.pool->Wait();
             run.pool.reset();
           }},
      {.name = "dispatcher",
       .gate = server_and([](const auto& c) { return c.dispatcher.enabled; }),
       .needs = {"dispatcher runner server", "work pool"},
       .start =
           [&](const Context& ctx) {
             log::Info().Msg("starting dispatcher");
             try {
               run.dispatcher.dispatcher->Start(ctx);
             } catch (const std::exception& e) {
               // A stop while the dispatcher starts still takes the finalizer
               // sweep: what it did install must be released.
               if (!ctx.Done()) {
                 log::Error().Err(e).Msg("failed to start dispatcher");
                 throw;
               }
             }
           }},
      // Not ready again from the first stop signal on (the callback runs on
      // the signal's thread), before anything stops.
      {.name = "readiness",
       .needs = {"probe server"},
       .start =
           [&](const Context& ctx) {
             run.readiness.SetReady();
             run.not_ready_on_stop = ctx.OnCancel([&] { run.readiness.SetNotReady(); });
             log::Info().Msg("agent fully initialized, waiting for signal");
           },
       .stop =
           [&](const Context&) {
             run.readiness.SetNotReady();
             run.not_ready_on_stop.reset();
           }},
  };
}

// The one budget of the whole shut-down, never shorter than what the
// dispatcher's shut-down may take.
Duration ShutdownBudget(const AgentRun& run) {
  Duration budget = kShutdownBudget;
  if (run.dispatcher.dispatcher) {
    budget = std::max(budget, run.dispatcher.dispatcher->ShutdownBudget() + kShutdownMargin);
  }
  return budget;
}

// Stops what started. Stops that outlive the budget cannot be joined: the
// process ends at once, leaving them (and everything they may still touch)
// as they are.
void StopComponents(AgentRun& run, ComponentRunner& components) {
  StopReport report = components.Stop(Context::Background(), ShutdownBudget(run));
  if (report.overran.empty()) return;
  log::Error()
      .Strs("components", report.overran)
      .Msg("shut-down did not finish within its budget, exiting");
  std::fflush(nullptr);
  std::_Exit(1);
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
  proto::set::CheckRegistered();
  // What the configuration and the environment alone refuse is refused
  // before anything is bound or contacted, as validate refuses it.
  CheckStartupRefusals(cfg);

  ShareOneMallocArenaInASidecar(cfg);
  // Before any port is bound: each sizes its caps by the limit.
  RaiseDescriptorLimit();

  // gRPC's process-wide state is held for the rest of the process: when the
  // last channel went, gRPC would tear it down and join its pollers, one of
  // which waits out 10 s steps once a large write has ever filled a socket,
  // which held the stop up by as much after a large SQL result.
  grpc_init();
  AgentRun run(cfg);
  ComponentRunner components(AgentComponents(run));
  try {
    if (components.Start(root, cfg)) {
      GiveBackFreedHeap();
      Ticker give_back(kHeapGiveBackInterval);
      while (give_back.Wait(root)) GiveBackFreedHeap();
    }
  } catch (...) {
    StopComponents(run, components);
    throw;
  }
  StopComponents(run, components);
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
    config::WrittenFile written;
    try {
      // The starter file holds no password or access key: it only names the
      // server.
      written = config::WriteConfigFile(flags.output, yaml.str(), flags.force);
    } catch (const std::exception& e) {
      struct stat st;
      if (!flags.force && ::lstat(flags.output.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        throw Error(
            fmt::format("failed to write configuration: {}; use --force to overwrite", e.what()));
      }
      throw Wrap("failed to write configuration");
    }
    out << "configuration written to " << flags.output << "\n";
    for (const std::string& w : written.warnings) out << "warning: " << w << "\n";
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

bool OperatorTunesMalloc(char** envp) {
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("MALLOC_ARENA_MAX=") || entry.starts_with("GLIBC_TUNABLES=")) return true;
  }
  return false;
}

}  // namespace sentrel::agent
