/*
 * Builds the dispatcher and the server its runners connect to, and starts image discovery when
 * that is configured. InitDispatcher first rejects unusable settings, then gathers options from
 * the configuration and the Kubernetes access, and picks how runners authenticate and where
 * dispatches go. Only then does it construct the parts, in an order that matters: dispatcher,
 * runner server, discovery thread. The small adapters at the top let the discovery manager act as
 * the dispatcher's image-set and conditions provider, so both share one manager.
 */
#include "agent/dispatcher_setup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "agent/server_connection.h"
#include "base/error.h"
#include "base/text.h"
#include "images/discovery/manager.h"
#include "images/imageset/discovery_configuration.h"
#include "kube/resourcestream/streamed_kinds.h"
#include "link/capabilities/contracts.h"
#include "link/dispatcher/server_id.h"
#include "log/log.h"
#include "platform/kube/dynamic_client.h"

namespace sentrel::agent {
namespace {

// `getenv` returns null for an unset variable, and a std::string must not be built from null.
// Callers therefore cannot tell an unset variable from an empty one.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The condition reported while image discovery is off.
std::shared_ptr<link::capabilities::ConditionsProvider> ImageDiscoveryDisabled() {
  sentr::model::Condition c;
  c.set_type("ImageDiscoveryReady");
  c.set_status("False");
  c.set_reason("ImageDiscoveryDisabled");
  c.set_message("Image discovery is disabled");
  return link::capabilities::StaticConditions({c});
}

// Image discovery as the dispatcher's image-set provider.
class DiscoveredImageSet : public link::capabilities::ImagesetProvider {
 public:
  explicit DiscoveredImageSet(std::shared_ptr<images::discovery::Manager> manager)
      : manager_(std::move(manager)) {}
  // Nothing is cached here: each call asks the manager, so a set it finds later is seen without
  // rebuilding the dispatcher.
  std::shared_ptr<const images::imageset::ImageSet> ImageSet() override {
    return manager_->ImageSet();
  }

 private:
  std::shared_ptr<images::discovery::Manager> manager_;
};

// Image discovery's condition as a conditions provider.
std::shared_ptr<link::capabilities::ConditionsProvider> DiscoveryConditions(
    std::shared_ptr<images::discovery::Manager> manager) {
  // The lambda owns a share of the manager, which keeps it alive for as long as the dispatcher may
  // ask for conditions.
  return std::make_shared<link::capabilities::ConditionFunction>(
      [manager = std::move(manager)](const Context& ctx) { return manager->Conditions(ctx); });
}

}  // namespace

// Runs the discovery manager on a thread of its own for exactly the lifetime of this object. The
// context is derived from the root, so discovery can be ended here without cancelling the rest of
// the agent.
class ImageDiscoveryTask {
 public:
  ImageDiscoveryTask(const Context& root, std::shared_ptr<images::discovery::Manager> manager)
      : ctx_(WithCancel(root)), manager_(std::move(manager)) {
    // Started in the constructor body, when the context and the manager that the thread uses are
    // already initialised.
    thread_ = std::thread([this] { manager_->Start(ctx_); });
  }
  ~ImageDiscoveryTask() {
    // Cancelling has to come before the join, which would otherwise wait for a `Start` that has
    // not been told to end. The join itself is required, since destroying a joinable std::thread
    // terminates the process.
    ctx_.Cancel();
    thread_.join();
  }

 private:
  CancelableContext ctx_;
  std::shared_ptr<images::discovery::Manager> manager_;
  std::thread thread_;
};

DispatcherParts InitDispatcher(const Context& root, const config::AgentConfiguration& cfg,
                               const std::shared_ptr<grpc::Channel>& server_channel,
                               const std::shared_ptr<grpc::Channel>& internal_channel,
                               const link::spiffe::X509Source* svid, KubernetesAccess* kube) {
  const auto& d = cfg.dispatcher;
  const std::string& label = d.capabilities.provisioning.managed_by_label;
  if (!label.empty()) {
    // An empty result means the key is valid. An empty label skips the check altogether, so
    // leaving it unset is allowed.
    if (std::string problem = kube::resourcestream::LabelKeyProblem(label); !problem.empty()) {
      throw Error(fmt::format("invalid managed_by_label {}: {}", Quote(label), problem));
    }
  }
  bool in_cluster = d.kubernetes.in_cluster;
  if (in_cluster && !internal_channel) {
    throw Error("dispatcher.kubernetes.in_cluster is set but no internal server is configured");
  }
  // The address follows the same `in_cluster` choice as the channel picked for the connector
  // below, so the server ID describes the server that is actually dialled.
  const std::string& address =
      in_cluster ? cfg.agent.sentrel_internal_server : cfg.agent.sentrel_server;
  std::string server_id =
      link::dispatcher::ServerIDForString(link::dispatcher::TargetText(address));

  // Stays null without Kubernetes access, and is handed to the dispatcher in that state.
  std::shared_ptr<link::dispatcher::KubernetesClientset> clientset;
  if (kube != nullptr) {
    clientset = std::make_shared<link::dispatcher::KubernetesClientset>();
    clientset->reader =
        std::make_shared<link::capabilities::CachedClusterReader>(kube->manager->cache());
    // A plain pointer, as is the scheme below: the clientset does not own them, so the
    // KubernetesAccess must outlive the dispatcher.
    platform::kube::Manager* manager = kube->manager.get();
    clientset->wait_for_cache_sync = [manager](const Context& ctx) {
      return manager->WaitForCacheSync(ctx);
    };
    clientset->scheme = kube->scheme.get();
    clientset->mapper = kube->mapper;
    clientset->dynamic = std::make_shared<platform::kube::DynamicClient>(kube->rest);
    clientset->manager = manager;
  }
  std::vector<link::dispatcher::DispatcherOption> options{
      link::dispatcher::WithKubernetesClientset(clientset),
      link::dispatcher::WithServerID(server_id),
      link::dispatcher::WithDeploymentRef(Env("SENTREL_AGENT_DEPLOYMENT_NAME"),
                                          Env("POD_NAMESPACE")),
  };
  const auto& images = d.capabilities.provisioning.images;
  std::shared_ptr<images::discovery::Manager> image_discovery;
  if (images.enable_discovery) {
    // Trimmed first, so a URL made up of blanks counts as missing.
    if (TrimSpace(images.discovery.registry.url).empty()) {
      throw Error("image discovery is enabled but no registry URL is configured");
    }
    if (kube == nullptr) throw Error("image discovery needs access to the Kubernetes API");
    // The same provider goes to the discovery manager and, further down, to the dispatcher, so
    // both work on one discovery configuration.
    auto requester = images::imageset::NewImageDiscoveryConfigurationProvider(
        images::imageset::NewImageDiscoveryConfigurationFromConfig(
            images.discovery.registry.postgres_repositories));
    image_discovery =
        images::discovery::NewManager(kube->rest, Env("POD_NAMESPACE"), requester, images);
    options.push_back(link::dispatcher::WithImageSetProvider(
        std::make_shared<DiscoveredImageSet>(image_discovery)));
    options.push_back(
        link::dispatcher::WithConditionsProvider({DiscoveryConditions(image_discovery)}));
    options.push_back(link::dispatcher::WithImageSetDiscoveryConfigurationProvider(
        requester, root, images.discovery.interval));
  } else {
    log::Info().Msg("image discovery is disabled");
    // With discovery off a fixed condition with status False is still reported, so the reason is
    // visible rather than the condition being absent.
    options.push_back(link::dispatcher::WithConditionsProvider({ImageDiscoveryDisabled()}));
  }
  if (kube != nullptr) {
    platform::kube::Manager* manager = kube->manager.get();
    kube::resourcestream::StreamedKindsSettings streamed{
        .cfg = d, .server_id = server_id, .cluster_reader = clientset->reader};
    // The settings are captured by value because the callback can run after this function's locals
    // are gone. Inside it `d` is the dispatcher, hiding the configuration of the same name. The
    // clientset is non-null here, as it was filled under the same test of `kube`.
    options.push_back(link::dispatcher::WithResourceStreamSetup(
        [manager, streamed](const Context& ctx, link::dispatcher::Dispatcher& d) {
          kube::resourcestream::SetupStreamedKinds(ctx, streamed, d, *manager);
        }));
  }

  link::dispatcher::RunnerAuthentication auth;
  std::optional<link::grpcclient::SvidFiles> files;
  if (cfg.general.spiffe.enabled && svid != nullptr) {
    auth.spiffe = true;
    auth.allowed_trust_domains = cfg.general.spiffe.allowed_trust_domains;
    // A configured trust domain wins; the one in the agent's own SVID is used only when the
    // setting is empty.
    auth.own_trust_domain = !cfg.general.spiffe.trust_domain.empty()
                                ? cfg.general.spiffe.trust_domain
                                : svid->trust_domain();
    files = link::grpcclient::SvidFiles{svid->cert_chain_path(), svid->private_key_path(),
                                        svid->bundle_path()};
  } else {
    auth.access_key_header = cfg.general.client.access_key_grpc_header;
    auth.access_key = cfg.agent.access_key;
    // A missing key is not fatal: start-up goes on with just this warning.
    if (auth.access_key.empty()) {
      log::Warn().Msg("no access key is configured: runners cannot connect to the dispatcher");
    }
  }
  options.push_back(link::dispatcher::WithRunnerAuthentication(std::move(auth)));

  link::dispatcher::DispatchConnector connector;
  // The logging connector applies only outside in-cluster mode, where the internal channel is used
  // whatever `sentrel_server` says.
  if (cfg.agent.sentrel_server == kStdoutServer && !in_cluster) {
    connector = link::dispatcher::LoggingDispatchConnector();
  } else {
    connector =
        link::dispatcher::GrpcDispatchConnector(in_cluster ? internal_channel : server_channel);
  }
  DispatcherParts parts;
  parts.dispatcher =
      std::make_unique<link::dispatcher::Dispatcher>(std::move(connector), d, options);
  // Runners are served from the moment the port listens, long before the
  // Dispatch stream is open: they connect as soon as their providers start.
  parts.dispatcher->ServeRunners(root);
  // The runner server keeps hold of the dispatcher by reference. That object sits on the heap
  // behind a unique_ptr, so its address stays the same when `parts` is moved to the caller.
  // `files` is empty unless SPIFFE authentication was chosen.
  parts.runner_server =
      std::make_unique<link::dispatcher::RunnerServer>(*parts.dispatcher, d.listen_port, files);
  // Started last, so an exception from any earlier step leaves no discovery thread behind. The
  // pointer is null when discovery is off.
  if (image_discovery) {
    parts.image_discovery = std::make_shared<ImageDiscoveryTask>(root, image_discovery);
  }
  return parts;
}

}  // namespace sentrel::agent
