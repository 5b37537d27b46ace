#include "link/dispatcher/dispatcher.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "base/text.h"
#include "link/capabilities/providers.h"
#include "link/dispatcher/kubernetes_handler.h"
#include "link/stream/instrumentation.h"
#include "link/stream/recent_writes.h"
#include "log/log.h"
#include "platform/kube/manager.h"
#include "platform/kube/object.h"

namespace sentrel::link::dispatcher {

namespace v1 = ::sentrel_stream::v1;
using google::protobuf::util::TimeUtil;

namespace {

// The release of the agent-shutdown finalizer at the end of Shutdown, on a
// limit of its own whatever is left of the caller's.
constexpr Duration kReleaseLimit = std::chrono::seconds(15);

}  // namespace

// --- connectors -------------------------------------------------------------

DispatchConnector GrpcDispatchConnector(std::shared_ptr<grpc::Channel> channel) {
  auto open = link::stream::BidiOpener<DispatcherMessage, ServerMessage>(
      std::move(channel), std::string("/") + v1::Dispatcher::service_full_name() + "/Dispatch");
  return [open](const Context& ctx, link::stream::StreamReader<ServerMessage>& reader) {
    using Conn = link::stream::GrpcClientConnection<DispatcherMessage, ServerMessage>;
    return DispatchStreamPtr(Conn::Start(ctx, open, reader, link::stream::DispatchWriteOptions()));
  };
}

namespace {

// Logs what is sent and receives nothing; ends (orderly) after an hour, or
// when closed or its token ends.
class LoggingDispatchConnection
    : public link::stream::ClientStream<DispatcherMessage, ServerMessage> {
 public:
  LoggingDispatchConnection(const Context& ctx, link::stream::StreamReader<ServerMessage>& reader)
      : ctx_(WithTimeout(ctx, std::chrono::hours(1))), reader_(reader) {}
  // Apart from the constructor: the end may be told at once.
  void Start() {
    end_ = ctx_.OnCancel([this] { reader_.OnEnd(nullptr); });
  }
  ~LoggingDispatchConnection() override { end_.reset(); }

  void Send(const DispatcherMessage& m) override {
    // Bodies carry rows and secrets: the type and size are enough here.
    log::Info()
        .Str("type", m.has_location_message() ? "location" : "runner")
        .Uint("size", m.ByteSizeLong())
        .Msg("dispatcher message");
  }
  void Read() override {}
  void CloseSend() override {}
  void Cancel() override { ctx_.Cancel(); }
  void Close() override { ctx_.Cancel(); }

 private:
  CancelableContext ctx_;
  link::stream::StreamReader<ServerMessage>& reader_;
  std::unique_ptr<CancelCallback> end_;
};

}  // namespace

DispatchConnector LoggingDispatchConnector() {
  return [](const Context& ctx, link::stream::StreamReader<ServerMessage>& reader) {
    auto conn = std::make_shared<LoggingDispatchConnection>(ctx, reader);
    conn->Start();
    return DispatchStreamPtr(conn);
  };
}

// --- options ----------------------------------------------------------------

DispatcherOption WithKubernetesClientset(std::shared_ptr<KubernetesClientset> clientset) {
  return [clientset = std::move(clientset)](Dispatcher& d) { d.clientset_ = clientset; };
}
DispatcherOption WithServerID(std::string id) {
  return [id = std::move(id)](Dispatcher& d) { d.server_id_ = id; };
}
DispatcherOption WithDeploymentRef(std::string name, std::string namespace_) {
  return [name = std::move(name), ns = std::move(namespace_)](Dispatcher& d) {
    d.deployment_ = {name, ns};
  };
}
DispatcherOption WithImageSetProvider(
    std::shared_ptr<link::capabilities::ImagesetProvider> provider) {
  return [provider = std::move(provider)](Dispatcher& d) { d.image_set_provider_ = provider; };
}
DispatcherOption WithImageSetDiscoveryConfigurationProvider(
    std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> provider, Context ctx,
    Duration interval) {
  return [provider = std::move(provider), ctx, interval](Dispatcher& d) {
    if (!provider) {
      log::Warn().Msg("image discovery configuration provider is nil, skipping");
      return;
    }
    d.idc_provider_ = provider;
    d.request_loop_.emplace(ctx, interval);
  };
}
DispatcherOption WithConditionsProvider(
    std::vector<std::shared_ptr<link::capabilities::ConditionsProvider>> providers) {
  return [providers = std::move(providers)](Dispatcher& d) {
    d.conditions_ = link::capabilities::NewConditionsManager(providers);
  };
}
DispatcherOption WithClock(Clock& clock) {
  return [&clock](Dispatcher& d) { d.clock_ = &clock; };
}
DispatcherOption WithRunnerMailExecutor(link::stream::MailExecutorOptions options) {
  return [options = std::move(options)](Dispatcher& d) { d.runner_executor_options_ = options; };
}
DispatcherOption WithRunnerAuthentication(RunnerAuthentication auth) {
  return [auth = std::move(auth)](Dispatcher& d) { d.runner_auth_ = auth; };
}
DispatcherOption WithRunnerHoldLimit(Duration limit) {
  return [limit](Dispatcher& d) { d.runner_hold_limit_ = limit; };
}
DispatcherOption WithResourceStreamSetup(ResourceStreamSetup setup) {
  return [setup = std::move(setup)](Dispatcher& d) { d.resource_stream_setup_ = setup; };
}
DispatcherOption WithStreamClientOptions(
    std::vector<link::stream::ClientOption<ServerMessage>> options) {
  return [options = std::move(options)](Dispatcher& d) {
    for (const auto& o : options) d.stream_options_.push_back(o);
  };
}

// --- acknowledgement hooks --------------------------------------------------

namespace {

// Acknowledgements and envelopes without a correlation id are not
// acknowledged; an envelope without either case passes, and its
// acknowledgement then fails with the unknown type.
bool Acknowledged(const ServerMessage& m) {
  auto wanted = [](const auto& inner) {
    return !inner.has_ack() && inner.has_correlation_id() && !inner.correlation_id().empty();
  };
  if (m.has_location_message()) return wanted(m.location_message());
  if (m.has_runner_message()) return wanted(m.runner_message());
  return true;
}

}  // namespace

class Dispatcher::Hooks : public link::stream::Hooker<DispatcherMessage, ServerMessage> {
 public:
  explicit Hooks(Dispatcher* d) : d_(d) {}
  void OnConnect(const Context& ctx, const DispatchConnPtr& conn) override {
    d_->OnConnect(ctx, conn);
  }
  void OnEnqueue(const Context&, const DispatchConnPtr& conn, const ServerMessage& m) override {
    log::Debug()
        .Str("correlation_id",
             m.has_location_message() ? m.location_message().correlation_id() : "")
        .Msg("enqueue server message");
    if (!Acknowledged(m)) return;
    d_->Ack(conn, m, v1::STATUS_DISPATCHER_ENQUEUED, "message accepted by dispatcher");
  }
  void OnMessageReceive(const Context&, const DispatchConnPtr& conn,
                        const ServerMessage& m) override {
    if (!Acknowledged(m)) return;
    d_->Ack(conn, m, v1::STATUS_DISPATCHER_STARTED, "message received by dispatcher");
  }
  void OnProcessError(const Context&, const DispatchConnPtr& conn, const ServerMessage& m,
                      const std::exception& error) override {
    if (!Acknowledged(m)) return;
    log::Debug().Err(error).Msg("processing error func");
    d_->Ack(conn, m, v1::STATUS_ERROR, error.what());
  }
  void OnProcessSuccess(const Context&, const DispatchConnPtr& conn,
                        const ServerMessage& m) override {
    if (!Acknowledged(m)) return;
    if (m.has_runner_message()) {
      d_->Ack(conn, m, v1::STATUS_DISPATCHED, "message dispatched to runner successfully");
    } else {
      d_->Ack(conn, m, v1::STATUS_COMPLETE, "message processed successfully by dispatcher");
    }
  }

 private:
  Dispatcher* d_;
};

void Dispatcher::Ack(const DispatchConnPtr& conn, const ServerMessage& m, v1::Status status,
                     const std::string& details) {
  // Always a location message, also for a runner request.
  DispatcherMessage out;
  auto fill = [&](const auto& inner) {
    auto* l = out.mutable_location_message();
    l->set_message_id(NewUUID());
    l->set_correlation_id(inner.correlation_id());
    auto* ack = l->mutable_ack();
    ack->set_message_id(inner.message_id());
    ack->set_status(status);
    ack->set_details(details);
  };
  if (m.has_runner_message()) {
    fill(m.runner_message());
  } else if (m.has_location_message()) {
    fill(m.location_message());
  } else {
    throw proto::UnknownMessageTypeError(*ServerMessage::descriptor(), m.message_case());
  }
  if (!conn) throw link::stream::ClientNotStartedError();
  conn->Send(out);
}

// --- construction -----------------------------------------------------------

Dispatcher::Dispatcher(DispatchConnector connector, config::DispatcherConfiguration cfg,
                       std::vector<DispatcherOption> options)
    : cfg_(std::move(cfg)) {
  // The Run method reads a runner's messages as RunnerWire does, which
  // leaves a SQL result in its wire form; the method's path and the types
  // on the wire are the service's own.
  MarkMethodCallback(
      0, new grpc::internal::CallbackBidiHandler<RunnerWire::Type, ServerRunnerMessage>(
             [this](grpc::CallbackServerContext* context) { return ServeRun(context); }));
  for (const auto& apply : options) apply(*this);
  conn_manager_ = NewRunnerConnectionManager();
  runner_executor_ = std::make_unique<link::stream::MailExecutor>(runner_executor_options_);
  runner_handler_ = std::make_unique<RunnerMessageHandler>(conn_manager_);
  runner_handler_->SetHoldLimit(runner_hold_limit_);
  resync_ = std::make_unique<ResourceStreamSyncHandler>(
      [this](const Context& ctx) { RunResourceStreamPass(ctx); },
      cfg_.resource_stream.min_request_interval, *clock_);
  std::shared_ptr<ImageDiscoveryConfigMessageHandler> image_discovery =
      std::make_shared<UnavailableImageDiscoveryClientMessageHandler>();
  std::shared_ptr<KubernetesMessageHandler> kubernetes =
      std::make_shared<UnavailableKubernetesMessageHandler>(std::string(kNoKubernetesClient));
  const std::string& managed_by = cfg_.capabilities.provisioning.managed_by_label;
  if (clientset_ && !managed_by.empty()) {
    image_discovery = std::make_shared<ImageDiscoveryClientMessageHandler>(idc_provider_);
    if (clientset_->scheme && clientset_->mapper && clientset_->dynamic) {
      kubernetes = std::make_shared<KubernetesClientMessageHandler>(clientset_, managed_by,
                                                                    server_id_, &synced_);
    } else {
      kubernetes = std::make_shared<UnavailableKubernetesMessageHandler>(
          std::string(kKubernetesStreamingUnavailable));
    }
  }
  location_handler_ = std::make_unique<LocationMessageHandler>(std::move(kubernetes),
                                                               std::move(image_discovery), &acks_);

  std::vector<std::shared_ptr<link::capabilities::CapabilityProvider>> providers;
  if (cfg_.mode == "kubernetes") {
    providers.push_back(link::capabilities::NewProvisioningCapability(
        cfg_.capabilities,
        {link::capabilities::WithClientset(clientset_ ? clientset_->reader : nullptr),
         link::capabilities::WithManagingServerID(server_id_),
         link::capabilities::WithImageSetProvider(image_set_provider_),
         link::capabilities::WithIncludeImageSet(cfg_.capabilities.provisioning.images.mode ==
                                                 "heartbeat")}));
    providers.push_back(
        link::capabilities::NewKubernetesCapability(cfg_.capabilities.kubernetes_flavor));
    providers.push_back(link::capabilities::NewScenariosCapability(cfg_.capabilities.scenarios));
  }
  capability_manager_ = link::capabilities::NewCapabilityManager(std::move(providers));

  using link::stream::MailboxConfig;
  std::vector<MailboxConfig<ServerMessage>> mailboxes{
      {.name = "kubernetes-resources",
       .predicate =
           [](const ServerMessage& m) {
             if (!m.has_location_message()) return false;
             const auto& l = m.location_message();
             return l.has_kubernetes_apply() || l.has_kubernetes_delete() ||
                    l.has_kubernetes_synced_resource_versions();
           }},
      {.name = "acks",
       .predicate =
           [](const ServerMessage& m) {
             return (m.has_location_message() && m.location_message().has_ack()) ||
                    (m.has_runner_message() && m.runner_message().has_ack());
           }},
      {.name = "mnex",
       .predicate =
           [](const ServerMessage& m) {
             return m.has_runner_message() && m.runner_message().has_mnex();
           }},
  };
  std::vector<link::stream::ClientOption<ServerMessage>> client_options{
      link::stream::WithMaxParallelism<ServerMessage>(cfg_.max_parallelism),
      link::stream::WithForceReconnectInterval<ServerMessage>(cfg_.force_reconnect_interval),
      link::stream::WithMailboxes<ServerMessage>(std::move(mailboxes)),
  };
  for (const auto& o : stream_options_) client_options.push_back(o);

  std::vector<link::stream::Worker<DispatcherMessage, ServerMessage>> workers{
      {.name = "heartbeat",
       .interval = cfg_.heartbeat_interval,
       .func = [this](const Context& ctx,
                      const DispatchConnPtr& conn) { SendHeartbeat(ctx, conn); }},
  };
  stream_ = std::make_unique<DispatchStreamClient>(
      "dispatcher", std::move(connector),
      link::stream::NewInstrumentedDispatcherProcessorFunc(
          [this](const Context& ctx, const DispatchConnPtr& conn, const ServerMessage& m) {
            Process(ctx, conn, m);
          }),
      std::make_shared<Hooks>(this), std::move(workers), std::move(client_options));
  runner_handler_->SetStream(stream_.get());
  if (request_loop_) {
    loop_ctx_.emplace(WithCancel(request_loop_->first));
    request_loop_task_ =
        std::jthread([this, ctx = Context(*loop_ctx_), interval = request_loop_->second] {
          RequestLoop(ctx, interval);
        });
  }
}

Dispatcher::~Dispatcher() {
  if (loop_ctx_) loop_ctx_->Cancel();
  if (request_loop_task_.joinable()) request_loop_task_.join();
  if (streaming_ctx_) streaming_ctx_->Cancel();
  if (resource_stream_task_.joinable()) resource_stream_task_.join();
  // The client's tasks call back into this object: end them first.
  stream_.reset();
}

bool Dispatcher::SupportsStreamFinalizer() const {
  return !deployment_.name.empty() && !deployment_.namespace_.empty() &&
         !service_account_name_.empty();
}

// --- processing -------------------------------------------------------------

void Dispatcher::Process(const Context& ctx, const DispatchConnPtr& conn, const ServerMessage& m) {
  log::Debug()
      .Str("correlation_id", m.has_location_message() ? m.location_message().correlation_id() : "")
      .Msg("processing server message");
  proto::Dispatcher_HandleServerMessage<const DispatchConnPtr>(ctx, conn, *this, m);
}

void Dispatcher::HandleLocationMessage(const Context& ctx, const DispatchConnPtr& conn,
                                       const ServerMessage&,
                                       const v1::ServerLocationMessage& payload) {
  proto::Dispatcher_HandleServerLocationMessage<const DispatchConnPtr>(ctx, conn,
                                                                       *location_handler_, payload);
}

void Dispatcher::HandleRunnerMessage(const Context& ctx, const DispatchConnPtr&,
                                     const ServerMessage&, const v1::ServerRunnerMessage& payload) {
  runner_handler_->Route(ctx, payload);
}

// --- start and shut-down ----------------------------------------------------

void Dispatcher::ServeRunners(const Context& ctx) {
  std::lock_guard lock(serve_mu_);
  serve_ctx_ = ctx;
  runner_handler_->SetLife(ctx);
}

void Dispatcher::Start(const Context& ctx) {
  {
    std::lock_guard lock(serve_mu_);
    if (!serve_ctx_) {
      serve_ctx_ = ctx;
      runner_handler_->SetLife(ctx);
    }
  }
  stream_->Connect(ctx);
  acks_.HandleAcks(ctx);
  if (StreamsResources() && clientset_->wait_for_cache_sync) {
    if (!clientset_->wait_for_cache_sync(ctx)) throw Error("dispatcher cache sync failed");
  }
  if (StreamsResources() && clientset_->manager) {
    platform::kube::Manager& m = *clientset_->manager;
    EnsureResult installed =
        EnsureAgentShutdownFinalizer(ctx, m.api_reader(), m.client(), deployment_);
    if (installed.error) {
      log::Error()
          .Str("error", ErrorText(installed.error))
          .Msg("failed to install agent shutdown finalizer");
    }
    service_account_name_ = installed.service_account;
    grace_period_seconds_ = installed.grace_period_seconds;
  }
  if (StreamsResources()) {
    streaming_ctx_.emplace(WithCancel(ctx));
    resource_stream_task_ = std::jthread([this, run = Context(*streaming_ctx_)] {
      if (resource_stream_setup_) {
        try {
          resource_stream_setup_(run, *this);
        } catch (const std::exception& e) {
          if (run.Done()) {
            log::Info().Msg("resource stream set-up stopped: the agent is stopping");
          } else {
            log::Error().Err(e).Msg("failed to set up resource streams");
          }
        }
      }
      resync_->Run(run);
    });
  }
}

bool Dispatcher::StreamsResources() const {
  return clientset_ && cfg_.kubernetes.informers.enabled;
}

Duration Dispatcher::ShutdownBudget() const {
  if (!StreamsResources() || !clientset_->manager) return Duration::zero();
  return SweepDurationLimit(grace_period_seconds_) + kReleaseLimit;
}

void Dispatcher::Shutdown(const Context& ctx) {
  shutting_down_.store(true);
  if (!StreamsResources() || !clientset_->manager) return;
  platform::kube::Manager& m = *clientset_->manager;
  std::vector<std::shared_ptr<StreamFinalizerTargeter>> targets;
  {
    std::lock_guard lock(refreshers_mu_);
    targets.assign(refreshers_.begin(), refreshers_.end());
  }
  std::exception_ptr sweep_error;
  try {
    ReleaseStreamFinalizers(ctx, m.api_reader(), m.client(), targets, deployment_);
  } catch (...) {
    sweep_error = std::current_exception();
  }
  try {
    CancelableContext release = WithTimeout(Context::Background(), kReleaseLimit);
    ReleaseAgentShutdownFinalizer(release, m.api_reader(), m.client(), deployment_.namespace_,
                                  service_account_name_);
  } catch (const std::exception& e) {
    if (!sweep_error) throw;
    log::Error().Err(e).Msg("failed to release agent shutdown finalizer (sweep also failed)");
  }
  if (sweep_error) std::rethrow_exception(sweep_error);
}

void Dispatcher::SendMessageAndAwaitAck(const Context& ctx, Duration timeout,
                                        DispatcherMessage message) {
  acks_.SendAndAwait(ctx, timeout, std::move(message),
                     [this](const DispatcherMessage& m) { stream_->Send(m); });
}

// --- resource streaming -------------------------------------------------------

void Dispatcher::SendResourceUpdate(const json::Json& object) {
  std::string doc;
  try {
    doc = object.dump();
  } catch (...) {
    throw Wrap("failed to encode resource update");
  }
  log::Debug()
      .Str("namespace", platform::kube::NamespaceOf(object))
      .Str("name", platform::kube::NameOf(object))
      .Str("gvk", platform::kube::KindText(platform::kube::KindOf(object)))
      .Msg("sending resource update");
  DispatcherMessage m;
  m.mutable_location_message()->mutable_kubernetes_resources()->add_resources(std::move(doc));
  try {
    stream_->Send(m);
  } catch (...) {
    throw Wrap("failed to send resource update");
  }
}

void Dispatcher::SendSynchronousResourcesUpdate(const Context& ctx,
                                                std::span<const json::Json> objects) {
  SendResourcesInBatches(
      ctx, objects,
      {.max_request_bytes = cfg_.resource_stream.max_request_bytes,
       .request_ack_timeout = cfg_.resource_stream.request_ack_timeout},
      [this](const Context& c, Duration timeout, DispatcherMessage m) {
        SendMessageAndAwaitAck(c, timeout, std::move(m));
      },
      *clock_);
}

void Dispatcher::AddResourceStreamRefresher(std::shared_ptr<ResourceStreamRefresher> refresher) {
  std::lock_guard lock(refreshers_mu_);
  refreshers_.push_back(std::move(refresher));
}

void Dispatcher::RunResourceStreamPass(const Context& ctx) {
  std::vector<std::shared_ptr<ResourceStreamRefresher>> refreshers;
  {
    std::lock_guard lock(refreshers_mu_);
    refreshers = refreshers_;
  }
  for (const auto& r : refreshers) {
    try {
      r->RefreshStreamResources(ctx);
    } catch (const std::exception& e) {
      log::Error().Err(e).Str("refresher", r->Name()).Msg("failed to refresh resource stream");
      throw;
    }
    log::Debug().Str("refresher", r->Name()).Msg("resource stream refreshed successfully");
  }
  SendResourcesSyncedMessage(ctx);
}

void Dispatcher::SendResourcesSyncedMessage(const Context& ctx) {
  DispatcherMessage m;
  auto* l = m.mutable_location_message();
  l->set_message_id(TimedMessageID("resource-sync-", *clock_));
  l->set_correlation_id(NewUUID());
  l->mutable_kubernetes_resources_synced();
  SendMessageAndAwaitAck(ctx, std::chrono::seconds(60), std::move(m));
}

// --- location heartbeat -----------------------------------------------------

void Dispatcher::OnConnect(const Context& ctx, const DispatchConnPtr& conn) {
  log::Debug().Msg("flushing synced resource cache on connect stream");
  synced_.Clear();
  if (StreamsResources()) {
    // Never waits: the running pass may need acknowledgements that only
    // this receive task can deliver.
    log::Info().Str("location_id", cfg_.location_id).Msg("syncing stream resources on connect");
    resync_->Signal();
  }
  log::Info().Str("location_id", cfg_.location_id).Msg("sending on connection heartbeat message");
  SendHeartbeat(ctx, conn);
  // Written: the server is reached, and what runners send can go to it,
  // what was held for it first.
  runner_handler_->StreamOpened();
  if (!server_stream_opened_.exchange(true)) {
    log::Info().Msg("dispatch stream open, serving runners");
  }
}

void Dispatcher::SendHeartbeat(const Context& ctx, const DispatchConnPtr& conn) {
  if (!conn) throw link::stream::ClientNotStartedError();
  DispatcherMessage out;
  auto* l = out.mutable_location_message();
  l->set_message_id(NewUUID());
  auto* hb = l->mutable_heartbeat();
  hb->set_location_id(cfg_.location_id);

  for (const auto& [id, info] : conn_manager_->Connections()) {
    const auto& meta = info.Metadata();
    if (!meta) continue;
    v1::Resource* resource = nullptr;
    for (auto& r : *hb->mutable_resources()) {
      if (r.id() == meta->resource_id) resource = &r;
    }
    if (!resource) {
      resource = hb->add_resources();
      resource->set_id(meta->resource_id);
    }
    auto* runner = resource->add_runners();
    runner->set_id(meta->runner_id);
    for (const auto& c : meta->capabilities) *runner->add_capabilities() = c;
  }

  auto* list = hb->mutable_capability_list();
  for (auto& c : capability_manager_->Capabilities(ctx)) *list->add_items() = std::move(c);
  auto* status = hb->mutable_location_status();
  status->mutable_image_discovery()->set_container_registry_url(
      cfg_.capabilities.provisioning.images.discovery.registry.url);
  if (conditions_) {
    try {
      std::vector<sentr::model::Condition> conditions;
      try {
        conditions = conditions_->Conditions(ctx);
      } catch (...) {
        throw Wrap("failed to get conditions");
      }
      for (auto& c : conditions) *status->add_conditions() = std::move(c);
    } catch (...) {
      throw Wrap("failed to set location conditions");
    }
  }
  log::Info().Int("resource_count", hb->resources_size()).Msg("sending heartbeat to server");
  auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.heartbeat_interval);
  *hb->mutable_heartbeat_interval() = TimeUtil::NanosecondsToDuration(interval.count());
  *hb->mutable_timestamp() = TimeUtil::GetCurrentTime();
  conn->Send(out);
}

// --- image-discovery configuration requests -----------------------------------

void Dispatcher::SendImageDiscoveryConfigurationRequest(const Context& ctx) {
  DispatchStreamClient* client = stream_.get();
  if (!client) {
    log::Warn().Msg("stream is not initialized, cannot send image discovery configuration request");
    return;
  }
  constexpr int kAttempts = 10;
  std::string errors;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // An exponential and a fixed part of 5 s each: 10 s, 15 s, 25 s ...
      Duration wait =
          std::chrono::seconds(5) * (int64_t{1} << (attempt - 1)) + std::chrono::seconds(5);
      if (!clock_->SleepFor(ctx, wait)) return;
    }
    try {
      DispatcherMessage m;
      m.mutable_location_message()->mutable_image_discovery_config();
      client->Send(m);
      log::Debug().Msg("sent image discovery configuration request");
      return;
    } catch (const std::exception& e) {
      if (!errors.empty()) errors += "\n";
      errors += e.what();
      if (!FindError<link::stream::ClientNotStartedError>(e)) break;
      log::Error()
          .Err(e)
          .Int("attempt", attempt)
          .Msg("failed to send image discovery configuration request, retrying...");
    }
  }
  log::Error().Err(errors).Msg("failed to send image discovery configuration request");
}

void Dispatcher::RequestLoop(const Context& ctx, Duration interval) {
  for (;;) {
    SendImageDiscoveryConfigurationRequest(ctx);
    if (!clock_->SleepFor(ctx, interval) || ctx.Done()) {
      log::Info().Msg("closing image discovery configuration provider");
      return;
    }
  }
}

// --- the Run service ----------------------------------------------------------

grpc::ServerBidiReactor<RunnerWire::Type, ServerRunnerMessage>* Dispatcher::ServeRun(
    grpc::CallbackServerContext* context) {
  using Refused = link::stream::RefusedCall<RunnerWire::Type, ServerRunnerMessage>;
  std::optional<Context> serve;
  {
    std::lock_guard lock(serve_mu_);
    serve = serve_ctx_;
  }
  if (!serve) {
    return new Refused(grpc::Status(grpc::StatusCode::UNAVAILABLE, "dispatcher is not started"));
  }
  if (!server_stream_opened_.load()) {
    context->AddTrailingMetadata(
        std::string(link::stream::kRetryAfterMetadata),
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(kRunnerRetryAfter).count()));
    return new Refused(
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "dispatcher has no stream to the server yet"));
  }
  std::string resource_id = ResourceIDFrom(*context, cfg_);
  std::string runner_id = RunnerIDFrom(*context, cfg_);
  if (runner_auth_) {
    std::string problem = CheckRunner(*context, *runner_auth_);
    if (!problem.empty()) {
      refusals_.Refused(clock_->Now(), resource_id, runner_id,
                        peer_address_ ? peer_address_(context->peer()) : context->peer(), problem);
      return new Refused(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, problem));
    }
  }
  if (resource_id.empty() || runner_id.empty()) {
    return new Refused(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                    "runner must name its resource id and runner id"));
  }
  log::Info()
      .Str("resource_id", PeerTextForLog(resource_id))
      .Str("runner_id", PeerTextForLog(runner_id))
      .Msg("starting runner connection");
  // The stream may be ended by the dispatcher with a status of its own (as
  // its messages are dropped), under the serving's token.
  auto end = std::make_shared<link::stream::ServerEnd>(*serve);
  auto conn = std::make_shared<RunnerStream>(resource_id, runner_id, end);
  using link::stream::MailboxConfig;
  std::vector<MailboxConfig<RunnerMessage>> mailboxes{
      {.name = "acks", .predicate = [](const RunnerMessage& m) { return m.has_ack(); }},
      {.name = "tableschemas",
       .predicate = [](const RunnerMessage& m) { return m.has_table_schema() || m.has_catalog(); },
       .allow_parallel_processing = true},
      {.name = "mnex",
       .predicate =
           [](const RunnerMessage& m) {
             return m.has_mnex_resources() || m.has_mnex_knowledge_bases();
           }},
  };
  // gRPC owns the server from here until the call is done.
  return new link::stream::Server<ServerRunnerMessage, RunnerMessage, RunnerConnInfo, RunnerWire>(
      end->context(), context, std::move(conn),
      link::stream::NewInstrumentedDispatcherServerProcessorFunc(
          [this](const Context& ctx, const RunnerConnPtr& c, const RunnerMessage& m) {
            runner_handler_->Handle(ctx, c, m);
          }),
      conn_manager_, {.end = end}, *runner_executor_, std::move(mailboxes));
}

}  // namespace sentrel::link::dispatcher
