// The pod-injection webhook of the cluster agent: a mutating admission
// webhook that gives each admitted database pod the agent as a sidecar (its
// container, configuration annotation, Downward API volumes, identifying
// labels, and access-key or SPIFFE and Istio wiring), and, once per start,
// the refresh of pods that an older agent injected.
//
// `InjectWebhook` is the handler. It is built once and never changes; it
// reads the API server through the uncached `reader` it is given (owner
// clusters and federated trust domains, under the Context of the call) and
// writes through `client` (the refresh's patches only). The mutation works on
// the request's raw pod, and the answer is the JSON patch from that raw pod
// to the mutated one, so keys the agent's records do not declare are never
// touched. Only the creation of a pod is mutated; updates, other kinds and
// pods that already carry an agent container are allowed unchanged.
//
// `Initialize` is what start-up calls: with the webhook enabled it builds a
// controller manager of the webhook's own (its own cache and webhook server)
// on the Kubernetes client stack that the rest of the agent uses (the same
// connection settings, HTTP client and mapper), reads the agent image from
// the agent's own Deployment, and starts the HTTPS server and, when asked,
// the refresh task. The returned `WebhookService` owns all of them.
//
// Thread-safety: `Handle` runs on the server's handler threads, several at
// once; it reads only the unchanging record and works on its own copy of the
// pod. `UpdateAgents` runs on the refresh task.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_codec.h"
#include "config/configuration.h"
#include "platform/webhook/admission.h"

namespace sentrel::apis::core {
struct Pod;
}
namespace sentrel::platform::kube::meta {
class Scheme;
}
namespace sentrel::platform::kube {
class Client;
class Reader;
class RestClient;
class RestMapper;
}  // namespace sentrel::platform::kube

namespace sentrel::kube::webhook {

// Whether `name` is the name of an injected agent container: "sentrel-agent-"
// followed by at least one character.
bool IsAgentContainerName(std::string_view name);

// Label keys the webhook sets on injected pods.
std::string ResourceIDLabel();      // "<operator domain>/sentrel-resource-id"
std::string ProjectIDLabel();       // "<operator domain>/sentrel-project-id"
std::string ClusterWrapperLabel();  // "<agent domain>/clusterwrapper-name"

// The application database of an operator cluster (either operator's
// `Cluster`, raw): the first non-empty database of its initdb, recovery and
// pg_basebackup bootstrap sections, else "app".
std::string ApplicationDatabaseName(const json::Json& cluster);

class InjectWebhook {
 public:
  struct Options {
    // The pause before each refresh patch: 1 s plus `random()` s.
    Clock* clock = nullptr;  // null: the real clock
    RandomSource random;     // empty: uniform
  };

  // `reader` and `client` must outlive the webhook.
  InjectWebhook(config::AgentConfiguration cfg, std::string agent_image,
                platform::kube::Reader& reader, platform::kube::Client& client, Options options);
  InjectWebhook(config::AgentConfiguration cfg, std::string agent_image,
                platform::kube::Reader& reader, platform::kube::Client& client)
      : InjectWebhook(std::move(cfg), std::move(agent_image), reader, client, Options{}) {}

  const std::string& agent_image() const { return agent_image_; }

  // Answers one admission request (see the file comment); refusals carry the
  // code and message of the failing step.
  platform::webhook::AdmissionResponse Handle(
      const Context& ctx, const platform::webhook::AdmissionRequest& request) const;

  // One pass over the selected pods: each injected agent container whose
  // image is not the current one gets that image and a fresh configuration
  // annotation, one pod at a time, each after a pause of 1 to 2 s. A pod
  // that fails is logged and the pass goes on; throws Error naming every pod
  // that failed (or when the pods cannot be listed) at the end.
  void UpdateAgents(const Context& ctx) const;
  // The refresh of one raw pod; throws Error.
  void UpdateAgent(const Context& ctx, const json::Json& pod) const;

  // The id rules of the configuration, for `pod`; empty when the rule gives
  // none.
  std::string ProjectID(const apis::core::Pod& pod) const;
  std::string ResourceID(const Context& ctx, const apis::core::Pod& pod) const;

  // The injected agent's configuration annotation for `pod`.
  std::string SidecarConfigJSON(const Context& ctx, const std::string& resource_id,
                                const std::string& project_id,
                                const std::string& application_db_name,
                                const apis::core::Pod& pod) const;

 private:
  std::string ResourceIDFromOwnerUID(const Context& ctx, const apis::core::Pod& pod) const;
  // Name and UID of the MVKGroup that owns the operator cluster `owner`
  // names; empty when there is none or it cannot be read.
  std::pair<std::string, std::string> MVKGroupForCluster(const Context& ctx, const std::string& ns,
                                                         const std::string& owner) const;
  // The raw owner cluster of the pod; throws Error.
  json::Json ClusterForPod(const Context& ctx, const apis::core::Pod& pod) const;
  std::vector<std::string> FederatedTrustDomains(const Context& ctx) const;

  const config::AgentConfiguration cfg_;
  const std::string agent_image_;
  platform::kube::Reader& reader_;
  platform::kube::Client& client_;
  Clock& clock_;
  const RandomSource random_;
};

// Reads the agent image: the image of the container `deployment_container_name`
// of the Deployment `deployment_name` in `deployment_namespace`. Throws Error
// when the Deployment cannot be read or has no such container.
std::string DiscoverAgentImage(const Context& ctx, platform::kube::Reader& reader,
                               const config::WebhookConfiguration& webhook);

// The running webhook: its manager, handler, HTTPS server and refresh task.
// Stops them in reverse order on destruction or `Shutdown`.
class WebhookService {
 public:
  virtual ~WebhookService() = default;
  // The bound HTTPS port.
  virtual int port() const = 0;
  virtual const InjectWebhook& webhook() const = 0;
  virtual void Shutdown() = 0;
};

// The agent's Kubernetes client stack, which the webhook's manager shares;
// empty without Kubernetes access. It must outlive the webhook.
struct KubernetesStack {
  std::shared_ptr<platform::kube::RestClient> rest;
  std::shared_ptr<platform::kube::RestMapper> mapper;
  const platform::kube::meta::Scheme* scheme = nullptr;
};

// Start-up's call (see the file comment). With `webhook.enabled` false logs
// "webhook server is disabled" and returns null. Throws Error when the
// webhook cannot be set up, also for an empty `kube` (which ends start-up);
// a server that cannot start serving afterwards only logs "webhook server
// failed".
std::unique_ptr<WebhookService> Initialize(const Context& ctx,
                                           const config::AgentConfiguration& cfg,
                                           const KubernetesStack& kube);

}  // namespace sentrel::kube::webhook
