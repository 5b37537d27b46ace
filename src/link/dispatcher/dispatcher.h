// The dispatcher: the agent's end of the link with the server.
//
// It keeps the one Dispatch stream to the server (a reconnecting stream
// client named "dispatcher"), acknowledges every server request in stages
// (8 enqueued, 2 started, then 3 dispatched for runner requests or 5
// complete for location requests, 6 on failure), waits for the server's
// acknowledgements of its own messages, serves the runners' Run streams and
// routes the server's runner requests to them, answers location requests
// and sends the location heartbeat on every connection and every
// `heartbeat_interval`.
//
// Mailboxes of the Dispatch stream: "kubernetes-resources" (object apply,
// delete and synced versions), "acks" and "mnex" process in order; echo,
// SQL and everything else run in parallel in "default".
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/configuration.h"
#include "images/imageset/discovery_configuration.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "link/capabilities/cluster_reader.h"
#include "link/capabilities/contracts.h"
#include "link/dispatcher/ack_manager.h"
#include "link/dispatcher/kubernetes_clientset.h"
#include "link/dispatcher/location_handler.h"
#include "link/dispatcher/resource_batches.h"
#include "link/dispatcher/resource_sender.h"
#include "link/dispatcher/runner_routing.h"
#include "link/dispatcher/runner_server.h"
#include "link/dispatcher/shutdown_sweep.h"
#include "link/dispatcher/sync_handler.h"
#include "link/dispatcher/synced_versions.h"
#include "link/dispatcher/types.h"
#include "sentr/model/location.pb.h"

namespace sentrel::link::dispatcher {

using sentrel_stream::v1::LocationCapability;

// Opens Dispatch streams on `channel`.
DispatchConnector GrpcDispatchConnector(std::shared_ptr<grpc::Channel> channel);
// The "stdout" server: sends are logged (types and sizes only), receives
// wait an hour.
DispatchConnector LoggingDispatchConnector();

class Dispatcher;
using DispatcherOption = std::function<void(Dispatcher&)>;

DispatcherOption WithKubernetesClientset(std::shared_ptr<KubernetesClientset> clientset);
DispatcherOption WithServerID(std::string id);
DispatcherOption WithDeploymentRef(std::string name, std::string namespace_);
DispatcherOption WithImageSetProvider(
    std::shared_ptr<link::capabilities::ImagesetProvider> provider);
// Also starts the loop that asks the server for the image-discovery
// configuration every `interval` until `ctx` ends (once the dispatcher is
// built, so that the first request finds its stream client).
DispatcherOption WithImageSetDiscoveryConfigurationProvider(
    std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> provider, Context ctx,
    Duration interval);
DispatcherOption WithConditionsProvider(
    std::vector<std::shared_ptr<link::capabilities::ConditionsProvider>> providers);
DispatcherOption WithRunnerAuthentication(RunnerAuthentication auth);
// The clock of the configuration-request waits (tests).
DispatcherOption WithClock(Clock& clock);
// The bounds of the threads that process what runners send, shared by every
// Run stream (default: 4 in steady operation, 16 at most).
DispatcherOption WithRunnerMailExecutor(link::stream::MailExecutorOptions options);
// How long what runners send is held while there is no stream to the server
// (default kRunnerHoldLimit; see RunnerMessageHandler).
DispatcherOption WithRunnerHoldLimit(Duration limit);
// Options of the stream client, for example its clock.
DispatcherOption WithStreamClientOptions(
    std::vector<link::stream::ClientOption<ServerMessage>> options);
// Sets up resource streaming (the controllers and their refreshers) on the
// task that Start launches when informers are enabled; the
// resynchronisation passes run on that task afterwards.
using ResourceStreamSetup = std::function<void(const Context& ctx, Dispatcher& dispatcher)>;
DispatcherOption WithResourceStreamSetup(ResourceStreamSetup setup);

class Dispatcher final : public proto::Dispatcher_ServerMessageHandler<const DispatchConnPtr>,
                         public sentrel_stream::v1::Runner::CallbackService,
                         public ResourceSender {
 public:
  Dispatcher(DispatchConnector connector, config::DispatcherConfiguration cfg,
             std::vector<DispatcherOption> options = {});
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Serves Run streams under `ctx` from now on; until then (or `Start`) they
  // are refused as not started. Until the Dispatch stream has first opened
  // (its first heartbeat written), a Run call is refused too (UNAVAILABLE,
  // "dispatcher has no stream to the server yet", with the trailer
  // kRetryAfterMetadata of kRunnerRetryAfter): what a runner would send for
  // the server has nowhere to go, and a refused stream makes its sends fail,
  // so that its senders retry them instead of counting them as delivered.
  // Start-up calls it before its runner server listens.
  void ServeRunners(const Context& ctx);
  // True once Run calls are served (see ServeRunners).
  bool ServingRunners() const { return server_stream_opened_.load(); }

  // Connects the stream and starts the acknowledgement delivery; returns at
  // once, unless Kubernetes informers are enabled: then it first waits for
  // the controller manager's cache and throws "dispatcher cache sync failed"
  // when `ctx` ends before, then starts the resource-streaming task (set-up,
  // then the resynchronisation passes, until `ctx` ends or the dispatcher
  // goes). Without `ServeRunners` before, Run streams are served under `ctx`
  // from now on.
  //
  // With informers enabled it also installs the agent-shutdown finalizer on
  // its own ServiceAccount (a failure is logged), and `Shutdown` then sweeps
  // the stream finalizers when its own Deployment is being deleted or gone,
  // and releases the agent-shutdown finalizer under a fresh 15 s limit,
  // whatever the sweep's outcome. `Shutdown` throws the sweep's error, or the
  // release's when only that failed. Each is called once.
  void Start(const Context& ctx);
  void Shutdown(const Context& ctx);
  // The longest `Shutdown` may take: nothing without the sweep; with it, the
  // look at the Deployment, the sweep's budget for the grace period the
  // Deployment had when `Start` read it (the budget without one when it could
  // not), and the release of the agent-shutdown finalizer.
  Duration ShutdownBudget() const;

  // Sends `message` and waits up to `timeout` for the server to acknowledge
  // it with STATUS_COMPLETE or STATUS_SERVER_ENQUEUED.
  void SendMessageAndAwaitAck(const Context& ctx, Duration timeout, DispatcherMessage message);

  // The ResourceSender contract (resource_sender.h).
  Duration FinalizerRemovalTimeout() const override {
    return cfg_.resource_stream.finalizer_removal_timeout;
  }
  bool IsShuttingDown() const override { return shutting_down_.load(); }
  bool SupportsStreamFinalizer() const override;
  void SendResourceUpdate(const json::Json& object) override;
  void SendSynchronousResourcesUpdate(const Context& ctx,
                                      std::span<const json::Json> objects) override;

  // Appends a kind's refresher to the resynchronisation passes.
  void AddResourceStreamRefresher(std::shared_ptr<ResourceStreamRefresher> refresher);
  // One resynchronisation pass: every refresher in order, then the synced
  // message; throws on the first failure.
  void RunResourceStreamPass(const Context& ctx);

  // Names the client address of a call's peer in the log of refused calls,
  // where a front stands between the clients and gRPC (runner_server.h);
  // before the runner server starts.
  void SetPeerAddress(std::function<std::string(const std::string&)> f) {
    peer_address_ = std::move(f);
  }

  // Serves one runner's Run stream until it ends, on gRPC's callback API:
  // no thread is held per stream. The service's Run method is served by it,
  // reading messages as RunnerWire does.
  grpc::ServerBidiReactor<RunnerWire::Type, ServerRunnerMessage>* ServeRun(
      grpc::CallbackServerContext* context);

  // The location heartbeat on `conn`; throws ClientNotStartedError without one.
  void SendHeartbeat(const Context& ctx, const DispatchConnPtr& conn);
  // One image-discovery configuration request, retried while the stream is
  // not up (waits of 10 s, 15 s, 25 s ... 1285 s, ending with `ctx`).
  void SendImageDiscoveryConfigurationRequest(const Context& ctx);

  const std::string& server_id() const { return server_id_; }
  RunnerConnectionManager& runners() { return *conn_manager_; }
  SyncedResourceVersionStore& synced_versions() { return synced_; }
  DispatchStreamClient& stream() { return *stream_; }

  // The processor's halves, called by the payload switch.
  void HandleLocationMessage(const Context& ctx, const DispatchConnPtr& conn,
                             const ServerMessage& envelope,
                             const sentrel_stream::v1::ServerLocationMessage& payload) override;
  void HandleRunnerMessage(const Context& ctx, const DispatchConnPtr& conn,
                           const ServerMessage& envelope,
                           const sentrel_stream::v1::ServerRunnerMessage& payload) override;

 private:
  friend DispatcherOption WithKubernetesClientset(std::shared_ptr<KubernetesClientset>);
  friend DispatcherOption WithServerID(std::string);
  friend DispatcherOption WithDeploymentRef(std::string, std::string);
  friend DispatcherOption WithImageSetProvider(
      std::shared_ptr<link::capabilities::ImagesetProvider>);
  friend DispatcherOption WithImageSetDiscoveryConfigurationProvider(
      std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider>, Context, Duration);
  friend DispatcherOption WithConditionsProvider(
      std::vector<std::shared_ptr<link::capabilities::ConditionsProvider>>);
  friend DispatcherOption WithRunnerAuthentication(RunnerAuthentication);
  friend DispatcherOption WithClock(Clock&);
  friend DispatcherOption WithRunnerMailExecutor(link::stream::MailExecutorOptions);
  friend DispatcherOption WithStreamClientOptions(
      std::vector<link::stream::ClientOption<ServerMessage>>);
  friend DispatcherOption WithResourceStreamSetup(ResourceStreamSetup);
  friend DispatcherOption WithRunnerHoldLimit(Duration);
  class Hooks;

  void Process(const Context& ctx, const DispatchConnPtr& conn, const ServerMessage& m);
  void Ack(const DispatchConnPtr& conn, const ServerMessage& m, sentrel_stream::v1::Status status,
           const std::string& details);
  void OnConnect(const Context& ctx, const DispatchConnPtr& conn);
  void RequestLoop(const Context& ctx, Duration interval);
  void SendResourcesSyncedMessage(const Context& ctx);
  bool StreamsResources() const;

  const config::DispatcherConfiguration cfg_;
  std::string server_id_;
  DeploymentRef deployment_;
  std::string service_account_name_;
  std::optional<int64_t> grace_period_seconds_;  // of the Deployment, as Start read it
  std::shared_ptr<KubernetesClientset> clientset_;
  std::shared_ptr<link::capabilities::ImagesetProvider> image_set_provider_;
  std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> idc_provider_;
  std::optional<std::pair<Context, Duration>> request_loop_;  // started after construction
  std::shared_ptr<link::capabilities::ConditionsProvider> conditions_;
  std::shared_ptr<link::capabilities::CapabilityManager> capability_manager_;
  std::optional<RunnerAuthentication> runner_auth_;
  RunnerRefusalLog refusals_;  // entries of calls that runner_auth_ refused
  // The client address of a call's peer, where a front stands between the
  // client and gRPC; set before the runner server starts.
  std::function<std::string(const std::string&)> peer_address_;

  Clock* clock_ = &RealClock();
  std::vector<link::stream::ClientOption<ServerMessage>> stream_options_;

  AcknowledgementManager acks_;
  SyncedResourceVersionStore synced_;
  std::shared_ptr<RunnerConnectionManager> conn_manager_;
  Duration runner_hold_limit_ = kRunnerHoldLimit;
  link::stream::MailExecutorOptions runner_executor_options_{
      .name = "runners", .threads = 4, .max_threads = 16};
  // Every Run stream's mail room processes on it; the runner server ends the
  // streams before the dispatcher goes.
  std::unique_ptr<link::stream::MailExecutor> runner_executor_;
  std::unique_ptr<RunnerMessageHandler> runner_handler_;
  std::unique_ptr<LocationMessageHandler> location_handler_;
  std::atomic<bool> shutting_down_{false};
  // The Dispatch stream has opened once: Run calls are served from then on.
  std::atomic<bool> server_stream_opened_{false};
  ResourceStreamSetup resource_stream_setup_;
  std::unique_ptr<ResourceStreamSyncHandler> resync_;  // made after the options

  mutable std::mutex refreshers_mu_;  // guards refreshers_
  std::vector<std::shared_ptr<ResourceStreamRefresher>> refreshers_;

  std::mutex serve_mu_;  // guards serve_ctx_
  std::optional<Context> serve_ctx_;

  std::unique_ptr<DispatchStreamClient> stream_;  // its tasks use everything above
  std::optional<CancelableContext> loop_ctx_;
  std::optional<CancelableContext> streaming_ctx_;
  std::jthread resource_stream_task_;
  std::jthread request_loop_task_;  // last: joined first
};

}  // namespace sentrel::link::dispatcher
